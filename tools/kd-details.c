/*
 * kestrune-drv: the state of each device beside its record, read from sysfs by its id: a PCI
 * function's NUMA node, IOMMU group, power state, PCIe link against its limit, SR-IOV and AER
 * counts; a USB device's speed and version; the firmware and the names each carries.
 *
 * Only regular, world-readable files are read (so that root and any user read the same), each
 * opened once, without following a link at its end, without blocking, at most one page of it.
 * Links (the device's own, physfn, iommu_group) are read as text and never followed: the device
 * directory is opened by the target its bus link names, which must stay in /sys/devices.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include "kd.h"

/* sysfs serves an attribute in one read of at most a page; one byte more tells a longer file. */
enum { ATTR_MAX = 4096 };

static const int file_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
static const int dir_flags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;

static int open_dir_at(int dir, const char *name) {
    int fd;
    do fd = openat(dir, name, dir_flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

/*
 * The text of the regular, world-readable file `name` of `dir`, NUL-terminated in `buf` of
 * ATTR_MAX + 1 bytes: its length, or -1 (no such file, or one that is not read).
 */
static long read_attr(int dir, const char *name, char buf[ATTR_MAX + 1]) {
    int fd;
    do fd = openat(dir, name, file_flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    long got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) != 0) {
        ssize_t n;
        do n = read(fd, buf, ATTR_MAX + 1);
        while (n < 0 && errno == EINTR);
        if (n >= 0 && n <= ATTR_MAX) got = (long)n;
    }
    (void)close(fd);
    if (got < 0) return -1;
    buf[got] = '\0';
    if (memchr(buf, '\0', (size_t)got) != NULL) return -1;
    return got;
}

/* The first line of the file, blanks around it removed, into `out`; 0, or -1 (none, or empty). */
static int read_line(int dir, const char *name, char *out, size_t size) {
    char buf[ATTR_MAX + 1];
    out[0] = '\0';
    if (read_attr(dir, name, buf) < 0) return -1;
    char *p = buf;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = strcspn(p, "\n");
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r')) n--;
    if (n == 0 || n >= size) return -1;
    memcpy(out, p, n);
    out[n] = '\0';
    kd_utf8_repair_field(out, size);
    return 0;
}

/* A token of printable ASCII (a state, a hexadecimal id): 0, or -1 with `out` empty. */
static int read_token(int dir, const char *name, char *out, size_t size) {
    if (read_line(dir, name, out, size) != 0) return -1;
    for (const char *p = out; *p != '\0'; p++) {
        if (*p <= ' ' || *p > '~') {
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

/* A decimal number of at most `most`, with a leading '-' where `negative`; KD_NONE otherwise. */
static long long parse_number(const char *s, long long most, int negative) {
    int minus = negative && *s == '-';
    if (minus) s++;
    if (*s < '0' || *s > '9') return KD_NONE;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (LLONG_MAX - (*s - '0')) / 10) return KD_NONE;
        v = v * 10 + (*s - '0');
    }
    if (*s != '\0' || v > most) return KD_NONE;
    return minus ? -v : v;
}

static long long read_number(int dir, const char *name, long long most) {
    char text[32];
    if (read_token(dir, name, text, sizeof text) != 0) return KD_NONE;
    return parse_number(text, most, 0);
}

/* "8.0 GT/s PCIe" (since Linux 5.7) or "8 GT/s" (before) in MT/s; "Unknown..." is none. */
long long kd_parse_link_speed(const char *s) {
    long long whole = 0, tenths = 0;
    const char *p = s;
    if (*p < '0' || *p > '9') return KD_NONE;
    for (; *p >= '0' && *p <= '9' && whole < 100000; p++) whole = whole * 10 + (*p - '0');
    if (*p == '.') {
        p++;
        if (*p < '0' || *p > '9') return KD_NONE;
        tenths = *p++ - '0';
        if (*p == '0') p++; /* "2.50" */
    }
    if (strcmp(p, " GT/s") != 0 && strcmp(p, " GT/s PCIe") != 0) return KD_NONE;
    long long mts = whole * 1000 + tenths * 100;
    return mts > 0 ? mts : KD_NONE;
}

/* A USB speed in Mb/s ("1.5", "480", "5000") as kb/s. */
long long kd_parse_usb_speed(const char *s) {
    long long whole = 0, tenths = 0;
    const char *p = s;
    if (*p < '0' || *p > '9') return KD_NONE;
    for (; *p >= '0' && *p <= '9' && whole < 10000000; p++) whole = whole * 10 + (*p - '0');
    if (*p == '.') {
        p++;
        if (*p < '0' || *p > '9') return KD_NONE;
        tenths = *p++ - '0';
    }
    if (*p != '\0') return KD_NONE;
    long long kbps = whole * 1000 + tenths * 100;
    return kbps > 0 ? kbps : KD_NONE;
}

/* A PCI address "DDDD:BB:DD.F" (a domain of 4 to 8 digits), as /sys/bus/pci/devices names them. */
static int is_pci_address(const char *s) {
    static const char form[] = ":hh:hh.h";
    size_t domain = 0;
    while (domain < 8 && kd_hex_digit(s[domain]) >= 0) domain++;
    if (domain < 4) return 0;
    s += domain;
    for (size_t i = 0; i < sizeof form - 1; i++) {
        if (form[i] == 'h' ? kd_hex_digit(s[i]) < 0 : s[i] != form[i]) return 0;
    }
    return s[sizeof form - 1] == '\0';
}

/*
 * The last component of the link `name` of `dir`, into `out`, when the component before it is
 * `above` ("" for any): 0, or -1 (no link, another place, too long).
 */
static int link_end(int dir, const char *name, const char *above, char *out, size_t size) {
    char target[PATH_MAX];
    out[0] = '\0';
    ssize_t n = readlinkat(dir, name, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = '\0';
    char *slash = strrchr(target, '/');
    const char *end = slash != NULL ? slash + 1 : target;
    size_t len = strlen(end);
    if (len == 0 || len >= size || strcmp(end, "..") == 0 || strcmp(end, ".") == 0) return -1;
    if (above[0] != '\0') {
        if (slash == NULL) return -1;
        *slash = '\0';
        const char *up = strrchr(target, '/');
        if (strcmp(up != NULL ? up + 1 : target, above) != 0) return -1;
    }
    memcpy(out, end, len + 1);
    kd_utf8_repair_field(out, size);
    return 0;
}

/*
 * The device directory of `id` by the target of its bus link, "../../../devices/...", every
 * component of it a name (no "." or ".."), so that it stays in /sys/devices; its parent, the
 * component before the last, into `parent`. The directory's descriptor, or -1.
 */
static int open_device(const char *id, char parent[KD_DETAIL_TEXT]) {
    static const char prefix[] = "../../../devices/";
    int bus = kd_bus_of(id);
    if (bus == KD_BUS_OTHER) return -1;
    char link[PATH_MAX], target[PATH_MAX], path[PATH_MAX];
    const char *name = id + 4;
    if (snprintf(link, sizeof link, "/sys/bus/%s/devices/%s", bus == KD_BUS_PCI ? "pci" : "usb",
                 name) >= (int)sizeof link ||
        strchr(name, '/') != NULL)
        return -1;
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = '\0';
    if (strncmp(target, prefix, sizeof prefix - 1) != 0) return -1;
    const char *rest = target + sizeof prefix - 1, *last = NULL, *before = NULL;
    for (const char *c = rest; *c != '\0';) {
        size_t len = strcspn(c, "/");
        if (len == 0 || (len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.'))
            return -1;
        before = last;
        last = c;
        c += len;
        if (*c == '/') c++;
    }
    if (last == NULL || strcmp(last, name) != 0) return -1;
    parent[0] = '\0';
    if (before != NULL && (size_t)(last - 1 - before) < KD_DETAIL_TEXT) {
        memcpy(parent, before, (size_t)(last - 1 - before));
        parent[last - 1 - before] = '\0';
    }
    if (snprintf(path, sizeof path, "/sys/devices/%s", rest) >= (int)sizeof path) return -1;
    int fd;
    do fd = open(path, dir_flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

/* Whether runtime power management has put the device to sleep: its link is not read then. */
static int suspended(int dir) {
    int power = open_dir_at(dir, "power");
    if (power < 0) return 0;
    char state[32];
    int asleep = read_token(power, "runtime_status", state, sizeof state) == 0 &&
                 strcmp(state, "suspended") == 0;
    (void)close(power);
    return asleep;
}

/* The count of the TOTAL_ERR_ line of an aer_dev_* file, or KD_NONE. */
static long long aer_total(int dir, const char *file, const char *line) {
    char buf[ATTR_MAX + 1];
    if (read_attr(dir, file, buf) < 0) return KD_NONE;
    size_t len = strlen(line);
    for (char *p = buf; *p != '\0';) {
        char *nl = strchr(p, '\n');
        if (nl != NULL) *nl = '\0';
        if (strncmp(p, line, len) == 0 && p[len] == ' ')
            return parse_number(p + len + 1, LLONG_MAX, 0);
        if (nl == NULL) break;
        p = nl + 1;
    }
    return KD_NONE;
}

static void add_name(struct kd_details *d, const char *subsystem, const char *name) {
    if (d->names_count == KD_NAMES_MAX) return;
    struct kd_name *n = &d->names[d->names_count++];
    (void)snprintf(n->subsystem, sizeof n->subsystem, "%s", subsystem);
    (void)snprintf(n->name, sizeof n->name, "%s", name);
    kd_utf8_repair_field(n->name, sizeof n->name);
}

static void add_firmware(struct kd_details *d, const char *source, const char *name,
                         const char *version) {
    if (d->firmware_count == KD_FIRMWARE_MAX) return;
    struct kd_firmware *f = &d->firmware[d->firmware_count++];
    (void)snprintf(f->source, sizeof f->source, "%s", source);
    (void)snprintf(f->name, sizeof f->name, "%s", name);
    (void)snprintf(f->version, sizeof f->version, "%s", version);
}

static int by_name(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The class devices a PCI function carries, and the firmware some of them report. */
static const struct {
    const char *subsystem;
    const char *firmware; /* the file of each child that holds its firmware's version */
} children[] = {
    {"net", NULL},     {"nvme", "firmware_rev"}, {"drm", NULL}, {"infiniband", "fw_ver"},
    {"mei", "fw_ver"},
};

/* The children of the class directory `subsystem` of `dir`, sorted, and their firmware. */
static void read_class(int dir, const char *subsystem, const char *firmware, struct kd_details *d) {
    int sub = open_dir_at(dir, subsystem);
    if (sub < 0) return;
    DIR *list = fdopendir(sub);
    if (list == NULL) {
        (void)close(sub);
        return;
    }
    char names[KD_NAMES_MAX][KD_DETAIL_TEXT];
    char *sorted[KD_NAMES_MAX] = {NULL};
    size_t count = 0;
    const struct dirent *e;
    while ((e = readdir(list)) != NULL && count < KD_NAMES_MAX) {
        if (e->d_name[0] == '.' || strlen(e->d_name) >= KD_DETAIL_TEXT) continue;
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        memcpy(names[count], e->d_name, strlen(e->d_name) + 1);
        sorted[count] = names[count];
        count++;
    }
    qsort(sorted, count, sizeof sorted[0], by_name);
    for (size_t i = 0; i < count; i++) {
        add_name(d, subsystem, sorted[i]);
        if (firmware == NULL) continue;
        int child = open_dir_at(dirfd(list), sorted[i]);
        if (child < 0) continue;
        char version[KD_DETAIL_TEXT];
        if (read_line(child, firmware, version, sizeof version) == 0) {
            /* MEI: one line per firmware partition, "0:16.1.25.1865"; the first counts */
            const char *v = version;
            if (strcmp(subsystem, "mei") == 0 && v[0] >= '0' && v[0] <= '9' && v[1] == ':') v += 2;
            if (*v != '\0') add_firmware(d, subsystem, sorted[i], v);
        }
        (void)close(child);
    }
    (void)closedir(list);
}

static void read_children(int dir, struct kd_details *d) {
    for (size_t c = 0; c < sizeof children / sizeof children[0]; c++)
        read_class(dir, children[c].subsystem, children[c].firmware, d);
}

/*
 * A virtio function's class devices sit one level down, below its virtio device (virtio0...):
 * the network interface in virtioN/net, the disk in virtioN/block. Only for virtio-pci, whose
 * directory is listed to find them.
 */
static void read_virtio(int dir, struct kd_details *d) {
    int self = open_dir_at(dir, ".");
    if (self < 0) return;
    DIR *list = fdopendir(self);
    if (list == NULL) {
        (void)close(self);
        return;
    }
    const struct dirent *e;
    while ((e = readdir(list)) != NULL) {
        if (strncmp(e->d_name, "virtio", 6) != 0 || e->d_name[6] < '0' || e->d_name[6] > '9')
            continue;
        if (strspn(e->d_name + 6, "0123456789") != strlen(e->d_name + 6)) continue;
        int virtio = open_dir_at(dirfd(list), e->d_name);
        if (virtio < 0) continue;
        read_class(virtio, "net", NULL, d);
        read_class(virtio, "block", NULL, d);
        (void)close(virtio);
    }
    (void)closedir(list);
}

static void read_link_files(int dir, struct kd_details *d) {
    char text[32];
    struct kd_link *l = &d->link;
    long long *const speeds[] = {&l->speed, &l->max_speed};
    long long *const widths[] = {&l->width, &l->max_width};
    static const char *const speed_files[] = {"current_link_speed", "max_link_speed"};
    static const char *const width_files[] = {"current_link_width", "max_link_width"};
    for (int i = 0; i < 2; i++) {
        if (read_line(dir, speed_files[i], text, sizeof text) == 0) {
            d->has_link = 1;
            *speeds[i] = kd_parse_link_speed(text);
        }
        if (read_token(dir, width_files[i], text, sizeof text) == 0) {
            d->has_link = 1;
            *widths[i] = parse_number(text, 32, 0);
            if (*widths[i] == 0) *widths[i] = KD_NONE;
        }
    }
}

static void read_pci(int dir, const char *driver, struct kd_details *d) {
    char text[KD_DETAIL_TEXT];
    if (read_token(dir, "numa_node", text, sizeof text) == 0)
        d->numa_node = parse_number(text, INT_MAX, 1);
    if (d->numa_node < 0) d->numa_node = KD_NONE;
    if (link_end(dir, "iommu_group", "iommu_groups", d->iommu_group, sizeof d->iommu_group) == 0 &&
        parse_number(d->iommu_group, INT_MAX, 0) == KD_NONE)
        d->iommu_group[0] = '\0';
    char fn[20]; /* a PCI address and its NUL */
    if (link_end(dir, "physfn", "", fn, sizeof fn) == 0 && is_pci_address(fn))
        (void)snprintf(d->physfn, sizeof d->physfn, "pci:%s", fn);
    (void)read_token(dir, "power_state", d->power_state, sizeof d->power_state);
    (void)read_token(dir, "revision", d->revision, sizeof d->revision);
    (void)read_token(dir, "subsystem_vendor", d->subsystem_vendor, sizeof d->subsystem_vendor);
    (void)read_token(dir, "subsystem_device", d->subsystem_device, sizeof d->subsystem_device);
    if (read_token(dir, "class", text, sizeof text) == 0)
        d->bridge = strncmp(text, "0x0604", 6) == 0;
    if (suspended(dir))
        d->suspended = 1;
    else
        read_link_files(dir, d);
    d->totalvfs = read_number(dir, "sriov_totalvfs", 65535);
    if (d->totalvfs != KD_NONE) {
        d->has_sriov = 1;
        d->numvfs = read_number(dir, "sriov_numvfs", 65535);
    }
    static const char *const aer_files[][2] = {
        {"aer_dev_correctable", "TOTAL_ERR_COR"},
        {"aer_dev_nonfatal", "TOTAL_ERR_NONFATAL"},
        {"aer_dev_fatal", "TOTAL_ERR_FATAL"},
    };
    for (int i = 0; i < 3; i++) {
        d->aer[i] = aer_total(dir, aer_files[i][0], aer_files[i][1]);
        if (d->aer[i] != KD_NONE) d->has_aer = 1;
    }
    read_children(dir, d);
    if (strcmp(driver, "virtio-pci") == 0) read_virtio(dir, d);
    char vbios[KD_DETAIL_TEXT];
    if (read_line(dir, "vbios_version", vbios, sizeof vbios) == 0)
        add_firmware(d, "vbios", "", vbios);
}

static void read_usb(int dir, struct kd_details *d) {
    char text[KD_DETAIL_TEXT];
    if (read_token(dir, "speed", text, sizeof text) == 0) d->speed_kbps = kd_parse_usb_speed(text);
    (void)read_token(dir, "version", d->usb_version, sizeof d->usb_version);
    (void)read_token(dir, "removable", d->removable, sizeof d->removable);
    if (read_token(dir, "authorized", text, sizeof text) == 0)
        d->authorized = strcmp(text, "1") == 0 ? 1 : strcmp(text, "0") == 0 ? 0 : -1;
}

static void clear(struct kd_details *d, int bus) {
    memset(d, 0, sizeof *d);
    d->bus = bus;
    d->numa_node = d->totalvfs = d->numvfs = d->speed_kbps = KD_NONE;
    d->aer[0] = d->aer[1] = d->aer[2] = KD_NONE;
    d->link.speed = d->link.width = d->link.max_speed = d->link.max_width = KD_NONE;
    d->link.limit_speed = d->link.limit_width = KD_NONE;
    d->authorized = -1;
}

void kd_read_device_details(const drv_device *dev, struct kd_details *d) {
    const char *id = dev->id;
    int bus = kd_bus_of(id);
    clear(d, bus);
    int dir = open_device(id, d->parent);
    if (dir < 0) return;
    if (bus == KD_BUS_PCI) read_pci(dir, dev->driver, d);
    if (bus == KD_BUS_USB) read_usb(dir, d);
    (void)close(dir);
}

static long long lower(long long a, long long b) {
    return a == KD_NONE || b == KD_NONE ? KD_NONE : a < b ? a : b;
}

/* The record of the PCI function `address` in the ordered list, or -1. */
/* The place of the PCI function `address` in `count` records in order, or -1: a search. */
static long find_pci(const struct kd_order_key *list, size_t count, const char *address) {
    char id[sizeof((drv_device *)0)->id];
    if (snprintf(id, sizeof id, "pci:%s", address) >= (int)sizeof id) return -1;
    struct kd_order_key key = kd_order_key_of_id(id);
    if (!key.parsed) return -1; /* "pci0000:00", a host bridge's directory: no record */
    /* The key has no record, which sorts it before the records of its id: the first place not
       before it holds that id, if any record does. */
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (kd_order_compare(&list[mid], &key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count && strcmp(list[lo].dev->id, id) == 0 ? (long)lo : -1;
}

/*
 * A link has two ends; it is judged once, at the lower. Without config space the ports are
 * told apart by place: a bridge right below a host bridge is a root port; a bridge below a
 * port that faces down is a switch's upstream port, and a bridge below an upstream port one
 * of its downstream ports. Root and downstream ports face down: the device right below one is
 * the lower end of a link (a switch's upstream port too), judged by the lower of both ends'
 * maximum. A downstream port is below the switch's internal bus, no link: never judged. A
 * virtual function has no link of its own.
 */
void kd_judge_links(const struct kd_order_key *list, size_t count, struct kd_details *details) {
    enum { UNKNOWN, FACES_DOWN, UPSTREAM, OTHER };
    if (count == 0) return;
    unsigned char *role = calloc(count, 1);
    long *parent = calloc(count, sizeof *parent);
    if (role == NULL || parent == NULL) {
        free(role);
        free(parent);
        return;
    }
    for (size_t i = 0; i < count; i++)
        parent[i] = details[i].bus == KD_BUS_PCI && is_pci_address(details[i].parent)
                        ? find_pci(list, count, details[i].parent)
                        : -1;
    /* Roles from the top down: a parent's address is below its children's in the order. */
    for (size_t i = 0; i < count; i++) {
        if (details[i].bus != KD_BUS_PCI || !details[i].bridge) {
            role[i] = OTHER;
            continue;
        }
        int above = parent[i] >= 0 ? role[parent[i]] : UNKNOWN;
        if (strncmp(details[i].parent, "pci", 3) == 0 || above == UPSTREAM)
            role[i] = FACES_DOWN; /* a root port, or a switch's downstream port */
        else if (above == FACES_DOWN)
            role[i] = UPSTREAM;
        else
            role[i] = OTHER;
    }
    for (size_t i = 0; i < count; i++) {
        struct kd_details *d = &details[i];
        long p = parent[i];
        if (p < 0 || role[p] != FACES_DOWN || d->physfn[0] != '\0' || !d->has_link) continue;
        const struct kd_link *up = &details[p].link;
        d->link.limit_speed = lower(d->link.max_speed, up->max_speed);
        d->link.limit_width = lower(d->link.max_width, up->max_width);
        (void)snprintf(d->link.port, sizeof d->link.port, "%s", list[p].dev->id);
    }
    free(parent);
    free(role);
}

/* The kernel's count of uevents, or "" without one. */
static void event_count(char out[32]) {
    int sys = open("/sys/kernel", dir_flags);
    out[0] = '\0';
    if (sys < 0) return;
    (void)read_token(sys, "uevent_seqnum", out, 32);
    (void)close(sys);
}

void kd_details_free(struct kd_detailed *all) {
    free(all->details);
    free(all->list);
    drv_inventory_free(&all->inv);
    all->details = NULL;
    all->list = NULL;
}

/*
 * The inventory and its details are one moment when the uevent counter stayed the same from
 * before the inventory to after the last detail; taken again otherwise, three times at most.
 */
int kd_take_details(struct kd_detailed *all) {
    for (int attempt = 1;; attempt++) {
        char before[32], after[32];
        event_count(before);
        all->details = NULL;
        all->list = NULL;
        int status = kd_take_inventory(&all->inv);
        if (status != 0) {
            drv_inventory_free(&all->inv);
            return status;
        }
        all->count = all->inv.count;
        if (all->count > 0) {
            all->list = kd_ordered(&all->inv);
            all->details = calloc(all->count, sizeof *all->details);
            if (all->list == NULL || all->details == NULL) {
                kd_details_free(all);
                return kd_out_of_memory();
            }
        }
        for (size_t i = 0; i < all->count; i++)
            kd_read_device_details(all->list[i].dev, &all->details[i]);
        kd_judge_links(all->list, all->count, all->details);
        event_count(after);
        if (before[0] == '\0' || strcmp(before, after) == 0 || attempt == 3) return 0;
        kd_details_free(all);
    }
}

/* --- the JSON --- */

static yyjson_mut_val *number_or_null(yyjson_mut_doc *doc, long long v) {
    return v == KD_NONE ? yyjson_mut_null(doc) : yyjson_mut_sint(doc, v);
}

/* A value in thousandths (MT/s as GT/s, kb/s as Mb/s): whole numbers without a fraction. */
static yyjson_mut_val *thousandths(yyjson_mut_doc *doc, long long v) {
    if (v == KD_NONE) return yyjson_mut_null(doc);
    if (v % 1000 == 0) return yyjson_mut_sint(doc, v / 1000);
    return yyjson_mut_real(doc, (double)v / 1000.0);
}

static yyjson_mut_val *text_or_null(yyjson_mut_doc *doc, const char *s) {
    return s[0] == '\0' ? yyjson_mut_null(doc) : yyjson_mut_strcpy(doc, s);
}

static int put(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) {
    return v != NULL && yyjson_mut_obj_add(obj, yyjson_mut_str(doc, key), v);
}

static yyjson_mut_val *link_object(yyjson_mut_doc *doc, const struct kd_details *d) {
    if (!d->has_link) return yyjson_mut_null(doc);
    const struct kd_link *l = &d->link;
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    int ok = o != NULL && put(doc, o, "speed_gts", thousandths(doc, l->speed)) &&
             put(doc, o, "width", number_or_null(doc, l->width)) &&
             put(doc, o, "max_speed_gts", thousandths(doc, l->max_speed)) &&
             put(doc, o, "max_width", number_or_null(doc, l->max_width)) &&
             put(doc, o, "limit_speed_gts", thousandths(doc, l->limit_speed)) &&
             put(doc, o, "limit_width", number_or_null(doc, l->limit_width)) &&
             put(doc, o, "port", text_or_null(doc, l->port));
    return ok ? o : NULL;
}

static yyjson_mut_val *counts_object(yyjson_mut_doc *doc, int have, const char *const *keys,
                                     const long long *values, size_t n) {
    if (!have) return yyjson_mut_null(doc);
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    for (size_t i = 0; o != NULL && i < n; i++)
        if (!put(doc, o, keys[i], number_or_null(doc, values[i]))) return NULL;
    return o;
}

static yyjson_mut_val *pci_object(yyjson_mut_doc *doc, const struct kd_details *d) {
    static const char *const sriov_keys[] = {"totalvfs", "numvfs"};
    static const char *const aer_keys[] = {"correctable", "nonfatal", "fatal"};
    const long long sriov[] = {d->totalvfs, d->numvfs};
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    int ok = o != NULL && put(doc, o, "numa_node", number_or_null(doc, d->numa_node)) &&
             put(doc, o, "iommu_group", text_or_null(doc, d->iommu_group)) &&
             put(doc, o, "physfn", text_or_null(doc, d->physfn)) &&
             put(doc, o, "power_state", text_or_null(doc, d->power_state)) &&
             put(doc, o, "revision", text_or_null(doc, d->revision)) &&
             put(doc, o, "subsystem_vendor", text_or_null(doc, d->subsystem_vendor)) &&
             put(doc, o, "subsystem_device", text_or_null(doc, d->subsystem_device)) &&
             put(doc, o, "link", link_object(doc, d)) &&
             put(doc, o, "sriov", counts_object(doc, d->has_sriov, sriov_keys, sriov, 2)) &&
             put(doc, o, "aer", counts_object(doc, d->has_aer, aer_keys, d->aer, 3));
    return ok ? o : NULL;
}

static yyjson_mut_val *usb_object(yyjson_mut_doc *doc, const struct kd_details *d) {
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    int ok = o != NULL && put(doc, o, "speed_mbps", thousandths(doc, d->speed_kbps)) &&
             put(doc, o, "version", text_or_null(doc, d->usb_version)) &&
             put(doc, o, "removable", text_or_null(doc, d->removable)) &&
             put(doc, o, "authorized",
                 d->authorized < 0 ? yyjson_mut_null(doc) : yyjson_mut_bool(doc, d->authorized));
    return ok ? o : NULL;
}

static yyjson_mut_val *firmware_array(yyjson_mut_doc *doc, const struct kd_details *d) {
    yyjson_mut_val *fw = yyjson_mut_arr(doc);
    for (size_t i = 0; fw != NULL && i < d->firmware_count; i++) {
        const struct kd_firmware *f = &d->firmware[i];
        yyjson_mut_val *e = yyjson_mut_arr_add_obj(doc, fw);
        if (e == NULL || !put(doc, e, "source", yyjson_mut_strcpy(doc, f->source)) ||
            !put(doc, e, "name", text_or_null(doc, f->name)) ||
            !put(doc, e, "version", yyjson_mut_strcpy(doc, f->version)))
            return NULL;
    }
    return fw;
}

static yyjson_mut_val *names_array(yyjson_mut_doc *doc, const struct kd_details *d) {
    yyjson_mut_val *names = yyjson_mut_arr(doc);
    for (size_t i = 0; names != NULL && i < d->names_count; i++) {
        yyjson_mut_val *e = yyjson_mut_arr_add_obj(doc, names);
        if (e == NULL || !put(doc, e, "subsystem", yyjson_mut_strcpy(doc, d->names[i].subsystem)) ||
            !put(doc, e, "name", yyjson_mut_strcpy(doc, d->names[i].name)))
            return NULL;
    }
    return names;
}

yyjson_mut_val *kd_details_object(yyjson_mut_doc *doc, const char *id, const struct kd_details *d) {
    char repaired[KD_REPAIRED_SIZE];
    size_t len = kd_utf8_repair(id, repaired, sizeof repaired);
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    if (o == NULL || !yyjson_mut_obj_add_strncpy(doc, o, "id", repaired, len)) return NULL;
    if (d->bus == KD_BUS_PCI && !put(doc, o, "pci", pci_object(doc, d))) return NULL;
    if (d->bus == KD_BUS_USB && !put(doc, o, "usb", usb_object(doc, d))) return NULL;
    if (!put(doc, o, "firmware", firmware_array(doc, d)) ||
        !put(doc, o, "names", names_array(doc, d)))
        return NULL;
    return o;
}

/* --- the stable details: what facts and the collector's state keep --- */

const char *const kd_stable_keys[KD_STABLE_KEYS] = {
    "numa_node",        "iommu_group",    "sriov_totalvfs",
    "sriov_numvfs",     "link_width",     "link_limit_speed_gts",
    "link_limit_width", "usb_speed_mbps", "usb_version",
    "firmware",         "names",
};

yyjson_mut_val *kd_stable_object(yyjson_mut_doc *doc, const struct kd_details *d) {
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    if (o == NULL) return NULL;
    int ok = 1;
    if (d->bus == KD_BUS_PCI) {
        ok = put(doc, o, "numa_node", number_or_null(doc, d->numa_node)) &&
             put(doc, o, "iommu_group", text_or_null(doc, d->iommu_group));
        if (ok && d->has_sriov)
            ok = put(doc, o, "sriov_totalvfs", number_or_null(doc, d->totalvfs)) &&
                 put(doc, o, "sriov_numvfs", number_or_null(doc, d->numvfs));
        if (ok && d->has_link)
            ok = put(doc, o, "link_width", number_or_null(doc, d->link.width)) &&
                 put(doc, o, "link_limit_speed_gts", thousandths(doc, d->link.limit_speed)) &&
                 put(doc, o, "link_limit_width", number_or_null(doc, d->link.limit_width));
    }
    if (ok && d->bus == KD_BUS_USB)
        ok = put(doc, o, "usb_speed_mbps", thousandths(doc, d->speed_kbps)) &&
             put(doc, o, "usb_version", text_or_null(doc, d->usb_version));
    ok = ok && put(doc, o, "firmware", firmware_array(doc, d)) &&
         put(doc, o, "names", names_array(doc, d));
    return ok ? o : NULL;
}

char *kd_stable_map_text(const struct kd_detailed *all) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *map = doc ? yyjson_mut_obj(doc) : NULL;
    int ok = map != NULL;
    for (size_t i = 0; ok && i < all->count; i++) {
        char id[KD_REPAIRED_SIZE];
        size_t len = kd_utf8_repair(all->list[i].dev->id, id, sizeof id);
        yyjson_mut_val *o = kd_stable_object(doc, &all->details[i]);
        ok = o != NULL && yyjson_mut_obj_add(map, yyjson_mut_strncpy(doc, id, len), o);
    }
    char *text = NULL;
    if (ok) {
        yyjson_mut_doc_set_root(doc, map);
        text = yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, NULL);
    }
    yyjson_mut_doc_free(doc);
    return text;
}

/* A member of an object by a path of keys, or NULL. */
static yyjson_val *at(yyjson_val *obj, const char *a, const char *b) {
    yyjson_val *v = yyjson_obj_get(obj, a);
    return b == NULL || v == NULL ? v : yyjson_obj_get(v, b);
}

/* The stable details of a device object as details writes it, added to `map` of `doc`. */
static int stable_of_details(yyjson_mut_doc *doc, yyjson_mut_val *map, yyjson_val *dev) {
    static const char *const paths[][3] = {
        {"numa_node", "pci", "numa_node"},
        {"iommu_group", "pci", "iommu_group"},
        {"sriov_totalvfs", "sriov", "totalvfs"},
        {"sriov_numvfs", "sriov", "numvfs"},
        {"link_width", "link", "width"},
        {"link_limit_speed_gts", "link", "limit_speed_gts"},
        {"link_limit_width", "link", "limit_width"},
        {"usb_speed_mbps", "usb", "speed_mbps"},
        {"usb_version", "usb", "version"},
        {"firmware", "firmware", NULL},
        {"names", "names", NULL},
    };
    yyjson_val *id = yyjson_obj_get(dev, "id");
    if (!yyjson_is_str(id)) return -1;
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    if (o == NULL || !yyjson_mut_obj_add(map, yyjson_val_mut_copy(doc, id), o)) return -2;
    yyjson_val *pci = yyjson_obj_get(dev, "pci");
    for (size_t k = 0; k < sizeof paths / sizeof paths[0]; k++) {
        const char *first = paths[k][1], *second = paths[k][2];
        yyjson_val *v;
        if (strcmp(first, "sriov") == 0 || strcmp(first, "link") == 0)
            v = yyjson_is_obj(pci) ? at(at(pci, first, NULL), second, NULL) : NULL;
        else
            v = at(dev, first, second);
        if (v != NULL &&
            !yyjson_mut_obj_add(o, yyjson_mut_str(doc, paths[k][0]), yyjson_val_mut_copy(doc, v)))
            return -2;
    }
    return 0;
}

/*
 * The stable details a text carries, as a map id -> object in a new document: a collector's
 * state (its "details" member), or a document of details. NULL when it carries none.
 */
static yyjson_mut_doc *stable_map_of(const char *text, size_t len, int *details_document) {
    *details_document = 0;
    yyjson_doc *in = yyjson_read(text, len, YYJSON_READ_NOFLAG);
    yyjson_val *root = in ? yyjson_doc_get_root(in) : NULL;
    yyjson_mut_doc *out = NULL;
    yyjson_val *map = yyjson_obj_get(root, "details");
    yyjson_val *devices = yyjson_obj_get(root, "devices");
    if (yyjson_is_obj(map)) {
        out = yyjson_mut_doc_new(NULL);
        if (out != NULL) yyjson_mut_doc_set_root(out, yyjson_val_mut_copy(out, map));
    } else if (kd_is_details_document(text, len)) {
        *details_document = 1;
        out = yyjson_mut_doc_new(NULL);
        yyjson_mut_val *m = out ? yyjson_mut_obj(out) : NULL;
        if (m != NULL) yyjson_mut_doc_set_root(out, m);
        size_t i, n;
        yyjson_val *d;
        yyjson_arr_foreach(devices, i, n, d) {
            if (m == NULL || stable_of_details(out, m, d) != 0) {
                yyjson_mut_doc_free(out);
                out = NULL;
                break;
            }
        }
    }
    yyjson_doc_free(in);
    return out;
}

int kd_is_details_document(const char *text, size_t len) {
    yyjson_doc *doc = yyjson_read(text, len, YYJSON_READ_NOFLAG);
    int yes = kd_is_details_root(doc ? yyjson_doc_get_root(doc) : NULL);
    yyjson_doc_free(doc);
    return yes;
}

int kd_is_details_root(yyjson_val *root) {
    yyjson_val *devices = yyjson_obj_get(root, "devices");
    if (!yyjson_is_obj(root) || yyjson_obj_size(root) != 1 || !yyjson_is_arr(devices)) return 0;
    if (yyjson_arr_size(devices) == 0) return 0; /* no device: as list writes it */
    size_t i, n;
    yyjson_val *d;
    yyjson_arr_foreach(devices, i, n, d) {
        if (!yyjson_is_obj(d) || !yyjson_is_str(yyjson_obj_get(d, "id")) ||
            yyjson_obj_get(d, "desc") != NULL || !yyjson_is_arr(yyjson_obj_get(d, "names")))
            return 0;
    }
    return 1;
}

static void put_json(FILE *f, yyjson_mut_val *v) {
    if (v == NULL) {
        fputs("null", f);
        return;
    }
    char *t = yyjson_mut_val_write(v, YYJSON_WRITE_NOFLAG, NULL);
    fputs(t != NULL ? t : "null", f);
    free(t);
}

/* Whether two values differ, a missing one being null. */
static int differ(yyjson_mut_val *a, yyjson_mut_val *b) {
    if (a == NULL || b == NULL) {
        yyjson_mut_val *other = a != NULL ? a : b;
        return other != NULL && !yyjson_mut_is_null(other);
    }
    return !yyjson_mut_equals(a, b);
}

/* One device's changed stable details: "~ ID key: OLD -> NEW, ..." or a JSON line. */
static int put_detail_change(FILE *f, const char *id, yyjson_mut_val *old, yyjson_mut_val *now,
                             int lines) {
    int changed = 0;
    for (size_t k = 0; k < KD_STABLE_KEYS; k++) {
        yyjson_mut_val *a = yyjson_mut_obj_get(old, kd_stable_keys[k]);
        yyjson_mut_val *b = yyjson_mut_obj_get(now, kd_stable_keys[k]);
        if (!differ(a, b)) continue;
        if (lines) {
            if (changed == 0) {
                fputs("{\"kind\":\"changed\",\"id\":", f);
                kd_put_quoted(f, id);
                fputs(",\"details\":{", f);
            }
            fprintf(f, "%s\"%s\":{\"old\":", changed ? "," : "", kd_stable_keys[k]);
            put_json(f, a);
            fputs(",\"new\":", f);
            put_json(f, b);
            fputc('}', f);
        } else {
            if (changed == 0) {
                fputs("~ ", f);
                kd_put_id(f, id);
            }
            fprintf(f, "%s %s: ", changed ? "," : "", kd_stable_keys[k]);
            put_json(f, a);
            fputs(" -> ", f);
            put_json(f, b);
        }
        changed++;
    }
    if (changed > 0) fputs(lines ? "}}\n" : "\n", f);
    return changed > 0;
}

static int by_bytes(const void *a, const void *b) {
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* Whether `id` is among the `n` ids of `known`, in byte order. */
static int known_changed(const char *id, const char **known, size_t n) {
    return n > 0 && bsearch(&id, known, n, sizeof *known, by_bytes) != NULL;
}

/* The members of a map by their keys in byte order, each key's first in the map before others. */
struct map_entry {
    const char *key;
    size_t len, place;
    yyjson_mut_val *val;
};

static int by_key(const void *pa, const void *pb) {
    const struct map_entry *a = pa, *b = pb;
    int c = memcmp(a->key, b->key, a->len < b->len ? a->len : b->len);
    if (c == 0) c = a->len < b->len ? -1 : a->len > b->len;
    return c != 0 ? c : a->place < b->place ? -1 : a->place > b->place;
}

/* An index of `map` (NULL when out of memory, or when the map is empty). */
static struct map_entry *map_index(yyjson_mut_val *map) {
    size_t n = yyjson_mut_obj_size(map);
    struct map_entry *index = n > 0 ? calloc(n, sizeof *index) : NULL;
    size_t i, count;
    yyjson_mut_val *key, *val;
    if (index == NULL) return NULL;
    yyjson_mut_obj_foreach(map, i, count, key, val) {
        index[i] = (struct map_entry){yyjson_mut_get_str(key), yyjson_mut_get_len(key), i, val};
    }
    qsort(index, n, sizeof *index, by_key);
    return index;
}

/* As yyjson_mut_obj_getn on the map of `index` (its `n` members): the first member of `key`. */
static yyjson_mut_val *map_get(const struct map_entry *index, size_t n, yyjson_mut_val *key) {
    struct map_entry want = {yyjson_mut_get_str(key), yyjson_mut_get_len(key), 0, NULL};
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (by_key(&index[mid], &want) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == n || index[lo].len != want.len || memcmp(index[lo].key, want.key, want.len) != 0)
        return NULL;
    return index[lo].val;
}

int kd_detail_changes(FILE *f, const char *old_text, size_t old_len, const char *new_text,
                      size_t new_len, int lines, const char **known, size_t nknown,
                      struct kd_detail_count *count) {
    int old_doc = 0, new_doc = 0;
    if (nknown > 1) qsort(known, nknown, sizeof *known, by_bytes);
    memset(count, 0, sizeof *count);
    yyjson_mut_doc *a = stable_map_of(old_text, old_len, &old_doc);
    yyjson_mut_doc *b = stable_map_of(new_text, new_len, &new_doc);
    if (a == NULL || b == NULL) {
        /* Only one carries details: nothing to compare, trouble if it is a document of them. */
        int one_document = (a != NULL && old_doc) || (b != NULL && new_doc);
        yyjson_mut_doc_free(a);
        yyjson_mut_doc_free(b);
        return one_document ? -3 : 0;
    }
    yyjson_mut_val *old_map = yyjson_mut_doc_get_root(a), *new_map = yyjson_mut_doc_get_root(b);
    size_t i, n;
    yyjson_mut_val *key, *val;
    size_t nold = yyjson_mut_obj_size(old_map), nnew = yyjson_mut_obj_size(new_map);
    struct map_entry *old_index = map_index(old_map), *new_index = map_index(new_map);
    if ((old_index == NULL && nold > 0) || (new_index == NULL && nnew > 0)) {
        free(old_index);
        free(new_index);
        yyjson_mut_doc_free(a);
        yyjson_mut_doc_free(b);
        return -1;
    }
    /* Added and removed devices are told by the inventories, but for two documents of details. */
    if (old_doc && new_doc) {
        yyjson_mut_obj_foreach(new_map, i, n, key, val) {
            if (map_get(old_index, nold, key)) continue;
            if (lines) {
                fputs("{\"kind\":\"added\",\"id\":", f);
                kd_put_quoted(f, yyjson_mut_get_str(key));
                fputs("}\n", f);
            } else {
                fputs("+ ", f);
                kd_put_id(f, yyjson_mut_get_str(key));
                fputc('\n', f);
            }
            count->added++;
        }
        yyjson_mut_obj_foreach(old_map, i, n, key, val) {
            if (map_get(new_index, nnew, key)) continue;
            if (lines) {
                fputs("{\"kind\":\"removed\",\"id\":", f);
                kd_put_quoted(f, yyjson_mut_get_str(key));
                fputs("}\n", f);
            } else {
                fputs("- ", f);
                kd_put_id(f, yyjson_mut_get_str(key));
                fputc('\n', f);
            }
            count->removed++;
        }
    }
    yyjson_mut_obj_foreach(new_map, i, n, key, val) {
        yyjson_mut_val *before = map_get(old_index, nold, key);
        if (before != NULL && put_detail_change(f, yyjson_mut_get_str(key), before, val, lines) &&
            !known_changed(yyjson_mut_get_str(key), known, nknown))
            count->changed++;
    }
    free(old_index);
    free(new_index);
    yyjson_mut_doc_free(a);
    yyjson_mut_doc_free(b);
    return 0;
}

int kd_details_text(FILE *f, const struct kd_detailed *all, int style) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    yyjson_mut_val *devices = doc ? yyjson_mut_arr(doc) : NULL;
    int ok =
        root != NULL && devices != NULL && yyjson_mut_obj_add_val(doc, root, "devices", devices);
    for (size_t i = 0; ok && i < all->count; i++) {
        yyjson_mut_val *o = kd_details_object(doc, all->list[i].dev->id, &all->details[i]);
        ok = o != NULL && yyjson_mut_arr_append(devices, o);
    }
    if (ok) yyjson_mut_doc_set_root(doc, root);
    if (ok && style == KD_STYLE_LINES) {
        size_t i, n;
        yyjson_mut_val *d;
        yyjson_mut_arr_foreach(devices, i, n, d) {
            size_t len = 0;
            char *line = yyjson_mut_val_write(d, YYJSON_WRITE_NOFLAG, &len);
            if (line == NULL) {
                ok = 0;
                break;
            }
            kd_put(f, line, len);
            kd_putc(f, '\n');
            free(line);
        }
    } else if (ok) {
        size_t len = 0;
        yyjson_write_flag flags = YYJSON_WRITE_NEWLINE_AT_END;
        if (style == KD_STYLE_PRETTY) flags |= YYJSON_WRITE_PRETTY_TWO_SPACES;
        char *text = yyjson_mut_write(doc, flags, &len);
        ok = text != NULL;
        if (ok) kd_put(f, text, len);
        free(text);
    }
    yyjson_mut_doc_free(doc);
    return ok ? 0 : -1;
}

int kd_print_details(int style) {
    struct kd_detailed all;
    int status = kd_take_details(&all);
    if (status != 0) return status;
    if (kd_details_text(stdout, &all, style) != 0) status = kd_out_of_memory();
    kd_details_free(&all);
    return status;
}
