/*
 * kestrune-drv: the collector's history of changes. The state directory holds one file,
 * inventory.json: the last inventory as list writes it (in the table's order), with a
 * "history" member before "devices" that says when the history began, how many devices were
 * added, removed and changed since, and when the last change was seen. One file, replaced in
 * one step, so that the devices and their counts never disagree, and only when something
 * changed. Each run compares the inventory with it and prints each difference as diff does,
 * flushed before the state moves on; a state that is missing, cannot be read or is no regular
 * file starts a new history. The state is never read or written through a link.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kd.h"

static const char state_name[] = "inventory.json";

static int valid_utf8(const char *s) {
    for (const unsigned char *p = (const unsigned char *)s; *p != '\0';) {
        size_t n = kd_utf8_seq(p);
        if (n == 0) return 0;
        p += n;
    }
    return 1;
}

/*
 * The records of `list` in order, each text made valid UTF-8 (JSON holds nothing else): the
 * keys of `list` where their records are valid already, else of copies in `*fixed` (to free),
 * made valid. NULL when out of memory or when there are none.
 */
static struct kd_order_key *repaired(const struct kd_order_key *list, size_t count,
                                     drv_device **fixed) {
    *fixed = NULL;
    struct kd_order_key *keys = count > 0 ? calloc(count, sizeof *keys) : NULL;
    size_t bad = 0;
    for (size_t i = 0; keys != NULL && i < count; i++) {
        keys[i] = list[i];
        for (int m = 0; m < KD_MEMBERS && keys[i].dev != NULL; m++)
            if (!valid_utf8(kd_member(list[i].dev, m))) keys[i].dev = NULL;
        bad += keys[i].dev == NULL && list[i].dev != NULL;
    }
    if (keys == NULL || bad == 0) return keys;
    *fixed = calloc(bad, sizeof **fixed);
    if (*fixed == NULL) {
        free(keys);
        return NULL;
    }
    for (size_t i = 0, k = 0; i < count; i++) {
        if (keys[i].dev != NULL || list[i].dev == NULL) continue;
        drv_device *d = &(*fixed)[k++];
        *d = *list[i].dev;
        for (int m = 0; m < KD_MEMBERS; m++)
            kd_utf8_repair_field((char *)kd_member(d, m), kd_member_size(m));
        keys[i] = kd_order_key_of(d);
    }
    kd_sort_keys(keys, count); /* an id repaired may have another place */
    return keys;
}

static void new_history(const char *file, const char *why) {
    kd_warn("%s: %s; a new history begins", file, why);
}

/* Says why the state at `st` is no file to read; a directory keeps the reason its read gives. */
static void not_a_state(const char *file, unsigned mode) {
    char why[64];
    if (S_ISDIR(mode))
        (void)snprintf(why, sizeof why, "%s", strerror(EISDIR));
    else
        (void)snprintf(why, sizeof why, "%s, not a regular file", kd_file_kind(mode));
    new_history(file, why);
}

/*
 * 1 when the state file was read into `old` and `h`, its text in `*kept` (the caller's to
 * free); 0 when there is none to go on. Only a regular file is read, never through a link, and
 * nothing else is opened.
 */
