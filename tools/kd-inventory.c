/*
 * kestrune-drv: inventories as files. What list, find and --lines wrote is read back and
 * checked member by member, so that a comparison never rests on a guess; the collector's
 * state is written in the same form.
 */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <yyjson.h>

#include "kd.h"

/* --- this machine's --- */

int kd_take_inventory(drv_inventory *inv) {
    drv_inventory_init(inv);
    /* drv_plat_enumerate leaves the message alone on success: start from an empty one. */
    drv_clear_error();
    return drv_plat_enumerate(inv) == 0 ? 0 : kd_library_failed("drv_plat_enumerate");
}

/* --- reading --- */

/*
 * The longest whole prefix of the `len` bytes at `name` whose form as a JSON string
 * (kd_put_quoted_n, both quotes included) takes at most `room` bytes; one character at a time,
 * so that a prefix never ends inside a character.
 */
static size_t fitting_prefix(const char *name, size_t len, size_t room) {
    char *buf = NULL;
    size_t size = 0, n = 0, used = 2;
    FILE *m = open_memstream(&buf, &size);
    if (m == NULL) return 0;
    while (n < len) {
        size_t k = kd_utf8_seq((const unsigned char *)name + n);
        if (k == 0 || k > len - n) k = 1;
        long before = ftell(m);
        kd_put_quoted_n(m, name + n, k);
        long after = ftell(m);
        if (before < 0 || after < before + 2 || used + (size_t)(after - before) - 2 > room) break;
        used += (size_t)(after - before) - 2;
        n += k;
    }
    (void)fclose(m);
    free(buf);
    return n;
}

/*
 * "not an inventory: WHERE: WHAT" in `why`, the "@" of WHAT standing for `name` as a JSON
 * string; always -1. A name too long for the message is cut before a whole character and its
 * quote followed by "...", so that the message stays valid UTF-8 with both quotes.
 */
static int say(char why[KD_WHY], const char *where, const char *what, const char *name,
               size_t name_len) {
    const char *at = strchr(what, '@');
    int head = (int)(at ? (size_t)(at - what) : strlen(what));
    int used = snprintf(why, KD_WHY, "not an inventory: %s%s%.*s", where, where[0] ? ": " : "",
                        head, what);
    if (at == NULL || name == NULL || used < 0) return -1;
    const char *tail = at + 1;
    if ((size_t)used + strlen(tail) + 8 > KD_WHY - 1) return -1;
    size_t room = KD_WHY - 1 - (size_t)used - strlen(tail);
    size_t n = fitting_prefix(name, name_len, room);
    if (n < name_len) n = fitting_prefix(name, n, room - 3);
    FILE *f = fmemopen(why + used, KD_WHY - (size_t)used, "w");
    if (f == NULL) return -1;
    kd_put_quoted_n(f, name, n);
    fprintf(f, "%s%s", n < name_len ? "..." : "", tail);
    (void)fclose(f);
    return -1;
}

/* The byte `pos` of `text` as "line L, column C", after "at ". */
static int not_json(const char *text, const yyjson_read_err *err, char why[KD_WHY]) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < err->pos; i++) {
        column++;
        if (text[i] == '\n') line++, column = 1;
    }
    char what[160];
    if (err->code == YYJSON_READ_ERROR_UNEXPECTED_END)
        (void)snprintf(what, sizeof what, "cut short at line %zu, column %zu", line, column);
    else if (err->code == YYJSON_READ_ERROR_EMPTY_CONTENT)
        (void)snprintf(what, sizeof what, "not JSON: nothing but white space");
    else
        (void)snprintf(what, sizeof what, "not JSON: %s at line %zu, column %zu", err->msg, line,
                       column);
    (void)snprintf(why, KD_WHY, "%s", what);
    return -1;
}

static int member_index(yyjson_val *key) {
    for (int m = 0; m < KD_MEMBERS; m++)
        if (yyjson_equals_str(key, kd_member_names[m])) return m;
    return -1;
}

