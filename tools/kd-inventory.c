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

/* One device object into `rec`: the six members once each, strings that fit their fields. */
static int read_device(yyjson_val *obj, const char *where, drv_device *rec, char why[KD_WHY]) {
    if (!yyjson_is_obj(obj)) return say(why, where, "not an object", NULL, 0);
    memset(rec, 0, sizeof *rec);
    int seen[KD_MEMBERS] = {0};
    size_t i, n;
    yyjson_val *key, *val;
    yyjson_obj_foreach(obj, i, n, key, val) {
        int m = member_index(key);
        const char *k = yyjson_get_str(key);
        size_t klen = yyjson_get_len(key);
        if (m < 0) return say(why, where, "unknown member @", k, klen);
        if (seen[m]++) return say(why, where, "member @ twice", k, klen);
        if (!yyjson_is_str(val)) return say(why, where, "member @ is not a string", k, klen);
        size_t len = yyjson_get_len(val);
        const char *s = yyjson_get_str(val);
        if (memchr(s, '\0', len) != NULL)
            return say(why, where, "member @ holds a NUL character", k, klen);
        if (len >= kd_member_size(m)) {
            char what[80];
            (void)snprintf(what, sizeof what, "member @ is longer than %zu bytes",
                           kd_member_size(m) - 1);
            return say(why, where, what, k, klen);
        }
        memcpy((char *)kd_member(rec, m), s, len);
    }
    for (int m = 0; m < KD_MEMBERS; m++)
        if (!seen[m])
            return say(why, where, "member @ missing", kd_member_names[m],
                       strlen(kd_member_names[m]));
    return 0;
}

static int push_device(yyjson_val *obj, const char *where, drv_inventory *inv, char why[KD_WHY]) {
    drv_device rec;
    if (read_device(obj, where, &rec, why) != 0) return -1;
    return drv_inventory_push(inv, &rec) == 0 ? 0 : -2;
}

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
static int read_root(yyjson_val *root, drv_inventory *inv, struct kd_history *history,
                     char why[KD_WHY]) {
    if (!yyjson_is_obj(root)) return say(why, "", "no object at the top level", NULL, 0);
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
    struct kd_history ignored;
    if (hist != NULL && read_history(hist, history ? history : &ignored, why) != 0) return -1;
    yyjson_val *d;
    yyjson_arr_foreach(devices, i, n, d) {
        char where[40];
        (void)snprintf(where, sizeof where, "device %zu", i + 1);
        int status = push_device(d, where, inv, why);
        if (status != 0) return status;
    }
    return 0;
}

static int read_document(const char *text, size_t len, drv_inventory *inv,
                         struct kd_history *history, char why[KD_WHY]) {
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts((char *)text, len, YYJSON_READ_NOFLAG, NULL, &err);
    if (doc == NULL) {
        return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? -2 : not_json(text, &err, why);
    }
    int status = read_root(yyjson_doc_get_root(doc), inv, history, why);
    yyjson_doc_free(doc);
    return status;
}

/* JSON Lines: each line one device object; the last line feed may be missing. */
static int read_lines(const char *text, size_t len, drv_inventory *inv, char why[KD_WHY]) {
    const char *p = text, *end = text + len;
    for (size_t line = 1; p < end; line++) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        const char *stop = nl ? nl : end;
        char where[40];
        (void)snprintf(where, sizeof where, "line %zu", line);
        yyjson_read_err err;
        yyjson_doc *doc =
            yyjson_read_opts((char *)p, (size_t)(stop - p), YYJSON_READ_NOFLAG, NULL, &err);
        if (doc == NULL && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return -2;
        if (doc == NULL && stop == p) return say(why, where, "empty", NULL, 0);
        if (doc == NULL) {
            err.pos += (size_t)(p - text); /* counted from the start of the text */
            return not_json(text, &err, why);
        }
        int status = push_device(yyjson_doc_get_root(doc), where, inv, why);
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
static int first_line_is_a_device(const char *text, size_t len) {
    const char *nl = memchr(text, '\n', len);
    size_t n = nl ? (size_t)(nl - text) : len;
    yyjson_doc *doc = yyjson_read_opts((char *)text, n, YYJSON_READ_NOFLAG, NULL, NULL);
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
    yyjson_doc_free(doc);
    return lines && member;
}

const char *kd_repeated_id(const struct kd_order_key *keys, size_t count) {
    for (size_t i = 1; i < count; i++)
        if (strcmp(keys[i - 1].dev->id, keys[i].dev->id) == 0) return keys[i].dev->id;
    return NULL;
}

int kd_read_inventory(const char *text, size_t len, drv_inventory *inv, struct kd_history *history,
                      char why[KD_WHY]) {
    int status;
    if (len == 0)
        status = say(why, "", "empty", NULL, 0); /* no device is {"devices":[]}, as list says */
    else if (history == NULL && first_line_is_a_device(text, len))
        status = read_lines(text, len, inv, why);
    else
        status = read_document(text, len, inv, history, why);
    if (status != 0 || inv->count < 2) return status;
    struct kd_order_key *keys = kd_ordered(inv);
    if (keys == NULL) return -2;
    const char *twice = kd_repeated_id(keys, inv->count);
    if (twice != NULL) status = say(why, "", "id @ twice", twice, strlen(twice));
    free(keys);
    return status;
}

/* --- writing --- */

static int add_history(yyjson_mut_doc *doc, yyjson_mut_val *root, const struct kd_history *h) {
    yyjson_mut_val *counts = yyjson_mut_obj(doc);
    const unsigned long long values[HISTORY_MEMBERS] = {h->started, h->added, h->removed,
                                                        h->changed, h->last_change};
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
