/* kestrune-drv - prints this machine's PCI and USB device inventory through libkestrune_drv. */
/* wcwidth, which needs X/Open's names, and the rest of glibc's own */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <errno.h>
#include <getopt.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <yyjson.h>

#ifdef KD_HAVE_LIBPCI
#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdarg.h>

#include <pci/pci.h>
#endif

#include "kestrune_drv.h"

#ifndef PROJECT_VERSION
#error "PROJECT_VERSION must be defined by the build"
#endif

enum { EXIT_LIBRARY = 1, EXIT_USAGE = 2, EXIT_WRITE = 3 };

static const char synopsis[] =
    "usage: kestrune-drv [--names [--pci-ids FILE]] [table]\n"
    "       kestrune-drv [--pretty | --lines] list\n"
    "       kestrune-drv [--pretty | --lines] find QUERY\n"
    "       kestrune-drv csv\n"
    "       kestrune-drv metrics [--output FILE]\n"
    "       kestrune-drv --help | --version\n";

static const char details[] =
    "\n"
    "Commands:\n"
    "  list         every device, as JSON on one line\n"
    "  find QUERY   the devices one of whose fields (the bound driver's name included)\n"
    "               holds QUERY, ASCII letter case ignored, as JSON\n"
    "  csv          every device, as CSV with a header line\n"
    "  table        every device in aligned columns for reading (the default):\n"
    "               ID CLASS VENDOR DRIVER VERSION DESCRIPTION\n"
    "  metrics      every device as Prometheus metrics (text format, for node_exporter's\n"
    "               textfile collector): kestrune_drv_device_info, kestrune_drv_devices,\n"
    "               kestrune_drv_inventory_success, kestrune_drv_inventory_timestamp_seconds\n"
    "\n"
    "Options:\n"
    "  -n, --names         show PCI vendor and device names in the table, from the\n"
    "                      PCI ID database (" KD_PCI_IDS
    ")\n"
    "  -i, --pci-ids FILE  read the names from FILE instead\n"
    "  -p, --pretty        indent the JSON of list and find (two spaces a level)\n"
    "  -l, --lines         list and find: one device object a line (JSON Lines), the\n"
    "                      library's bytes of each, nothing for no device\n"
    "  -o, --output FILE   metrics: replace FILE in one step (a temporary file of its\n"
    "                      directory renamed over it) instead of writing standard output\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "\n"
    "table and metrics list PCI devices by domain, bus, device and function, then USB\n"
    "devices by bus and port path; list, find and csv keep the library's (sysfs) order.\n"
    "In the table DRIVER is the bound kernel driver and VERSION its module version, \"-\" when\n"
    "there is none; control and format characters (bidi, zero-width) and bytes that are\n"
    "not UTF-8 are shown as \"?\", and columns are padded to the text's display width.\n"
    "The table is never cut to the terminal's width. Names that cannot be read are\n"
    "reported in one line on standard error, and the table shows the ids.\n"
    "A QUERY that starts with \"-\" follows \"--\": kestrune-drv find -- -QUERY\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the library could not take the inventory (its reason goes to standard error;\n"
    "     metrics still writes kestrune_drv_inventory_success 0), or --output FILE\n"
    "     could not be written\n"
    "  2  usage error\n"
    "  3  standard output could not be written\n";

/* Prints the reason and a pointer to --help on standard error; returns the usage status. */
static int usage_error(const char *what, const char *arg) {
    fprintf(stderr, "kestrune-drv: %s%s%s%s\n", what, arg ? " '" : "", arg ? arg : "",
            arg ? "'" : "");
    fputs("Try 'kestrune-drv --help' for more information.\n", stderr);
    return EXIT_USAGE;
}

/* The library's message for a failed request, as it is. */
static int library_failed(const char *function) {
    const char *msg = drv_last_error();
    if (msg[0] != '\0')
        fprintf(stderr, "kestrune-drv: %s\n", msg);
    else
        fprintf(stderr, "kestrune-drv: %s failed\n", function);
    return EXIT_LIBRARY;
}

static int out_of_memory(void) {
    fputs("kestrune-drv: out of memory\n", stderr);
    return EXIT_LIBRARY;
}

static void copy_bytes(void *dst, const void *src, size_t n) {
    unsigned char *d = dst;
    const unsigned char *s = src;
    for (size_t i = 0; i < n; i++) d[i] = s[i];
}

