/*
 * kestrune-drv: the inventory as facts for configuration managers. Ansible runs an executable
 * /etc/ansible/facts.d/NAME.fact and keeps its JSON as ansible_local.NAME; Facter runs an
 * executable of /etc/facter/facts.d and makes each top-level key of its output one fact. So the
 * facts are {"devices":[...]} for Ansible (kestrune_drv.fact: ansible_local.kestrune_drv.devices)
 * and {"kestrune_drv":{"devices":[...]}} for Facter (the fact kestrune_drv.devices).
 */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

#include <yyjson.h>

#include "kd.h"

/*
 * Facter reads an executable's output as YAML, through libyaml: DEL, the C1 controls, U+FFFE
 * and U+FFFF written as they are make it refuse the whole text, and U+0085, U+2028 and U+2029
 * are line breaks there, folded into a space with the blanks around them. JSON writes them all
 * as they are.
 */
static int yaml_unsafe(unsigned c) {
    return c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFE ||
           c == 0xFFFF;
}

/* Outside strings JSON is ASCII, and no escape sequence holds a byte of these characters. */
void kd_json_for_yaml(FILE *f, const char *json) {
    const unsigned char *p = (const unsigned char *)json;
    while (*p != '\0') {
        /* Every character to escape is beyond ASCII or DEL: what comes before goes out whole. */
        const unsigned char *span = p;
        while (*p != '\0' && *p < 0x7F) p++;
        if (p > span) {
            kd_put(f, span, (size_t)(p - span));
            continue;
        }
        size_t n = kd_utf8_seq(p);
        if (n > 0 && yaml_unsafe(kd_code_point(p, n))) {
            char escape[8];
            int len = snprintf(escape, sizeof escape, "\\u%04X", kd_code_point(p, n));
            kd_put(f, escape, (size_t)len);
        } else {
            kd_put(f, p, n == 0 ? 1 : n);
        }
        p += n == 0 ? 1 : n;
    }
}

static bool add_device(yyjson_mut_doc *doc, yyjson_mut_val *devices, const drv_device *d,
                       const struct kd_details *details) {
    yyjson_mut_val *obj = kd_record_object(doc, d, KD_FIELDS, 1);
    if (obj == NULL || !yyjson_mut_arr_append(devices, obj)) return false;
    if (details == NULL) return true;
    yyjson_mut_val *stable = kd_stable_object(doc, details);
    return stable != NULL && yyjson_mut_obj_add_val(doc, obj, "details", stable);
}

/* The document of the facts; NULL when memory ran out. */
static yyjson_mut_doc *facts_document(const struct kd_order_key *list, size_t count, int facter,
                                      const struct kd_details *details) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = doc != NULL ? yyjson_mut_obj(doc) : NULL;
    if (root == NULL) {
        yyjson_mut_doc_free(doc);
        return NULL;
    }
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_val *facts = facter ? yyjson_mut_obj_add_obj(doc, root, "kestrune_drv") : root;
    yyjson_mut_val *devices = facts != NULL ? yyjson_mut_obj_add_arr(doc, facts, "devices") : NULL;
    bool ok = devices != NULL;
    for (size_t i = 0; ok && i < count; i++)
        ok = add_device(doc, devices, list[i].dev, details ? &details[i] : NULL);
    if (!ok) {
        yyjson_mut_doc_free(doc);
        return NULL;
    }
    return doc;
}

/* Every text is valid UTF-8, so yyjson's write fails only for want of memory. */
int kd_facts_text(FILE *f, const struct kd_order_key *list, size_t count, int facter) {
    return kd_facts_details_text(f, list, count, facter, NULL);
}

int kd_facts_details_text(FILE *f, const struct kd_order_key *list, size_t count, int facter,
                          const struct kd_details *details) {
    yyjson_mut_doc *doc = facts_document(list, count, facter, details);
    if (doc == NULL) return -1;
    char *json = yyjson_mut_write(doc, YYJSON_WRITE_NEWLINE_AT_END, NULL);
    yyjson_mut_doc_free(doc);
    if (json == NULL) return -1;
    kd_json_for_yaml(f, json);
    free(json);
    return 0;
}

/*
 * A failed inventory prints nothing: Ansible then keeps the status and the message as the
 * fact's value, Facter logs the message and has no fact.
 */
int kd_print_facts(int facter) {
    struct kd_detailed all;
    int status = kd_take_details(&all);
    if (status != 0) return status;
    if (kd_facts_details_text(stdout, all.list, all.count, facter, all.details) != 0)
        status = kd_out_of_memory();
    kd_details_free(&all);
    return status;
}
