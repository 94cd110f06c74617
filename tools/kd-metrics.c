/* kestrune-drv: the inventory as Prometheus metrics, for node_exporter's textfile collector. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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
        /* Printable ASCII but the two escaped characters goes out as one span. */
        const unsigned char *span = p;
        while (*p >= 0x20 && *p < 0x7F && *p != '\\' && *p != '"') p++;
        if (p > span) {
            fwrite(span, 1, (size_t)(p - span), f);
            continue;
        }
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

/* The label set of a device's series, braces included, as the text writes it. */
static void device_labels(FILE *f, const drv_device *d, int bus) {
    const char *const labels[][2] = {
        {"id", d->id},       {"bus", bus_names[bus]}, {"vendor", d->vendor},
        {"class", d->class}, {"driver", d->driver},   {"driver_version", d->driver_version},
        {"desc", d->desc},
    };
    fputc('{', f);
    for (size_t k = 0; k < sizeof labels / sizeof labels[0]; k++) {
        if (k > 0) fputc(',', f);
        fputs(labels[k][0], f);
        fputc('=', f);
        kd_label_value(f, labels[k][1]);
    }
    fputc('}', f);
}

/* A device's label set (its text in the block of all of them) and its place in the list. */
struct labelled {
    size_t at;
    const char *labels;
    size_t index;
};

static int by_place(const void *pa, const void *pb) {
    const struct labelled *a = pa, *b = pb;
    return a->index < b->index ? -1 : a->index > b->index;
}

static int by_labels(const void *pa, const void *pb) {
    const struct labelled *a = pa, *b = pb;
    int c = strcmp(a->labels, b->labels);
    return c != 0 ? c : by_place(pa, pb);
}

/*
 * The label sets of the devices, each ended by a NUL in one block (`*block`, to be freed), in
 * `sets` sorted by their text, then by place. -1 when memory ran out.
 */
static int sorted_label_sets(const struct kd_order_key *list, size_t count, struct labelled *sets,
                             char **block) {
    size_t len = 0;
    *block = NULL;
    FILE *f = open_memstream(block, &len);
    if (f == NULL) return -1;
    for (size_t i = 0; i < count; i++) {
        long at = ftell(f);
        sets[i] = (struct labelled){at < 0 ? 0 : (size_t)at, NULL, i};
        device_labels(f, list[i].dev, kd_bus_of(list[i].dev->id));
        fputc('\0', f);
    }
    int failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) return -1;
    for (size_t i = 0; i < count; i++) sets[i].labels = *block + sets[i].at;
    qsort(sets, count, sizeof *sets, by_labels);
    return 0;
}

/*
 * kestrune_drv_device_info: one series per label set, at the place of its first device, its
 * value the number of devices that have it. Ids that meet once cut to the field or once made
 * valid UTF-8 would otherwise be two series with one label set, of which node_exporter keeps
 * one. -1 when memory ran out (nothing written then).
 */
static int device_series(FILE *f, const struct kd_order_key *list, size_t count) {
    if (count == 0) return 0;
    struct labelled *sets = calloc(count, sizeof *sets);
    size_t *devices = calloc(count, sizeof *devices); /* by place: 0 but at a set's first */
    char *block = NULL;
    int status =
        sets != NULL && devices != NULL ? sorted_label_sets(list, count, sets, &block) : -1;
    for (size_t i = 0, first = 0; status == 0 && i < count; i++) {
        if (i > 0 && strcmp(sets[i].labels, sets[first].labels) != 0) first = i;
        devices[sets[first].index]++;
    }
    if (status == 0) qsort(sets, count, sizeof *sets, by_place);
    for (size_t i = 0; status == 0 && i < count; i++) {
        if (devices[i] == 0) continue;
        fputs("kestrune_drv_device_info", f);
        fputs(sets[i].labels, f);
        fprintf(f, " %zu\n", devices[i]);
    }
    free(block);
    free(devices);
    free(sets);
    return status;
}

