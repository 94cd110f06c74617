/*
 * kestrune-drv: what changed between two inventories. Devices are matched by id; a difference
 * is a device added, removed, or changed in some of its other members, and the differences
 * come in the table's order of their ids.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <yyjson.h>

#include "kd.h"

/* diff(1)'s statuses. */
enum { DIFF_SAME = 0, DIFF_DIFFERENT = 1, DIFF_TROUBLE = 2 };

const char *const kd_kind_names[3] = {"added", "removed", "changed"};

/* 0 for the same id, else the table's order of the two. */
static int id_order(const struct kd_order_key *a, const struct kd_order_key *b) {
    return strcmp(a->dev->id, b->dev->id) == 0 ? 0 : kd_order_compare(a, b);
}

static unsigned changed_members(const drv_device *a, const drv_device *b) {
    unsigned members = 0;
    for (int m = KD_ID + 1; m < KD_MEMBERS; m++)
        if (strcmp(kd_member(a, m), kd_member(b, m)) != 0) members |= 1U << m;
    return members;
}

/* Both sides in order, walked together as a merge. */
int kd_differences(const drv_inventory *before, const drv_inventory *after,
                   struct kd_difference **list, size_t *count) {
    *list = NULL;
    *count = 0;
    struct kd_order_key *a = kd_ordered(before), *b = kd_ordered(after);
    struct kd_difference *out = calloc(before->count + after->count + 1, sizeof *out);
    if ((a == NULL && before->count > 0) || (b == NULL && after->count > 0) || out == NULL) {
        free(a);
        free(b);
        free(out);
        return -1;
    }
    size_t i = 0, j = 0, n = 0;
    while (i < before->count || j < after->count) {
        int c = i == before->count ? 1 : j == after->count ? -1 : id_order(&a[i], &b[j]);
        struct kd_difference d = {KD_CHANGED, NULL, NULL, 0};
        if (c < 0) {
            d.kind = KD_REMOVED;
            d.before = a[i++].dev;
        } else if (c > 0) {
            d.kind = KD_ADDED;
            d.after = b[j++].dev;
        } else {
            d.before = a[i++].dev;
            d.after = b[j++].dev;
            d.members = changed_members(d.before, d.after);
            if (d.members == 0) continue;
        }
        out[n++] = d;
    }
    free(a);
    free(b);
    if (n == 0) {
        free(out);
        out = NULL;
    }
    *list = out;
    *count = n;
    return 0;
}

void kd_put_difference(FILE *f, const struct kd_difference *d) {
    static const char marks[] = {'+', '-', '~'};
    const drv_device *dev = d->kind == KD_ADDED ? d->after : d->before;
    fputc(marks[d->kind], f);
    fputc(' ', f);
    kd_put_id(f, dev->id);
    if (d->kind != KD_CHANGED) {
        fputc(' ', f);
        kd_put_quoted(f, dev->desc);
    }
    const char *sep = " ";
    for (int m = KD_ID + 1; m < KD_MEMBERS && d->kind == KD_CHANGED; m++) {
        if (!(d->members & (1U << m))) continue;
        fprintf(f, "%s%s: ", sep, kd_member_names[m]);
        kd_put_quoted(f, kd_member(d->before, m));
        fputs(" -> ", f);
        kd_put_quoted(f, kd_member(d->after, m));
        sep = ", ";
    }
    fputc('\n', f);
}

static int add_device(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *name,
                      const drv_device *d) {
    if (d == NULL) return 1;
    yyjson_mut_val *dev = kd_device_object(doc, d);
    return dev != NULL && yyjson_mut_obj_add_val(doc, obj, name, dev);
}

/* {"kind":...,"id":...,"members":[...] (changed only),"old":{...},"new":{...}} */
int kd_put_difference_json(FILE *f, const struct kd_difference *d) {
    const drv_device *dev = d->kind == KD_ADDED ? d->after : d->before;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *obj = doc ? yyjson_mut_obj(doc) : NULL;
    int ok = obj != NULL && yyjson_mut_obj_add_str(doc, obj, "kind", kd_kind_names[d->kind]) &&
             yyjson_mut_obj_add_strn(doc, obj, "id", dev->id, strlen(dev->id));
    if (ok && d->kind == KD_CHANGED) {
        yyjson_mut_val *members = yyjson_mut_arr(doc);
        ok = members != NULL && yyjson_mut_obj_add_val(doc, obj, "members", members);
        for (int m = KD_ID + 1; m < KD_MEMBERS && ok; m++)
            if (d->members & (1U << m))
                ok = yyjson_mut_arr_add_str(doc, members, kd_member_names[m]);
    }
    ok = ok && add_device(doc, obj, "old", d->before) && add_device(doc, obj, "new", d->after);
    size_t len = 0;
    char *text = NULL;
    if (ok) {
        yyjson_mut_doc_set_root(doc, obj);
        text = yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, &len);
    }
    yyjson_mut_doc_free(doc);
    if (text == NULL) return -1;
    fwrite(text, 1, len, f);
    fputc('\n', f);
    free(text);
    return 0;
}

static int trouble(const char *name, const char *why) {
    kd_warn("%s: %s", name, why);
    return DIFF_TROUBLE;
}

static int out_of_memory(void) {
    (void)kd_out_of_memory();
    return DIFF_TROUBLE;
}

