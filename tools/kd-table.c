/* kestrune-drv: the table, every device in aligned columns for reading. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kd.h"

enum { COLUMNS = 6 };

static const char *const heads[COLUMNS] = {"ID",     "CLASS",   "VENDOR",
                                           "DRIVER", "VERSION", "DESCRIPTION"};

/* The table reads the records themselves: the driver's name is a field of its own there. */
static const char *cell(const drv_device *d, int column) {
    switch (column) {
        case 0:
            return d->id;
        case 1:
            return d->class;
        case 2:
            return d->vendor;
        case 3:
            return d->driver;
        case 4:
            return d->driver_version;
        default:
            return d->desc;
    }
}

/* One line of the table: every column but the last padded to its width, two spaces apart. */
static void put_row(const char *const texts[COLUMNS], const size_t widths[COLUMNS]) {
    for (int c = 0; c < COLUMNS; c++) {
        size_t w = kd_put_cell(texts[c], stdout);
        if (c + 1 < COLUMNS) {
            static const char blanks[64] =
                "                                                               ";
            for (size_t pad = widths[c] + 2 - w; pad > 0;) {
                size_t n = pad < sizeof blanks - 1 ? pad : sizeof blanks - 1;
                kd_put(stdout, blanks, n);
                pad -= n;
            }
        }
    }
    kd_putc(stdout, '\n');
}

static void put_table(const drv_inventory *inv, const struct kd_order_key *list) {
    size_t widths[COLUMNS];
    for (int c = 0; c < COLUMNS; c++) widths[c] = strlen(heads[c]);
    for (size_t i = 0; i < inv->count; i++)
        for (int c = 0; c < COLUMNS; c++) {
            size_t w = kd_put_cell(cell(&inv->items[i], c), NULL);
            if (w > widths[c]) widths[c] = w;
        }
    put_row(heads, widths);
    for (size_t i = 0; i < inv->count; i++) {
        const char *texts[COLUMNS];
        for (int c = 0; c < COLUMNS; c++) texts[c] = cell(list[i].dev, c);
        put_row(texts, widths);
    }
}

int kd_print_table(int names, const char *ids_file) {
    drv_inventory inv;
    int status = kd_take_inventory(&inv);
    if (status != 0) {
        drv_inventory_free(&inv);
        return status;
    }
    if (names) kd_apply_pci_names(&inv, ids_file);
    /* The order before the locale, so that running out of memory has one way out. */
    struct kd_order_key *list = kd_ordered(&inv);
    if (list == NULL && inv.count > 0) {
        drv_inventory_free(&inv);
        return kd_out_of_memory();
    }
    kd_cells_begin();
    put_table(&inv, list);
    kd_cells_end();
    free(list);
    drv_inventory_free(&inv);
    return 0;
}
