// Fuzz target: arbitrary record bytes, pushed through drv_inventory_push by the stand-in back-end,
// rendered by drv_list, drv_find and drv_export_csv, and read back.
//
// Input layout:
//   byte 0      filler: completes the last record (a non-zero filler leaves fields unterminated)
//   byte 1      rounds less one (low 3 bits): the records are pushed that many times over
//   byte 2      query length (low 6 bits)
//   then        the query bytes (drv_find sees them up to the first NUL)
//   then        the records, sizeof(drv_device) bytes each, the last one completed with the filler
// Inputs shorter than three bytes push nothing.
//
// What must hold: every written field comes back as the stored text (the bytes up to the first
// NUL, at most the field's width less one); a JSON result is null exactly when a listed device has
// a written field that is ill-formed UTF-8, and then the message is "yyjson_mut_write failed";
// drv_find lists exactly the devices in one of whose seven fields the query occurs (ASCII letters
// folded); the CSV text parses back to every device; the message is empty after each success.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fake_backend.h"
#include "fuzz_check.h"
#include "kestrune_drv.h"

namespace {

using kd_fuzz::row;

template <std::size_t N>
std::string stored(const char (&field)[N]) {
    return {field, strnlen(field, N - 1)};
}

struct expected_device {
    row fields;
    std::string driver;
};

expected_device expect(const drv_device &d) {
    return {{stored(d.id), stored(d.desc), stored(d.vendor), stored(d.driver_version),
             stored(d.driver_date), stored(d.class_)},
            stored(d.driver)};
}

bool matches(const expected_device &d, std::string_view query) {
    if (kd_fuzz::contains_folded(d.driver, query)) return true;
    for (const std::string &f : d.fields) {
        if (kd_fuzz::contains_folded(f, query)) return true;
    }
    return false;
}

// Checks one JSON result against the devices it must list.
void check_json(const char *what, char *json, const std::vector<row> &want) {
    bool writable = true;
    for (const row &r : want) writable = writable && kd_fuzz::row_valid_utf8(r);
    if (json == nullptr) {
        if (std::strcmp(drv_last_error(), kd_fuzz::msg_write) != 0)
            kd_fuzz::fail("%s: null with message \"%s\"", what, drv_last_error());
        if (writable) kd_fuzz::fail("%s: null, yet every field is UTF-8", what);
        return;
    }
    if (drv_last_error()[0] != '\0')
        kd_fuzz::fail("%s: success with message \"%s\"", what, drv_last_error());
    if (!writable) kd_fuzz::fail("%s: written although a field is ill-formed UTF-8", what);
    std::vector<row> got;
    std::string why;
    if (!kd_fuzz::parse_json(json, got, why)) kd_fuzz::fail("%s: %s: %s", what, why.c_str(), json);
    if (got != want) {
        kd_fuzz::fail("%s: devices differ\ngot:\n%swant:\n%s", what, kd_fuzz::show(got).c_str(),
                      kd_fuzz::show(want).c_str());
    }
    drv_free_string(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t filler = data[0];
    const std::size_t rounds = 1 + (data[1] & 7u);
    const std::size_t qlen = std::min<std::size_t>(data[2] & 63u, size - 3);
    const std::string query(reinterpret_cast<const char *>(data + 3),
                            strnlen(reinterpret_cast<const char *>(data + 3), qlen));
    const std::uint8_t *rec = data + 3 + qlen;
    std::size_t left = size - 3 - qlen;

    std::vector<drv_device> table;
    while (left > 0) {
        drv_device d;
        std::memset(&d, filler, sizeof d);
        const std::size_t n = std::min(left, sizeof d);
        std::memcpy(&d, rec, n);
        table.push_back(d);
        rec += n;
        left -= n;
    }
    const std::size_t distinct = table.size();
    for (std::size_t r = 1; r < rounds; ++r) {
        for (std::size_t i = 0; i < distinct; ++i) table.push_back(table[i]);
    }

    std::vector<row> all;
    std::vector<row> found;
    for (const drv_device &d : table) {
        const expected_device e = expect(d);
        all.push_back(e.fields);
        if (matches(e, query)) found.push_back(e.fields);
    }
    kd_test::fake_devices(table);
    kd_test::fake_succeed();

    char *list = drv_list();
    const std::string list_text = list != nullptr ? list : "<null>";
    check_json("drv_list", list, all);

    char *find = drv_find(query.c_str());
    if (query.empty()) {
        const std::string find_text = find != nullptr ? find : "<null>";
        if (find_text != list_text) kd_fuzz::fail("drv_find(\"\") differs from drv_list");
    }
    check_json("drv_find", find, found);

    char *csv = drv_export_csv();
    if (csv == nullptr) kd_fuzz::fail("drv_export_csv: null with \"%s\"", drv_last_error());
    if (drv_last_error()[0] != '\0')
        kd_fuzz::fail("drv_export_csv: success with message \"%s\"", drv_last_error());
    std::vector<row> got;
    std::string why;
    if (!kd_fuzz::parse_csv(csv, got, why)) kd_fuzz::fail("drv_export_csv: %s", why.c_str());
    if (got != all) {
        kd_fuzz::fail("drv_export_csv: records differ\ngot:\n%swant:\n%s",
                      kd_fuzz::show(got).c_str(), kd_fuzz::show(all).c_str());
    }
    drv_free_string(csv);
    return 0;
}
