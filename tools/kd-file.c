/* kestrune-drv: a file replaced in one step, as node_exporter's textfile collector needs. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kd.h"

/* Writes all of `len` bytes to `fd`; 0, or -1 with errno. */
static int write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int cannot_write(const char *file, int err) {
    fprintf(stderr, "kestrune-drv: cannot write %s: %s\n", file,
            strerror(err)); /* NOLINT(concurrency-mt-unsafe) */
    return EXIT_LIBRARY;
}

/*
 * The text goes to a new file of the same directory (a hidden name that does not end in
 * ".prom", created exclusively, mode 0644), which is synced and renamed over `file`. On any
 * failure the temporary file is removed and `file` is left as it was.
 */
int kd_replace_file(const char *file, const char *data, size_t len) {
    const char *slash = strrchr(file, '/');
    const char *base = slash ? slash + 1 : file;
    if (*base == '\0') return cannot_write(file, EISDIR);
    static const char name[] = ".kestrune-drv.XXXXXX";
    size_t dir_len = slash ? (size_t)(slash - file) + 1 : 0;
    char *tmp = malloc(dir_len + sizeof name);
    if (tmp == NULL) return kd_out_of_memory();
    memcpy(tmp, file, dir_len);
    memcpy(tmp + dir_len, name, sizeof name);
    int err = 0;
    int fd = mkstemp(tmp);
    if (fd < 0) {
        err = errno;
    } else {
        if (fchmod(fd, 0644) != 0 || write_all(fd, data, len) != 0 || fsync(fd) != 0) err = errno;
        if (close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && rename(tmp, file) != 0) err = errno;
        if (err != 0) (void)unlink(tmp);
    }
    free(tmp);
    return err != 0 ? cannot_write(file, err) : 0;
}
