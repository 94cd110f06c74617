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

/* Indexed by a difference's kind, like the marks in kd_put_difference, so the order of the names
   has to follow the order of the kinds. */
const char *const kd_kind_names[3] = {"added", "removed", "changed"};

/* 0 for the same id, else the table's order of the two. */
static int id_order(const struct kd_order_key *a, const struct kd_order_key *b) {
    /* Equal ids are a match whatever kd_order_compare would make of the rest of the two keys;
       without this a changed device could come out as one removed and one added. */
    return strcmp(a->id, b->id) == 0 ? 0 : kd_order_compare(a, b);
}

/* A mask with bit m set for each member m that differs: differences in members 2 and 3 alone give
   4 + 8 = 12. The id's bit is never set, and 0 means the devices are the same. */
static unsigned changed_members(const struct kd_order_key *a, const struct kd_order_key *b) {
    unsigned members = 0;
    /* For a text's device these are cursors that start at the id and move one string per turn, so
       the loop has to visit the members in order and skip none. */
    const char *x = a->id, *y = b->id;
    for (int m = KD_ID + 1; m < KD_MEMBERS; m++) {
        /* The members of a text's device follow each other: the next one after each NUL. */
        x = a->dev ? kd_member(a->dev, m) : x + strlen(x) + 1;
        y = b->dev ? kd_member(b->dev, m) : y + strlen(y) + 1;
        if (strcmp(x, y) != 0) members |= 1U << m;
    }
    return members;
}

/* The record of a key: its own, or the text's device copied into `rec`. */
static const drv_device *record_of(const struct kd_order_key *k, drv_device *rec) {
    /* A key with its own record costs no copy, and the result then lives as long as the inventory.
       Otherwise it lives in `rec`, until the caller uses that buffer again. */
    if (k->dev != NULL) return k->dev;
    memset(rec, 0, sizeof *rec);
    for (int m = 0; m < KD_MEMBERS; m++) {
        const char *s = kd_key_member(k, m);
        memcpy((char *)kd_member(rec, m), s, strlen(s) + 1); /* it fit when it was read */
    }
    return rec;
}

/* Both lists must be in the table's order with no id twice. With ids A, C on one side and B, C on
   the other, A is removed, B is added and the two C are compared. An id twice on one side would
   pair once and then show as added or removed. The records given to `each` may be the buffers
   below, overwritten by a later difference, so a callback that keeps them needs keys with records
   of their own; `id` comes from the keys and outlasts the call. */
int kd_walk_differences(const struct kd_order_key *a, size_t na, const struct kd_order_key *b,
                        size_t nb, kd_difference_fn each, void *ctx) {
    size_t i = 0, j = 0;
    drv_device old_rec, new_rec;
    while (i < na || j < nb) {
        /* A side that has run out counts as the later one, so the rest of the other side drains as
           removed or added and id_order never reads past an end. */
        int c = i == na ? 1 : j == nb ? -1 : id_order(&a[i], &b[j]);
        struct kd_difference d = {KD_CHANGED, NULL, NULL, 0};
        const char *id;
        if (c < 0) {
            d.kind = KD_REMOVED;
            id = a[i].id;
            d.before = record_of(&a[i++], &old_rec);
        } else if (c > 0) {
            d.kind = KD_ADDED;
            id = b[j].id;
            d.after = record_of(&b[j++], &new_rec);
        } else {
            d.members = changed_members(&a[i], &b[j]);
            id = a[i].id;
            /* Equal devices are passed over before record_of, so nothing is copied for them and
               the callback does not see them. */
            if (d.members == 0) {
                i++, j++;
                continue;
            }
            d.before = record_of(&a[i++], &old_rec);
            d.after = record_of(&b[j++], &new_rec);
        }
        if (each(ctx, &d, id) != 0) return -1;
    }
    return 0;
}

struct collected {
    struct kd_difference *list;
    size_t count;
};

static int collect(void *ctx, const struct kd_difference *d, const char *id) {
    (void)id;
    struct collected *c = ctx;
    /* No bound is checked here: each difference uses up at least one key, so there are at most as
       many as both inventories have devices, which is what kd_differences allocates. */
    c->list[c->count++] = *d;
    return 0;
}

/* Both sides in order, walked together as a merge. */
int kd_differences(const drv_inventory *before, const drv_inventory *after,
                   struct kd_difference **list, size_t *count) {
    *list = NULL;
    *count = 0;
    struct kd_order_key *a = kd_ordered(before), *b = kd_ordered(after);
    /* The extra element keeps the size above zero: calloc may return NULL for zero elements, and
       two empty inventories would then look like a lack of memory. */
    struct collected c = {calloc(before->count + after->count + 1, sizeof *c.list), 0};
    if ((a == NULL && before->count > 0) || (b == NULL && after->count > 0) || c.list == NULL) {
        free(a);
        free(b);
        free(c.list);
        return -1;
    }
    /* Records of both inventories: the differences point at them. */
    (void)kd_walk_differences(a, before->count, b, after->count, collect, &c);
    free(a);
    free(b);
    /* No difference gives a NULL list and a count of 0; otherwise the caller owns the list and
       frees it. */
    if (c.count == 0) {
        free(c.list);
        c.list = NULL;
    }
    *list = c.list;
    *count = c.count;
    return 0;
}

