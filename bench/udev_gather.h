/* udev_gather.h - the same facts as the library's device list, through libudev. */
#ifndef KD_BENCH_UDEV_GATHER_H
#define KD_BENCH_UDEV_GATHER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct udev_totals {
    size_t pci;      /* PCI devices read */
    size_t usb;      /* USB devices read (interfaces and root hubs left out) */
    size_t checksum; /* folds every value read */
};

/*
 * One enumeration of the subsystems pci and usb: udev_enumerate_scan_devices, then for each
 * entry udev_device_new_from_syspath and its attributes (vendor, device, class; idVendor,
 * idProduct, manufacturer, product), the properties DRIVER (and PCI_ID, PCI_CLASS,
 * PCI_SLOT_NAME), udev_device_get_driver, and the version attribute of the driver's module
 * (udev_device_new_from_subsystem_sysname "module"). Returns 0, or -1 when libudev fails.
 */
int udev_gather(struct udev_totals *totals);

/*
 * libudev takes only a sysfs mount for sysfs, unless SYSTEMD_DEVICE_VERIFY_SYSFS=0. When /sys is
 * not sysfs (a tree on tmpfs), sets that variable, unless already set, and returns 1; else 0.
 */
int udev_accept_any_sys(void);

#ifdef __cplusplus
}
#endif

#endif
