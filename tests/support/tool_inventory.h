// Inventories for the unit tests of the command's rooms: captured streams, device objects as the
// library writes them, and inventories read from such texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kd.h"

namespace kd_test {

// What `write` sends to a stream, as a string.
template <class Write>
std::string captured(Write write) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_NE(f, nullptr);
    write(f);
    EXPECT_EQ(std::fclose(f), 0);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// An inventory read from a text, which must be one.
struct inventory {
    drv_inventory inv{};
    inventory() { drv_inventory_init(&inv); }
    // An empty text stands for no device (a file must say {"devices":[]}).
    explicit inventory(const std::string &text) : inventory() {
        if (text.empty()) return;
        char why[KD_WHY] = "";
        EXPECT_EQ(kd_read_inventory(text.data(), text.size(), &inv, nullptr, why), 0) << why << "\n"
                                                                                      << text;
    }
    ~inventory() { drv_inventory_free(&inv); }
    inventory(const inventory &) = delete;
    inventory &operator=(const inventory &) = delete;
    void push(const drv_device &d) { ASSERT_EQ(drv_inventory_push(&inv, &d), 0); }
};

// The six members of every record, one line each, for comparing inventories.
inline std::string members_of(const drv_inventory &inv) {
    std::string s;
    for (size_t i = 0; i < inv.count; i++)
        for (int m = 0; m < KD_MEMBERS; m++)
            s += std::string(kd_member_names[m]) + "=" + kd_member(&inv.items[i], m) + "\n";
    return s;
}

// A device object as the library writes it; members not given are empty.
inline std::string device(const std::string &id, const std::string &desc = "",
                          const std::string &vendor = "", const std::string &version = "",
                          const std::string &cls = "") {
    return R"({"id":")" + id + R"(","desc":")" + desc + R"(","vendor":")" + vendor +
           R"(","driver_version":")" + version + R"(","driver_date":"","class":")" + cls + "\"}";
}

inline const std::string ahci = device("pci:0000:00:1f.2", "PCI 8086:2922 [ahci]", "Intel (8086)",
                                       "3.0", "Mass storage (0x010601)");
inline const std::string mouse =
    device("usb:1-1.4", "Logitech Mouse [usbhid]", "Logitech (0x046d)", "", "USB");

// Device objects one a line, as --lines writes them.
inline std::string lines(const std::vector<std::string> &objects) {
    std::string s;
    for (const auto &o : objects) s += o + "\n";
    return s;
}

}  // namespace kd_test
