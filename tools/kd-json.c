/* kestrune-drv: the JSON of list and find, as returned, indented, or one device a line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "kd.h"

int kd_print_json(char *text, const char *function, int pretty) {
    if (text == NULL) return kd_library_failed(function);
    if (!pretty) {
        kd_puts(stdout, text);
        kd_putc(stdout, '\n');
        drv_free_string(text);
        return 0;
    }
    yyjson_read_err rerr;
    yyjson_doc *doc = yyjson_read_opts(text, strlen(text), YYJSON_READ_NOFLAG, NULL, &rerr);
    drv_free_string(text);
    if (doc == NULL) {
        kd_warn("cannot read the library's JSON: %s at byte %zu", rerr.msg, rerr.pos);
        return KD_EXIT_LIBRARY;
    }
    yyjson_write_err werr;
    size_t len = 0;
    char *out = yyjson_write_opts(doc, YYJSON_WRITE_PRETTY_TWO_SPACES | YYJSON_WRITE_NEWLINE_AT_END,
                                  NULL, &len, &werr);
    yyjson_doc_free(doc);
    if (out == NULL) {
        kd_warn("cannot indent the JSON: %s", werr.msg);
        return KD_EXIT_LIBRARY;
    }
    kd_put(stdout, out, len);
    free(out);
    return 0;
}

/* The "devices" array of a document that is one object with that member alone, or NULL. */
static yyjson_val *devices_of(yyjson_doc *doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root) || yyjson_obj_size(root) != 1) return NULL;
    yyjson_val *devices = yyjson_obj_get(root, "devices");
    if (!yyjson_is_arr(devices)) return NULL;
    size_t i, n;
    yyjson_val *d;
    yyjson_arr_foreach(devices, i, n, d) {
        if (!yyjson_is_obj(d)) return NULL;
    }
    return devices;
}

/*
 * yyjson writes a value read from the library's compact text back as the same bytes: both
 * escape only what JSON requires, and the library's strings are valid UTF-8. -2 when memory
 * runs out after some lines were written.
 */
int kd_json_lines(const char *text, size_t len, FILE *out) {
    yyjson_doc *doc = yyjson_read(text, len, YYJSON_READ_NOFLAG);
    yyjson_val *devices = doc ? devices_of(doc) : NULL;
    if (devices == NULL) {
        yyjson_doc_free(doc);
        return -1;
    }
    size_t i, n;
    yyjson_val *d;
    int status = 0;
    yyjson_arr_foreach(devices, i, n, d) {
        size_t dlen = 0;
        char *line = yyjson_val_write(d, YYJSON_WRITE_NOFLAG, &dlen);
        if (line == NULL) {
            status = -2;
            break;
        }
        kd_put(out, line, dlen);
        kd_putc(out, '\n');
        free(line);
    }
    yyjson_doc_free(doc);
    return status;
}

int kd_print_lines(char *text, const char *function) {
    if (text == NULL) return kd_library_failed(function);
    int status = kd_json_lines(text, strlen(text), stdout);
    drv_free_string(text);
    if (status == -2) return kd_out_of_memory();
    if (status != 0) {
        kd_warn("cannot read the library's JSON: not one array of devices");
        return KD_EXIT_LIBRARY;
    }
    return 0;
}
