/*
 * The devices of one bus as an aligned table, from the records of drv_plat_enumerate(), which
 * hold the bound driver's name as a field of its own (the JSON has it only inside `desc`).
 *
 *   cc -std=c11 bus-table.c $(pkg-config --cflags --libs kestrune_drv) -o bus-table
 *   ./bus-table pci        or        ./bus-table usb
 */
#include <stdio.h>
#include <string.h>

#include <kestrune_drv.h>

enum { COLUMNS = 5 };

static const char *const heads[COLUMNS] = {"ID", "DRIVER", "VERSION", "CLASS", "DESCRIPTION"};

static const char *field(const drv_device *d, int column) {
    switch (column) {
        case 0:
            return d->id + 4; /* without "pci:" or "usb:" */
        case 1:
            return d->driver[0] != '\0' ? d->driver : "-";
        case 2:
            return d->driver_version[0] != '\0' ? d->driver_version : "-";
        case 3:
            return d->class;
        default:
            return d->desc;
    }
}

int main(int argc, char **argv) {
    const char *bus = argc > 1 ? argv[1] : "pci";
    if (argc > 2 || (strcmp(bus, "pci") != 0 && strcmp(bus, "usb") != 0)) {
        fprintf(stderr, "usage: %s [pci|usb]\n", argv[0]);
        return 2;
    }
    char prefix[5];
    snprintf(prefix, sizeof prefix, "%s:", bus);

    drv_inventory inv;
    drv_inventory_init(&inv);
    drv_clear_error(); /* drv_plat_enumerate() sets a message only when it fails */
    if (drv_plat_enumerate(&inv) != 0) {
        fprintf(stderr, "drv_plat_enumerate: %s\n", drv_last_error());
        drv_inventory_free(&inv); /* the records pushed before the failure are ours too */
        return 1;
    }

    /* Column widths in bytes: good enough for the ASCII that sysfs mostly holds. */
    size_t width[COLUMNS], shown = 0;
    for (int c = 0; c < COLUMNS; c++) width[c] = strlen(heads[c]);
    for (size_t i = 0; i < inv.count; i++) {
        if (strncmp(inv.items[i].id, prefix, 4) != 0) continue;
        for (int c = 0; c < COLUMNS; c++) {
            size_t w = strlen(field(&inv.items[i], c));
            if (w > width[c]) width[c] = w;
        }
    }
    for (int c = 0; c < COLUMNS - 1; c++) printf("%-*s  ", (int)width[c], heads[c]);
    printf("%s\n", heads[COLUMNS - 1]);
    for (size_t i = 0; i < inv.count; i++) {
        const drv_device *d = &inv.items[i];
        if (strncmp(d->id, prefix, 4) != 0) continue;
        for (int c = 0; c < COLUMNS - 1; c++) printf("%-*s  ", (int)width[c], field(d, c));
        printf("%s\n", field(d, COLUMNS - 1));
        shown++;
    }
    printf("%zu %s device%s of %zu\n", shown, bus, shown == 1 ? "" : "s", inv.count);
    drv_inventory_free(&inv);
    return 0;
}
