/* kestrune-drv: the table, every device in aligned columns for reading. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kd.h"

enum { COLUMNS = 10, PLAIN_COLUMNS = 6, DETAIL_CELL = 96 };

/* With --details, NUMA, LINK, VFS and FIRMWARE come before the description. */
static const char *const heads[COLUMNS] = {"ID",   "CLASS", "VENDOR", "DRIVER",   "VERSION",
                                           "NUMA", "LINK",  "VFS",    "FIRMWARE", "DESCRIPTION"};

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

/* MT/s as "2.5GT/s", "16GT/s". */
static int put_speed(char *out, size_t size, long long mts) {
    if (mts % 1000 == 0) return snprintf(out, size, "%lldGT/s", mts / 1000);
    return snprintf(out, size, "%lld.%lldGT/s", mts / 1000, mts % 1000 / 100);
}

/* "8GT/s x8", and " < 16GT/s x16" after it when the link is below its limit. */
static void link_cell(const struct kd_details *d, char out[DETAIL_CELL]) {
    const struct kd_link *l = &d->link;
    out[0] = '\0';
    if (d->bus == KD_BUS_USB && d->speed_kbps != KD_NONE) {
        long long k = d->speed_kbps;
        if (k % 1000 == 0)
            (void)snprintf(out, DETAIL_CELL, "%lldMb/s", k / 1000);
        else
            (void)snprintf(out, DETAIL_CELL, "%lld.%lldMb/s", k / 1000, k % 1000 / 100);
        return;
    }
    if (!d->has_link || (l->speed == KD_NONE && l->width == KD_NONE)) return;
    size_t n = 0;
    if (l->speed != KD_NONE) n = (size_t)put_speed(out, DETAIL_CELL, l->speed);
    if (l->width != KD_NONE && n < DETAIL_CELL)
        n += (size_t)snprintf(out + n, DETAIL_CELL - n, "%sx%lld", n > 0 ? " " : "", l->width);
    int slower = l->speed != KD_NONE && l->limit_speed != KD_NONE && l->speed < l->limit_speed;
    int narrower = l->width != KD_NONE && l->limit_width != KD_NONE && l->width < l->limit_width;
    if ((slower || narrower) && n + 3 < DETAIL_CELL) {
        n += (size_t)snprintf(out + n, DETAIL_CELL - n, " < ");
        if (n < DETAIL_CELL) n += (size_t)put_speed(out + n, DETAIL_CELL - n, l->limit_speed);
        if (n < DETAIL_CELL) (void)snprintf(out + n, DETAIL_CELL - n, " x%lld", l->limit_width);
    }
}

/* The cells of one record's details: NUMA, LINK, VFS, FIRMWARE ("" is shown as "-"). */
static void detail_cells(const struct kd_details *d, char cells[4][DETAIL_CELL]) {
    for (int c = 0; c < 4; c++) cells[c][0] = '\0';
    if (d->numa_node != KD_NONE) (void)snprintf(cells[0], DETAIL_CELL, "%lld", d->numa_node);
    link_cell(d, cells[1]);
    if (d->has_sriov && d->totalvfs != KD_NONE && d->numvfs != KD_NONE)
        (void)snprintf(cells[2], DETAIL_CELL, "%lld/%lld", d->numvfs, d->totalvfs);
    size_t n = 0;
    for (size_t k = 0; k < d->firmware_count && n < DETAIL_CELL; k++)
        n += (size_t)snprintf(cells[3] + n, DETAIL_CELL - n, "%s%s", k > 0 ? "," : "",
                              d->firmware[k].version);
}

/* The texts of a row (the heads for NULL) in the columns shown; their number. */
static int row_texts(const drv_device *dev, char (*cells)[DETAIL_CELL], const char *texts[]) {
    int shown = 0;
    for (int c = 0; c < COLUMNS; c++) {
        int detail = c >= PLAIN_COLUMNS - 1 && c < COLUMNS - 1;
        if (detail && cells == NULL) continue;
        texts[shown++] = dev == NULL ? heads[c]
                         : detail    ? cells[c - (PLAIN_COLUMNS - 1)]
                                     : cell(dev, c);
    }
    return shown;
}

/* One line of the table: every column but the last padded to its width, two spaces apart. */
static void put_row(const char *const texts[], const size_t widths[], int columns) {
    for (int c = 0; c < columns; c++) {
        size_t w = kd_put_cell(texts[c], stdout);
        if (c + 1 < columns) {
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

static void put_table(size_t count, const struct kd_order_key *list,
                      const struct kd_details *details) {
    size_t widths[COLUMNS];
    const char *texts[COLUMNS];
    char cells[4][DETAIL_CELL];
    char(*own)[DETAIL_CELL] = details != NULL ? cells : NULL;
    int columns = row_texts(NULL, own, texts);
    for (int c = 0; c < columns; c++) widths[c] = strlen(texts[c]);
    for (size_t i = 0; i < count; i++) {
        if (details != NULL) detail_cells(&details[i], cells);
        (void)row_texts(list[i].dev, own, texts);
        for (int c = 0; c < columns; c++) {
            size_t w = kd_put_cell(texts[c], NULL);
            if (w > widths[c]) widths[c] = w;
        }
    }
    (void)row_texts(NULL, own, texts);
    put_row(texts, widths, columns);
    for (size_t i = 0; i < count; i++) {
        if (details != NULL) detail_cells(&details[i], cells);
        (void)row_texts(list[i].dev, own, texts);
        put_row(texts, widths, columns);
    }
}

int kd_print_table(int names, const char *ids_file, int details) {
    struct kd_detailed all;
    int status;
    if (details) {
        status = kd_take_details(&all);
        if (status != 0) return status;
    } else {
        all.details = NULL;
        status = kd_take_inventory(&all.inv);
        if (status != 0) {
            drv_inventory_free(&all.inv);
            return status;
        }
    }
    if (names) kd_apply_pci_names(&all.inv, ids_file);
    if (!details) {
        /* The order before the locale, so that running out of memory has one way out. */
        all.count = all.inv.count;
        all.list = kd_ordered(&all.inv);
        if (all.list == NULL && all.inv.count > 0) {
            drv_inventory_free(&all.inv);
            return kd_out_of_memory();
        }
    }
    kd_cells_begin();
    put_table(all.count, all.list, all.details);
    kd_cells_end();
    kd_details_free(&all);
    return 0;
}
