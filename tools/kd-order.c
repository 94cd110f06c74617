/*
 * kestrune-drv: the order of the table and the metrics. PCI functions by domain, bus, device and
 * function, then USB devices by bus number and port path, each number compared by its value, as
 * lspci and `lsusb -t` order them. An id of a bus that does not have that form follows the
 * bus's others, in byte order; a record of no known bus comes last. Equal ids keep the
 * library's order.
 */
#include <stdlib.h>
#include <string.h>

#include "kd.h"

int kd_bus_of(const char *id) {
    if (strncmp(id, "pci:", 4) == 0) return KD_BUS_PCI;
    if (strncmp(id, "usb:", 4) == 0) return KD_BUS_USB;
    return KD_BUS_OTHER;
}

/* `min` to `max` hex digits at `*s` as a number, or -1; advances `*s` past them. */
static long long hex_field(const char **s, int min, int max) {
    long long v = 0;
    int n = 0;
    for (; n < max && kd_hex_digit((*s)[n]) >= 0; n++) v = v * 16 + kd_hex_digit((*s)[n]);
    if (n < min || kd_hex_digit((*s)[n]) >= 0) return -1;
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

struct kd_order_key kd_order_key_of(const drv_device *dev) {
    struct kd_order_key key = kd_order_key_of_id(dev->id);
    key.dev = dev;
    return key;
}

struct kd_order_key kd_order_key_of_id(const char *id) {
    struct kd_order_key key = {NULL, id, kd_bus_of(id), 0, 0};
    if (key.bus == KD_BUS_PCI) {
        key.address = pci_address(id);
        key.parsed = key.address >= 0;
    } else if (key.bus == KD_BUS_USB) {
        key.parsed = usb_path_form(id);
    }
    return key;
}

int kd_order_compare(const void *pa, const void *pb) {
    const struct kd_order_key *a = pa, *b = pb;
    if (a->bus != b->bus) return a->bus < b->bus ? -1 : 1;
    if (a->parsed != b->parsed) return a->parsed ? -1 : 1;
    int c = 0;
    if (a->parsed && a->bus == KD_BUS_PCI)
        c = a->address < b->address ? -1 : a->address > b->address;
    else if (a->parsed)
        c = compare_usb(a->id, b->id);
    if (c == 0) c = strcmp(a->id, b->id);
    if (c == 0) c = a->dev < b->dev ? -1 : a->dev > b->dev; /* the library's order */
    return c;
}

struct kd_order_key *kd_ordered(const drv_inventory *inv) {
    if (inv->count == 0) return NULL;
    struct kd_order_key *keys = calloc(inv->count, sizeof *keys);
    if (keys == NULL) return NULL;
    for (size_t i = 0; i < inv->count; i++) keys[i] = kd_order_key_of(&inv->items[i]);
    kd_sort_keys(keys, inv->count);
    return keys;
}

/* Keys that are in order already, as an inventory written by list is, cost one pass. */
void kd_sort_keys(struct kd_order_key *keys, size_t count) {
    size_t i = 1;
    while (i < count && kd_order_compare(&keys[i - 1], &keys[i]) <= 0) i++;
    if (i < count) qsort(keys, count, sizeof *keys, kd_order_compare);
}
