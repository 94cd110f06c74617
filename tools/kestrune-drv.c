/* kestrune-drv - prints this machine's PCI and USB device inventory through libkestrune_drv. */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "kestrune_drv.h"

#ifndef PROJECT_VERSION
#error "PROJECT_VERSION must be defined by the build"
#endif

enum { EXIT_LIBRARY = 1, EXIT_USAGE = 2, EXIT_WRITE = 3 };

static const char synopsis[] =
    "usage: kestrune-drv [--pretty] list\n"
    "       kestrune-drv [--pretty] find QUERY\n"
    "       kestrune-drv csv | table\n"
    "       kestrune-drv --help | --version\n";

static const char details[] =
    "\n"
    "Commands:\n"
    "  list         every device, as JSON on one line\n"
    "  find QUERY   the devices one of whose fields (the bound driver's name included)\n"
    "               holds QUERY, ASCII letter case ignored, as JSON\n"
    "  csv          every device, as CSV with a header line\n"
    "  table        every device in aligned columns for reading:\n"
    "               ID CLASS VENDOR DRIVER VERSION DESCRIPTION\n"
    "\n"
    "Options:\n"
    "  -p, --pretty   indent the JSON of list and find (two spaces a level)\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "In the table DRIVER is the bound kernel driver and VERSION its module version, \"-\" when\n"
    "there is none; control characters and bytes that are not UTF-8 are shown as \"?\".\n"
    "The table is never cut to the terminal's width.\n"
    "A QUERY that starts with \"-\" follows \"--\": kestrune-drv find -- -QUERY\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the library could not take the inventory; its reason goes to standard error\n"
    "  2  usage error\n"
    "  3  standard output could not be written\n";

/* Prints the synopsis and the reason to standard error; returns the usage status. */
static int usage_error(const char *what, const char *arg) {
    fputs(synopsis, stderr);
    fprintf(stderr, "kestrune-drv: %s%s%s%s\n", what, arg ? " '" : "", arg ? arg : "",
            arg ? "'" : "");
    fputs("Run 'kestrune-drv --help' for more.\n", stderr);
    return EXIT_USAGE;
}

static int library_failed(const char *what) {
    fprintf(stderr, "kestrune-drv: %s\n", what);
    return EXIT_LIBRARY;
}

/* Flushes standard output; a write that failed at any point turns `status` into EXIT_WRITE. */
static int finish(int status) {
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kestrune-drv: cannot write standard output: %s\n",
                errno ? strerror(errno) : "write error"); /* NOLINT(concurrency-mt-unsafe) */
        return EXIT_WRITE;
    }
    return status;
}

/* Prints a returned JSON text as it is, or indented by yyjson, followed by a line feed. */
static int print_json(char *text, int pretty) {
    if (text == NULL) return library_failed(drv_last_error());
    if (!pretty) {
        fputs(text, stdout);
        putchar('\n');
        drv_free_string(text);
        return 0;
    }
    yyjson_read_err rerr;
    yyjson_doc *doc = yyjson_read_opts(text, strlen(text), YYJSON_READ_NOFLAG, NULL, &rerr);
    drv_free_string(text);
    if (doc == NULL) {
        fprintf(stderr, "kestrune-drv: cannot read the library's JSON: %s at byte %zu\n", rerr.msg,
                rerr.pos);
        return EXIT_LIBRARY;
    }
    yyjson_write_err werr;
    size_t len = 0;
    char *out = yyjson_write_opts(doc, YYJSON_WRITE_PRETTY_TWO_SPACES | YYJSON_WRITE_NEWLINE_AT_END,
                                  NULL, &len, &werr);
    yyjson_doc_free(doc);
    if (out == NULL) {
        fprintf(stderr, "kestrune-drv: cannot indent the JSON: %s\n", werr.msg);
        return EXIT_LIBRARY;
    }
    fwrite(out, 1, len, stdout);
    free(out);
    return 0;
}

/* Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 if none starts there. */
static size_t utf8_seq(const unsigned char *p) {
    if (p[0] < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; /* allowed range of the second byte */
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        n = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        n = 3;
        if (p[0] == 0xE0) lo = 0xA0; /* overlong */
        if (p[0] == 0xED) hi = 0x9F; /* surrogates */
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        n = 4;
        if (p[0] == 0xF0) lo = 0x90; /* overlong */
        if (p[0] == 0xF4) hi = 0x8F; /* above U+10FFFF */
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

/*
 * Writes `s` for a terminal (to `out`, or nowhere when it is NULL) and returns its width in
 * characters. C0 and C1 control characters, DEL and every byte of an ill-formed sequence become
 * "?"; an empty text becomes "-".
 */
static size_t put_cell(const char *s, FILE *out) {
    const unsigned char *p = (const unsigned char *)s;
    if (*p == '\0') {
        if (out) fputc('-', out);
        return 1;
    }
    size_t width = 0;
    while (*p != '\0') {
        size_t n = utf8_seq(p);
        /* U+0080..U+009F are C2 80..C2 9F */
        int control = n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F)) ||
                      (n == 2 && p[0] == 0xC2 && p[1] < 0xA0);
        if (out) {
            if (control)
                fputc('?', out);
            else
                fwrite(p, 1, n, out);
        }
        p += n == 0 ? 1 : n;
        width++;
    }
    return width;
}