/* Writes `v` in decimal so that it ends just before `end`; returns where it starts. */
static char *decimal(char *end, unsigned long long v) {
    do {
        *--end = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

/*
 * Every write to standard output goes through these, which keep the errno of the first one that
 * fails: stdio may change errno again before the last flush.
 */
static int out_errno;
static int out_failed;

static void out_check(int ok) {
    if (!ok && !out_failed) {
        out_failed = 1;
        out_errno = errno;
    }
}

static void out_bytes(const void *p, size_t n) {
    if (n > 0) out_check(fwrite(p, 1, n, stdout) == n);
}

static void out_str(const char *s) {
    out_check(fputs(s, stdout) != EOF);
}

static void out_char(char c) {
    out_check(putchar((unsigned char)c) != EOF);
}

/* Flushes standard output; a write that failed at any point turns `status` into EXIT_WRITE. */
static int finish(int status) {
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

/* Prints a returned JSON text as it is, or indented by yyjson, followed by a line feed. */
static int print_json(char *text, const char *function, int pretty) {
    if (text == NULL) return library_failed(function);
    if (!pretty) {
        out_str(text);
        out_char('\n');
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
    out_bytes(out, len);
    free(out);
    return 0;
}

/*
 * Walks the objects of the library's JSON, {"devices":[{...},...]} without white space, and
 * writes each as it is followed by a line feed when `write` is set; 0 when the text has another
 * form. Only strings, objects and arrays are looked into: the members are strings.
 */
static int json_lines(const char *text, int write) {
    static const char head[] = "{\"devices\":[";
    if (strncmp(text, head, sizeof head - 1) != 0) return 0;
    const char *p = text + sizeof head - 1;
    if (*p == ']') return strcmp(p, "]}") == 0;
    for (;;) {
        if (*p != '{') return 0;
        const char *start = p;
        int in_string = 0, depth = 0;
        do {
            if (*p == '\0') return 0;
            if (in_string) {
                if (*p == '\\' && p[1] != '\0')
                    p++;
                else if (*p == '"')
                    in_string = 0;
            } else if (*p == '"') {
                in_string = 1;
            } else if (*p == '{' || *p == '[') {
                depth++;
            } else if (*p == '}' || *p == ']') {
                depth--;
            }
            p++;
        } while (depth > 0);
        if (write) {
            out_bytes(start, (size_t)(p - start));
            out_char('\n');
        }
        if (*p != ',') return strcmp(p, "]}") == 0;
        p++;
    }
}

/* Prints the device objects of a returned JSON text one a line (JSON Lines), nothing else. */
static int print_lines(char *text, const char *function) {
    if (text == NULL) return library_failed(function);
    int ok = json_lines(text, 0);
    if (ok) (void)json_lines(text, 1);
    drv_free_string(text);
    if (!ok) {
        fputs("kestrune-drv: cannot read the library's JSON: not one array of devices\n", stderr);
        return EXIT_LIBRARY;
    }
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

/* The code point of the well-formed sequence of `n` bytes at `p`. */
static unsigned code_point(const unsigned char *p, size_t n) {
    if (n == 1) return p[0];
    unsigned c = p[0] & (0x7FU >> n);
    for (size_t i = 1; i < n; i++) c = c << 6 | (p[i] & 0x3FU);
    return c;
}

/*
 * Unicode's format characters (general category Cf, Unicode 15.0): the bidirectional controls,
 * zero-width characters, the byte order mark, the soft hyphen, tags and their like, which
 * change or hide what a terminal shows around them.
 */
static int is_format_char(unsigned c) {
    static const unsigned ranges[][2] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}};
    for (size_t i = 0; i < sizeof ranges / sizeof ranges[0]; i++)
        if (c >= ranges[i][0] && c <= ranges[i][1]) return 1;
    return 0;
}

/*
 * The table measures characters by wcwidth in glibc's built-in C.UTF-8, whatever the user's
 * locale: (locale_t)0 where that locale is missing, and then every character counts one.
 */
static locale_t utf8_ctype;

/*
 * Writes `s` for a terminal (to standard output, or nowhere when `write` is 0) and returns its
 * width in terminal columns. C0 and C1 control characters, DEL, format characters, characters
 * that wcwidth calls non-printable and every byte of an ill-formed sequence become "?"; wide
 * characters count two, combining marks none. An empty text becomes "-".
 */
static size_t put_cell(const char *s, int write) {
    const unsigned char *p = (const unsigned char *)s;
    if (*p == '\0') {
        if (write) out_char('-');
        return 1;
    }
    size_t width = 0;
    while (*p != '\0') {
        size_t n = utf8_seq(p);
        int shown = -1; /* columns, or -1 for "?" */
        if (n == 1) {
            shown = *p < 0x20 || *p == 0x7F ? -1 : 1;
        } else if (n > 1) {
            unsigned c = code_point(p, n);
            if (c < 0xA0 || is_format_char(c))
                shown = -1; /* C1 controls, format characters */
            else if (utf8_ctype == (locale_t)0)
                shown = 1;
            else
                shown = wcwidth((wchar_t)c);
        }
        if (write) {
            if (shown < 0)
                out_char('?');
            else
                out_bytes(p, n);
        }
        p += n == 0 ? 1 : n;
        width += shown < 0 ? 1 : (size_t)shown;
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
        size_t w = put_cell(texts[c], 1);
        if (c + 1 < COLUMNS)
            for (; w < widths[c] + 2; w++) out_char(' ');
    }
    out_char('\n');
}

/* MARK: - Order of the table and the metrics */

/*
 * The table and the metrics list PCI functions by domain, bus, device and function, then USB
 * devices by bus number and port path, each number compared by its value, as lspci and
 * `lsusb -t` order them. An id of a bus that does not have that form follows the bus's others,
 * in byte order; a record of no known bus comes last. Equal ids keep the library's order.
 */
enum { BUS_PCI, BUS_USB, BUS_OTHER };

static int bus_of(const char *id) {
    if (strncmp(id, "pci:", 4) == 0) return BUS_PCI;
    if (strncmp(id, "usb:", 4) == 0) return BUS_USB;
    return BUS_OTHER;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* `min` to `max` hex digits at `*s` as a number, or -1; advances `*s` past them. */
static long long hex_field(const char **s, int min, int max) {
    long long v = 0;
    int n = 0;
    for (; n < max && hex_digit((*s)[n]) >= 0; n++) v = v * 16 + hex_digit((*s)[n]);
    if (n < min || hex_digit((*s)[n]) >= 0) return -1;
    *s += n;
    return v;
}

/* The address of "pci:DDDD:BB:DD.F" (a domain of 4 to 8 hex digits) as one number, or -1. */
static long long pci_address(const char *id) {
    const char *s = id + 4;
    long long domain = hex_field(&s, 4, 8);
    if (domain < 0 || *s++ != ':') return -1;
    long long bus = hex_field(&s, 2, 2);
    if (bus < 0 || *s++ != ':') return -1;
    long long dev = hex_field(&s, 2, 2);
    if (dev < 0 || dev > 0x1F || *s++ != '.') return -1;
    long long fn = hex_field(&s, 1, 1);
    if (fn < 0 || fn > 7 || *s != '\0') return -1;
    return domain << 16 | bus << 8 | dev << 3 | fn;
}

static size_t decimal_run(const char *s) {
    size_t n = 0;
    while (s[n] >= '0' && s[n] <= '9') n++;
    return n;
}

/* "usb:" BUS "-" PORT ("." PORT)..., every part decimal digits. */
static int usb_path_form(const char *id) {
    const char *s = id + 4;
    size_t n = decimal_run(s);
    if (n == 0 || s[n] != '-') return 0;
    for (s += n + 1;; s += n + 1) {
        n = decimal_run(s);
        if (n == 0) return 0;
        if (s[n] == '\0') return 1;
        if (s[n] != '.') return 0;
    }
}

/* Two runs of decimal digits by their values, however long. */
static int compare_decimal(const char *a, size_t na, const char *b, size_t nb) {
    while (na > 1 && *a == '0') a++, na--;
    while (nb > 1 && *b == '0') b++, nb--;
    if (na != nb) return na < nb ? -1 : 1;
    return memcmp(a, b, na);
}

/* Two ids of the USB form, number by number; a path before the paths that continue it. */
static int compare_usb(const char *a, const char *b) {
    a += 4;
    b += 4;
    for (;;) {
        size_t na = decimal_run(a), nb = decimal_run(b);
        int c = compare_decimal(a, na, b, nb);
        if (c != 0) return c;
        a += na;
        b += nb;
        if (*a == '\0' || *b == '\0') return (*a != '\0') - (*b != '\0');
        a++; /* the same separator in both: "-" after the bus, "." after a port */
        b++;
    }
}

struct order_key {
    const drv_device *dev;
    int bus;
    int parsed;        /* the id has its bus's address form */
    long long address; /* PCI: the address as one number */
};

static int compare_keys(const void *pa, const void *pb) {
    const struct order_key *a = pa, *b = pb;
    if (a->bus != b->bus) return a->bus < b->bus ? -1 : 1;
    if (a->parsed != b->parsed) return a->parsed ? -1 : 1;
    int c = 0;
    if (a->parsed && a->bus == BUS_PCI)
        c = a->address < b->address ? -1 : a->address > b->address;
    else if (a->parsed)
        c = compare_usb(a->dev->id, b->dev->id);
    if (c == 0) c = strcmp(a->dev->id, b->dev->id);
    if (c == 0) c = a->dev < b->dev ? -1 : a->dev > b->dev; /* the library's order */
    return c;
}

/* The records in the order above, as a new array of keys (NULL when out of memory or empty). */
static struct order_key *ordered(const drv_inventory *inv) {
    if (inv->count == 0) return NULL;
    struct order_key *keys = calloc(inv->count, sizeof *keys);
    if (keys == NULL) return NULL;
    for (size_t i = 0; i < inv->count; i++) {
        const drv_device *d = &inv->items[i];
        keys[i].dev = d;
        keys[i].bus = bus_of(d->id);
        if (keys[i].bus == BUS_PCI) {
            keys[i].address = pci_address(d->id);
            keys[i].parsed = keys[i].address >= 0;
        } else if (keys[i].bus == BUS_USB) {
            keys[i].parsed = usb_path_form(d->id);
        }
    }
    qsort(keys, inv->count, sizeof *keys, compare_keys);
    return keys;
}

/* MARK: - PCI names */

#ifdef KD_HAVE_LIBPCI
/* Appends `src` to the text in `dst` of `size` bytes, cut before a character that does not fit. */
static void append_text(char *dst, size_t size, const char *src) {
    size_t at = strlen(dst);
    size_t n = strlen(src);
    if (at + n >= size) {
        n = size - 1 - at;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    for (size_t k = 0; k < n; k++) dst[at + k] = src[k];
    dst[at + n] = '\0';
}

/* A hexadecimal id of 1 to 4 digits, with or without "0x"; returns the text after it. */
static const char *parse_id(const char *s, unsigned *id) {
    if (s[0] == '0' && s[1] == 'x') s += 2;
    unsigned v = 0;
    int digits = 0;
    for (; digits < 5 && hex_digit(*s) >= 0; digits++, s++) v = v * 16 + (unsigned)hex_digit(*s);
    if (digits == 0 || digits > 4) return NULL;
    *id = v;
    return s;
}

/*
 * The ids in a PCI record's description, "PCI 8086:2922" or "PCI 0x8086:0x2922", followed by
 * nothing or by " [driver]". Sets the vendor id's text (as the record writes it) and the rest.
 */
static int pci_desc_ids(const char *desc, unsigned *vendor, unsigned *device, char *vendor_text,
                        size_t vendor_text_size, const char **rest) {
    if (strncmp(desc, "PCI ", 4) != 0) return 0;
    const char *v = desc + 4;
    const char *colon = parse_id(v, vendor);
    if (colon == NULL || *colon != ':') return 0;
    const char *end = parse_id(colon + 1, device);
    if (end == NULL || (*end != '\0' && strncmp(end, " [", 2) != 0)) return 0;
    size_t n = (size_t)(colon - v);
    if (n >= vendor_text_size) return 0;
    for (size_t k = 0; k < n; k++) vendor_text[k] = v[k];
    vendor_text[n] = '\0';
    *rest = end;
    return 1;
}

/*
 * libpci is loaded only for the names, so that every other run starts without it and the
 * libraries it needs. The library stays loaded until the command exits.
 */
struct libpci {
    struct pci_access *(*alloc)(void);
    void (*cleanup)(struct pci_access *);
    int (*load_name_list)(struct pci_access *);
    void (*set_name_list_path)(struct pci_access *, char *, int);
    char *(*lookup_name)(struct pci_access *, char *, int, int, ...);
};

static int load_libpci(struct libpci *pci) {
    void *lib = dlopen(KD_LIBPCI_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) return 0;
    /* POSIX: a function's address comes back from dlsym as an object pointer. */
    *(void **)&pci->alloc = dlsym(lib, "pci_alloc");
    *(void **)&pci->cleanup = dlsym(lib, "pci_cleanup");
    *(void **)&pci->load_name_list = dlsym(lib, "pci_load_name_list");
    *(void **)&pci->set_name_list_path = dlsym(lib, "pci_set_name_list_path");
    *(void **)&pci->lookup_name = dlsym(lib, "pci_lookup_name");
    return pci->alloc != NULL && pci->cleanup != NULL && pci->load_name_list != NULL &&
           pci->set_name_list_path != NULL && pci->lookup_name != NULL;
}

/*
 * libpci reports a database it cannot parse, a failed read and memory that ran out through its
 * error callback, which it expects not to return (after a failed allocation it would go on with
 * a null pointer). Ours keeps the message and jumps back to the command, which then shows the
 * ids: the names are a convenience, never a reason to end the command.
 */
static jmp_buf pci_escape;
static char pci_message[256];
static int pci_errno;

static void pci_error(char *msg, ...) __attribute__((noreturn, format(printf, 1, 2)));

static void pci_error(char *msg, ...) {
    pci_errno = errno;
    va_list ap;
    va_start(ap, msg);
    /* NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.*,clang-analyzer-valist.Uninitialized) */
    (void)vsnprintf(pci_message, sizeof pci_message, msg, ap);
    va_end(ap);
    longjmp(pci_escape, 1); /* NOLINT(cert-err52-cpp) */
}

/* NOLINTNEXTLINE(readability-non-const-parameter): the type libpci asks for */
static void pci_quiet(char *msg, ...) {
    (void)msg;
}

/* The largest database read: Debian's pci.ids is about 1.4 MB. */
enum { IDS_MAX_BYTES = 64 << 20 };

/*
 * Opens the database at `path` for libpci without blocking (a FIFO or a device would), and
 * accepts only a regular file that is neither empty nor larger than IDS_MAX_BYTES. Returns the
 * descriptor, or -1 with the reason in `why`.
 */
static int open_ids(const char *path, const char **why) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno); /* NOLINT(concurrency-mt-unsafe) */
        return -1;
    }
    struct stat st;
    *why = NULL;
    if (fstat(fd, &st) != 0)
        *why = strerror(errno); /* NOLINT(concurrency-mt-unsafe) */
    else if (S_ISDIR(st.st_mode))
        *why = strerror(EISDIR); /* NOLINT(concurrency-mt-unsafe) */
    else if (!S_ISREG(st.st_mode))
        *why = "Not a regular file";
    else if (st.st_size == 0)
        *why = "Empty file";
    else if (st.st_size > IDS_MAX_BYTES)
        *why = "Larger than 64 MiB";
    if (*why != NULL) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

/*
 * libpci's message with the name of the file for the descriptor's name it was given: "Parse
 * error at /proc/self/fd/3, line 2" becomes "Parse error at line 2" (the message names the file
 * already); a failed read gets its reason.
 */
static void pci_reason(char *out, size_t size, const char *fd_path, const char *path) {
    char *nl = strchr(pci_message, '\n');
    if (nl != NULL) *nl = '\0';
    const char *msg = pci_message, *name = "", *rest = "";
    char *at = strstr(pci_message, fd_path);
    if (at != NULL) {
        size_t n = strlen(fd_path);
        int listed = at[n] == ',' && at[n + 1] == ' ';
        *at = '\0';
        name = listed ? "" : path;
        rest = at + n + (listed ? 2 : 0);
    }
    const char *err = "";
    if (strncmp(msg, "I/O error", 9) == 0 && pci_errno != 0)
        err = strerror(pci_errno); /* NOLINT(concurrency-mt-unsafe) */
    out[0] = '\0';
    append_text(out, size, msg);
    append_text(out, size, name);
    append_text(out, size, rest);
    if (*err != '\0') {
        append_text(out, size, " (");
        append_text(out, size, err);
        append_text(out, size, ")");
    }
}

/* A record's new vendor and description, written only once every lookup has succeeded. */
struct pci_names {
    drv_device rec;
    int named;
};

/* Looks up the names of every PCI record; runs where pci_error can jump back. */
static void lookup_pci_names(const struct libpci *pci, struct pci_access *pacc,
                             const drv_inventory *inv, struct pci_names *names) {
    for (size_t i = 0; i < inv->count; i++) {
        const drv_device *d = &inv->items[i];
        struct pci_names *out = &names[i];
        unsigned vendor, device;
        char vendor_text[16] = "";
        const char *rest;
        if (strncmp(d->id, "pci:", 4) != 0 ||
            !pci_desc_ids(d->desc, &vendor, &device, vendor_text, sizeof vendor_text, &rest))
            continue;
        char vname[256] = "", dname[256] = "";
        const int flags = PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB;
        const char *vn =
            pci->lookup_name(pacc, vname, sizeof vname, PCI_LOOKUP_VENDOR | flags, (int)vendor);
        const char *dn = pci->lookup_name(pacc, dname, sizeof dname, PCI_LOOKUP_DEVICE | flags,
                                          (int)vendor, (int)device);
        out->rec = *d;
        if (vn != NULL) {
            out->rec.vendor[0] = '\0';
            append_text(out->rec.vendor, sizeof out->rec.vendor, vn);
            append_text(out->rec.vendor, sizeof out->rec.vendor, " (");
            append_text(out->rec.vendor, sizeof out->rec.vendor, vendor_text);
            append_text(out->rec.vendor, sizeof out->rec.vendor, ")");
        }
        if (dn != NULL) {
            out->rec.desc[0] = '\0';
            append_text(out->rec.desc, sizeof out->rec.desc, dn);
            append_text(out->rec.desc, sizeof out->rec.desc, rest);
        }
        out->named = vn != NULL || dn != NULL;
    }
}

/*
 * Reads the database opened as `fd` and names the records; 0, or -1 with the reason in `why`
 * (of `why_size` bytes) and the records unchanged. libpci reads the same file through
 * /proc/self/fd.
 */
static int name_records(const struct libpci *pci, struct pci_access *pacc, drv_inventory *inv,
                        int fd, const char *path, char *why, size_t why_size) {
    static char fd_path[32];
    char digits[24];
    digits[sizeof digits - 1] = '\0';
    fd_path[0] = '\0';
    append_text(fd_path, sizeof fd_path, "/proc/self/fd/");
    append_text(fd_path, sizeof fd_path, decimal(digits + sizeof digits - 1, (unsigned)fd));
    struct pci_names *names = calloc(inv->count ? inv->count : 1, sizeof *names);
    if (names == NULL) {
        why[0] = '\0';
        append_text(why, why_size, strerror(ENOMEM)); /* NOLINT(concurrency-mt-unsafe) */
        return -1;
    }
    pci->set_name_list_path(pacc, fd_path, 0);
    pci_message[0] = '\0';
    int status = 0;
    if (setjmp(pci_escape) != 0) { /* NOLINT(cert-err52-cpp) */
        pci_reason(why, why_size, fd_path, path);
        status = -1;
    } else if (!pci->load_name_list(pacc)) {
        why[0] = '\0';
        append_text(why, why_size, strerror(errno)); /* NOLINT(concurrency-mt-unsafe) */
        status = -1;
    } else {
        lookup_pci_names(pci, pacc, inv, names);
    }
    if (status == 0) {
        for (size_t i = 0; i < inv->count; i++) {
            if (!names[i].named) continue;
            inv->items[i] = names[i].rec;
        }
    }
    free(names);
    return status;
}
#endif

/*
 * Replaces the vendor and description of every PCI record whose ids the PCI ID database knows
 * by its names: "Intel Corporation (8086)" and "82801IR/IO/IH (ICH9R/DO/DH) 6 port SATA
 * Controller [AHCI mode] [ahci]". When the names are unavailable for any reason, one line on
 * standard error says why and the records stay as they are.
 */
static void apply_pci_names(drv_inventory *inv, const char *ids_file) {
#ifdef KD_HAVE_LIBPCI
    struct libpci pci = {NULL, NULL, NULL, NULL, NULL};
    if (!load_libpci(&pci)) {
        fprintf(stderr, "kestrune-drv: cannot load %s: showing PCI ids\n", KD_LIBPCI_SONAME);
        return;
    }
    struct pci_access *pacc = pci.alloc();
    if (pacc == NULL) {
        fputs("kestrune-drv: libpci could not start (pci_alloc failed): showing PCI ids\n", stderr);
        return;
    }
    pacc->error = pci_error;
    pacc->warning = pci_quiet;
    pacc->debug = pci_quiet;
    pacc->id_lookup_mode = 0; /* the database alone: no cache of names from the network */
    /*
     * The file libpci would read, by its own rule: a name ending in ".gz" that cannot be opened
     * is tried without it. The message names the file last tried.
     */
    char path[4096];
    path[0] = '\0';
    append_text(path, sizeof path,
                ids_file             ? ids_file
                : pacc->id_file_name ? pacc->id_file_name
                                     : KD_PCI_IDS);
    const char *why = NULL;
    int fd = open_ids(path, &why);
    size_t len = strlen(path);
    if (fd < 0 && len > 3 && strcmp(path + len - 3, ".gz") == 0) {
        path[len - 3] = '\0';
        fd = open_ids(path, &why);
    }
    char reason[320] = "";
    if (fd < 0) {
        append_text(reason, sizeof reason, why);
    } else {
        if (name_records(&pci, pacc, inv, fd, path, reason, sizeof reason) != 0 &&
            reason[0] == '\0')
            append_text(reason, sizeof reason, "libpci failed");
        (void)close(fd);
    }
    pci.cleanup(pacc);
    if (reason[0] != '\0')
        fprintf(stderr, "kestrune-drv: cannot read the PCI ID database %s: %s: showing PCI ids\n",
                path, reason);
#else
    (void)inv;
    (void)ids_file;
    fputs("kestrune-drv: PCI names are unavailable (built without libpci): showing PCI ids\n",
          stderr);
#endif
}

/* MARK: - Metrics */

/* A growing text; `failed` once memory ran out, after which it takes nothing more. */
struct text {
    char *p;
    size_t len, cap;
    int failed;
};

static void text_add(struct text *t, const void *s, size_t n) {
    if (t->failed) return;
    if (t->cap - t->len < n) {
        size_t cap = t->cap ? t->cap : 4096;
        while (cap - t->len < n) cap *= 2;
        char *p = realloc(t->p, cap);
        if (p == NULL) {
            t->failed = 1;
            return;
        }
        t->p = p;
        t->cap = cap;
    }
    copy_bytes(t->p + t->len, s, n);
    t->len += n;
}

static void text_str(struct text *t, const char *s) {
    text_add(t, s, strlen(s));
}

static void text_number(struct text *t, unsigned long long v) {
    char digits[24];
    const char *start = decimal(digits + sizeof digits, v);
    text_add(t, start, (size_t)(digits + sizeof digits - start));
}

/*
 * A label value of the text exposition format: backslash, double quote and line feed escaped;
 * every other control character (C0, DEL, C1) and every byte of an ill-formed UTF-8 sequence
 * becomes U+FFFD, so that the value is valid UTF-8 and holds nothing a terminal acts on.
 */
static void label_value(struct text *t, const char *s) {
    static const char replacement[] = "\xEF\xBF\xBD";
    const unsigned char *p = (const unsigned char *)s;
    text_add(t, "\"", 1);
    while (*p != '\0') {
        size_t n = utf8_seq(p);
        if (n == 1 && *p == '\\')
            text_add(t, "\\\\", 2);
        else if (n == 1 && *p == '"')
            text_add(t, "\\\"", 2);
        else if (n == 1 && *p == '\n')
            text_add(t, "\\n", 2);
        else if (n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F)) ||
                 (n == 2 && p[0] == 0xC2 && p[1] < 0xA0))
            text_add(t, replacement, 3);
        else
            text_add(t, p, n);
        p += n == 0 ? 1 : n;
    }
    text_add(t, "\"", 1);
}

static void metric_family(struct text *t, const char *name, const char *help) {
    text_str(t, "# HELP ");
    text_str(t, name);
    text_str(t, " ");
    text_str(t, help);
    text_str(t, "\n# TYPE ");
    text_str(t, name);
    text_str(t, " gauge\n");
}

static const char *const bus_names[] = {"pci", "usb", "other"};

/*
 * The metrics of an inventory in the table's order, or of a failed one (`list` NULL): then only
 * the success (0) and the timestamp. No sample carries a timestamp of its own.
 */
static void metrics_text(struct text *t, const struct order_key *list, size_t count, int ok,
                         unsigned long long when) {
    if (ok) {
        size_t per_bus[3] = {0, 0, 0};
        metric_family(t, "kestrune_drv_device_info",
                      "A PCI function or USB device and its bound kernel driver (always 1).");
        for (size_t i = 0; i < count; i++) {
            const drv_device *d = list[i].dev;
            int bus = bus_of(d->id);
            per_bus[bus]++;
            const char *const labels[][2] = {
                {"id", d->id},       {"bus", bus_names[bus]}, {"vendor", d->vendor},
                {"class", d->class}, {"driver", d->driver},   {"driver_version", d->driver_version},
                {"desc", d->desc},
            };
            text_str(t, "kestrune_drv_device_info{");
            for (size_t k = 0; k < sizeof labels / sizeof labels[0]; k++) {
                if (k > 0) text_str(t, ",");
                text_str(t, labels[k][0]);
                text_str(t, "=");
                label_value(t, labels[k][1]);
            }
            text_str(t, "} 1\n");
        }
        metric_family(t, "kestrune_drv_devices",
                      "The number of devices in the inventory, per bus.");
        for (int bus = 0; bus < 3; bus++) {
            if (bus == BUS_OTHER && per_bus[bus] == 0) continue;
            text_str(t, "kestrune_drv_devices{bus=\"");
            text_str(t, bus_names[bus]);
            text_str(t, "\"} ");
            text_number(t, per_bus[bus]);
            text_str(t, "\n");
        }
    }
    metric_family(t, "kestrune_drv_inventory_success",
                  "1 when the inventory was taken, 0 when it failed.");
    text_str(t, ok ? "kestrune_drv_inventory_success 1\n" : "kestrune_drv_inventory_success 0\n");
    metric_family(t, "kestrune_drv_inventory_timestamp_seconds",
                  "When the inventory was taken, in seconds since the Unix epoch.");
    text_str(t, "kestrune_drv_inventory_timestamp_seconds ");
    text_number(t, when);
    text_str(t, "\n");
}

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

/*
 * Replaces `file` by the text in one step, as node_exporter's textfile collector needs: the text
 * goes to a new file of the same directory (a hidden name that does not end in ".prom", created
 * exclusively, mode 0644), which is synced and renamed over `file`. On any failure the temporary
 * file is removed, `file` is left as it was, and one line names `file` and the reason.
 */
static int write_file(const char *file, const char *data, size_t len) {
    const char *slash = strrchr(file, '/');
    const char *base = slash ? slash + 1 : file;
    if (*base == '\0') {
        fprintf(stderr, "kestrune-drv: cannot write %s: %s\n", file,
                strerror(EISDIR)); /* NOLINT(concurrency-mt-unsafe) */
        return EXIT_LIBRARY;
    }
    static const char name[] = ".kestrune-drv.XXXXXX";
    size_t dir_len = slash ? (size_t)(slash - file) + 1 : 0;
    char *tmp = malloc(dir_len + sizeof name);
    if (tmp == NULL) return out_of_memory();
    copy_bytes(tmp, file, dir_len);
    copy_bytes(tmp + dir_len, name, sizeof name);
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
    if (err != 0) {
        fprintf(stderr, "kestrune-drv: cannot write %s: %s\n", file,
                strerror(err)); /* NOLINT(concurrency-mt-unsafe) */
        return EXIT_LIBRARY;
    }
    return 0;
}

/* Seconds since the epoch; 0 for a clock before it. */
static unsigned long long now(void) {
    time_t t = time(NULL);
    return t > 0 ? (unsigned long long)t : 0;
}

/*
 * The inventory as Prometheus metrics, on standard output or into `file`. A failed inventory is
 * still written (success 0, the timestamp): the message goes to standard error and the status
 * is 1, whatever else happens.
 */
static int print_metrics(const char *file) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    drv_clear_error();
    int status = 0;
    struct order_key *list = NULL;
    if (drv_plat_enumerate(&inv) != 0) {
        status = library_failed("drv_plat_enumerate");
    } else {
        list = ordered(&inv);
        if (list == NULL && inv.count > 0) status = out_of_memory();
    }
    struct text t = {NULL, 0, 0, 0};
    metrics_text(&t, list, status == 0 ? inv.count : 0, status == 0, now());
    free(list);
    drv_inventory_free(&inv);
    if (t.failed) {
        free(t.p);
        return out_of_memory();
    }
    if (file == NULL) {
        out_bytes(t.p, t.len);
    } else {
        int written = write_file(file, t.p, t.len);
        if (status == 0) status = written;
    }
    free(t.p);
    return status;
}

