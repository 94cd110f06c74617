// A stand-in for libkestrune_drv that exports the twelve functions on the version node. Built
// with KD_CHANGE=0 its interface is the header's; each other value changes one thing that a
// caller compiled against the header depends on. check-abi.sh must pass the first only.
#include <cstddef>

#define DRV_API __attribute__((visibility("default")))

extern "C" {

typedef struct drv_device {
    char id[128];
#if KD_CHANGE == 4
    char vendor[256];  // two members of one size swapped: the same offsets, other meanings
    char desc[256];
#else
    char desc[256];
    char vendor[256];
#endif
    char driver_version[64];
    char driver_date[64];
    char class_[256];
#if KD_CHANGE == 1
    char driver[128];
#else
    char driver[256];
#endif
} drv_device;

typedef struct drv_inventory {
    drv_device *items;
#if KD_CHANGE == 2
    unsigned count;
#else
    size_t count;
#endif
    size_t capacity;
} drv_inventory;

namespace {
char message[512];
}

DRV_API void drv_set_error(const char *fmt, ...) {
    (void)fmt;
}
DRV_API void drv_clear_error(void) {
    message[0] = '\0';
}
DRV_API const char *drv_last_error(void) {
    return message;
}
DRV_API void drv_free_string(char *s) {
    (void)s;
}
DRV_API void drv_inventory_init(drv_inventory *inv) {
    inv->items = nullptr;
}
DRV_API void drv_inventory_free(drv_inventory *inv) {
    inv->items = nullptr;
}
DRV_API int drv_inventory_push(drv_inventory *inv, const drv_device *dev) {
    (void)inv;
    (void)dev;
    return 0;
}
DRV_API char *drv_list(void) {
    return nullptr;
}
#if KD_CHANGE == 3
DRV_API char *drv_find(const char *query, int flags) {
    (void)flags;
#else
DRV_API char *drv_find(const char *query) {
#endif
    (void)query;
    return nullptr;
}
DRV_API char *drv_export_csv(void) {
    return nullptr;
}
DRV_API const char *drv_plat_name(void) {
    return "linux";
}
DRV_API int drv_plat_enumerate(drv_inventory *inv) {
    (void)inv;
    return 0;
}
}
