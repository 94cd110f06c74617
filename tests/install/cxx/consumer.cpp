// A C++ program built against an installed kestrune_drv through its CMake package. Exits 0
// when the library answers as it should on any machine.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <kestrune_drv.h>

namespace {

int failures = 0;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "consumer.cpp: %s\n", what);
        ++failures;
    }
}

struct text_deleter {
    void operator()(char *s) const { drv_free_string(s); }
};
using text = std::unique_ptr<char, text_deleter>;

}  // namespace

int main() {
    check(std::string(drv_plat_name()) == "linux", "drv_plat_name() is not \"linux\"");

    text json(drv_list());
    check(json != nullptr, "drv_list() returned NULL");
    if (json) {
        std::string s(json.get());
        check(s.starts_with("{\"devices\":[") && s.ends_with("]}"),
              "drv_list() is not a device list");
        std::printf("%s\n", s.c_str());
    }

    text csv(drv_export_csv());
    check(csv && std::string(csv.get()).starts_with(
                     "id,desc,vendor,driver_version,driver_date,class\n"),
          "drv_export_csv() has no header line");

    // The record type as C++ sees it: `class` is spelled class_.
    drv_inventory inv;
    drv_inventory_init(&inv);
    drv_device dev{};
    std::strcpy(dev.id, "pci:0000:00:00.0");
    std::strcpy(dev.class_, "Bridge (0x060000)");
    check(drv_inventory_push(&inv, &dev) == 0 && inv.count == 1 &&
              std::strcmp(inv.items[0].class_, "Bridge (0x060000)") == 0,
          "drv_inventory_push() did not store the record");
    drv_inventory_free(&inv);
    return failures == 0 ? 0 : 1;
}
