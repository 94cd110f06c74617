/*
 * kestrune-drv: PCI vendor and device names for the table, from the PCI ID database through
 * libpci. A build without libpci has the stand-in at the end, which says the names are
 * unavailable.
 */
#include <stdio.h>

#include "kd.h"

#ifdef KD_HAVE_LIBPCI
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pci/pci.h>

/* Appends `src` to the text in `dst` of `size` bytes, cut before a character that does not fit. */
static void append_text(char *dst, size_t size, const char *src) {
    size_t at = strlen(dst);
    size_t n = strlen(src);
    if (at + n >= size) {
        n = size - 1 - at;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    memcpy(dst + at, src, n);
    dst[at + n] = '\0';
}

/* `name` then `suffix` into `dst`: the name is cut, never the suffix (an id, a driver). */
static void name_with(char *dst, size_t size, const char *name, const char *suffix) {
    size_t keep = strlen(suffix);
    dst[0] = '\0';
    if (keep < size) append_text(dst, size - keep, name);
    append_text(dst, size, suffix);
}

/* A hexadecimal id of 1 to 4 digits, with or without "0x"; returns the text after it. */
static const char *parse_id(const char *s, unsigned *id) {
    if (s[0] == '0' && s[1] == 'x') s += 2;
    unsigned v = 0;
    int digits = 0;
    for (; digits < 5 && kd_hex_digit(*s) >= 0; digits++, s++)
        v = v * 16 + (unsigned)kd_hex_digit(*s);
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
    memcpy(vendor_text, v, n);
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
    /* NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized) */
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
        *why = strerror(errno);
        return -1;
    }
    struct stat st;
    *why = NULL;
    if (fstat(fd, &st) != 0)
        *why = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        *why = strerror(EISDIR);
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
    if (strncmp(msg, "I/O error", 9) == 0 && pci_errno != 0) err = strerror(pci_errno);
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

/* The names of one PCI record into `out`, when the database knows them. */
static void lookup_one(const struct libpci *pci, struct pci_access *pacc, int flags,
                       const drv_device *d, struct pci_names *out) {
    unsigned vendor, device;
    char vendor_text[16] = "";
    const char *rest;
    if (strncmp(d->id, "pci:", 4) != 0 ||
        !pci_desc_ids(d->desc, &vendor, &device, vendor_text, sizeof vendor_text, &rest))
        return;
    char vname[256] = "", dname[256] = "";
    const char *vn =
        pci->lookup_name(pacc, vname, sizeof vname, PCI_LOOKUP_VENDOR | flags, (int)vendor);
    const char *dn = pci->lookup_name(pacc, dname, sizeof dname, PCI_LOOKUP_DEVICE | flags,
                                      (int)vendor, (int)device);
    out->rec = *d;
    if (vn != NULL) {
        char id[sizeof vendor_text + 3];
        (void)snprintf(id, sizeof id, " (%s)", vendor_text);
        name_with(out->rec.vendor, sizeof out->rec.vendor, vn, id);
    }
    if (dn != NULL) name_with(out->rec.desc, sizeof out->rec.desc, dn, rest);
    out->named = vn != NULL || dn != NULL;
}

/*
 * Reads the database opened as `fd` and names the records, looking up with `flags`; 0, or -1
 * with the reason in `why` (of `why_size` bytes) and the records unchanged. libpci reads the
 * same file through /proc/self/fd.
 */
static int name_records(const struct libpci *pci, struct pci_access *pacc, int flags,
                        drv_inventory *inv, int fd, const char *path, char *why, size_t why_size) {
    static char fd_path[32];
    (void)snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    struct pci_names *names = calloc(inv->count ? inv->count : 1, sizeof *names);
    if (names == NULL) {
        why[0] = '\0';
        append_text(why, why_size, strerror(ENOMEM));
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
        append_text(why, why_size, strerror(errno));
        status = -1;
    } else {
        for (size_t i = 0; i < inv->count; i++)
            lookup_one(pci, pacc, flags, &inv->items[i], &names[i]);
    }
    if (status == 0) {
        for (size_t i = 0; i < inv->count; i++)
            if (names[i].named) inv->items[i] = names[i].rec;
    }
    free(names);
    return status;
}

/*
 * Opens the file libpci would read, by its own rule: a name ending in ".gz" that cannot be
 * opened is tried without it. `path` (the caller's to free) is the file last tried, whole.
 */
static int open_database(const char *given, char **path, const char **why) {
    *path = strdup(given);
    if (*path == NULL) {
        *why = strerror(ENOMEM);
        return -1;
    }
    int fd = open_ids(*path, why);
    size_t len = strlen(*path);
    if (fd < 0 && len > 3 && strcmp(*path + len - 3, ".gz") == 0) {
        (*path)[len - 3] = '\0';
        fd = open_ids(*path, why);
    }
    return fd;
}

/*
 * Names such as "Intel Corporation (8086)" and "82801IR/IO/IH (ICH9R/DO/DH) 6 port SATA
 * Controller [AHCI mode] [ahci]". As lspci finds them: in the system's PCI ID database, then in
 * udev's hwdb for the ids the database does not know. A database given by the user is asked
 * alone.
 */
void kd_apply_pci_names(drv_inventory *inv, const char *ids_file) {
    struct libpci pci = {NULL, NULL, NULL, NULL, NULL};
    if (!load_libpci(&pci)) {
        kd_warn("cannot load %s: showing PCI ids", KD_LIBPCI_SONAME);
        return;
    }
    struct pci_access *pacc = pci.alloc();
    if (pacc == NULL) {
        kd_warn("libpci could not start (pci_alloc failed): showing PCI ids");
        return;
    }
    pacc->error = pci_error;
    pacc->warning = pci_quiet;
    pacc->debug = pci_quiet;
    pacc->id_lookup_mode = 0; /* the database alone: no cache of names from the network */
    const char *given = ids_file ? ids_file : pacc->id_file_name ? pacc->id_file_name : KD_PCI_IDS;
    char *path = NULL;
    const char *why = NULL;
    int fd = open_database(given, &path, &why);
    char reason[320] = "";
    if (fd < 0) {
        append_text(reason, sizeof reason, why);
    } else {
        const int flags = PCI_LOOKUP_NO_NUMBERS | (ids_file ? PCI_LOOKUP_NO_HWDB : 0);
        if (name_records(&pci, pacc, flags, inv, fd, path, reason, sizeof reason) != 0 &&
            reason[0] == '\0')
            append_text(reason, sizeof reason, "libpci failed");
        (void)close(fd);
    }
    pci.cleanup(pacc);
    if (reason[0] != '\0')
        kd_warn("cannot read the PCI ID database %s: %s: showing PCI ids", path ? path : given,
                reason);
    free(path);
}

#else

void kd_apply_pci_names(drv_inventory *inv, const char *ids_file) {
    (void)inv;
    (void)ids_file;
    kd_warn("PCI names are unavailable (built without libpci): showing PCI ids");
}

#endif