enum { COLUMNS = 6 };

static const char *const heads[COLUMNS] = {"ID",     "CLASS",   "VENDOR",
                                           "DRIVER", "VERSION", "DESCRIPTION"};

static const char *cell(const drv_device *d, int column) {
    switch (column) {
        case 0:
            return d->id;
        case 1:
            return d->class;
        case 2:
            return d->vendor;
        case 3:
            return d->driver;
        case 4:
            return d->driver_version;
        default:
            return d->desc;
    }
}

/* One line of the table: every column but the last padded to its width, two spaces apart. */
static void put_row(const char *const texts[COLUMNS], const size_t widths[COLUMNS]) {
    for (int c = 0; c < COLUMNS; c++) {
        size_t w = put_cell(texts[c], stdout);
        if (c + 1 < COLUMNS)
            for (; w < widths[c] + 2; w++) putchar(' ');
    }
    putchar('\n');
}

/* The table reads the records themselves: the driver's name is a field of its own there. */
static int print_table(void) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    if (drv_plat_enumerate(&inv) != 0) {
        int status = library_failed(drv_last_error());
        drv_inventory_free(&inv);
        return status;
    }
    size_t widths[COLUMNS];
    for (int c = 0; c < COLUMNS; c++) widths[c] = strlen(heads[c]);
    for (size_t i = 0; i < inv.count; i++)
        for (int c = 0; c < COLUMNS; c++) {
            size_t w = put_cell(cell(&inv.items[i], c), NULL);
            if (w > widths[c]) widths[c] = w;
        }
    put_row(heads, widths);
    for (size_t i = 0; i < inv.count; i++) {
        const char *texts[COLUMNS];
        for (int c = 0; c < COLUMNS; c++) texts[c] = cell(&inv.items[i], c);
        put_row(texts, widths);
    }
    drv_inventory_free(&inv);
    return 0;
}

int main(int argc, char **argv) {
    static const struct option longopts[] = {{"pretty", no_argument, NULL, 'p'},
                                             {"help", no_argument, NULL, 'h'},
                                             {"version", no_argument, NULL, 'V'},
                                             {NULL, 0, NULL, 0}};
    int pretty = 0, help = 0, version = 0, opt;
    opterr = 0; /* messages of our own, with the program's name rather than its path */
    /* The command has one thread. */
    /* NOLINTNEXTLINE(concurrency-mt-unsafe) */
    while ((opt = getopt_long(argc, argv, ":phV", longopts, NULL)) != -1) {
        switch (opt) {
            case 'p':
                pretty = 1;
                break;
            case 'h':
                help = 1;
                break;
            case 'V':
                version = 1;
                break;
            default: {
                /* optopt is 0 for an unknown long option, a known letter for "--pretty=x" */
                if (optopt != 0 && strchr("phV", optopt) != NULL)
                    return usage_error("option takes no argument", argv[optind - 1]);
                char shortopt[3] = {'-', (char)optopt, '\0'};
                return usage_error("unknown option", optopt ? shortopt : argv[optind - 1]);
            }
        }
    }
    if (help) {
        fputs(synopsis, stdout);
        fputs(details, stdout);
        return finish(0);
    }
    if (version) {
        puts("kestrune-drv " PROJECT_VERSION);
        return finish(0);
    }

    char **args = argv + optind;
    int nargs = argc - optind;
    if (nargs == 0) return usage_error("no command given", NULL);
    const char *cmd = args[0];
    int wants = strcmp(cmd, "find") == 0 ? 2 : 1;
    if (strcmp(cmd, "list") != 0 && strcmp(cmd, "find") != 0 && strcmp(cmd, "csv") != 0 &&
        strcmp(cmd, "table") != 0)
        return usage_error("unknown command", cmd);
    if (nargs < wants) return usage_error("find needs a QUERY", NULL);
    if (nargs > wants) return usage_error("unexpected argument", args[wants]);
    if (pretty && wants == 1 && strcmp(cmd, "list") != 0)
        return usage_error("--pretty applies to list and find only, not to", cmd);

    int status;
    if (strcmp(cmd, "list") == 0)
        status = print_json(drv_list(), pretty);
    else if (strcmp(cmd, "find") == 0)
        status = print_json(drv_find(args[1]), pretty);
    else if (strcmp(cmd, "csv") == 0) {
        char *csv = drv_export_csv();
        status = csv ? 0 : library_failed(drv_last_error());
        if (csv) fputs(csv, stdout);
        drv_free_string(csv);
    } else
        status = print_table();
    return finish(status);
}