/* Where a device is, for messages: "device N" of a document, "line N" of JSON Lines. */
struct place {
    const char *kind;
    size_t n;
};

static int say_at(char why[KD_WHY], const struct place *at, const char *what, const char *name,
                  size_t name_len) {
    char where[40];
    (void)snprintf(where, sizeof where, "%s %zu", at->kind, at->n);
    return say(why, where, what, name, name_len);
}

/* One device object's members into `vals`: the six once each, strings that fit their fields. */
static int read_device(yyjson_val *obj, const struct place *at, yyjson_val *vals[KD_MEMBERS],
                       char why[KD_WHY]) {
    if (!yyjson_is_obj(obj)) return say_at(why, at, "not an object", NULL, 0);
    for (int m = 0; m < KD_MEMBERS; m++) vals[m] = NULL;
    size_t i, n;
    yyjson_val *key, *val;
    yyjson_obj_foreach(obj, i, n, key, val) {
        int m = member_index(key);
        const char *k = yyjson_get_str(key);
        size_t klen = yyjson_get_len(key);
        if (m < 0) return say_at(why, at, "unknown member @", k, klen);
        if (vals[m] != NULL) return say_at(why, at, "member @ twice", k, klen);
        if (!yyjson_is_str(val)) return say_at(why, at, "member @ is not a string", k, klen);
        vals[m] = val;
        size_t len = yyjson_get_len(val);
        if (memchr(yyjson_get_str(val), '\0', len) != NULL)
            return say_at(why, at, "member @ holds a NUL character", k, klen);
        if (len >= kd_member_size(m)) {
            char what[80];
            (void)snprintf(what, sizeof what, "member @ is longer than %zu bytes",
                           kd_member_size(m) - 1);
            return say_at(why, at, what, k, klen);
        }
    }
    for (int m = 0; m < KD_MEMBERS; m++)
        if (vals[m] == NULL)
            return say_at(why, at, "member @ missing", kd_member_names[m],
                          strlen(kd_member_names[m]));
    return 0;
}

/*
 * Where the devices read go: records of `inv`, or the compact texts of `out` (`starts` the
 * offset of each device's first member in its block, until the keys are made).
 */
struct sink {
    drv_inventory *inv;
    struct kd_text_inventory *out;
    size_t *starts, room;
    int (*is_details)(yyjson_val *root); /* a document of details, told and holding no records */
};

static int push_device(yyjson_val *obj, const struct place *at, struct sink *to, char why[KD_WHY]) {
    yyjson_val *vals[KD_MEMBERS];
    if (read_device(obj, at, vals, why) != 0) return -1;
    if (to->inv != NULL) {
        drv_device rec;
        memset(&rec, 0, sizeof rec);
        for (int m = 0; m < KD_MEMBERS; m++)
            memcpy((char *)kd_member(&rec, m), yyjson_get_str(vals[m]), yyjson_get_len(vals[m]));
        return drv_inventory_push(to->inv, &rec) == 0 ? 0 : -2;
    }
    struct kd_text_inventory *out = to->out;
    if (out->count == to->room) {
        size_t room = to->room ? to->room * 2 : 1024;
        size_t *grown = realloc(to->starts, room * sizeof *grown);
        if (grown == NULL) return -2;
        to->starts = grown;
        to->room = room;
    }
    to->starts[out->count++] = out->used;
    for (int m = 0; m < KD_MEMBERS; m++) {
        /* The block has room for the whole text, which holds each member and its quotes. */
        size_t len = yyjson_get_len(vals[m]);
        memcpy(out->block + out->used, yyjson_get_str(vals[m]), len);
        out->block[out->used + len] = '\0';
        out->used += len + 1;
    }
    return 0;
}

/* The order is shared with `slots` in read_history and `values` in add_history; a change to one
   needs the same change in the other two, or counts land under the wrong name. */