/* MARK: - Table */

/* The table reads the records themselves: the driver's name is a field of its own there. */
static int print_table(int names, const char *ids_file) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    /* drv_plat_enumerate leaves the message alone on success: start from an empty one. */
    drv_clear_error();
    if (drv_plat_enumerate(&inv) != 0) {
        int status = library_failed("drv_plat_enumerate");
        drv_inventory_free(&inv);
        return status;
    }
    if (names) apply_pci_names(&inv, ids_file);
    utf8_ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    locale_t user_locale = utf8_ctype ? uselocale(utf8_ctype) : (locale_t)0;
    size_t widths[COLUMNS];
    for (int c = 0; c < COLUMNS; c++) widths[c] = strlen(heads[c]);
    for (size_t i = 0; i < inv.count; i++)
        for (int c = 0; c < COLUMNS; c++) {
            size_t w = put_cell(cell(&inv.items[i], c), 0);
            if (w > widths[c]) widths[c] = w;
        }
    struct order_key *list = ordered(&inv);
    if (list == NULL && inv.count > 0) {
        if (utf8_ctype != (locale_t)0) {
            (void)uselocale(user_locale);
            freelocale(utf8_ctype);
            utf8_ctype = (locale_t)0;
        }
        drv_inventory_free(&inv);
        return out_of_memory();
    }
    put_row(heads, widths);
    for (size_t i = 0; i < inv.count; i++) {
        const char *texts[COLUMNS];
        for (int c = 0; c < COLUMNS; c++) texts[c] = cell(list[i].dev, c);
        put_row(texts, widths);
    }
    if (utf8_ctype != (locale_t)0) {
        (void)uselocale(user_locale);
        freelocale(utf8_ctype);
        utf8_ctype = (locale_t)0;
    }
    free(list);
    drv_inventory_free(&inv);
    return 0;
}