/* No sample carries a timestamp of its own. */
int kd_metrics_text(FILE *f, const struct kd_order_key *list, size_t count, int ok,
                    unsigned long long when) {
    if (ok) {
        size_t per_bus[3] = {0, 0, 0};
        metric_family(f, "kestrune_drv_device_info",
                      "A PCI function or USB device and its bound kernel driver: the number of "
                      "devices with these labels (1 unless ids meet once cut or made valid "
                      "UTF-8).");
        if (list != NULL && device_series(f, list, count) != 0) return -1;
        for (size_t i = 0; list != NULL && i < count; i++) per_bus[kd_bus_of(list[i].dev->id)]++;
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
    return 0;
}

/* The series of one detail: a number of each record's details, or KD_NONE for none. */
typedef long long (*detail_value)(const struct kd_details *d, size_t k);

static long long link_speed(const struct kd_details *d, size_t k) {
    const long long v[] = {d->link.speed, d->link.max_speed, d->link.limit_speed};
    return v[k] == KD_NONE ? KD_NONE : v[k] * 1000000; /* MT/s as transfers per second */
}
static long long link_width(const struct kd_details *d, size_t k) {
    const long long v[] = {d->link.width, d->link.max_width, d->link.limit_width};
    return v[k];
}
static long long numa_node(const struct kd_details *d, size_t k) {
    (void)k;
    return d->numa_node;
}
static long long sriov(const struct kd_details *d, size_t k) {
    return k == 0 ? d->totalvfs : d->numvfs;
}
static long long usb_speed(const struct kd_details *d, size_t k) {
    (void)k;
    return d->speed_kbps == KD_NONE ? KD_NONE : d->speed_kbps * 1000 / 8;
}

static const struct {
    const char *name, *help;
    detail_value value;
    size_t k;
} detail_gauges[] = {
    {"kestrune_drv_pci_current_link_transfers_per_second",
     "The PCIe link's speed now, in transfers per second.", link_speed, 0},
    {"kestrune_drv_pci_current_link_width", "The PCIe link's width now, in lanes.", link_width, 0},
    {"kestrune_drv_pci_max_link_transfers_per_second",
     "The device's own maximum PCIe link speed, in transfers per second.", link_speed, 1},
    {"kestrune_drv_pci_max_link_width", "The device's own maximum PCIe link width, in lanes.",
     link_width, 1},
    {"kestrune_drv_pci_link_limit_transfers_per_second",
     "The speed the PCIe link can reach: the lower of both ends' maximum, in transfers per "
     "second.",
     link_speed, 2},
    {"kestrune_drv_pci_link_limit_width",
     "The width the PCIe link can reach: the lower of both ends' maximum, in lanes.", link_width,
     2},
    {"kestrune_drv_pci_numa_node", "The NUMA node of the PCI function.", numa_node, 0},
    {"kestrune_drv_pci_sriov_totalvfs", "The virtual functions an SR-IOV physical function offers.",
     sriov, 0},
    {"kestrune_drv_pci_sriov_numvfs", "The virtual functions an SR-IOV physical function has on.",
     sriov, 1},
    {"kestrune_drv_usb_speed_bytes_per_second",
     "The USB device's negotiated speed, in bytes per second.", usb_speed, 0},
};

static void id_label(FILE *f, const char *id) {
    fputs("{id=", f);
    kd_label_value(f, id);
}

/* An info series of the device `id`: NAME{id="...",A="...",B="..."} 1. */
static void info_series(FILE *f, const char *name, const char *id, const char *a,
                        const char *a_value, const char *b, const char *b_value) {
    fputs(name, f);
    id_label(f, id);
    fprintf(f, ",%s=", a);
    kd_label_value(f, a_value);
    fprintf(f, ",%s=", b);
    kd_label_value(f, b_value);
    fputs("} 1\n", f);
}

/* Each family once it has a series: a detail that no device has writes nothing. */
void kd_details_metrics(FILE *f, const struct kd_detailed *all) {
    for (size_t g = 0; g < sizeof detail_gauges / sizeof detail_gauges[0]; g++) {
        int started = 0;
        for (size_t i = 0; i < all->count; i++) {
            long long v = detail_gauges[g].value(&all->details[i], detail_gauges[g].k);
            if (v == KD_NONE) continue;
            if (!started++) metric_family(f, detail_gauges[g].name, detail_gauges[g].help);
            fputs(detail_gauges[g].name, f);
            id_label(f, all->list[i].dev->id);
            fprintf(f, "} %lld\n", v);
        }
    }
    static const char *const severities[] = {"correctable", "nonfatal", "fatal"};
    int started = 0;
    for (size_t i = 0; i < all->count; i++) {
        for (size_t s = 0; s < 3; s++) {
            if (all->details[i].aer[s] == KD_NONE) continue;
            if (!started++)
                fputs(
                    "# HELP kestrune_drv_pci_aer_errors_total PCIe AER errors the device "
                    "reported since it was set up, by severity.\n"
                    "# TYPE kestrune_drv_pci_aer_errors_total counter\n",
                    f);
            fputs("kestrune_drv_pci_aer_errors_total", f);
            id_label(f, all->list[i].dev->id);
            fprintf(f, ",severity=\"%s\"} %lld\n", severities[s], all->details[i].aer[s]);
        }
    }
    started = 0;
    for (size_t i = 0; i < all->count; i++) {
        const struct kd_details *d = &all->details[i];
        for (size_t k = 0; k < d->firmware_count; k++) {
            if (!started++)
                metric_family(f, "kestrune_drv_device_firmware_info",
                              "A firmware the device carries and its version: 1.");
            info_series(f, "kestrune_drv_device_firmware_info", all->list[i].dev->id, "source",
                        d->firmware[k].source, "version", d->firmware[k].version);
        }
    }
    started = 0;
    for (size_t i = 0; i < all->count; i++) {
        const struct kd_details *d = &all->details[i];
        for (size_t k = 0; k < d->names_count; k++) {
            if (!started++)
                metric_family(f, "kestrune_drv_device_name_info",
                              "A name the operating system gives the device: 1.");
            info_series(f, "kestrune_drv_device_name_info", all->list[i].dev->id, "subsystem",
                        d->names[k].subsystem, "name", d->names[k].name);
        }
    }
}

/*
 * Seconds since the epoch; 0 for a clock before it. CLOCK_REALTIME, not time(): glibc's time()
 * reads the coarse clock, up to a tick behind the one date(1) and other programs read.
 */
static unsigned long long now(void) {
    struct timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0 || t.tv_sec < 0) return 0;
    return (unsigned long long)t.tv_sec;
}

