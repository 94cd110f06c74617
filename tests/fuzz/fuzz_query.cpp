// Fuzz target: drv_find with the input as query (up to its first NUL) against one fixed tree,
// built at the first call, compared with a filter of drv_list's result.
//
// The tree's texts are all well-formed UTF-8, so every request must succeed. The reference keeps
// the devices in one of whose six written fields, or in whose driver, the query occurs with ASCII
// letters folded. The drivers come from the table below, not from the output: two devices have
// a driver that their description shows cut short or not at all.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_tree_util.h"
#include "kestrune_drv.h"

namespace {

using kd_fuzz::row;

// These three strings have static storage in the namespace, so they are ready before the tree, a
// local static of the target, reads them at the first call. With 239 characters kept, the
// description shows "nvidia-" and 232 of the 240 x; the last 8 x and "-TAIL" are lost.
const std::string long_driver = "nvidia-" + std::string(240, 'x') + "-TAIL";  // 252 characters
const std::string long_manufacturer = "Maker " + std::string(121, 'm');       // 127 characters
const std::string long_product = "Product " + std::string(119, 'p');          // 127 characters

// Built once and then only read: every later drv_find reads the same files that drv_list read for
// `all`, so a change to the tree after construction would make the two disagree.
struct fixed_tree {
    kd_fuzz::scratch_tree tree;
    // Keys carry the "pci:" or "usb:" prefix so that they equal the id in a row's first field. A
    // device without a driver still needs an entry, with an empty string, because the constructor
    // compares the map's size with the list's.
    std::map<std::string, std::string> driver_of;  // id -> driver
    std::vector<row> all;

    // Makes the bus link and notes the expected driver, but writes no driver information; the
    // caller must add a matching uevent or driver link. The target climbs three levels from
    // sys/bus/pci/devices to sys, and its directory comes into being when the first file is
    // written below it.
    void pci(const std::string &slot, const std::string &driver) {
        tree.link("sys/bus/pci/devices/" + slot, "../../../devices/pci0000:00/" + slot);
        driver_of["pci:" + slot] = driver;
    }
    void usb(const std::string &name, const std::string &driver) {
        tree.link("sys/bus/usb/devices/" + name, "../../../devices/usb/" + name);
        driver_of["usb:" + name] = driver;
    }
    std::string pdev(const std::string &slot) { return "sys/devices/pci0000:00/" + slot + "/"; }
    std::string udev(const std::string &name) { return "sys/devices/usb/" + name + "/"; }

