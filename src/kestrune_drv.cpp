// kestrune_drv.cpp - the core: error text, device inventory, and the JSON and CSV renderers.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <yyjson.h>

#include "kestrune_drv.h"

namespace {

constexpr std::size_t err_size = 512;

// The last error message; empty when none is recorded. Shared by every thread, by design.
char g_err[err_size];

// Every message the library produces.
constexpr const char msg_inventory[] = "out of memory growing inventory";
constexpr const char msg_doc[] = "yyjson_mut_doc_new failed";
constexpr const char msg_alloc[] = "yyjson alloc failed";
constexpr const char msg_write[] = "yyjson_mut_write failed";
constexpr const char msg_strdup[] = "strdup failed";
constexpr const char msg_csv[] = "out of memory building CSV";

void fail(const char *msg) {
    drv_set_error("%s", msg);
}

constexpr std::size_t first_capacity = 16;

// Output names of the six written fields; fields_of() gives them in this order, then the
// searched-only `driver`.
constexpr std::array<const char *, 6> field_names = {
    "id", "desc", "vendor", "driver_version", "driver_date", "class"};

std::array<const char *, 7> fields_of(const drv_device &d) {
    return {d.id, d.desc, d.vendor, d.driver_version, d.driver_date, d.class_, d.driver};
}

template <std::size_t N>
void terminate_field(char (&field)[N]) {
    field[N - 1] = '\0';
}

// Runs one request: a fresh inventory, a cleared message, the back-end, then `render` only if
// the back-end succeeded. The inventory is released on every path.
template <typename Render>
char *run_request(Render render) {
    drv_inventory inv;
    drv_inventory_init(&inv);
    drv_clear_error();
    char *out = nullptr;
    if (drv_plat_enumerate(&inv) == 0) out = render(inv);
    drv_inventory_free(&inv);
    return out;
}

constexpr unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// 1 when `pattern` occurs in `text`, ASCII letters compared without regard to case.
int stristr(const char *text, const char *pattern) {
    if (pattern == nullptr || pattern[0] == '\0') return 1;
    if (text == nullptr) return 0;
    const std::size_t plen = std::strlen(pattern);
    for (const char *start = text; *start != '\0'; ++start) {
        std::size_t i = 0;
        for (; i < plen; ++i) {
            const auto t = static_cast<unsigned char>(start[i]);
            if (t == '\0') return 0;  // the text ends inside the comparison
            if (fold(t) != fold(static_cast<unsigned char>(pattern[i]))) break;
        }
        if (i == plen) return 1;
    }
    return 0;
}

bool matches(const drv_device &d, const char *query) {
    const auto fields = fields_of(d);
    return std::ranges::any_of(fields, [query](const char *f) { return stristr(f, query) != 0; });
}

// Adds one device object; false when any part of it could not be allocated.
bool add_device(yyjson_mut_doc *doc, yyjson_mut_val *arr, const drv_device &d) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    if (obj == nullptr) return false;
    const auto fields = fields_of(d);
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (!yyjson_mut_obj_add_strncpy(doc, obj, field_names[i], fields[i],
                                        std::strlen(fields[i]))) {
            return false;
        }
    }
    return yyjson_mut_arr_append(arr, obj);
}

// Builds the document; null after setting the message. A device or member that cannot be added
// fails the whole rendering: a list with holes would pass for a complete one.
yyjson_mut_doc *build_document(const drv_inventory &inv, const char *query) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (doc == nullptr) {
        fail(msg_doc);
        return nullptr;
    }
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    bool ok = root != nullptr && arr != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = yyjson_mut_obj_add_val(doc, root, "devices", arr);
    }
    const bool filter = query != nullptr && query[0] != '\0';
    for (std::size_t i = 0; ok && i < inv.count; ++i) {
        const drv_device &d = inv.items[i];
        if (filter && !matches(d, query)) continue;
        ok = add_device(doc, arr, d);
    }
    if (!ok) {
        yyjson_mut_doc_free(doc);
        fail(msg_alloc);
        return nullptr;
    }
    return doc;
}

[[nodiscard]] char *devices_to_json(const drv_inventory &inv, const char *query) {
    yyjson_mut_doc *doc = build_document(inv, query);
    if (doc == nullptr) return nullptr;
    char *written = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    if (written == nullptr) {
        fail(msg_write);
        return nullptr;
    }
    char *copy = strdup(written);
    std::free(written);
    if (copy == nullptr) fail(msg_strdup);
    return copy;
}

// The CSV text under construction: capacity is 0 or 256 times a power of two.
struct csv_out {
    char *text = nullptr;
    std::size_t len = 0;
    std::size_t cap = 0;
};

constexpr std::size_t csv_first_capacity = 256;

