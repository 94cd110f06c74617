/*
 * kestrune-drv: the members of a record, in the library's order and then the driver, which its
 * JSON leaves out: one table for the inventory files, diff, the history and the facts.
 */
#include <stddef.h>
#include <string.h>

#include <yyjson.h>

#include "kd.h"

const char *const kd_member_names[KD_FIELDS] = {"id",          "desc",  "vendor", "driver_version",
                                                "driver_date", "class", "driver"};

#define FIELD(name) \
    { offsetof(drv_device, name), sizeof((drv_device *)0)->name }
static const struct {
    size_t offset, size;
} fields[KD_FIELDS] = {FIELD(id),          FIELD(desc),  FIELD(vendor), FIELD(driver_version),
                       FIELD(driver_date), FIELD(class), FIELD(driver)};
#undef FIELD

const char *kd_member(const drv_device *d, int m) {
    return (const char *)d + fields[m].offset;
}

size_t kd_member_size(int m) {
    return fields[m].size;
}

yyjson_mut_val *kd_record_object(yyjson_mut_doc *doc, const drv_device *d, int members,
                                 int repair) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    for (int m = 0; m < members && obj != NULL; m++) {
        const char *s = kd_member(d, m);
        int ok;
        if (repair) {
            char text[KD_REPAIRED_SIZE];
            size_t len = kd_utf8_repair(s, text, sizeof text);
            ok = yyjson_mut_obj_add_strncpy(doc, obj, kd_member_names[m], text, len);
        } else {
            ok = yyjson_mut_obj_add_strn(doc, obj, kd_member_names[m], s, strlen(s));
        }
        if (!ok) obj = NULL;
    }
    return obj;
}

yyjson_mut_val *kd_device_object(yyjson_mut_doc *doc, const drv_device *d) {
    return kd_record_object(doc, d, KD_MEMBERS, 0);
}
