/* kestrune-drv: standard output, its first write error, and the command's messages. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kd.h"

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
    errno = 0;
    out_check(fflush(stdout) == 0);
    if (out_failed || ferror(stdout)) {
        int err = out_failed ? out_errno : 0;
        fprintf(stderr, "kestrune-drv: cannot write standard output: %s\n",
                err ? strerror(err) : "write error"); /* NOLINT(concurrency-mt-unsafe) */
        return EXIT_WRITE;
    }
    return status;
}

int kd_usage_error(const char *what, const char *arg) {
    fprintf(stderr, "kestrune-drv: %s%s%s%s\n", what, arg ? " '" : "", arg ? arg : "",
            arg ? "'" : "");
    fputs("Try 'kestrune-drv --help' for more information.\n", stderr);
    return EXIT_USAGE;
}

/*
 * "opendir failed" says neither which bus directory nor why: the first that still cannot be
 * opened, in the walkers' order, names both (a missing one is no failure of the library's). 0
 * when both open now.
 */
static int name_unopened_bus(void) {
    static const char *const buses[] = {"/sys/bus/pci/devices", "/sys/bus/usb/devices"};
    for (size_t i = 0; i < sizeof buses / sizeof buses[0]; i++) {
        DIR *d = opendir(buses[i]);
        if (d != NULL) {
            (void)closedir(d);
            continue;
        }
        if (errno == ENOENT) continue;
        fprintf(stderr, "kestrune-drv: opendir failed: %s: %s\n", buses[i],
                strerror(errno)); /* NOLINT(concurrency-mt-unsafe) */
        return 1;
    }
    return 0;
}

int kd_library_failed(const char *function) {
    const char *msg = drv_last_error();
    if (strcmp(msg, "opendir failed") == 0 && name_unopened_bus()) return EXIT_LIBRARY;
    if (msg[0] != '\0')
        fprintf(stderr, "kestrune-drv: %s\n", msg);
    else
        fprintf(stderr, "kestrune-drv: %s failed\n", function);
    return EXIT_LIBRARY;
}

int kd_take_inventory(drv_inventory *inv) {
    drv_inventory_init(inv);
    /* drv_plat_enumerate leaves the message alone on success: start from an empty one. */
    drv_clear_error();
    return drv_plat_enumerate(inv) == 0 ? 0 : kd_library_failed("drv_plat_enumerate");
}

int kd_out_of_memory(void) {
    fputs("kestrune-drv: out of memory\n", stderr);
    return EXIT_LIBRARY;
}
