/* floor.c - gathers the facts of every PCI function and USB device with the fewest system calls
 * the reading rules allow: one getdents walk per bus directory and, for each file, one openat
 * relative to an open directory, one read and one close. FLOOR_RULES adds one fstatat per
 * entry, as the rules say; FLOOR_MIN leaves out every call that gives no new byte. */
#define _GNU_SOURCE
#include "floor.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PATH_SIZE = 1024, DENTS_SIZE = 64 * 1024, UEVENT_SIZE = 4096 };

static const int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

/* One read of `at` (relative to `dirfd`) into buf; the bytes read, 0 when there is no file. */
static size_t slurp(int dirfd, const char *at, char *buf, size_t size) {
    int fd = openat(dirfd, at, open_flags);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, size);
    close(fd);
    return n > 0 ? (size_t)n : 0;
}

/* The first line of `at`, at most size - 1 bytes, without trailing white space. */
static void read_line(int dirfd, const char *at, char *dst, size_t size) {
    size_t n = slurp(dirfd, at, dst, size - 1);
    const char *nl = memchr(dst, '\n', n);
    if (nl != NULL) n = (size_t)(nl - dst);
    while (n > 0 && isspace((unsigned char)dst[n - 1])) --n;
    dst[n] = '\0';
}

static void copy_value(char *dst, size_t size, const char *src, size_t n) {
    if (n >= size) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static int has_key(const char *line, size_t n, const char *key, size_t klen) {
    return n >= klen && memcmp(line, key, klen) == 0;
}

/* DRIVER=, and for PCI the PCI_ID=, PCI_CLASS= and PCI_SLOT_NAME= values of uevent text. */
static void parse_uevent(const char *buf, size_t n, struct floor_device *d) {
    const char *p = buf;
    const char *end = buf + n;
    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        size_t len = nl != NULL ? (size_t)(nl - p) : (size_t)(end - p);
        if (has_key(p, len, "DRIVER=", 7)) {
            copy_value(d->driver, sizeof d->driver, p + 7, len - 7);
        } else if (!d->usb) {
            if (has_key(p, len, "PCI_ID=", 7)) {
                copy_value(d->pci_id, sizeof d->pci_id, p + 7, len - 7);
            } else if (has_key(p, len, "PCI_CLASS=", 10)) {
                copy_value(d->pci_class, sizeof d->pci_class, p + 10, len - 10);
            } else if (has_key(p, len, "PCI_SLOT_NAME=", 14)) {
                copy_value(d->slot, sizeof d->slot, p + 14, len - 14);
            }
        }
        p += len + 1;
    }
}

static void read_uevent(int dirfd, const char *at, struct floor_device *d) {
    char buf[UEVENT_SIZE];
    parse_uevent(buf, slurp(dirfd, at, buf, sizeof buf), d);
}

