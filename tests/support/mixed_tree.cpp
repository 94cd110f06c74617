// Generated trees of mixed PCI and USB devices.
#include "mixed_tree.h"

#include <cstdio>
#include <string>

namespace kd_test {

namespace {

// Derives PCI and USB device nodes from an index alone, so the same counts give the same tree on
// each run. The two node builders pick ids, drivers, classes and missing files with different
// divisors of i, which mixes the shapes instead of repeating one pattern. add_mixed_devices lays
// down the bus, driver and module entries first, then the USB root hubs, then the devices from
// both builders. The driver tables are shared: they name the driver directories and also the
// drivers given to devices.
std::string hex4(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFFU);
    return buf;
}

constexpr const char *pci_drivers[] = {"e1000e", "nvidia", "virtio-pci", "r8169", "ahci"};
constexpr const char *usb_drivers[] = {"usb", "usbhid"};
// Modules with a version file (virtio-pci's under its module name); r8169 and usb have none.
constexpr const char *module_versions[][2] = {{"e1000e", "3.2.6-k"},
                                              {"nvidia", "535.54"},
                                              {"virtio_pci", "1"},
                                              {"ahci", "3.0"},
                                              {"usbhid", "v2.6"}};

// This controller's device number, 14, cannot clash with the generated PCI functions, whose device
// numbers run from 01 to 08.
const std::string usb_host = "sys/devices/pci0000:00/0000:00:14.0/";

}  // namespace

std::vector<node> pci_device_nodes(int i) {
    static constexpr unsigned vendors[] = {0x8086, 0x10de, 0x1af4, 0x10ec, 0x1002};
    static constexpr const char *classes[] = {"020000", "030000", "010601", "0c0330", "060400"};
    char buf[32];
    // i = 13 gives bus 1, device 6, function 1: "0000:01:06.1". The bus number wraps at i = 2048,
    // which gives the slot of i = 0 again, so indexes in one tree must stay below that.
    std::snprintf(buf, sizeof buf, "0000:%02x:%02x.%d", (i / 8) & 0xff, i % 8 + 1, i % 2);
    const std::string slot = buf;
    const std::string dev = "sys/devices/pci0000:00/" + slot;
    // For i = 7 the vendor is 1af4, the device 1007, the driver r8169 and the class 010601, in the
    // shape without a driver link (7 % 4 is 3).
    const std::string vendor = hex4(vendors[i % 5]);
    const std::string device = hex4(0x1000U + static_cast<unsigned>(i));
    const std::string driver = pci_drivers[(i / 2) % 5];
    const std::string cls = classes[(i / 3) % 5];
    const std::string id = vendor + ":" + device;

    std::vector<node> nodes{d(dev)};
    switch (i % 4) {
        case 0:
            nodes.push_back(
                f(dev + "/uevent", "DRIVER=" + driver + "\nPCI_CLASS=" + cls + "\nPCI_ID=" + id +
                                       "\nPCI_SUBSYS_ID=1AF4:1100\nPCI_SLOT_NAME=" + slot +
                                       "\nMODALIAS=pci:v0000\n"));
            break;
        case 1:
            nodes.push_back(f(dev + "/uevent", "PCI_CLASS=" + cls + "\nPCI_ID=" + id +
                                                   "\nPCI_SLOT_NAME=" + slot + "\n"));
            break;
        case 2:
            break;
        default:
            nodes.push_back(f(dev + "/uevent", "PCI_ID=" + id + "\nPCI_SLOT_NAME=" + slot + "\n"));
            break;
    }
    // The attribute files are written for all four shapes and agree with the uevent where there is
    // one, so either source gives the same ids and class.
    nodes.push_back(f(dev + "/vendor", "0x" + vendor + "\n"));
    nodes.push_back(f(dev + "/device", "0x" + device + "\n"));
    nodes.push_back(f(dev + "/class", "0x" + cls + "\n"));
    if (i % 4 != 3) nodes.push_back(l(dev + "/driver", "../../../bus/pci/drivers/" + driver));
    // The target is relative to sys/bus/pci/devices: three steps up lead to sys, so the link stays
    // inside the tree wherever its root is.
    nodes.push_back(l("sys/bus/pci/devices/" + slot, "../../../devices/pci0000:00/" + slot));
    return nodes;
}

