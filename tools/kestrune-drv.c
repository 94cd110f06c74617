/* kestrune-drv - prints this machine's PCI and USB device inventory through libkestrune_drv. */
#include <stdio.h>
#include <string.h>

#include "kestrune_drv.h"

static const char usage[] =
    "usage: kestrune-drv COMMAND\n"
    "\n"
    "Commands:\n"
    "  list         every device, as one line of JSON\n"
    "  find QUERY   the devices one of whose fields holds QUERY (ASCII case ignored), as JSON\n"
    "  csv          every device, as CSV with a header line\n"
    "\n"
    "Exit status: 0 success, 1 the library reported an error, 2 usage error.\n";

/* Prints a returned text, or the library's message when there is none. */
static int emit(char *text, int newline) {
    if (text == NULL) {
        fprintf(stderr, "kestrune-drv: %s\n", drv_last_error());
        return 1;
    }
    int failed = fputs(text, stdout) == EOF || (newline && putchar('\n') == EOF);
    drv_free_string(text);
    if (fflush(stdout) != 0) failed = 1;
    if (failed) {
        perror("kestrune-drv: write");
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "list") == 0) return emit(drv_list(), 1);
    if (argc == 2 && strcmp(argv[1], "csv") == 0) return emit(drv_export_csv(), 0);
    if (argc == 3 && strcmp(argv[1], "find") == 0) return emit(drv_find(argv[2]), 1);
    fputs(usage, stderr);
    return 2;
}
