// Stand-in back-end: pushes a table of records set by the test, and fails on request.
#include "fake_backend.h"

#include <cstring>
#include <utility>

namespace {

std::vector<drv_device> g_devices;
bool g_fail = false;
std::size_t g_fail_after = 0;
int g_calls = 0;

template <std::size_t N>
void put(char (&dst)[N], std::string_view src) {
    const std::size_t n = src.size() < N - 1 ? src.size() : N - 1;
    if (n > 0) std::memcpy(dst, src.data(), n);  // an empty view may have no data
    dst[n] = '\0';
}

}  // namespace

namespace kd_test {

void fake_devices(std::vector<drv_device> devices) {
    g_devices = std::move(devices);
}

void fake_fail_after(std::size_t pushed) {
    g_fail = true;
    g_fail_after = pushed;
}

void fake_succeed() {
    g_fail = false;
}

int fake_enumerations() {
    return g_calls;
}

drv_device device(std::string_view id, std::string_view desc, std::string_view vendor,
                  std::string_view driver_version, std::string_view driver_date,
                  std::string_view cls, std::string_view driver) {
    drv_device dev{};
    put(dev.id, id);
    put(dev.desc, desc);
    put(dev.vendor, vendor);
    put(dev.driver_version, driver_version);
    put(dev.driver_date, driver_date);
    put(dev.class_, cls);
    put(dev.driver, driver);
    return dev;
}

}  // namespace kd_test

extern "C" int drv_plat_enumerate(drv_inventory *inv) {
    ++g_calls;
    for (std::size_t i = 0; i < g_devices.size(); ++i) {
        if (g_fail && i == g_fail_after) break;
        if (drv_inventory_push(inv, &g_devices[i]) != 0) return -1;
    }
    if (g_fail) {
        // What a push that cannot grow the block leaves behind.
        drv_set_error("out of memory growing inventory");
        return -1;
    }
    return 0;
}

extern "C" const char *drv_plat_name(void) {
    return "fake";
}
