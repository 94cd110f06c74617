// Texts the tests and fuzz targets compare with: the output's field names and CSV header, every
// message the library sets, and the pieces tests build long and multi-byte fields from.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace kd_test {

// The six written fields of a device, in output order.
inline constexpr std::array<const char *, 6> field_names = {
    "id", "desc", "vendor", "driver_version", "driver_date", "class"};
inline const std::string csv_header = "id,desc,vendor,driver_version,driver_date,class\n";
inline constexpr char no_devices[] = R"({"devices":[]})";

// Every message the library sets.
inline constexpr char msg_inventory[] = "out of memory growing inventory";
inline constexpr char msg_doc[] = "yyjson_mut_doc_new failed";
inline constexpr char msg_alloc[] = "yyjson alloc failed";
inline constexpr char msg_write[] = "yyjson_mut_write failed";
inline constexpr char msg_strdup[] = "strdup failed";
inline constexpr char msg_csv[] = "out of memory building CSV";
inline constexpr char msg_descriptors[] = "too many open files reading sysfs";
inline constexpr char msg_memory[] = "out of memory reading sysfs";
inline constexpr char msg_readdir[] = "readdir failed";
inline constexpr char msg_opendir[] = "opendir failed";
inline constexpr char msg_unmounted[] = "sysfs is not mounted";
inline constexpr std::array<const char *, 11> all_messages = {
    msg_inventory,   msg_doc,    msg_alloc,   msg_write,   msg_strdup,   msg_csv,
    msg_descriptors, msg_memory, msg_readdir, msg_opendir, msg_unmounted};

// UTF-8 samples of two, three and four bytes.
inline const std::string e_acute = "\xC3\xA9";           // U+00E9
inline const std::string euro = "\xE2\x82\xAC";          // U+20AC
inline const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600

// n copies of c.
inline std::string rep(std::size_t n, char c = 'a') {
    return std::string(n, c);
}

}  // namespace kd_test