int main(int argc, char **argv) {
    static const struct option longopts[] = {
        {"names", no_argument, NULL, 'n'},        {"pci-ids", required_argument, NULL, 'i'},
        {"pretty", no_argument, NULL, 'p'},       {"lines", no_argument, NULL, 'l'},
        {"output", required_argument, NULL, 'o'}, {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},      {NULL, 0, NULL, 0}};
    int pretty = 0, lines = 0, names = 0, help = 0, version = 0, opt;
    const char *ids_file = NULL, *output = NULL;
    opterr = 0; /* messages of our own, with the program's name rather than its path */
    /* The command has one thread. */
    /* NOLINTNEXTLINE(concurrency-mt-unsafe) */
    while ((opt = getopt_long(argc, argv, ":npli:o:hV", longopts, NULL)) != -1) {
        switch (opt) {
            case 'n':
                names = 1;
                break;
            case 'i':
                ids_file = optarg;
                break;
            case 'p':
                pretty = 1;
                break;
            case 'o':
                output = optarg;
                break;
            case 'l':
                lines = 1;
                break;
            case 'h':
                help = 1;
                break;
            case 'V':
                version = 1;
                break;
            case ':':
                return usage_error("option needs an argument", argv[optind - 1]);
            default: {
                /* optopt is 0 for an unknown long option, a known letter for "--pretty=x" */
                if (optopt != 0 && strchr("nplhV", optopt) != NULL)
                    return usage_error("option takes no argument", argv[optind - 1]);
                char shortopt[3] = {'-', (char)optopt, '\0'};
                return usage_error("unknown option", optopt ? shortopt : argv[optind - 1]);
            }
        }
    }
    if (help) {
        out_str(synopsis);
        out_str(details);
        return finish(0);
    }
    if (version) {
        out_str("kestrune-drv " PROJECT_VERSION "\n");
        return finish(0);
    }

    char **args = argv + optind;
    int nargs = argc - optind;
    const char *cmd = nargs == 0 ? "table" : args[0];
    if (nargs == 0) nargs = 1; /* the table, as if asked for */
    int wants = strcmp(cmd, "find") == 0 ? 2 : 1;
    if (strcmp(cmd, "list") != 0 && strcmp(cmd, "find") != 0 && strcmp(cmd, "csv") != 0 &&
        strcmp(cmd, "table") != 0 && strcmp(cmd, "metrics") != 0)
        return usage_error("unknown command", cmd);
    if (nargs < wants) return usage_error("find needs a QUERY", NULL);
    if (nargs > wants) return usage_error("unexpected argument", args[wants]);
    if (pretty && wants == 1 && strcmp(cmd, "list") != 0)
        return usage_error("--pretty applies to list and find only, not to", cmd);
    if (lines && wants == 1 && strcmp(cmd, "list") != 0)
        return usage_error("--lines applies to list and find only, not to", cmd);
    if (lines && pretty) return usage_error("--lines and --pretty exclude each other", NULL);
    if (names && strcmp(cmd, "table") != 0)
        return usage_error("--names applies to table only, not to", cmd);
    if (ids_file != NULL && !names) return usage_error("--pci-ids applies with --names only", NULL);
    if (output != NULL && strcmp(cmd, "metrics") != 0)
        return usage_error("--output applies to metrics only, not to", cmd);

    int status;
    if (strcmp(cmd, "list") == 0 && lines)
        status = print_lines(drv_list(), "drv_list");
    else if (strcmp(cmd, "list") == 0)
        status = print_json(drv_list(), "drv_list", pretty);
    else if (strcmp(cmd, "find") == 0 && lines)
        status = print_lines(drv_find(args[1]), "drv_find");
    else if (strcmp(cmd, "find") == 0)
        status = print_json(drv_find(args[1]), "drv_find", pretty);
    else if (strcmp(cmd, "csv") == 0) {
        char *csv = drv_export_csv();
        status = csv ? 0 : library_failed("drv_export_csv");
        if (csv) out_str(csv);
        drv_free_string(csv);
    } else if (strcmp(cmd, "metrics") == 0)
        status = print_metrics(output);
    else
        status = print_table(names, ids_file);
    return finish(status);
}