/* The uevent file of an open descriptor, closed here. */
static void read_uevent_fd(int fd, struct floor_device *d) {
    char buf[UEVENT_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    parse_uevent(buf, n > 0 ? (size_t)n : 0, d);
}

static void read_link_name(int dirfd, const char *at, char *dst, size_t size) {
    char target[PATH_SIZE];
    ssize_t n = readlinkat(dirfd, at, target, sizeof target - 1);
    dst[0] = '\0';
    if (n < 0) return;
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    const char *name = slash != NULL ? slash + 1 : target;
    copy_value(dst, size, name, strlen(name));
}

/* Module versions already read in one call, hits and misses alike; when full, further modules
 * are read every time. */
enum { CACHE_SLOTS = 32, MODULE_SIZE = 128, VERSION_SIZE = 64 };
struct version_cache {
    size_t used;
    struct {
        char module[MODULE_SIZE];
        char version[VERSION_SIZE];
    } slot[CACHE_SLOTS];
};

/* The module name of a driver ('-' as '_') in `module`; 0 when it names no module. */
static int module_of(const char *driver, char *module) {
    size_t n = strlen(driver);
    if (n == 0 || n >= MODULE_SIZE || strchr(driver, '/') != NULL) return 0;
    for (size_t i = 0; i < n; ++i) module[i] = driver[i] == '-' ? '_' : driver[i];
    module[n] = '\0';
    return 1;
}

static void read_module_file(int modfd, const char *module, char *dst, size_t size) {
    char at[PATH_SIZE];
    size_t n = strlen(module);
    memcpy(at, module, n);
    memcpy(at + n, "/version", sizeof "/version");
    read_line(modfd, at, dst, size);
}

/* The version of the driver's module, read again for every device, or once per call when a
 * cache is given. */
static void read_version(int modfd, struct version_cache *cache, const char *driver, char *dst,
                         size_t size) {
    char module[MODULE_SIZE];
    dst[0] = '\0';
    if (modfd < 0 || !module_of(driver, module)) return;
    if (cache == NULL) {
        read_module_file(modfd, module, dst, size);
        return;
    }
    for (size_t i = 0; i < cache->used; ++i) {
        if (strcmp(cache->slot[i].module, module) == 0) {
            copy_value(dst, size, cache->slot[i].version, strlen(cache->slot[i].version));
            return;
        }
    }
    read_module_file(modfd, module, dst, size);
    if (cache->used < CACHE_SLOTS) {
        copy_value(cache->slot[cache->used].module, MODULE_SIZE, module, strlen(module));
        copy_value(cache->slot[cache->used].version, VERSION_SIZE, dst, strlen(dst));
        ++cache->used;
    }
}

/* "<entry>/<attribute>" in `at`, whose first `base` bytes hold "<entry>/". */
static const char *attr(char *at, size_t base, const char *name) {
    size_t n = strlen(name);
    if (base + n >= PATH_SIZE) n = PATH_SIZE - 1 - base;
    memcpy(at + base, name, n);
    at[base + n] = '\0';
    return at;
}

static size_t fold(const struct floor_device *d) {
    return strlen(d->name) + strlen(d->driver) + strlen(d->version) + strlen(d->pci_id) +
           strlen(d->pci_class) + strlen(d->slot) + strlen(d->vendor) + strlen(d->device) +
           strlen(d->class_line) + strlen(d->id_vendor) + strlen(d->id_product) +
           strlen(d->manufacturer) + strlen(d->product);
}

static int is_usb_device_name(const char *name) {
    if (strncmp(name, "usb", 3) == 0 && name[3] != '\0' &&
        strspn(name + 3, "0123456789") == strlen(name + 3)) {
        return 0; /* root hub */
    }
    return strchr(name, ':') == NULL && strchr(name, '-') != NULL;
}

/* One walk: the open directories, what to read, where the facts go. */
struct walk_ctx {
    int modfd;
    enum floor_mode mode;
    struct version_cache *cache; /* FLOOR_MIN only */
    struct floor_totals *totals;
    floor_sink sink;
    void *arg;
};

static void read_link_unless(int busfd, char *at, size_t base, int naive, struct floor_device *d) {
    if (naive || d->driver[0] == '\0') {
        char link[256];
        read_link_name(busfd, attr(at, base, "driver"), link, sizeof link);
        if (d->driver[0] == '\0') memcpy(d->driver, link, sizeof link);
    }
}

/* Returns 0 when the entry is no device. */
static int gather_pci(int busfd, char *at, size_t base, const struct walk_ctx *w,
                      struct floor_device *d) {
    int naive = w->mode == FLOOR_NAIVE;
    if (w->mode == FLOOR_MIN) {
        /* An open through the entry proves it a directory; only a failed one needs the stat
         * that tells a directory without uevent from no device. */
        int fd = openat(busfd, attr(at, base, "uevent"), open_flags);
        if (fd >= 0) {
            read_uevent_fd(fd, d);
        } else {
            struct stat st;
            if (fstatat(busfd, d->name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return 0;
        }
    } else {
        read_uevent(busfd, attr(at, base, "uevent"), d);
    }
    read_link_unless(busfd, at, base, naive, d);
    if (naive || d->pci_id[0] == '\0') {
        read_line(busfd, attr(at, base, "vendor"), d->vendor, sizeof d->vendor);
        read_line(busfd, attr(at, base, "device"), d->device, sizeof d->device);
    }
    if (naive || d->pci_class[0] == '\0') {
        read_line(busfd, attr(at, base, "class"), d->class_line, sizeof d->class_line);
    }
    return 1;
}

/* Returns 0 when the entry is no device: no readable, non-blank idVendor (which is also what an
 * entry that is no directory gives). */
static int gather_usb(int busfd, char *at, size_t base, const struct walk_ctx *w,
                      struct floor_device *d) {
    read_line(busfd, attr(at, base, "idVendor"), d->id_vendor, sizeof d->id_vendor);
    if (d->id_vendor[0] == '\0') return 0;
    read_line(busfd, attr(at, base, "idProduct"), d->id_product, sizeof d->id_product);
    read_uevent(busfd, attr(at, base, "uevent"), d);
    read_link_unless(busfd, at, base, w->mode == FLOOR_NAIVE, d);
    read_line(busfd, attr(at, base, "manufacturer"), d->manufacturer, sizeof d->manufacturer);
    read_line(busfd, attr(at, base, "product"), d->product, sizeof d->product);
    return 1;
}

static void gather_one(int busfd, int usb, const char *name, const struct walk_ctx *w) {
    struct floor_device d;
    char at[PATH_SIZE];
    size_t base = strlen(name);
    if (base + 2 >= PATH_SIZE) return;
    memcpy(at, name, base);
    at[base++] = '/';

    memset(&d, 0, offsetof(struct floor_device, name));
    d.usb = usb;
    copy_value(d.name, sizeof d.name, name, base - 1);
    d.driver[0] = d.version[0] = d.pci_id[0] = d.pci_class[0] = d.slot[0] = '\0';
    d.vendor[0] = d.device[0] = d.class_line[0] = '\0';
    d.id_vendor[0] = d.id_product[0] = d.manufacturer[0] = d.product[0] = '\0';

    if (!(usb ? gather_usb : gather_pci)(busfd, at, base, w, &d)) return;
    if (usb) {
        ++w->totals->usb;
    } else {
        ++w->totals->pci;
    }
    read_version(w->modfd, w->cache, d.driver, d.version, sizeof d.version);
    w->totals->checksum += fold(&d);
    if (w->sink != NULL) w->sink(&d, w->arg);
}

static void walk(const char *bus, int usb, const struct walk_ctx *w) {
    int busfd = open(bus, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (busfd < 0) return;
    char dents[DENTS_SIZE];
    for (;;) {
        ssize_t n = getdents64(busfd, dents, sizeof dents);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *e = (const struct dirent64 *)(dents + off);
            off += e->d_reclen;
            const char *name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            if (usb && !is_usb_device_name(name)) continue;
            if (w->mode != FLOOR_MIN) {
                struct stat st;
                if (fstatat(busfd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
            }
            gather_one(busfd, usb, name, w);
        }
    }
    close(busfd);
}

int floor_gather(enum floor_mode mode, struct floor_totals *totals, floor_sink sink, void *arg) {
    struct floor_totals t = {0, 0, 0};
    struct version_cache cache;
    cache.used = 0;
    struct walk_ctx w = {open("/sys/module", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                         mode,
                         mode == FLOOR_MIN ? &cache : NULL,
                         &t,
                         sink,
                         arg};
    walk("/sys/bus/pci/devices", 0, &w);
    walk("/sys/bus/usb/devices", 1, &w);
    if (w.modfd >= 0) close(w.modfd);
    *totals = t;
    return 0;
}