/*
 * An inventory text into `inv`, named in messages by `name`. A document of details holds no
 * records: its devices are compared by their details alone.
 */
static int take(const char *name, const char *text, size_t len, drv_inventory *inv) {
    char why[KD_WHY];
    if (kd_is_details_document(text, len)) return 0;
    int status = kd_read_inventory(text, len, inv, NULL, why);
    if (status == -2) return out_of_memory();
    return status != 0 ? trouble(name, why) : 0;
}

/* The inventory of a file, or of standard input for "-"; its text kept in `*kept`. */
static int load(const char *file, drv_inventory *inv, char **kept, size_t *kept_len) {
    int from_stdin = strcmp(file, "-") == 0;
    const char *name = from_stdin ? "standard input" : file;
    char why[KD_WHY];
    int fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return trouble(name, strerror(errno));
    char *text = NULL;
    size_t len = 0;
    int status = kd_read_all(fd, &text, &len, why);
    if (!from_stdin) (void)close(fd);
    if (status == -2) return out_of_memory();
    if (status != 0) return trouble(name, why);
    status = take(name, text, len, inv);
    if (status == 0) {
        *kept = text;
        *kept_len = len;
    } else {
        free(text);
    }
    return status;
}

/*
 * This machine's inventory, each text made valid UTF-8 as the collector keeps it, so that a
 * state it wrote compares with it on every host where it runs.
 */
static int load_now(drv_inventory *inv) {
    drv_inventory now;
    int status = kd_take_inventory(&now) == 0 ? 0 : DIFF_TROUBLE;
    for (size_t i = 0; status == 0 && i < now.count; i++) {
        drv_device d = now.items[i];
        for (int m = 0; m < KD_MEMBERS; m++)
            kd_utf8_repair_field((char *)kd_member(&d, m), kd_member_size(m));
        if (drv_inventory_push(inv, &d) != 0) status = out_of_memory();
    }
    drv_inventory_free(&now);
    struct kd_order_key *keys = status == 0 && inv->count > 1 ? kd_ordered(inv) : NULL;
    if (status == 0 && inv->count > 1 && keys == NULL) status = out_of_memory();
    const char *twice = keys ? kd_repeated_id(keys, inv->count) : NULL;
    if (twice != NULL) {
        kd_warn_begin("this machine's inventory: not an inventory: id ");
        kd_put_quoted(stderr, twice);
        fputs(" twice\n", stderr);
        status = DIFF_TROUBLE;
    }
    free(keys);
    return status;
}

/* This machine's details, as details prints them, into `*kept`. */
static int load_details_now(char **kept, size_t *kept_len) {
    struct kd_detailed all;
    if (kd_take_details(&all) != 0) return DIFF_TROUBLE;
    FILE *f = open_memstream(kept, kept_len);
    int ok = f != NULL && kd_details_text(f, &all, KD_STYLE_COMPACT) == 0;
    if (f != NULL && fclose(f) != 0) ok = 0;
    kd_details_free(&all);
    return ok ? 0 : out_of_memory();
}

/* The texts of both inputs, whose details are compared when both carry them. */
struct texts {
    const char *old, *new_;
    size_t old_len, new_len;
};

static int print_differences(const drv_inventory *before, const drv_inventory *after,
                             const struct texts *t, int lines) {
    struct kd_difference *list = NULL;
    size_t count = 0;
    if (kd_differences(before, after, &list, &count) != 0) return out_of_memory();
    char *text = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    int ok = f != NULL;
    for (size_t i = 0; i < count && ok; i++) {
        if (lines)
            ok = kd_put_difference_json(f, &list[i]) == 0;
        else
            kd_put_difference(f, &list[i]);
    }
    struct kd_detail_count details = {0, 0, 0};
    if (ok && t->old != NULL && t->new_ != NULL)
        (void)kd_detail_changes(f, t->old, t->old_len, t->new_, t->new_len, lines, list, count,
                                &details);
    count += details.added + details.removed + details.changed;
    free(list);
    if (f != NULL && (fclose(f) != 0 || !ok)) ok = 0;
    if (!ok) {
        free(text);
        return out_of_memory();
    }
    kd_put(stdout, text, len);
    free(text);
    return count > 0 ? DIFF_DIFFERENT : DIFF_SAME;
}

int kd_print_diff(const char *old_file, const char *new_file, int lines) {
    drv_inventory before, after;
    drv_inventory_init(&before);
    drv_inventory_init(&after);
    char *old_text = NULL, *new_text = NULL;
    struct texts t = {NULL, NULL, 0, 0};
    int status = load(old_file, &before, &old_text, &t.old_len);
    int old_details = status == 0 && kd_is_details_document(old_text, t.old_len);
    if (status == 0 && new_file != NULL)
        status = load(new_file, &after, &new_text, &t.new_len);
    else if (status == 0)
        status = old_details ? load_details_now(&new_text, &t.new_len) : load_now(&after);
    if (status == 0 && new_text != NULL &&
        old_details != kd_is_details_document(new_text, t.new_len))
        status = trouble(old_details ? new_file : old_file,
                         "not a document of details, as the other input is");
    t.old = old_text;
    t.new_ = new_text;
    if (status == 0) status = print_differences(&before, &after, &t, lines);
    free(old_text);
    free(new_text);
    drv_inventory_free(&before);
    drv_inventory_free(&after);
    return status;
}
