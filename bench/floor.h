/* floor.h - the least sysfs work that gathers the facts a device list is made of. */
#ifndef KD_BENCH_FLOOR_H
#define KD_BENCH_FLOOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The facts of one device, as read: first lines without trailing white space. */
struct floor_device {
    int usb;             /* 0: a PCI function, 1: a USB device */
    char name[256];      /* bus directory entry */
    char driver[256];    /* uevent DRIVER=, else the driver link's last component */
    char version[64];    /* /sys/module/<driver, '-' as '_'>/version */
    char pci_id[64];     /* PCI: uevent PCI_ID= */
    char pci_class[64];  /* PCI: uevent PCI_CLASS= */
    char slot[128];      /* PCI: uevent PCI_SLOT_NAME= */
    char vendor[64];     /* PCI: "vendor", read only without PCI_ID (always when naive) */
    char device[64];     /* PCI: "device", likewise */
    char class_line[64]; /* PCI: "class", read only without PCI_CLASS (always when naive) */
    char id_vendor[32];  /* USB: idVendor */
    char id_product[32]; /* USB: idProduct */
    char manufacturer[128];
    char product[128];
};

/* What floor_gather reads. */
enum floor_mode {
    FLOOR_RULES = 0, /* what the reading rules need, with one fstatat per bus entry */
    FLOOR_NAIVE = 1, /* every file the rules name, always */
    FLOOR_MIN = 2    /* the fewest files that give the same facts */
};

struct floor_totals {
    size_t pci;      /* PCI functions gathered */
    size_t usb;      /* USB devices gathered */
    size_t checksum; /* folds every fact, so that none is read for nothing */
};

/* Called once per device when given; the record lives on the walker's stack. */
typedef void (*floor_sink)(const struct floor_device *dev, void *arg);

/*
 * Walks /sys/bus/pci/devices and /sys/bus/usb/devices once each.
 * FLOOR_RULES reads what the reading rules need: an fstatat per entry, the uevent file first,
 * the driver link only without DRIVER=, "vendor"/"device" only without PCI_ID=, "class" only
 * without PCI_CLASS=, and the module's version file for every bound device.
 * FLOOR_NAIVE reads every file the rules name, always.
 * FLOOR_MIN reads what FLOOR_RULES reads, less what gives no new byte: no fstatat unless the
 * first open of an entry failed (uevent for PCI; for USB, where a failed idVendor skips the
 * entry anyway, none at all), and each module's version file once per call.
 * Allocates nothing; renders nothing. Returns 0 (a missing bus directory counts as empty).
 */
int floor_gather(enum floor_mode mode, struct floor_totals *totals, floor_sink sink, void *arg);

#ifdef __cplusplus
}
#endif

#endif