    fixed_tree() {
        pci("0000:00:00.0", "e1000e");
        tree.file(pdev("0000:00:00.0") + "uevent",
                  "DRIVER=e1000e\nPCI_CLASS=20000\nPCI_ID=8086:15BB\nPCI_SUBSYS_ID=17AA:2292\n"
                  "PCI_SLOT_NAME=0000:00:00.0\n");
        tree.file("sys/module/e1000e/version", "3.2.6-k\n");

        pci("0000:00:02.0", "bochs-drm");
        // The link dangles, as nothing creates that drivers folder, so the name has to come from
        // the link's text. The module folder below spells it bochs_drm, while the map keeps the
        // dash.
        tree.link(pdev("0000:00:02.0") + "driver", "../../../bus/pci/drivers/bochs-drm");
        tree.file(pdev("0000:00:02.0") + "vendor", "0x1234\n");
        tree.file(pdev("0000:00:02.0") + "device", "0x1111\n");
        tree.file(pdev("0000:00:02.0") + "class", "0x030000\n");
        tree.file("sys/module/bochs_drm/version", "1.2.3\n");

        pci("0000:00:03.0", "");
        tree.file(pdev("0000:00:03.0") + "vendor", "0x1af4\n");
        tree.file(pdev("0000:00:03.0") + "device", "0x1000\n");
        tree.file(pdev("0000:00:03.0") + "class", "0x020000\n");

        // The description keeps only the first 239 characters of this driver.
        pci("0000:01:00.0", long_driver);
        tree.file(pdev("0000:01:00.0") + "uevent",
                  "DRIVER=" + long_driver + "\nPCI_CLASS=30000\nPCI_ID=10DE:1EB8\n");

        pci("0000:00:1f.3", "snd_hda_intel");
        tree.file(pdev("0000:00:1f.3") + "uevent",
                  "DRIVER=snd_hda_intel\nPCI_CLASS=40300\nPCI_ID=8086:A0C8\n");

        // The root hub and the interface are linked directly rather than through usb(), so they
        // have no entry in driver_of. If drv_list reported either, the count check below would
        // fail.
        tree.link("sys/bus/usb/devices/usb1", "../../../devices/usb/usb1");
        tree.file(udev("usb1") + "idVendor", "1d6b\n");
        tree.link("sys/bus/usb/devices/1-1:1.0", "../../../devices/usb/1-1:1.0");

        usb("1-1", "usb");
        tree.file(udev("1-1") + "idVendor", "05e3\n");
        tree.file(udev("1-1") + "idProduct", "0608\n");
        tree.file(udev("1-1") + "product", "USB2.0 Hub\n");
        tree.file(udev("1-1") + "uevent", "DRIVER=usb\n");

        usb("1-2", "usb-storage");
        tree.file(udev("1-2") + "idVendor", "0bda\n");
        tree.file(udev("1-2") + "idProduct", "0129\n");
        tree.file(udev("1-2") + "manufacturer", "Generic\n");
        tree.file(udev("1-2") + "product", "USB2.0-CRW\n");
        tree.link(udev("1-2") + "driver", "../../../bus/usb/drivers/usb-storage");
        tree.file("sys/module/usb_storage/version", "1.0\n");

        usb("2-1", "");
        tree.file(udev("2-1") + "idVendor", "8087\n");
        tree.file(udev("2-1") + "idProduct", "0029\n");

        usb("3-1.4", "usbhid");
        tree.file(udev("3-1.4") + "idVendor", "046d\n");
        tree.file(udev("3-1.4") + "idProduct", "c52b\n");
        // In "\x63" and the split before "d", the letters c and d are hex digits: written plainly
        // after an escape, they would be taken as part of it.
        tree.file(udev("3-1.4") + "manufacturer",
                  "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8"
                  "d\xC3\xA9 GmbH\n");
        tree.file(udev("3-1.4") + "product", "Tastatur \xC3\x84\xC3\x96\xC3\x9C \xE2\x82\xAC\n");
        tree.file(udev("3-1.4") + "uevent", "DEVTYPE=usb_device\nDRIVER=usbhid\n");

        usb("3-2", "hid-generic");
        tree.file(udev("3-2") + "idVendor", "1234\n");
        tree.file(udev("3-2") + "idProduct", "ABCD\n");
        // Comma, quotes, backslash and, in the product, a tab must survive JSON escaping and
        // parsing unchanged.
        tree.file(udev("3-2") + "manufacturer", "Acme, \"Quoted\" \\ Co\n");
        tree.file(udev("3-2") + "product", "Mouse\tX [beta]\n");
        // The line ends in CR LF, yet the map holds the name without the CR, so a query containing
        // CR must not match through the driver.
        tree.file(udev("3-2") + "uevent", "DRIVER=hid-generic\r\n");

        // Manufacturer and product fill the description: no driver part at all.
        usb("3-3", "btusb");
        tree.file(udev("3-3") + "idVendor", "8087\n");
        tree.file(udev("3-3") + "idProduct", "0a2b\n");
        tree.file(udev("3-3") + "manufacturer", long_manufacturer + "\n");
        tree.file(udev("3-3") + "product", long_product + "\n");
        tree.file(udev("3-3") + "uevent", "DRIVER=btusb\n");

        // Must come after the last write to the tree, since this result becomes the reference for
        // every query.
        char *json = drv_list();
        if (json == nullptr) kd_fuzz::fail("drv_list failed: %s", drv_last_error());
        std::string why;
        if (!kd_fuzz::parse_json(json, all, why)) kd_fuzz::fail("drv_list: %s", why.c_str());
        drv_free_string(json);
        if (all.size() != driver_of.size()) {
            kd_fuzz::fail("drv_list gave %zu devices, the tree has %zu:\n%s", all.size(),
                          driver_of.size(), kd_fuzz::show(all).c_str());
        }
        // Every id must have a driver entry, because the lookup by operator[] in the target would
        // otherwise quietly insert an empty driver.
        for (const row &r : all) {
            if (driver_of.count(r[0]) == 0) kd_fuzz::fail("unknown device %s", r[0].c_str());
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static fixed_tree fixed;
    const auto *text = reinterpret_cast<const char *>(data);
    // An empty input may come with a null pointer, so strnlen is called only for a positive size.
    // The five bytes "ab\0cd" give the query "ab".
    const std::string query = size > 0 ? std::string(text, strnlen(text, size)) : std::string();

    std::vector<row> want;
    for (const row &r : fixed.all) {
        // Query "-tail" hits the long driver only here, as the description ends before that part;
        // "btusb" likewise finds 3-3 only through the map. An empty query hits every device.
        bool hit = kd_fuzz::contains_folded(fixed.driver_of[r[0]], query);
        for (const std::string &f : r) hit = hit || kd_fuzz::contains_folded(f, query);
        if (hit) want.push_back(r);
    }

    char *json = drv_find(query.c_str());
    if (json == nullptr) kd_fuzz::fail("drv_find failed: %s", drv_last_error());
    // A message left over from an earlier request would also be caught here.
    if (drv_last_error()[0] != '\0')
        kd_fuzz::fail("drv_find: success with message \"%s\"", drv_last_error());
    std::vector<row> got;
    std::string why;
    if (!kd_fuzz::parse_json(json, got, why)) kd_fuzz::fail("drv_find: %s: %s", why.c_str(), json);
    // Freed only after parsing, since the failure message above still prints the text.
    drv_free_string(json);
    // Compares order as well as content: `want` follows the order of drv_list, so drv_find must
    // keep it.
    if (got != want) {
        kd_fuzz::fail("drv_find: devices differ\ngot:\n%swant:\n%s", kd_fuzz::show(got).c_str(),
                      kd_fuzz::show(want).c_str());
    }
    return 0;
}