std::vector<node> usb_device_nodes(int i) {
    const int bus = i / 8 + 1;
    const int port = i % 8;
    // Every third device is named as if behind a hub: i = 3 gives "1-4", i = 5 gives "1-1.5". The
    // "1." form keeps the two kinds of name from colliding on a bus.
    const std::string name = std::to_string(bus) + "-" +
                             (i % 3 == 2 ? "1." + std::to_string(port) : std::to_string(port + 1));
    const std::string rel = "usb" + std::to_string(bus) + "/" + name;  // below the host controller
    const std::string dev = usb_host + rel;
    const std::string link = "../../../devices/pci0000:00/0000:00:14.0/" + rel;
    const std::string intf = name + ":1.0";

    std::vector<node> nodes{d(dev), f(dev + "/idVendor", i % 2 == 0 ? "046d\n" : "8087\n")};
    if (i % 5 != 4) {
        // i = 0 gives c52b and i = 1 gives c52c; i = 4, 9 and so on have no idProduct file.
        nodes.push_back(f(dev + "/idProduct", hex4(0xC52BU + static_cast<unsigned>(i)) + "\n"));
    }
    if (i % 3 != 1) {
        // The parity test matches the one for idVendor, so 046d goes with Logitech and 8087 with
        // Intel.
        nodes.push_back(f(dev + "/manufacturer", i % 2 == 0 ? "Logitech\n" : "Intel Corp.\n"));
    }
    if (i % 4 != 3) {
        nodes.push_back(
            f(dev + "/product", i == 0 ? "Receiver, \"Unifying\"\n" : "Device " + name + "\n"));
    }
    // i = 0 names usb in its uevent, i = 1 links to usbhid, i = 2 has neither uevent nor link, and
    // i = 4 links to usb.
    switch (i % 3) {
        case 0:
            nodes.push_back(f(dev + "/uevent", "MAJOR=189\nDEVTYPE=usb_device\nDRIVER=usb\n"));
            break;
        case 1:
            nodes.push_back(f(dev + "/uevent", "MAJOR=189\nDEVTYPE=usb_device\n"));
            nodes.push_back(l(dev + "/driver", std::string("../../../../../../bus/usb/drivers/") +
                                                   usb_drivers[i % 2]));
            break;
        default:
            break;  // no driver
    }
    nodes.push_back(l("sys/bus/usb/devices/" + name, link));
    nodes.push_back(d(dev + "/" + intf));
    nodes.push_back(f(dev + "/" + intf + "/bInterfaceClass", "03\n"));
    nodes.push_back(l("sys/bus/usb/devices/" + intf, link + "/" + intf));
    return nodes;
}

void add_mixed_devices(tree &t, int pci, int usb) {
    // Made even when both counts are zero, so the tree then has two empty buses rather than none.
    t.add({d("sys/bus/pci/devices"), d("sys/bus/usb/devices")});
    for (const char *driver : pci_drivers) t.add(d(std::string("sys/bus/pci/drivers/") + driver));
    for (const char *driver : usb_drivers) t.add(d(std::string("sys/bus/usb/drivers/") + driver));
    for (const auto &[module, version] : module_versions) {
        t.add(f(std::string("sys/module/") + module + "/version", std::string(version) + "\n"));
    }
    // Rounds up to match bus i / 8 + 1 of the devices: 8 devices need one hub, 9 need two, and 0
    // make none.
    for (int bus = 1; bus <= (usb + 7) / 8; ++bus) {
        const std::string hub = "usb" + std::to_string(bus);
        t.add({f(usb_host + hub + "/idVendor", "1d6b\n"),
               f(usb_host + hub + "/idProduct", "0002\n"),
               f(usb_host + hub + "/product", "xHCI Host Controller\n"),
               f(usb_host + hub + "/uevent", "DEVTYPE=usb_device\nDRIVER=usb\n"),
               l("sys/bus/usb/devices/" + hub, "../../../devices/pci0000:00/0000:00:14.0/" + hub)});
    }
    for (int i = 0; i < pci; ++i) {
        for (const node &n : pci_device_nodes(i)) t.add(n);
    }
    for (int i = 0; i < usb; ++i) {
        for (const node &n : usb_device_nodes(i)) t.add(n);
    }
}

}  // namespace kd_test
