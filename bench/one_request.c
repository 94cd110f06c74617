/* one_request - makes one request and exits: the unit that strace and callgrind measure.
 *   one_request [--lib PATH] list | find QUERY | csv | floor | naive | min | udev
 * The request runs inside kd_bench_request(), which callgrind's --toggle-collect selects. It
 * prints the number of devices in the result. In a trace, the request and the release of its
 * text lie between two writes to descriptor -1 (see mark()), which syscalls.py finds. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "floor.h"
#include "kdlib.h"
#include "udev_gather.h"

enum mode { LIST, FIND, CSV, FLOOR, NAIVE, MIN, UDEV };

static struct kd_lib g_lib;
static char *g_text;
static long g_found;

/* A failed write of a fixed text: a call that the request never makes, for syscalls.py to find
 * in an strace trace, and no instruction inside kd_bench_request(). */
static void mark(const char *text) {
    if (write(-1, text, strlen(text)) >= 0) fputs("one_request: a write to -1 succeeded\n", stderr);
}

/* The request alone; its result is counted afterwards, outside what callgrind collects. */
__attribute__((noinline, used)) void kd_bench_request(enum mode m, const char *query) {
    struct floor_totals f;
    struct udev_totals u;
    switch (m) {
        case LIST:
            g_text = g_lib.list();
            break;
        case FIND:
            g_text = g_lib.find(query);
            break;
        case CSV:
            g_text = g_lib.export_csv();
            break;
        case FLOOR:
        case NAIVE:
        case MIN:
            floor_gather(m == NAIVE ? FLOOR_NAIVE
                         : m == MIN ? FLOOR_MIN
                                    : FLOOR_RULES,
                         &f, NULL, NULL);
            g_found = (long)(f.pci + f.usb);
            break;
        case UDEV:
            g_found = udev_gather(&u) == 0 ? (long)(u.pci + u.usb) : -1;
            break;
    }
}

int main(int argc, char **argv) {
    const char *lib = NULL;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--lib") == 0) {
        lib = argv[i + 1];
        i += 2;
    }
    static const char *const names[] = {"list", "find", "csv", "floor", "naive", "min", "udev"};
    int m = -1;
    for (int k = 0; i < argc && k < (int)(sizeof names / sizeof names[0]); ++k) {
        if (strcmp(argv[i], names[k]) == 0) m = k;
    }
    const char *query = m == FIND && i + 1 < argc ? argv[i + 1] : "";
    if (m < 0 || (m <= CSV && lib == NULL)) {
        fputs(
            "usage: one_request [--lib PATH] list | find QUERY | csv | floor | naive | min | "
            "udev\n",
            stderr);
        return 2;
    }
    if (m == UDEV) udev_accept_any_sys();
    if (lib != NULL && kd_lib_open(&g_lib, lib) != 0) return 1;
    mark("kd_bench_request begin");
    kd_bench_request((enum mode)m, query);
    long n = g_found;
    if (m <= CSV) {
        n = g_text == NULL ? -1
            : m == CSV     ? (long)kd_count_csv(g_text)
                           : (long)kd_count_json(g_text);
        g_lib.free_string(g_text);
    }
    mark("kd_bench_request end");
    printf("%ld\n", n);
    return n < 0;
}
