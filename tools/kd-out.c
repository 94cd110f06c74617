/* kestrune-drv: standard output and its first write error. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kd.h"

/* Each write hands its result to out_check, which latches the first failure, on whichever stream,
   in two statics that are not reset; kd_flush_output and kd_finish flush and then report it. */
static int out_errno;
static int out_failed;

static void out_check(int ok) {
    if (!ok && !out_failed) {
        out_failed = 1;
        out_errno = errno;
    }
}

void kd_put(FILE *f, const void *p, size_t n) {
    if (n > 0) out_check(fwrite(p, 1, n, f) == n);
}

void kd_puts(FILE *f, const char *s) {
    out_check(fputs(s, f) != EOF);
}

void kd_putc(FILE *f, char c) {
    out_check(putc((unsigned char)c, f) != EOF);
}

int kd_flush_output(void) {
    out_check(fflush(stdout) == 0);
    return out_failed || ferror(stdout) ? -1 : 0;
}

int kd_finish(int status) {
    /* Cleared so that a flush failing without setting errno is not reported with a stale reason. */
    errno = 0;
    out_check(fflush(stdout) == 0);
    if (out_failed || ferror(stdout)) {
        int err = out_failed ? out_errno : 0;
        kd_warn("cannot write standard output: %s", err ? strerror(err) : "write error");
        return KD_EXIT_WRITE;
    }
    return status;
}
