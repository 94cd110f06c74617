/* kestrune-drv: the command's messages on standard error, each a line after its name. */
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kd.h"

static void prefix(void) {
    fputs("kestrune-drv: ", stderr);
}

void kd_warn(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    prefix();
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

void kd_warn_begin(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    prefix();
    vfprintf(stderr, format, ap);
    va_end(ap);
}

int kd_usage_error(const char *what, const char *arg) {
    kd_warn("%s%s%s%s", what, arg ? " '" : "", arg ? arg : "", arg ? "'" : "");
    fputs("Try 'kestrune-drv --help' for more information.\n", stderr);
    return KD_EXIT_USAGE;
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
        kd_warn("opendir failed: %s: %s", buses[i], strerror(errno));
        return 1;
    }
    return 0;
}

int kd_library_failed(const char *function) {
    const char *msg = drv_last_error();
    if (strcmp(msg, "opendir failed") == 0 && name_unopened_bus()) return KD_EXIT_LIBRARY;
    if (msg[0] != '\0')
        kd_warn("%s", msg);
    else
        kd_warn("%s failed", function);
    return KD_EXIT_LIBRARY;
}

int kd_out_of_memory(void) {
    kd_warn("out of memory");
    return KD_EXIT_LIBRARY;
}