static const char *const history_names[] = {"started", "added", "removed", "changed",
                                            "last_change"};
enum { HISTORY_MEMBERS = sizeof history_names / sizeof history_names[0] };

/* The "history" member: the five counts once each, whole numbers of 64 bits. */
static int read_history(yyjson_val *obj, struct kd_history *h, char why[KD_WHY]) {
    if (!yyjson_is_obj(obj)) return say(why, "history", "not an object", NULL, 0);
    unsigned long long *const slots[HISTORY_MEMBERS] = {&h->started, &h->added, &h->removed,
                                                        &h->changed, &h->last_change};
    int seen[HISTORY_MEMBERS] = {0};
    size_t i, n;
    yyjson_val *key, *val;
    yyjson_obj_foreach(obj, i, n, key, val) {
        int m = -1;
        for (int k = 0; k < HISTORY_MEMBERS && m < 0; k++)
            if (yyjson_equals_str(key, history_names[k])) m = k;
        const char *k = yyjson_get_str(key);
        size_t klen = yyjson_get_len(key);
        if (m < 0) return say(why, "history", "unknown member @", k, klen);
        if (seen[m]++) return say(why, "history", "member @ twice", k, klen);
        /* Negative numbers and numbers with a fraction are refused, 1.0 among them. Counts before
           a refused one are already stored, so `h` has meaning only after a return of 0. */
        if (!yyjson_is_uint(val))
            return say(why, "history", "member @ is not a whole number", k, klen);
        *slots[m] = yyjson_get_uint(val);
    }
    for (int m = 0; m < HISTORY_MEMBERS; m++)
        if (!seen[m])
            return say(why, "history", "member @ missing", history_names[m],
                       strlen(history_names[m]));
    return 0;
}

/* A document: an object of "devices" (an array of device objects) and perhaps "history". */
static int read_root(yyjson_val *root, struct sink *to, struct kd_history *history,
                     char why[KD_WHY]) {
    if (!yyjson_is_obj(root)) return say(why, "", "no object at the top level", NULL, 0);
    if (to->is_details != NULL && to->is_details(root)) {
        to->out->details_document = 1;
        return 0;
    }
    yyjson_val *devices = NULL, *hist = NULL, *details = NULL;
    size_t i, n;
    yyjson_val *key, *val;
    /* A state's "details" (the stable details by id) are read where they are compared. */
    yyjson_obj_foreach(root, i, n, key, val) {
        yyjson_val **slot = yyjson_equals_str(key, "devices")   ? &devices
                            : yyjson_equals_str(key, "history") ? &hist
                            : yyjson_equals_str(key, "details") ? &details
                                                                : NULL;
        if (slot == NULL || *slot != NULL)
            return say(
                why, "",
                slot ? "member @ twice at the top level" : "unknown member @ at the top level",
                yyjson_get_str(key), yyjson_get_len(key));
        *slot = val;
    }
    if (!yyjson_is_arr(devices))
        return say(why, "", devices ? "member @ is not an array" : "member @ missing", "devices",
                   7);
    if (history != NULL && hist == NULL)
        return say(why, "", "member @ missing (not a state file)", "history", 7);
    if (details != NULL && !yyjson_is_obj(details))
        return say(why, "", "member @ is not an object", "details", 7);
    if (to->out != NULL) to->out->has_details = details != NULL;
    struct kd_history ignored;
    if (hist != NULL && read_history(hist, history ? history : &ignored, why) != 0) return -1;
    yyjson_val *d;
    struct place at = {"device", 0};
    yyjson_arr_foreach(devices, i, n, d) {
        at.n = i + 1;
        int status = push_device(d, &at, to, why);
        if (status != 0) return status;
    }
    return 0;
}

