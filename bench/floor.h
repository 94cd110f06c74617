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

struct floor_totals {
    size_t pci;      /* PCI functions gathered */
    size_t usb;      /* USB devices gathered */
    size_t checksum; /* folds every fact, so that none is read for nothing */
};

/* Called once per device when given; the record lives on the walker's stack. */
typedef void (*floor_sink)(const struct floor_device *dev, void *arg);

/*
 * Walks /sys/bus/pci/devices and /sys/bus/usb/devices once each. With naive = 0 it reads what
 * the reading rules need: the uevent file first, the driver link only without DRIVER=,
 * "vendor"/"device" only without PCI_ID=, "class" only without PCI_CLASS=, and the module's
 * version file for a bound device. With naive = 1 it reads every file the rules name, always.
 * Allocates nothing; renders nothing. Returns 0 (a missing bus directory counts as empty).
 */
int floor_gather(int naive, struct floor_totals *totals, floor_sink sink, void *arg);

#ifdef __cplusplus
}
#endif

#endif
