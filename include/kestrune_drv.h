/*
 * kestrune_drv.h - inventory of PCI and USB devices and their kernel drivers, read from sysfs.
 *
 * The library reads /sys/bus/pci/devices, /sys/bus/usb/devices and /sys/module, and returns
 * what it found as JSON (every device, or those matching a query) or as CSV. It runs no tools,
 * opens no devices and writes nothing.
 *
 * Conventions shared by every function:
 *  - A function that returns int returns 0 on success and -1 on failure; one that returns a
 *    pointer returns NULL on failure. A failure first sets the last error message, which
 *    drv_last_error() shows.
 *  - Every text that drv_list(), drv_find() and drv_export_csv() return is a new NUL-terminated
 *    string on the C heap. It belongs to the caller, who releases it once with drv_free_string().
 *  - The library starts no threads and takes no locks. Requests on different threads do not
 *    disturb each other's results, but they share the one process-wide error message: it is
 *    reliable only when requests do not run concurrently.
 *  - No configuration: no environment variables, no files, no options.
 *
 * This header is valid C (C99 and later) and C++.
 */
#ifndef KESTRUNE_DRV_H
#define KESTRUNE_DRV_H

#include <stddef.h>

/* The release this header belongs to. */
#define KESTRUNE_DRV_VERSION_MAJOR 0
#define KESTRUNE_DRV_VERSION_MINOR 1
#define KESTRUNE_DRV_VERSION_PATCH 0

#if defined(__GNUC__)
#define DRV_API __attribute__((visibility("default")))
#else
#define DRV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One device: seven NUL-terminated texts of fixed width (the width includes the terminator).
 * The first six are written by the renderers, in this order; `driver` is searched by
 * drv_find() but never written out.
 */
typedef struct drv_device {
    char id[128];            /* "pci:" + slot name, or "usb:" + sysfs entry name */
    char desc[256];          /* one-line description, with " [driver]" when one is bound */
    char vendor[256];        /* vendor name and id, or the id alone */
    char driver_version[64]; /* version of the bound module from /sys/module, or empty */
    char driver_date[64];    /* always empty on Linux */
#ifdef __cplusplus
    char class_[256]; /* `class` is a C++ keyword: C++ sees the same bytes as class_ */
#else
    char class[256]; /* "Network (0x020000)", "PCI", "USB", ... */
#endif
    char driver[256]; /* name of the bound kernel driver, or empty */
} drv_device;

/*
 * A growable array of records: the first `count` of `items` are in use, room for `capacity`.
 * `items` is NULL exactly when `capacity` is 0. The block comes from the C heap and belongs to
 * the inventory; the structure itself belongs to whoever declared it.
 */
typedef struct drv_inventory {
    drv_device *items;
    size_t count;
    size_t capacity;
} drv_inventory;

/* --- Error message and returned strings --- */

/*
 * Replaces the last error message with the printf-style formatted text, cut to its first
 * 511 bytes. Never fails.
 */
DRV_API void drv_set_error(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Makes the last error message empty. */
DRV_API void drv_clear_error(void);

/*
 * Returns the last error message: never NULL, empty when no error is recorded. The pointer is
 * the same on every call and stays valid while the library is loaded; the text under it changes
 * with the next set or clear. Do not free or write it; copy it to keep it. The messages are:
 *   "out of memory growing inventory", "yyjson_mut_doc_new failed", "yyjson alloc failed",
 *   "yyjson_mut_write failed", "strdup failed", "out of memory building CSV",
 *   "too many open files reading sysfs", "out of memory reading sysfs", "readdir failed",
 *   "opendir failed", "sysfs is not mounted".
 */
DRV_API const char *drv_last_error(void);

/* Releases a text returned by drv_list(), drv_find() or drv_export_csv(). NULL is accepted. */
DRV_API void drv_free_string(char *s);

/* --- Inventory --- */

/* Makes `inv` empty without looking at what it held (free a used inventory first). */
DRV_API void drv_inventory_init(drv_inventory *inv);

/* Releases the record block and leaves `inv` empty. Freeing twice is harmless. */
DRV_API void drv_inventory_free(drv_inventory *inv);

/*
 * Appends a copy of `dev`; the capacity runs 16, 32, 64, ... Returns 0, or -1 with
 * "out of memory growing inventory" when the block cannot grow; the inventory is then unchanged.
 * Each stored field is terminated within its width, even if `dev`'s was not.
 * A push may move the block: pointers into `items` taken before it are stale after it.
 */
DRV_API int drv_inventory_push(drv_inventory *inv, const drv_device *dev);

/* --- Requests --- */

/*
 * Every device as compact JSON:
 *   {"devices":[{"id":"…","desc":"…","vendor":"…","driver_version":"…","driver_date":"…",
 *   "class":"…"},…]}
 * PCI devices first, then USB devices, each in directory order. Returns NULL on failure, with
 * the reason in drv_last_error(); on success the error message is empty.
 */
DRV_API char *drv_list(void);

/*
 * Like drv_list(), but only the devices in one of whose seven fields (driver included) `query`
 * occurs, ASCII letters compared without regard to case. NULL or "" lists every device.
 */
DRV_API char *drv_find(const char *query);

/*
 * Every device as CSV: the header "id,desc,vendor,driver_version,driver_date,class\n", then one
 * line per device ending in "\n". A field with a comma, double quote, line feed or carriage
 * return is quoted, with its double quotes doubled. Returns NULL on failure.
 */
DRV_API char *drv_export_csv(void);

/* --- Platform back-end --- */

/* The back-end's name, "linux": a static text, not to be freed. */
DRV_API const char *drv_plat_name(void);

/*
 * Appends every PCI device, then every USB device, to `inv` (which it does not empty first).
 * Returns 0, or -1 when a push ran out of memory, a sysfs call was refused for lack of
 * descriptors or memory, a bus directory could not be opened or listed, or no sysfs is mounted;
 * the records pushed before stay in `inv`. Missing sysfs data is no failure: a bus directory
 * that is missing on a mounted sysfs is a machine without that bus. When the kernel's uevent
 * counter (/sys/kernel/uevent_seqnum) moved while the buses were read, the records of this call
 * are dropped and the buses read again, at most three walks in all; the last one stands even if
 * the counter moved during it too. Does not touch the error message on success.
 */
DRV_API int drv_plat_enumerate(drv_inventory *inv);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUNE_DRV_H */