/* The document `doc` (released here), or when NULL the whole text parsed. */
static int read_document(const char *text, size_t len, yyjson_doc *doc, struct sink *to,
                         struct kd_history *history, char why[KD_WHY]) {
    yyjson_read_err err;
    if (doc == NULL) doc = yyjson_read_opts((char *)text, len, YYJSON_READ_NOFLAG, NULL, &err);
    if (doc == NULL) {
        return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? -2 : not_json(text, &err, why);
    }
    int status = read_root(yyjson_doc_get_root(doc), to, history, why);
    yyjson_doc_free(doc);
    return status;
}

/*
 * JSON Lines: each line one device object; the last line feed may be missing. `first` is the
 * first line parsed already (released here).
 */
static int read_lines(const char *text, size_t len, yyjson_doc *first, struct sink *to,
                      char why[KD_WHY]) {
    const char *p = text, *end = text + len;
    struct place at = {"line", 0};
    for (size_t line = 1; p < end; line++) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        const char *stop = nl ? nl : end;
        at.n = line;
        yyjson_read_err err;
        yyjson_doc *doc =
            first ? first
                  : yyjson_read_opts((char *)p, (size_t)(stop - p), YYJSON_READ_NOFLAG, NULL, &err);
        first = NULL;
        if (doc == NULL && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return -2;
        if (doc == NULL && stop == p) return say_at(why, &at, "empty", NULL, 0);
        if (doc == NULL) {
            err.pos += (size_t)(p - text); /* counted from the start of the text */
            return not_json(text, &err, why);
        }
        int status = push_device(yyjson_doc_get_root(doc), &at, to, why);
        yyjson_doc_free(doc);
        if (status != 0) return status;
        p = nl ? nl + 1 : end;
    }
    return 0;
}

/*
 * Whether the first line is a JSON object of its own with a device's member and no "devices":
 * JSON Lines. Any other object ({} too) is read as a document and told what it lacks.
 */
static int is_a_device_line(yyjson_doc *doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    int lines = yyjson_is_obj(root) && yyjson_obj_get(root, "devices") == NULL;
    int member = 0;
    if (lines) {
        size_t i, count;
        yyjson_val *key, *val;
        yyjson_obj_foreach(root, i, count, key, val) {
            if (member_index(key) >= 0) member = 1;
        }
    }
    return lines && member;
}

static int only_space(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return 0;
    return 1;
}

/*
 * The text as JSON Lines or as a document, each parsed once: a first line that holds the whole
 * document (as list writes it) is the document.
 */
static int read_text(const char *text, size_t len, struct sink *to, struct kd_history *history,
                     char why[KD_WHY]) {
    if (len == 0) return say(why, "", "empty", NULL, 0); /* no device is {"devices":[]} */
    if (history != NULL) return read_document(text, len, NULL, to, history, why);
    const char *nl = memchr(text, '\n', len);
    size_t n = nl ? (size_t)(nl - text) : len;
    yyjson_doc *first = yyjson_read_opts((char *)text, n, YYJSON_READ_NOFLAG, NULL, NULL);
    if (first != NULL && is_a_device_line(first)) return read_lines(text, len, first, to, why);
    if (first != NULL && !only_space(text + n, len - n)) {
        yyjson_doc_free(first);
        first = NULL;
    }
    return read_document(text, len, first, to, history, why);
}

const char *kd_repeated_id(const struct kd_order_key *keys, size_t count) {
    for (size_t i = 1; i < count; i++)
        if (strcmp(keys[i - 1].id, keys[i].id) == 0) return keys[i].id;
    return NULL;
}

static int no_repeated_id(const struct kd_order_key *keys, size_t count, char why[KD_WHY]) {
    const char *twice = kd_repeated_id(keys, count);
    return twice != NULL ? say(why, "", "id @ twice", twice, strlen(twice)) : 0;
}