/*
 * A failed inventory is still written (success 0, the timestamp): the message goes to standard
 * error and the status is 1, whatever else happens.
 */
int kd_print_metrics(const char *file, const char *state) {
    /* With a history, the inventory, the state and the file are taken and replaced in turn. */
    int lock = state != NULL ? kd_history_lock(state) : -1;
    struct kd_detailed all;
    int status = kd_take_details(&all);
    char *text = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    unsigned long long when = now();
    int failed = f == NULL;
    if (f != NULL)
        failed = kd_metrics_text(f, status == 0 ? all.list : NULL, status == 0 ? all.count : 0,
                                 status == 0, when) != 0;
    if (!failed && status == 0) kd_details_metrics(f, &all);
    int written = 0;
    if (!failed && lock >= 0 && status == 0) {
        char *details = kd_stable_map_text(&all);
        if (details == NULL)
            failed = 1;
        else
            written = kd_history_update_details(lock, state, &all, details, when, f);
        free(details);
    }
    if (status == 0) kd_details_free(&all);
    if (failed || ferror(f) != 0) {
        if (f != NULL) (void)fclose(f);
        f = NULL;
        failed = 1;
    }
    if (f != NULL && fclose(f) != 0) failed = 1;
    if (failed) {
        status = kd_out_of_memory();
    } else if (file == NULL) {
        kd_put(stdout, text, len);
    } else {
        int replaced = kd_replace_file(file, text, len);
        if (status == 0) status = replaced;
    }
    if (status == 0) status = written;
    free(text);
    if (lock >= 0) (void)close(lock);
    return status;
}
