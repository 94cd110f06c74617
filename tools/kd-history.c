/*
 * kestrune-drv: the collector's history of changes. The state directory holds one file,
 * inventory.json: the last inventory as list writes it (in the table's order), with a
 * "history" member before "devices" that says when the history began, how many devices were
 * added, removed and changed since, and when the last change was seen. One file, replaced in
 * one step, so that the devices and their counts never disagree. Each run compares the
 * inventory with it and prints each difference as diff does; a state that is missing or cannot
 * be read starts a new history.
 */
/* open_memstream */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "kd.h"

static const char state_name[] = "inventory.json";

/* A copy of the records, each text made valid UTF-8: JSON holds nothing else. */
static int repaired(const drv_inventory *inv, drv_inventory *out) {
    for (size_t i = 0; i < inv->count; i++) {
        drv_device d = inv->items[i];
        for (int m = 0; m < KD_MEMBERS; m++)
            kd_utf8_repair_field((char *)kd_member(&d, m), kd_member_size(m));
        if (drv_inventory_push(out, &d) != 0) return -1;
    }
    return 0;
}

static void new_history(const char *file, const char *why) {
    fprintf(stderr, "kestrune-drv: %s: %s; a new history begins\n", file, why);
}

/*
 * 1 when the state file was read into `old` and `h`, its text in `*kept` (the caller's to
 * free); 0 when there is none to go on.
 */
static int read_state(int dir, const char *file, drv_inventory *old, struct kd_history *h,
                      char **kept, size_t *kept_len) {
    int fd = openat(dir, state_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) new_history(file, strerror(errno)); /* NOLINT(concurrency-mt-unsafe) */
        return 0;
    }
    char why[KD_WHY] = "out of memory";
    char *text = NULL;
    size_t len = 0;
    int status = kd_read_all(fd, &text, &len, why);
    (void)close(fd);
    if (status == 0) {
        status = kd_read_inventory(text, len, old, h, why);
        if (status == -2) (void)snprintf(why, sizeof why, "out of memory");
    }
    if (status != 0) {
        free(text);
        new_history(file, why);
        drv_inventory_free(old);
        return 0;
    }
    *kept = text;
    *kept_len = len;
    return 1;
}

static void put_families(FILE *f, const struct kd_history *h) {
    const unsigned long long counts[3] = {h->added, h->removed, h->changed};
    fputs(
        "# HELP kestrune_drv_changes_total Devices added, removed and changed since the history "
        "began, by kind.\n"
        "# TYPE kestrune_drv_changes_total counter\n",
        f);
    for (int k = 0; k < 3; k++)
        fprintf(f, "kestrune_drv_changes_total{kind=\"%s\"} %llu\n", kd_kind_names[k], counts[k]);
    fprintf(f,
            "# HELP kestrune_drv_history_start_timestamp_seconds When the history of changes "
            "began, in seconds since the Unix epoch.\n"
            "# TYPE kestrune_drv_history_start_timestamp_seconds gauge\n"
            "kestrune_drv_history_start_timestamp_seconds %llu\n"
            "# HELP kestrune_drv_last_change_timestamp_seconds When a change was last seen (the "
            "history's start until then), in seconds since the Unix epoch.\n"
            "# TYPE kestrune_drv_last_change_timestamp_seconds gauge\n"
            "kestrune_drv_last_change_timestamp_seconds %llu\n",
            h->started, h->last_change);
}

/*
 * The differences from `old` to `now` as lines into `out`, counted into `h`, then those of the
 * stable details when both the old state (`old_text`) and `details` (the map of now) have
 * them; -1 out of memory.
 */