int kd_read_inventory(const char *text, size_t len, drv_inventory *inv, struct kd_history *history,
                      char why[KD_WHY]) {
    struct sink to = {inv, NULL, NULL, 0, NULL};
    int status = read_text(text, len, &to, history, why);
    if (status != 0 || inv->count < 2) return status;
    struct kd_order_key *keys = kd_ordered(inv);
    if (keys == NULL) return -2;
    status = no_repeated_id(keys, inv->count, why);
    free(keys);
    return status;
}

void kd_text_inventory_free(struct kd_text_inventory *t) {
    free(t->block);
    free(t->keys);
    memset(t, 0, sizeof *t);
}

int kd_read_text_inventory(const char *text, size_t len, struct kd_text_inventory *out,
                           struct kd_history *history, int (*is_details)(struct yyjson_val *),
                           char why[KD_WHY]) {
    memset(out, 0, sizeof *out);
    out->block = malloc(len + 1);
    if (out->block == NULL) return -2;
    struct sink to = {NULL, out, NULL, 0, history == NULL ? is_details : NULL};
    int status = read_text(text, len, &to, history, why);
    if (status == 0 && out->count > 0) {
        out->keys = calloc(out->count, sizeof *out->keys);
        if (out->keys == NULL) status = -2;
    }
    for (size_t i = 0; status == 0 && to.starts != NULL && i < out->count; i++)
        out->keys[i] = kd_order_key_of_id(out->block + to.starts[i]);
    free(to.starts);
    if (status == 0) {
        kd_sort_keys(out->keys, out->count);
        status = no_repeated_id(out->keys, out->count, why);
    }
    if (status != 0) kd_text_inventory_free(out);
    return status;
}

const char *kd_key_member(const struct kd_order_key *k, int m) {
    if (k->dev != NULL) return kd_member(k->dev, m);
    const char *s = k->id;
    for (int i = 0; i < m; i++) s += strlen(s) + 1;
    return s;
}

/* --- writing --- */

static int add_history(yyjson_mut_doc *doc, yyjson_mut_val *root, const struct kd_history *h) {
    yyjson_mut_val *counts = yyjson_mut_obj(doc);
    const unsigned long long values[HISTORY_MEMBERS] = {h->started, h->added, h->removed,
                                                        h->changed, h->last_change};
    /* kd_inventory_text calls this before it adds "devices", which puts the history first in the
       file. */
    int ok = counts != NULL && yyjson_mut_obj_add_val(doc, root, "history", counts);
    for (int m = 0; m < HISTORY_MEMBERS && ok; m++)
        ok = yyjson_mut_obj_add_uint(doc, counts, history_names[m], values[m]);
    return ok;
}

char *kd_inventory_text(const struct kd_order_key *keys, size_t count,
                        const struct kd_history *history, size_t *len) {
    return kd_state_text(keys, count, history, NULL, len);
}

char *kd_state_text(const struct kd_order_key *keys, size_t count, const struct kd_history *history,
                    const char *details, size_t *len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    yyjson_mut_val *devices = root ? yyjson_mut_arr(doc) : NULL;
    int ok = devices != NULL;
    if (ok) yyjson_mut_doc_set_root(doc, root);
    if (ok && history != NULL) ok = add_history(doc, root, history);
    if (ok) ok = yyjson_mut_obj_add_val(doc, root, "devices", devices);
    for (size_t i = 0; i < count && ok; i++) {
        yyjson_mut_val *obj = kd_device_object(doc, keys[i].dev);
        ok = obj != NULL && yyjson_mut_arr_append(devices, obj);
    }
    if (ok && details != NULL)
        ok = yyjson_mut_obj_add_val(doc, root, "details", yyjson_mut_raw(doc, details));
    char *text = ok ? yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, len) : NULL;
    yyjson_mut_doc_free(doc);
    char *lined = text ? realloc(text, *len + 2) : NULL;
    if (lined == NULL) {
        free(text);
        return NULL;
    }
    lined[(*len)++] = '\n';
    lined[*len] = '\0';
    return lined;
}
