/* kestrune-drv: a whole file read into memory, as the inventory files are. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kd.h"

/* Reads a descriptor to its end into one doubling buffer, freed on each failure and handed to the
   caller only on success. */
int kd_read_all(int fd, char **text, size_t *len, char why[KD_WHY]) {
    char *buf = NULL;
    size_t cap = 0, n = 0;
    for (;;) {
        /* With under two bytes free, read would be asked for zero bytes and its 0 taken for the
           end. */
        if (n + 1 >= cap) {
            size_t grown = cap == 0 ? 65536 : cap * 2;
            /* Room for KD_READ_MAX bytes, one more that reveals a larger file, and the NUL. */
            if (grown > (size_t)KD_READ_MAX + 2) grown = (size_t)KD_READ_MAX + 2;
            char *p = realloc(buf, grown);
            if (p == NULL) {
                free(buf);
                return -2;
            }
            buf = p;
            cap = grown;
        }
        ssize_t got = read(fd, buf + n, cap - 1 - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            (void)snprintf(why, KD_WHY, "%s", strerror(errno));
            free(buf);
            return -1;
        }
        if (got == 0) break;
        n += (size_t)got;
        if (n > (size_t)KD_READ_MAX) {
            (void)snprintf(why, KD_WHY, "larger than %d MiB, not an inventory", KD_READ_MAX >> 20);
            free(buf);
            return -1;
        }
    }
    buf[n] = '\0';
    *text = buf;
    *len = n;
    return 0;
}
