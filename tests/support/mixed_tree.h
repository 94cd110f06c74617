// Generated trees of many PCI and USB devices in the shapes real sysfs trees show, for tests
// that run requests over a whole tree (allocation failure, descriptor faults, threads, hotplug).
#pragma once

#include <vector>

#include "fixture.h"

namespace kd_test {

// The nodes of PCI function i (0, 1, ...), paths relative to the tree's root: its directory, its
// attribute files, its driver link and its bus entry. The shape cycles with i % 4: a full uevent;
// a uevent without DRIVER= (driver from the link); no uevent (ids and class from the attribute
// files); a uevent without PCI_CLASS and no driver. Drivers, some hyphenated, cycle with i / 2.
std::vector<node> pci_device_nodes(int i);

// The nodes of USB device i on bus i / 8 + 1: its directory, ids, strings, uevent or driver
// link, bus entry, and one interface with its own bus entry (skipped by the walker). Some have
// manufacturer and product strings (device 0's product needs CSV quoting), some only ids; some
// name their driver in the uevent, some by a link, some have none.
std::vector<node> usb_device_nodes(int i);

// The bus directories, driver directories, module versions (of some drivers only) and, for
// `usb` > 0, a root hub per USB bus; then PCI functions 0..pci-1 and USB devices 0..usb-1.
void add_mixed_devices(tree &t, int pci, int usb);

}  // namespace kd_test
