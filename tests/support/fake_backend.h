// Stand-in back-end for tests that compile the core into themselves: drv_plat_enumerate pushes
// the records of a table set by the test instead of reading sysfs.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "kestrune_drv.h"

namespace kd_test {

// The records each following enumeration pushes, in this order (none at start).
void fake_devices(std::vector<drv_device> devices);

// Makes the following enumerations push only the first `pushed` records of the table and then
// fail the way an exhausted heap does: message "out of memory growing inventory", result -1.
void fake_fail_after(std::size_t pushed);

// Undoes fake_fail_after: enumerations push the whole table and succeed.
void fake_succeed();

// Number of drv_plat_enumerate calls so far.
int fake_enumerations();

// A record from its seven texts, in field order; each is cut to its field's width less one.
drv_device device(std::string_view id, std::string_view desc = {}, std::string_view vendor = {},
                  std::string_view driver_version = {}, std::string_view driver_date = {},
                  std::string_view cls = {}, std::string_view driver = {});

}  // namespace kd_test
