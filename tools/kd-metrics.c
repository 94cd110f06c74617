/* kestrune-drv: the inventory as Prometheus metrics, for node_exporter's textfile collector. */
/* open_memstream */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "kd.h"

/*
 * A label value of the text exposition format: backslash, double quote and line feed escaped;
 * every other control character (C0, DEL, C1) and every byte of an ill-formed UTF-8 sequence
 * becomes U+FFFD, so that the value is valid UTF-8 without control characters. Format
 * characters (bidi controls, zero-width characters) are kept as they are.
 */
void kd_label_value(FILE *f, const char *s) {
    const unsigned char *p = (const unsigned char *)s;
    fputc('"', f);
    while (*p != '\0') {
        size_t n = kd_utf8_seq(p);
        if (n == 1 && *p == '\\')
            fputs("\\\\", f);
        else if (n == 1 && *p == '"')
            fputs("\\\"", f);
        else if (n == 1 && *p == '\n')
            fputs("\\n", f);
        else if (n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F)) ||
                 (n == 2 && p[0] == 0xC2 && p[1] < 0xA0))
            fputs("\xEF\xBF\xBD", f);
        else
            fwrite(p, 1, n, f);
        p += n == 0 ? 1 : n;
    }
    fputc('"', f);
}

static void metric_family(FILE *f, const char *name, const char *help) {
    fprintf(f, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

static const char *const bus_names[] = {"pci", "usb", "other"};

static void device_info(FILE *f, const drv_device *d, int bus) {
    const char *const labels[][2] = {
        {"id", d->id},       {"bus", bus_names[bus]}, {"vendor", d->vendor},
        {"class", d->class}, {"driver", d->driver},   {"driver_version", d->driver_version},
        {"desc", d->desc},
    };
    fputs("kestrune_drv_device_info{", f);
    for (size_t k = 0; k < sizeof labels / sizeof labels[0]; k++) {
        fprintf(f, "%s%s=", k > 0 ? "," : "", labels[k][0]);
        kd_label_value(f, labels[k][1]);
    }
    fputs("} 1\n", f);
}

/* No sample carries a timestamp of its own. */
void kd_metrics_text(FILE *f, const struct kd_order_key *list, size_t count, int ok,
                     unsigned long long when) {
    if (ok) {
        size_t per_bus[3] = {0, 0, 0};
        metric_family(f, "kestrune_drv_device_info",
                      "A PCI function or USB device and its bound kernel driver (always 1).");
        for (size_t i = 0; list != NULL && i < count; i++) {
            int bus = kd_bus_of(list[i].dev->id);
            per_bus[bus]++;
            device_info(f, list[i].dev, bus);
        }
        metric_family(f, "kestrune_drv_devices",
                      "The number of devices in the inventory, per bus.");
        for (int bus = 0; bus < 3; bus++) {
            if (bus == KD_BUS_OTHER && per_bus[bus] == 0) continue;
            fprintf(f, "kestrune_drv_devices{bus=\"%s\"} %zu\n", bus_names[bus], per_bus[bus]);
        }
    }
    metric_family(f, "kestrune_drv_inventory_success",
                  "1 when the inventory was taken, 0 when it failed.");
    fprintf(f, "kestrune_drv_inventory_success %d\n", ok ? 1 : 0);
    metric_family(f, "kestrune_drv_inventory_timestamp_seconds",
                  "When the inventory was taken, in seconds since the Unix epoch.");
    fprintf(f, "kestrune_drv_inventory_timestamp_seconds %llu\n", when);
}

/* Seconds since the epoch; 0 for a clock before it. */
static unsigned long long now(void) {
    time_t t = time(NULL);
    return t > 0 ? (unsigned long long)t : 0;
}

/*
 * A failed inventory is still written (success 0, the timestamp): the message goes to standard
 * error and the status is 1, whatever else happens.
 */
int kd_print_metrics(const char *file, const char *state) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    drv_clear_error();
    int status = 0;
    struct kd_order_key *list = NULL;
    if (drv_plat_enumerate(&inv) != 0) {
        status = kd_library_failed("drv_plat_enumerate");
    } else {
        list = kd_ordered(&inv);
        if (list == NULL && inv.count > 0) status = kd_out_of_memory();
    }
    char *text = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    unsigned long long when = now();
    if (f != NULL) kd_metrics_text(f, list, status == 0 ? inv.count : 0, status == 0, when);
    if (f != NULL && state != NULL && status == 0) kd_history_update(state, &inv, when, f);
    free(list);
    drv_inventory_free(&inv);
    if (f == NULL || ferror(f) != 0) {
        if (f != NULL) (void)fclose(f);
        free(text);
        return kd_out_of_memory();
    }
    if (fclose(f) != 0) {
        free(text);
        return kd_out_of_memory();
    }
    if (file == NULL) {
        kd_put(stdout, text, len);
    } else {
        int written = kd_replace_file(file, text, len);
        if (status == 0) status = written;
    }
    free(text);
    return status;
}