void kd_put_difference(FILE *f, const struct kd_difference *d) {
    static const char marks[] = {'+', '-', '~'};
    /* An added device has no record before, a removed one has none after; a changed one has both,
       with the same id. */
    const drv_device *dev = d->kind == KD_ADDED ? d->after : d->before;
    fputc(marks[d->kind], f);
    fputc(' ', f);
    kd_put_id(f, dev->id);
    if (d->kind != KD_CHANGED) {
        fputc(' ', f);
        kd_put_quoted(f, dev->desc);
    }
    /* A space comes before the first changed member and a comma before each later one: "~ ID
       first: old -> new, second: old -> new". */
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
    /* A missing side is left out and is no failure: an added device gets no "old", a removed one
       no "new". */
    if (d == NULL) return 1;
    yyjson_mut_val *dev = kd_device_object(doc, d);
    return dev != NULL && yyjson_mut_obj_add_val(doc, obj, name, dev);
}

/* {"kind":...,"id":...,"members":[...] (changed only),"old":{...},"new":{...}} */
int kd_put_difference_json(FILE *f, const struct kd_difference *d) {
    const drv_device *dev = d->kind == KD_ADDED ? d->after : d->before;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *obj = doc ? yyjson_mut_obj(doc) : NULL;
    /* yyjson keeps pointers to these strings and does not copy them; they outlive the document,
       which is freed before this function returns. */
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
    /* The whole object becomes text before anything goes to `f`, so a failure leaves no partial
       line there. */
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
 * One side of the comparison: the devices of a text (`text`), or this machine's records
 * (`now`), and their keys in order. The text itself (`kept`) stays when it carries details.
 */
struct side {
    struct kd_text_inventory text;
    drv_inventory now;
    /* Either the same pointer as text.keys, or an array this side owns, made by kd_ordered;
       side_free tells the two apart by comparing them. */
    struct kd_order_key *keys;
    size_t count;
    char *kept;
    size_t kept_len;
    int details_document;
};

/* The inventory of a file, or of standard input for "-". */
static int load(const char *file, struct side *s) {
    int from_stdin = strcmp(file, "-") == 0;
    const char *name = from_stdin ? "standard input" : file;
    char why[KD_WHY];
    int fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return trouble(name, strerror(errno));
    char *text = NULL;
    size_t len = 0;
    int status = kd_read_all(fd, &text, &len, why);
    if (!from_stdin) (void)close(fd);
    /* -2 is a lack of memory and has its own message; for any other failure `why` holds the
       reason. */
    if (status == -2) return out_of_memory();
    if (status != 0) return trouble(name, why);
    /* A document of details holds no records: its devices are compared by their details. */
    status = kd_read_text_inventory(text, len, &s->text, NULL, kd_is_details_root, why);
    /* The buffer changes owner here: with `text` set to NULL the free below does nothing, and
       side_free releases it later. */
    if (status == 0 && (s->text.details_document || s->text.has_details)) {
        s->kept = text;
        s->kept_len = len;
        text = NULL;
    }
    free(text);
    if (status == -2) return out_of_memory();
    if (status != 0) return trouble(name, why);
    s->keys = s->text.keys;
    s->count = s->text.count;
    s->details_document = s->text.details_document;
    return 0;
}

/*
 * This machine's inventory, each text made valid UTF-8 as the collector keeps it, so that a
 * state it wrote compares with it on every host where it runs.
 */
static int load_now(struct side *s) {
    drv_inventory *inv = &s->now;
    int status = kd_take_inventory(inv) == 0 ? 0 : DIFF_TROUBLE;
    /* The repair comes before kd_ordered, so that the keys are ordered and matched by the same
       text that is compared. */
    for (size_t i = 0; status == 0 && i < inv->count; i++)
        for (int m = 0; m < KD_MEMBERS; m++)
            kd_utf8_repair_field((char *)kd_member(&inv->items[i], m), kd_member_size(m));
    s->keys = status == 0 ? kd_ordered(inv) : NULL;
    if (status == 0 && inv->count > 0 && s->keys == NULL) status = out_of_memory();
    if (status == 0) s->count = inv->count;
    /* The walk pairs ids one to one, so an inventory with an id twice is refused here. */
    const char *twice = s->keys ? kd_repeated_id(s->keys, s->count) : NULL;
    if (twice != NULL) {
        kd_warn_begin("this machine's inventory: not an inventory: id ");
        kd_put_quoted(stderr, twice);
        fputs(" twice\n", stderr);
        status = DIFF_TROUBLE;
    }
    return status;
}

/* This machine's details, as details prints them, kept as the side's text. */
static int load_details_now(struct side *s) {
    struct kd_detailed all;
    if (kd_take_details(&all) != 0) return DIFF_TROUBLE;
    /* The buffer and its length are settled only once the stream is closed, so fclose comes before
       they are read. The side's keys stay empty: the walk then finds nothing here, and the
       differences come from the details. */
    FILE *f = open_memstream(&s->kept, &s->kept_len);
    int ok = f != NULL && kd_details_text(f, &all, KD_STYLE_COMPACT) == 0;
    if (f != NULL && fclose(f) != 0) ok = 0;
    kd_details_free(&all);
    if (ok) s->details_document = kd_is_details_document(s->kept, s->kept_len);
    return ok ? 0 : out_of_memory();
}

static void side_free(struct side *s) {
    /* This has to come before text.keys is freed below. It also works for a side that was never
       loaded, since kd_print_diff zeroes both sides first. */
    if (s->keys != s->text.keys) free(s->keys); /* this machine's */
    kd_text_inventory_free(&s->text);
    drv_inventory_free(&s->now);
    free(s->kept);
}

/* Where the differences go, and the ids of the changed devices when details follow. */
struct printing {
    FILE *f;
    int lines;
    size_t count;
    const char **changed;
    /* A `room` of 0 means that no ids are gathered; otherwise it is the number of elements
       `changed` can hold. */
    size_t nchanged, room;
};

static int print_one(void *ctx, const struct kd_difference *d, const char *id) {
    struct printing *p = ctx;
    if (p->lines && kd_put_difference_json(p->f, d) != 0) return -1;
    if (!p->lines) kd_put_difference(p->f, d);
    p->count++;
    if (p->room == 0 || d->kind != KD_CHANGED) return 0;
    if (p->nchanged == p->room) {
        /* The array doubles, from 64 to 128 to 256. When realloc fails the old array is still in
           p->changed, and print_differences frees it. */
        const char **grown = realloc(p->changed, 2 * p->room * sizeof *grown);
        if (grown == NULL) return -1;
        p->changed = grown;
        p->room *= 2;
    }
    /* Only the pointer is kept, so the sides must stay loaded until kd_detail_changes has used the
       ids. */
    p->changed[p->nchanged++] = id;
    return 0;
}

static int print_differences(const struct side *old, const struct side *new_, int lines) {
    char *text = NULL;
    size_t len = 0;
    /* The output is gathered in memory and goes to standard output only when complete, so a run
       that fails midway prints no differences. */
    FILE *f = open_memstream(&text, &len);
    struct printing p = {f, lines, 0, NULL, 0, 0};
    /* Details are compared only when both sides kept their text. */
    int details = old->kept != NULL && new_->kept != NULL;
    if (details) {
        p.changed = malloc(64 * sizeof *p.changed);
        p.room = 64;
    }
    int ok =
        f != NULL && (!details || p.changed != NULL) &&
        kd_walk_differences(old->keys, old->count, new_->keys, new_->count, print_one, &p) == 0;
    struct kd_detail_count more = {0, 0, 0};
    if (ok && details)
        (void)kd_detail_changes(f, old->kept, old->kept_len, new_->kept, new_->kept_len, lines,
                                p.changed, p.nchanged, &more);
    size_t count = p.count + more.added + more.removed + more.changed;
    free(p.changed);
    /* fclose settles `text` and `len`, so it runs even after a failure, and before `text` is freed
       or printed. */
    if (f != NULL && (fclose(f) != 0 || !ok)) ok = 0;
    if (!ok) {
        free(text);
        return out_of_memory();
    }
    kd_put(stdout, text, len);
    free(text);
    return count > 0 ? DIFF_DIFFERENT : DIFF_SAME;
}

/* Returns diff's status: 0 for no difference, 1 for some, 2 for trouble. A NULL `new_file`
   compares with this machine, by its details when the old input is a document of details, else by
   its records. */
int kd_print_diff(const char *old_file, const char *new_file, int lines) {
    struct side old, new_;
    /* Both sides are made empty before the first load, because both are freed at the end even when
       loading the old one fails and the new one is never touched. */
    memset(&old, 0, sizeof old);
    memset(&new_, 0, sizeof new_);
    drv_inventory_init(&old.now);
    drv_inventory_init(&new_.now);
    int status = load(old_file, &old);
    int old_details = status == 0 && old.details_document;
    if (status == 0 && new_file != NULL)
        status = load(new_file, &new_);
    else if (status == 0)
        status = old_details ? load_details_now(&new_) : load_now(&new_);
    if (status == 0 && (new_file != NULL || old_details) && old_details != new_.details_document)
        status = trouble(!old_details       ? old_file
                         : new_file != NULL ? new_file
                                            : "this machine's details",
                         "not a document of details, as the other input is");
    if (status == 0) status = print_differences(&old, &new_, lines);
    side_free(&old);
    side_free(&new_);
    return status;
}