static int count_changes(const drv_inventory *old, const drv_inventory *now, const char *old_text,
                         size_t old_len, const char *details, unsigned long long when,
                         struct kd_history *h, FILE *out) {
    struct kd_difference *list = NULL;
    size_t count = 0;
    if (kd_differences(old, now, &list, &count) != 0) return -1;
    unsigned long long *const counters[3] = {&h->added, &h->removed, &h->changed};
    for (size_t i = 0; i < count; i++) {
        kd_put_difference(out, &list[i]);
        (*counters[list[i].kind])++;
    }
    struct kd_detail_count changed = {0, 0, 0};
    if (details != NULL) {
        size_t dlen = strlen(details);
        char *wrapped = malloc(dlen + sizeof "{\"details\":}");
        if (wrapped == NULL) {
            free(list);
            return -1;
        }
        (void)snprintf(wrapped, dlen + sizeof "{\"details\":}", "{\"details\":%s}", details);
        (void)kd_detail_changes(out, old_text, old_len, wrapped, strlen(wrapped), 0, list, count,
                                &changed);
        free(wrapped);
        h->changed += changed.changed;
    }
    if (count > 0 || changed.changed > 0) h->last_change = when;
    free(list);
    return 0;
}

static void write_state(const char *file, const struct kd_order_key *keys, size_t count,
                        const struct kd_history *h, const char *details) {
    size_t len = 0;
    char *text = kd_state_text(keys, count, h, details, &len);
    if (text == NULL)
        fprintf(stderr, "kestrune-drv: cannot write %s: out of memory\n", file);
    else
        (void)kd_replace_file(file, text, len);
    free(text);
}

/* The lines into `out`, the state replaced, the counts in `h`; 1 when there are counts to show. */
static int update(int dir, const char *file, const drv_inventory *now, const char *details,
                  unsigned long long when, struct kd_history *h, FILE *out) {
    drv_inventory old;
    drv_inventory_init(&old);
    char *old_text = NULL;
    size_t old_len = 0;
    int known = read_state(dir, file, &old, h, &old_text, &old_len);
    struct kd_order_key *keys = kd_ordered(now);
    const char *twice = kd_repeated_id(keys, keys ? now->count : 0);
    int show = 0;
    int ok = keys != NULL || now->count == 0;
    if (ok && twice == NULL && known)
        ok = count_changes(&old, now, old_text, old_len, details, when, h, out) == 0;
    free(old_text);
    if (!ok) {
        fprintf(stderr, "kestrune-drv: out of memory; %s is left as it was\n", file);
    } else if (twice != NULL) {
        fputs("kestrune-drv: the inventory holds the id ", stderr);
        kd_put_quoted(stderr, twice);
        fprintf(stderr, " twice; %s is left as it was\n", file);
        show = known;
    } else {
        if (!known) {
            *h = (struct kd_history){when, 0, 0, 0, when};
            fprintf(out, "* new history: %zu device%s\n", now->count, now->count == 1 ? "" : "s");
        }
        write_state(file, keys, now->count, h, details);
        show = 1;
    }
    free(keys);
    drv_inventory_free(&old);
    return show;
}

void kd_history_update(const char *dir, const drv_inventory *inv, unsigned long long when,
                       FILE *metrics) {
    kd_history_update_details(dir, inv, NULL, when, metrics);
}

void kd_history_update_details(const char *dir, const drv_inventory *inv, const char *details,
                               unsigned long long when, FILE *metrics) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "kestrune-drv: %s: %s; no history is kept\n", dir,
                strerror(errno)); /* NOLINT(concurrency-mt-unsafe) */
        return;
    }
    /* One run at a time reads and replaces the state. */
    int locked;
    do locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    size_t dlen = strlen(dir);
    char *file = malloc(dlen + 1 + sizeof state_name);
    drv_inventory now;
    drv_inventory_init(&now);
    char *lines = NULL;
    size_t len = 0;
    FILE *out = file ? open_memstream(&lines, &len) : NULL;
    struct kd_history h = {0, 0, 0, 0, 0};
    int show = 0;
    if (out != NULL && repaired(inv, &now) == 0) {
        (void)snprintf(file, dlen + 1 + sizeof state_name, "%s%s%s", dir,
                       dlen > 0 && dir[dlen - 1] == '/' ? "" : "/", state_name);
        show = update(fd, file, &now, details, when, &h, out);
    } else {
        fputs("kestrune-drv: out of memory; no history is kept\n", stderr);
    }
    if (out != NULL && fclose(out) == 0) kd_put(stdout, lines, len);
    if (show) put_families(metrics, &h);
    free(lines);
    free(file);
    drv_inventory_free(&now);
    (void)close(fd);
}