static int read_state(int dir, const char *file, struct kd_text_inventory *old,
                      struct kd_history *h, char **kept, size_t *kept_len) {
    struct stat sb;
    if (fstatat(dir, state_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) new_history(file, strerror(errno));
        return 0;
    }
    if (!S_ISREG(sb.st_mode)) {
        not_a_state(file, sb.st_mode);
        return 0;
    }
    int fd = openat(dir, state_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        /* Replaced since the look above. */
        (void)close(fd);
        not_a_state(file, S_ISREG(sb.st_mode) ? S_IFLNK : sb.st_mode);
        return 0;
    }
    if (fd < 0) {
        if (errno == ELOOP)
            not_a_state(file, S_IFLNK);
        else if (errno != ENOENT)
            new_history(file, strerror(errno));
        return 0;
    }
    char why[KD_WHY] = "out of memory";
    char *text = NULL;
    size_t len = 0;
    int status = kd_read_all(fd, &text, &len, why);
    (void)close(fd);
    if (status == 0) {
        status = kd_read_text_inventory(text, len, old, h, NULL, why);
        if (status == -2) (void)snprintf(why, sizeof why, "out of memory");
    }
    if (status != 0) {
        free(text);
        new_history(file, why);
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

/* Where the changes go as they are counted, and the ids of the changed devices. */
struct counting {
    FILE *out;
    struct kd_history *h;
    size_t count;
    const char **changed;
    size_t nchanged, room;
};

static int count_one(void *ctx, const struct kd_difference *d, const char *id) {
    struct counting *c = ctx;
    unsigned long long *const counters[3] = {&c->h->added, &c->h->removed, &c->h->changed};
    kd_put_difference(c->out, d);
    (*counters[d->kind])++;
    c->count++;
    if (d->kind != KD_CHANGED || c->room == 0) return 0;
    if (c->nchanged == c->room) {
        const char **grown = realloc(c->changed, 2 * c->room * sizeof *grown);
        if (grown == NULL) return -1;
        c->changed = grown;
        c->room *= 2;
    }
    c->changed[c->nchanged++] = id;
    return 0;
}

/*
 * The differences from `old` to `now` (`n` keys in order) as lines into `out`, counted into
 * `h`, then those of the stable details when both the old state (`old_text`) and `details`
 * (the map of now) have them; their number in `*count`. -1 out of memory.
 */
static int count_changes(const struct kd_text_inventory *old, const struct kd_order_key *now,
                         size_t n, const char *old_text, size_t old_len, const char *details,
                         struct kd_history *h, size_t *count, FILE *out) {
    struct counting c = {out, h, 0, NULL, 0, 0};
    if (details != NULL) {
        c.changed = malloc(64 * sizeof *c.changed);
        c.room = 64;
        if (c.changed == NULL) return -1;
    }
    if (kd_walk_differences(old->keys, old->count, now, n, count_one, &c) != 0) {
        free(c.changed);
        return -1;
    }
    struct kd_detail_count changed = {0, 0, 0};
    if (details != NULL) {
        size_t dlen = strlen(details);
        char *wrapped = malloc(dlen + sizeof "{\"details\":}");
        if (wrapped == NULL) {
            free(c.changed);
            return -1;
        }
        (void)snprintf(wrapped, dlen + sizeof "{\"details\":}", "{\"details\":%s}", details);
        (void)kd_detail_changes(out, old_text, old_len, wrapped, strlen(wrapped), 0, c.changed,
                                c.nchanged, &changed);
        free(wrapped);
        h->changed += changed.changed;
    }
    *count = c.count + changed.changed;
    free(c.changed);
    return 0;
}

/*
 * Whether the state's text ends with `details` as the state writes them (its last member), or
 * has none when there are none now: then a run without changes leaves the file as it is.
 */
static int same_details(const char *text, size_t len, const char *details) {
    static const char member[] = ",\"details\":";
    size_t dlen = details ? strlen(details) : 0, mlen = sizeof member - 1;
    if (details == NULL) return len < mlen || strstr(text, "\"details\":") == NULL;
    return len >= mlen + dlen + 2 && memcmp(text + len - 2 - dlen - mlen, member, mlen) == 0 &&
           memcmp(text + len - 2 - dlen, details, dlen) == 0 &&
           memcmp(text + len - 2, "}\n", 2) == 0;
}

/* The state replaced by `keys`, `h` and `details`; 0, or -1 after one line on standard error. */
static int write_state(int dir, const char *file, const struct kd_order_key *keys, size_t count,
                       const struct kd_history *h, const char *details) {
    size_t len = 0;
    char *text = kd_state_text(keys, count, h, details, &len);
    int status = -1;
    if (text == NULL)
        kd_warn("cannot write %s: out of memory", file);
    else if (kd_replace_entry(dir, state_name, file, text, len) == 0)
        status = 0;
    free(text);
    return status;
}

/* The time of a change seen at `when`: never before the history began or the last change. */
static unsigned long long change_time(const struct kd_history *h, unsigned long long when) {
    unsigned long long t = when > h->started ? when : h->started;
    return t > h->last_change ? t : h->last_change;
}

/*
 * The changes on standard output, flushed, and only then the state replaced: a change reaches
 * standard output before the state moves on, so that a run that fails or is killed in between
 * leaves the change to be told again. Nothing is written when nothing changed. The counts to
 * show in `h`; `*show` 1 when there are. 0, or KD_EXIT_WRITE when standard output failed.
 */
static int update(int dir, const char *file, const struct kd_order_key *keys, size_t n,
                  const char *details, unsigned long long when, struct kd_history *h, int *show) {
    struct kd_text_inventory old;
    memset(&old, 0, sizeof old);
    char *old_text = NULL;
    size_t old_len = 0;
    int known = read_state(dir, file, &old, h, &old_text, &old_len);
    const char *twice = kd_repeated_id(keys, keys ? n : 0);
    char *lines = NULL;
    size_t len = 0, count = 0;
    FILE *out = open_memstream(&lines, &len);
    struct kd_history next = *h;
    int ok = out != NULL && (keys != NULL || n == 0);
    if (ok && twice == NULL && known)
        ok = count_changes(&old, keys, n, old_text, old_len, details, &next, &count, out) == 0;
    /* Details kept otherwise than now (none yet, say) are written without a change told. */
    int stale = known && ok && !same_details(old_text, old_len, details);
    free(old_text);
    if (ok && twice == NULL && !known) {
        next = (struct kd_history){when, 0, 0, 0, when};
        fprintf(out, "* new history: %zu device%s\n", n, n == 1 ? "" : "s");
    }
    if (out != NULL && fclose(out) != 0) ok = 0;
    int status = 0;
    *show = 0;
    if (!ok) {
        kd_warn("out of memory; %s is left as it was", file);
    } else if (twice != NULL) {
        kd_warn_begin("the inventory holds the id ");
        kd_put_quoted(stderr, twice);
        fprintf(stderr, " twice; %s is left as it was\n", file);
        *show = known;
    } else {
        kd_put(stdout, lines, len);
        if (kd_flush_output() != 0) {
            status = KD_EXIT_WRITE;
        } else if (!known || count > 0 || stale) {
            if (known && count > 0) next.last_change = change_time(h, when);
            if (write_state(dir, file, keys, n, &next, details) != 0 && known)
                next.last_change = h->last_change;
        }
        *h = next; /* the changes counted whether or not the state could keep them */
        *show = 1;
    }
    free(lines);
    kd_text_inventory_free(&old);
    return status;
}

int kd_history_lock(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        kd_warn("%s: %s; no history is kept", dir, strerror(errno));
        return -1;
    }
    int locked;
    do locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return fd;
}

/* The history brought up to the `count` records of `list`, in order. */
static int history_update(int dir, const char *name, const struct kd_order_key *list, size_t count,
                          const char *details, unsigned long long when, FILE *metrics) {
    size_t dlen = strlen(name);
    char *file = malloc(dlen + 1 + sizeof state_name);
    drv_device *fixed = NULL;
    struct kd_order_key *keys = file ? repaired(list, count, &fixed) : NULL;
    struct kd_history h = {0, 0, 0, 0, 0};
    int show = 0, status = 0;
    if (file != NULL && (keys != NULL || count == 0)) {
        (void)snprintf(file, dlen + 1 + sizeof state_name, "%s%s%s", name,
                       dlen > 0 && name[dlen - 1] == '/' ? "" : "/", state_name);
        status = update(dir, file, keys, count, details, when, &h, &show);
    } else {
        kd_warn("out of memory; no history is kept");
    }
    if (show) put_families(metrics, &h);
    free(file);
    free(keys);
    free(fixed);
    return status;
}

int kd_history_update(int dir, const char *name, const drv_inventory *inv, unsigned long long when,
                      FILE *metrics) {
    struct kd_order_key *list = kd_ordered(inv);
    if (list == NULL && inv->count > 0) {
        kd_warn("out of memory; no history is kept");
        return 0;
    }
    int status = history_update(dir, name, list, inv->count, NULL, when, metrics);
    free(list);
    return status;
}

int kd_history_update_details(int dir, const char *name, const struct kd_detailed *all,
                              const char *details, unsigned long long when, FILE *metrics) {
    return history_update(dir, name, all->list, all->count, details, when, metrics);
}
