/* udev_gather.c - see udev_gather.h. */
#include "udev_gather.h"

#include <libudev.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

#define SYSFS_MAGIC_NUMBER 0x62656572

/* Call this before udev_gather(), since it acts through the environment. A value already set is
   kept, and the result is still 1. */
int udev_accept_any_sys(void) {
    struct statfs fs;
    if (statfs("/sys", &fs) == 0 && fs.f_type == SYSFS_MAGIC_NUMBER) return 0;
    setenv("SYSTEMD_DEVICE_VERIFY_SYSFS", "0", 0);
    return 1;
}

/* libudev returns NULL for an absent property or attribute, which counts here as length 0. */
static size_t len(const char *s) {
    return s != NULL ? strlen(s) : 0;
}

/* Returns the length of the version text, or 0 when there is no driver, module or version. Module
   directories in sysfs are named with underscores, so a driver "xhci-hcd" is looked up as
   "xhci_hcd". */
static size_t module_version(struct udev *u, const char *driver) {
    char module[128];
    size_t n = len(driver);
    if (n == 0 || n >= sizeof module) return 0;
    /* Runs to i == n to copy the terminator too; the check above leaves room for it, as n is at
       most 127. */
    for (size_t i = 0; i <= n; ++i) module[i] = driver[i] == '-' ? '_' : driver[i];
    struct udev_device *m = udev_device_new_from_subsystem_sysname(u, "module", module);
    if (m == NULL) return 0;
    /* The text belongs to m, so its length is taken before the unref. */
    size_t got = len(udev_device_get_sysattr_value(m, "version"));
    udev_device_unref(m);
    return got;
}

/* True for "usb1" or "usb12", false for "usb" alone and for a port name such as "1-1". */
static int is_root_hub(const char *name) {
    return strncmp(name, "usb", 3) == 0 && name[3] != '\0' &&
           strspn(name + 3, "0123456789") == strlen(name + 3);
}

int udev_gather(struct udev_totals *totals) {
    /* Totals build up in a local copy, so a failure leaves the caller's struct untouched. */
    struct udev_totals t = {0, 0, 0};
    struct udev *u = udev_new();
    if (u == NULL) return -1;
    struct udev_enumerate *e = udev_enumerate_new(u);
    if (e == NULL) {
        udev_unref(u);
        return -1;
    }
    /* Subsystem matches are alternatives: a device in either one is listed. */
    udev_enumerate_add_match_subsystem(e, "pci");
    udev_enumerate_add_match_subsystem(e, "usb");
    if (udev_enumerate_scan_devices(e) < 0) {
        udev_enumerate_unref(e);
        udev_unref(u);
        return -1;
    }
    struct udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        struct udev_device *d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        /* A device can vanish between the scan and this call; it is skipped, not treated as a
           failure. */
        if (d == NULL) continue;
        const char *subsystem = udev_device_get_subsystem(d);
        const char *driver = udev_device_get_property_value(d, "DRIVER");
        if (subsystem != NULL && strcmp(subsystem, "pci") == 0) {
            t.checksum += len(udev_device_get_property_value(d, "PCI_ID")) +
                          len(udev_device_get_property_value(d, "PCI_CLASS")) +
                          len(udev_device_get_property_value(d, "PCI_SLOT_NAME")) +
                          len(udev_device_get_sysattr_value(d, "vendor")) +
                          len(udev_device_get_sysattr_value(d, "device")) +
                          len(udev_device_get_sysattr_value(d, "class"));
            ++t.pci;
        } else if (subsystem != NULL && strcmp(subsystem, "usb") == 0) {
            const char *devtype = udev_device_get_devtype(d);
            const char *vendor = udev_device_get_sysattr_value(d, "idVendor");
            if (devtype == NULL || strcmp(devtype, "usb_device") != 0 ||
                is_root_hub(udev_device_get_sysname(d)) || len(vendor) == 0) {
                udev_device_unref(d);
                continue;
            }
            t.checksum += len(vendor) + len(udev_device_get_sysattr_value(d, "idProduct")) +
                          len(udev_device_get_sysattr_value(d, "manufacturer")) +
                          len(udev_device_get_sysattr_value(d, "product"));
            ++t.usb;
        } else {
            udev_device_unref(d);
            continue;
        }
        const char *bound = udev_device_get_driver(d);
        /* Falls back to the driver link when the DRIVER property is missing or empty. Both strings
           belong to d, so it is released only after the sum. */
        if (len(driver) == 0) driver = bound;
        t.checksum += len(driver) + len(bound) + module_version(u, driver);
        udev_device_unref(d);
    }
    /* The list entries belong to e, so it must outlive the loop. */
    udev_enumerate_unref(e);
    udev_unref(u);
    *totals = t;
    return 0;
}