[[nodiscard]] bool csv_reserve(csv_out &out, std::size_t need) {
    if (need <= out.cap) return true;
    std::size_t cap = out.cap == 0 ? csv_first_capacity : out.cap;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) return false;
        cap *= 2;
    }
    void *grown = std::realloc(out.text, cap);
    if (grown == nullptr) return false;
    out.text = static_cast<char *>(grown);
    out.cap = cap;
    return true;
}

[[nodiscard]] int csv_append_raw(csv_out &out, const char *s) {
    const std::size_t n = std::strlen(s);
    if (!csv_reserve(out, out.len + n + 1)) return -1;
    std::memcpy(out.text + out.len, s, n);
    out.len += n;
    out.text[out.len] = '\0';
    return 0;
}

// Writes one field, quoted when it holds a comma, double quote, line feed or carriage return.
// It reserves two bytes beyond itself for the separator and terminator that always follow.
[[nodiscard]] int csv_append_field(csv_out &out, const char *field) {
    if (field == nullptr) field = "";
    const std::size_t n = std::strlen(field);
    const bool quote = std::strpbrk(field, ",\"\n\r") != nullptr;
    std::size_t m = n;
    if (quote) {
        m += 2;
        for (const char *p = field; *p != '\0'; ++p) m += *p == '"' ? 1 : 0;
    }
    if (!csv_reserve(out, out.len + m + 2)) return -1;
    char *w = out.text + out.len;
    if (!quote) {
        std::memcpy(w, field, n);  // NOLINT(bugprone-not-null-terminated-result): see above
    } else {
        *w++ = '"';
        for (const char *p = field; *p != '\0'; ++p) {
            if (*p == '"') *w++ = '"';
            *w++ = *p;
        }
        *w = '"';
    }
    out.len += m;
    return 0;
}

[[nodiscard]] int csv_append_record(csv_out &out, const drv_device &d) {
    const auto fields = fields_of(d);
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (csv_append_field(out, fields[i]) != 0) return -1;
        if (csv_append_raw(out, i + 1 < field_names.size() ? "," : "\n") != 0) return -1;
    }
    return 0;
}

[[nodiscard]] char *devices_to_csv(const drv_inventory &inv) {
    csv_out out;
    int rc = csv_append_raw(out, "id,desc,vendor,driver_version,driver_date,class\n");
    for (std::size_t i = 0; rc == 0 && i < inv.count; ++i)
        rc = csv_append_record(out, inv.items[i]);
    if (rc != 0) {
        std::free(out.text);
        fail(msg_csv);
        return nullptr;
    }
    return out.text;
}

}  // namespace

extern "C" {

void drv_set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above
    if (std::vsnprintf(g_err, sizeof g_err, fmt, ap) < 0) g_err[0] = '\0';
    va_end(ap);
    g_err[sizeof g_err - 1] = '\0';
}

void drv_clear_error(void) {
    g_err[0] = '\0';
}

const char *drv_last_error(void) {
    return g_err;
}

void drv_free_string(char *s) {
    std::free(s);
}

void drv_inventory_init(drv_inventory *inv) {
    inv->items = nullptr;
    inv->count = 0;
    inv->capacity = 0;
}

void drv_inventory_free(drv_inventory *inv) {
    std::free(inv->items);
    drv_inventory_init(inv);
}

int drv_inventory_push(drv_inventory *inv, const drv_device *dev) {
    if (inv->count >= inv->capacity) {
        const std::size_t cap = inv->capacity == 0 ? first_capacity : inv->capacity * 2;
        // A record of the inventory itself must be found again after the block moves.
        const bool own =
            inv->items != nullptr && dev >= inv->items && dev < inv->items + inv->count;
        const std::size_t own_index = own ? static_cast<std::size_t>(dev - inv->items) : 0;
        void *grown = cap > SIZE_MAX / sizeof(drv_device) || cap < inv->capacity
                          ? nullptr
                          : std::realloc(inv->items, cap * sizeof(drv_device));
        if (grown == nullptr) {
            fail(msg_inventory);
            return -1;
        }
        inv->items = static_cast<drv_device *>(grown);
        inv->capacity = cap;
        if (own) dev = inv->items + own_index;
    }
    drv_device &slot = inv->items[inv->count];
    std::memcpy(&slot, dev, sizeof slot);
    terminate_field(slot.id);
    terminate_field(slot.desc);
    terminate_field(slot.vendor);
    terminate_field(slot.driver_version);
    terminate_field(slot.driver_date);
    terminate_field(slot.class_);
    terminate_field(slot.driver);
    ++inv->count;
    return 0;
}

char *drv_list(void) {
    return run_request([](const drv_inventory &inv) { return devices_to_json(inv, nullptr); });
}

char *drv_find(const char *query) {
    return run_request([query](const drv_inventory &inv) { return devices_to_json(inv, query); });
}

char *drv_export_csv(void) {
    return run_request([](const drv_inventory &inv) { return devices_to_csv(inv); });
}

}  // extern "C"
