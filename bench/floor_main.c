/* floor - runs floor_gather once, as a whole process to time against others.
 *   floor [--naive | --min] [--print]
 * Prints the device counts; with --print also one tab-separated line of facts per device. */
#include <stdio.h>
#include <string.h>

#include "floor.h"

static void print_device(const struct floor_device *d, void *arg) {
    (void)arg;
    if (d->usb) {
        printf("usb\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", d->name, d->id_vendor, d->id_product,
               d->manufacturer, d->product, d->driver, d->version);
    } else {
        printf("pci\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", d->name, d->slot, d->pci_id,
               d->pci_class, d->vendor, d->device, d->class_line, d->driver, d->version);
    }
}

int main(int argc, char **argv) {
    enum floor_mode mode = FLOOR_RULES;
    int print = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--naive") == 0) {
            mode = FLOOR_NAIVE;
        } else if (strcmp(argv[i], "--min") == 0) {
            mode = FLOOR_MIN;
        } else if (strcmp(argv[i], "--print") == 0) {
            print = 1;
        } else {
            fputs("usage: floor [--naive | --min] [--print]\n", stderr);
            return 2;
        }
    }
    struct floor_totals t;
    floor_gather(mode, &t, print ? print_device : NULL, NULL);
    printf("%zu PCI, %zu USB\n", t.pci, t.usb);
    return 0;
}
