/*
 * The public header compiled as C11, and every exported function called once from C on a tree
 * without buses (served at /sys by the preload). Exits 0 when every result is the expected one.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrune_drv.h"

/* Checks run in sequence inside one process: each failed one prints its label to stderr and is
   counted, and the run goes on, so a single run reports several failures. The scratch tree and
   UMOCKDEV_DIR have to be in place before the first request looks at /sys. */
static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "test_header_c: %s\n", what);
        ++failures;
    }
}

int main(void) {
    char root[] = "/tmp/kestrune-header-c-XXXXXX";
    /* mkdtemp replaces the X's in place, so root must be a writable array, not a pointer to a
       literal. */
    if (mkdtemp(root) == NULL) {
        perror("test_header_c: mkdtemp");
        return 1;
    }
    setenv("UMOCKDEV_DIR", root, 1);
    /* A mounted sysfs without buses: every request succeeds with no devices. */
    char bus[sizeof root + 8];
    /* The 8 extra bytes fit "/sys/bus" exactly, as sizeof root already counts the NUL. */
    snprintf(bus, sizeof bus, "%s/sys", root);
    check(mkdir(bus, 0755) == 0, "mkdir sys");
    snprintf(bus, sizeof bus, "%s/sys/bus", root);
    check(mkdir(bus, 0755) == 0, "mkdir sys/bus");

    drv_set_error("%s %d", "code", 7);
    check(strcmp(drv_last_error(), "code 7") == 0, "drv_set_error / drv_last_error");
    drv_clear_error();
    check(drv_last_error()[0] == '\0', "drv_clear_error");

    drv_inventory inv;
    drv_inventory_init(&inv);
    check(inv.items == NULL && inv.count == 0 && inv.capacity == 0, "drv_inventory_init");
    drv_device dev;
    memset(&dev, 0, sizeof dev);
    strcpy(dev.id, "pci:0000:00:00.0");
    strcpy(dev.class, "Bridge (0x060000)");
    /* The first push takes capacity from 0 to 16; && keeps items[0] unread if the push failed. */
    check(drv_inventory_push(&inv, &dev) == 0 && inv.count == 1 && inv.capacity == 16 &&
              strcmp(inv.items[0].class, "Bridge (0x060000)") == 0,
          "drv_inventory_push");
    /* Enumeration appends to the inventory, so the record pushed above must survive: count stays
       1. */
    check(drv_plat_enumerate(&inv) == 0 && inv.count == 1, "drv_plat_enumerate on no buses");
    drv_inventory_free(&inv);
    check(inv.items == NULL && inv.count == 0 && inv.capacity == 0, "drv_inventory_free");

    check(strcmp(drv_plat_name(), "linux") == 0, "drv_plat_name");

    char *list = drv_list();
    check(list != NULL && strcmp(list, "{\"devices\":[]}") == 0, "drv_list");
    drv_free_string(list);
    char *found = drv_find("intel");
    check(found != NULL && strcmp(found, "{\"devices\":[]}") == 0, "drv_find");
    drv_free_string(found);
    char *csv = drv_export_csv();
    check(csv != NULL && strcmp(csv, "id,desc,vendor,driver_version,driver_date,class\n") == 0,
          "drv_export_csv");
    drv_free_string(csv);
    /* Passes simply by returning: NULL must be accepted. */
    drv_free_string(NULL);

    /* bus still holds the sys/bus path; rmdir removes only empty directories, so the innermost
       goes first. */
    rmdir(bus);
    snprintf(bus, sizeof bus, "%s/sys", root);
    rmdir(bus);
    rmdir(root);
    return failures == 0 ? 0 : 1;
}
