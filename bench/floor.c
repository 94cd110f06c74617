/* floor.c - gathers the facts of every PCI function and USB device with the fewest system calls
 * the reading rules allow: one getdents walk per bus directory, one fstatat per entry, and for
 * each file one openat relative to an open directory, one read and one close. */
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

/* DRIVER=, and for PCI the PCI_ID=, PCI_CLASS= and PCI_SLOT_NAME= values of a uevent file. */
static void read_uevent(int dirfd, const char *at, struct floor_device *d) {
    char buf[UEVENT_SIZE];
    size_t n = slurp(dirfd, at, buf, sizeof buf);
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

static void read_version(int modfd, const char *driver, char *dst, size_t size) {
    char at[PATH_SIZE];
    size_t n = strlen(driver);
    dst[0] = '\0';
    if (modfd < 0 || n == 0 || n > 127 || strchr(driver, '/') != NULL) return;
    for (size_t i = 0; i < n; ++i) at[i] = driver[i] == '-' ? '_' : driver[i];
    memcpy(at + n, "/version", sizeof "/version");
    read_line(modfd, at, dst, size);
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

static void gather_one(int busfd, int modfd, int usb, int naive, const char *name,
                       struct floor_totals *t, floor_sink sink, void *arg) {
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

    if (usb) {
        read_line(busfd, attr(at, base, "idVendor"), d.id_vendor, sizeof d.id_vendor);
        if (d.id_vendor[0] == '\0') return;
        read_line(busfd, attr(at, base, "idProduct"), d.id_product, sizeof d.id_product);
        read_uevent(busfd, attr(at, base, "uevent"), &d);
        if (naive || d.driver[0] == '\0') {
            char link[256];
            read_link_name(busfd, attr(at, base, "driver"), link, sizeof link);
            if (d.driver[0] == '\0') memcpy(d.driver, link, sizeof link);
        }
        read_line(busfd, attr(at, base, "manufacturer"), d.manufacturer, sizeof d.manufacturer);
        read_line(busfd, attr(at, base, "product"), d.product, sizeof d.product);
        ++t->usb;
    } else {
        read_uevent(busfd, attr(at, base, "uevent"), &d);
        if (naive || d.driver[0] == '\0') {
            char link[256];
            read_link_name(busfd, attr(at, base, "driver"), link, sizeof link);
            if (d.driver[0] == '\0') memcpy(d.driver, link, sizeof link);
        }
        if (naive || d.pci_id[0] == '\0') {
            read_line(busfd, attr(at, base, "vendor"), d.vendor, sizeof d.vendor);
            read_line(busfd, attr(at, base, "device"), d.device, sizeof d.device);
        }
        if (naive || d.pci_class[0] == '\0') {
            read_line(busfd, attr(at, base, "class"), d.class_line, sizeof d.class_line);
        }
        ++t->pci;
    }
    read_version(modfd, d.driver, d.version, sizeof d.version);
    t->checksum += fold(&d);
    if (sink != NULL) sink(&d, arg);
}

static void walk(const char *bus, int modfd, int usb, int naive, struct floor_totals *t,
                 floor_sink sink, void *arg) {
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
            struct stat st;
            if (fstatat(busfd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
            gather_one(busfd, modfd, usb, naive, name, t, sink, arg);
        }
    }
    close(busfd);
}

int floor_gather(int naive, struct floor_totals *totals, floor_sink sink, void *arg) {
    struct floor_totals t = {0, 0, 0};
    int modfd = open("/sys/module", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    walk("/sys/bus/pci/devices", modfd, 0, naive, &t, sink, arg);
    walk("/sys/bus/usb/devices", modfd, 1, naive, &t, sink, arg);
    if (modfd >= 0) close(modfd);
    *totals = t;
    return 0;
}
