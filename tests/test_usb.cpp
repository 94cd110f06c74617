// USB enumeration on small fake sysfs trees, through the library's public requests.
#include <dirent.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"

namespace {

using kd_test::d;
using kd_test::dir_order;
using kd_test::enumerate;
using kd_test::euro;
using kd_test::f;
using kd_test::l;
using kd_test::list;
using kd_test::node;
using kd_test::record;
using kd_test::rep;

// Relative to the root of the fake tree. The final slash lets entry names be appended directly.
const std::string bus = "sys/bus/usb/devices/";
const std::string hc = "devices/pci0000:00/0000:00:14.0/";  // below sys/

// Attribute files of one USB device directory; nullptr: no such file. The attribute texts get a
// line feed appended; the uevent text is written as given.
struct usb_attrs {
    // A null pointer and an empty text differ: the first leaves the file out, the second makes a
    // file holding only a line feed. The pointers are borrowed, so the strings behind them must
    // live until add_usb has run. Rows set members by name, which C++ allows only in the order
    // declared here.
    const char *id_vendor = nullptr, *id_product = nullptr, *manufacturer = nullptr,
               *product = nullptr, *uevent = nullptr;
    const char *driver = nullptr;  // target name of the "driver" link
};

// The bus entry `entry`, a link to sys/`dir`, and that directory's files.
void add_usb(kd_test::tree &t, const std::string &entry, const std::string &dir,
             const usb_attrs &a) {
    // The entry sits in sys/bus/usb/devices/, so three steps up lead to sys/, from where dir
    // continues.
    t.add({l(bus + entry, "../../../" + dir), d("sys/" + dir)});
    const std::string p = "sys/" + dir + "/";
    auto attr = [&](const char *name, const char *text) {
        if (text) t.add(f(p + name, std::string(text) + "\n"));
    };
    attr("idVendor", a.id_vendor);
    attr("idProduct", a.id_product);
    attr("manufacturer", a.manufacturer);
    attr("product", a.product);
    if (a.uevent) t.add(f(p + "uevent", a.uevent));
    if (a.driver) {
        // One step up for each slash in the directory's path leads back to sys/. For
        // sys/devices/x, with two slashes, that is "../../". No driver directory is added here, so
        // the name has to come from the link's own text.
        std::string up;
        for (char c : "sys/" + dir)
            if (c == '/') up += "../";
        t.add(l(p + "driver", up + "bus/usb/drivers/" + a.driver));
    }
}

// A root hub, two interfaces and three devices; the records follow the directory's order.
TEST(Usb, BusWithHubInterfacesAndDevices) {
    // Six entries, three records: the root hub usb1 and the two interfaces, whose names hold a
    // colon, have an idVendor but must not be listed.
    kd_test::tree t;
    add_usb(t, "usb1", hc + "usb1",
            {.id_vendor = "1d6b",
             .id_product = "0002",
             .manufacturer = "Linux 6.1.0 xhci-hcd",
             .product = "xHCI Host Controller",
             .uevent = "DRIVER=usb\n"});
    add_usb(t, "1-0:1.0", hc + "usb1/1-0:1.0", {.id_vendor = "1d6b", .uevent = "DRIVER=hub\n"});
    add_usb(t, "1-1", hc + "usb1/1-1",
            {.id_vendor = "05e3",
             .id_product = "0608",
             .product = "USB2.0 Hub",
             .uevent = "DRIVER=usb\n"});
    add_usb(t, "1-1:1.0", hc + "usb1/1-1/1-1:1.0", {.id_vendor = "05e3", .uevent = "DRIVER=hub\n"});
    add_usb(t, "1-2", hc + "usb1/1-2",
            {.id_vendor = "0bda",
             .id_product = "0129",
             .manufacturer = "Generic",
             .product = "USB2.0-CRW",
             .uevent = "DRIVER=usb\n"});
    add_usb(t, "2-1", hc + "usb2/2-1",
            {.id_vendor = "8087",
             .id_product = "0029",
             .uevent = "MAJOR=189\nMINOR=128\nDEVTYPE=usb_device\n"});
    t.use();

    // Keyed by entry name because the order in which a directory yields its entries is not fixed.
    // The fields are id, description, vendor, driver version, driver date and class. A vendor with
    // a manufacturer string reads "Generic (0x0bda)"; without one it is the bare "0x05e3".
    const std::map<std::string, record> want = {
        {"1-1", {"usb:1-1", "USB2.0 Hub [usb]", "0x05e3", "", "", "USB"}},
        {"1-2", {"usb:1-2", "Generic USB2.0-CRW [usb]", "Generic (0x0bda)", "", "", "USB"}},
        {"2-1", {"usb:2-1", "USB 8087:0029", "0x8087", "", "", "USB"}},
    };
    const std::map<std::string, std::string> drivers = {
        {"1-1", "usb"}, {"1-2", "usb"}, {"2-1", ""}};
    std::vector<record> recs;
    std::vector<std::string> order;
    // Puts the expected records in the order the directory gives, passing over the entries that
    // must not appear.
    for (const std::string &name : dir_order(t.path(bus))) {
        const auto it = want.find(name);
        if (it == want.end()) continue;
        order.push_back(name);
        recs.push_back(it->second);
    }
    // Without this check, entries missing from the tree would shorten the expected list too, and
    // the comparisons below could pass with too few records.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(kd_test::take(drv_list()), kd_test::json_list(recs));
    EXPECT_EQ(kd_test::take(drv_export_csv()), kd_test::csv_text(recs));
    EXPECT_STREQ(drv_last_error(), "");

    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 3u);
    // The driver is checked here as a field of its own, apart from the bracketed name in the
    // description. 2-1 has a uevent without a DRIVER line and no driver link, so its driver is
    // empty.
    for (size_t i = 0; i < devs.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(std::string(devs[i].id), "usb:" + order[i]);
        EXPECT_EQ(std::string(devs[i].driver), drivers.at(order[i]));
    }
}

TEST(Usb, SkippedEntries) {
    kd_test::tree t;
    // One complete set of attributes for all entries, so whether an entry is listed depends on its
    // name alone.
    const usb_attrs any{
        .id_vendor = "046d", .id_product = "c52b", .product = "Receiver", .uevent = "DRIVER=usb\n"};
    // The names walked have a dash and no colon; those skipped further down either lack the dash
    // or have a colon. "usb1-1" shows that starting with "usb" is not enough to be skipped.
    for (const char *walked : {"1-1", "1-1.4", "usb1-1"}) add_usb(t, walked, hc + walked, any);
    // Each of these would give a record if it were walked.
    for (const char *skipped : {"usb1", "usb12", "usb", "1-1:1.0", "hub"})
        add_usb(t, skipped, hc + "x/" + skipped, any);
    // These names would pass, but none leads to a directory: one is a file, one points nowhere,
    // and one points at the product file that the entry 1-1 made above.
    t.add({
        f(bus + "3-1", "046d\n"),                          // plain file
        l(bus + "3-2", "../../../" + hc + "missing"),      // dangling link
        l(bus + "3-3", "../../../" + hc + "1-1/product"),  // link to a file
    });
    t.use();
    // A set, because the order of the directory does not matter here.
    std::set<std::string> ids;
    for (const record &r : list()) ids.insert(r.id);
    EXPECT_EQ(ids, (std::set<std::string>{"usb:1-1", "usb:1-1.4", "usb:usb1-1"}));
}

// One device and the record it should give. The defaults describe a listed device at 1-1 without a
// driver, so a row names only what differs; when listed is false, the expected record is not
// looked at.
struct usb_case {
    const char *name;
    std::string entry = "1-1";
    usb_attrs attrs;
    // Nodes outside the device's own directory, such as a module's version file.
    std::vector<node> extra = {};
    bool listed = true;
    record expected = {};
    std::string expected_driver = {};
};

// Texts near the length limits are built first, then each row runs alone in a tree of its own. An
// id holds at most 127 bytes, four of them taken by "usb:", and the manufacturer and product
// strings are cut to 127 bytes each. A cut never leaves part of a character.
TEST(Usb, Records) {
    // 200 bytes in all, of which the first 123 fit after "usb:".
    const std::string long_entry = "1-" + rep(198, 'p');
    // 122 bytes and then a three-byte euro sign. The limit of 123 would keep one byte of the sign,
    // so the whole sign goes and 122 bytes remain.
    const std::string utf8_entry = "1-" + rep(120, 'p') + euro;
    // Joined by a space these make 127 + 1 + 127 = 255 bytes. The row that uses them expects the
    // suffix " [usb]" to be left off whole, not cut, while the driver field still says usb.
    const std::string m127 = rep(127, 'm'), p127 = rep(127, 'p');
    // Cut to 127 bytes each, these have to give the same texts as m127 and p127.
    const std::string m200 = rep(200, 'm'), p200 = rep(200, 'p');
    const std::string euros43 = [] {
        std::string s;
        for (int i = 0; i < 43; ++i) s += euro;
        return s + "!";  // 130 bytes
    }();
    // 127 bytes would hold 42 euro signs and one byte of the next, so 42 * 3 = 126 bytes are kept.
    const std::string euros42 = euros43.substr(0, 126);
    // 128 bytes: a cut at 127 would split the two-byte character, so only the 126 p's remain.
    const std::string p126_e_acute = rep(126, 'p') + kd_test::e_acute;
    const usb_case cases[] = {
        {.name = "no idVendor",
         .attrs = {.id_product = "c52b",
                   .manufacturer = "Logitech",
                   .product = "Receiver",
                   .uevent = "DRIVER=usb\n"},
         .listed = false},
        {.name = "blank idVendor",
         .attrs = {.id_vendor = "",
                   .id_product = "c52b",
                   .manufacturer = "Logitech",
                   .product = "Receiver",
                   .uevent = "DRIVER=usb\n"},
         .listed = false},
        {.name = "no idProduct, no product",
         .attrs = {.id_vendor = "046d", .uevent = "DRIVER=usb\n"},
         .expected = {"usb:1-1", "USB 046d:???? [usb]", "0x046d", "", "", "USB"},
         .expected_driver = "usb"},
        {.name = "empty idProduct",
         .attrs = {.id_vendor = "046d", .id_product = "", .uevent = "DRIVER=usb\n"},
         .expected = {"usb:1-1", "USB 046d:???? [usb]", "0x046d", "", "", "USB"},
         .expected_driver = "usb"},
        {.name = "manufacturer only",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .manufacturer = "Generic",
                   .uevent = "DRIVER=usb\n"},
         .expected = {"usb:1-1", "USB 046d:c52b [usb]", "Generic (0x046d)", "", "", "USB"},
         .expected_driver = "usb"},
        {.name = "product only",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .product = "USB Receiver",
                   .uevent = "DRIVER=usb\n"},
         .expected = {"usb:1-1", "USB Receiver [usb]", "0x046d", "", "", "USB"},
         .expected_driver = "usb"},
        {.name = "manufacturer and product",
         .attrs = {.id_vendor = "046D",
                   .id_product = "c52b",
                   .manufacturer = "Logitech",
                   .product = "USB Receiver",
                   .uevent = "DRIVER=usbfs\n"},
         .expected = {"usb:1-1", "Logitech USB Receiver [usbfs]", "Logitech (0x046D)", "", "",
                      "USB"},
         .expected_driver = "usbfs"},
        {.name = "driver from the link",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .uevent = "DEVTYPE=usb_device\n",
                   .driver = "usbfs"},
         .expected = {"usb:1-1", "USB 046d:c52b [usbfs]", "0x046d", "", "", "USB"},
         .expected_driver = "usbfs"},
        {.name = "DRIVER line wins over the link",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .uevent = "DRIVER=usb\n",
                   .driver = "other"},
         .expected = {"usb:1-1", "USB 046d:c52b [usb]", "0x046d", "", "", "USB"},
         .expected_driver = "usb"},
        {.name = "no driver at all",
         .attrs = {.id_vendor = "046d", .id_product = "c52b"},
         .expected = {"usb:1-1", "USB 046d:c52b", "0x046d", "", "", "USB"}},
        {.name = "module version",
         .attrs = {.id_vendor = "0781",
                   .id_product = "5581",
                   .product = "Ultra",
                   .uevent = "DRIVER=usb-storage\n"},
         .extra = {f("sys/module/usb_storage/version", "1.0\n")},
         .expected = {"usb:1-1", "Ultra [usb-storage]", "0x0781", "1.0", "", "USB"},
         .expected_driver = "usb-storage"},
        {.name = "entry name cut to 123",
         .entry = long_entry,
         .attrs = {.id_vendor = "046d", .id_product = "c52b"},
         .expected = {"usb:" + long_entry.substr(0, 123), "USB 046d:c52b", "0x046d", "", "",
                      "USB"}},
        {.name = "entry name cut before a partial char",
         .entry = utf8_entry,
         .attrs = {.id_vendor = "046d", .id_product = "c52b"},
         .expected = {"usb:1-" + rep(120, 'p'), "USB 046d:c52b", "0x046d", "", "", "USB"}},
        {.name = "127 + 127 leaves the driver off",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .manufacturer = m127.c_str(),
                   .product = p127.c_str(),
                   .uevent = "DRIVER=usb\n"},
         .expected = {"usb:1-1", m127 + " " + p127, m127 + " (0x046d)", "", "", "USB"},
         .expected_driver = "usb"},
        {.name = "strings cut to 127",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .manufacturer = m200.c_str(),
                   .product = p200.c_str()},
         .expected = {"usb:1-1", m127 + " " + p127, m127 + " (0x046d)", "", "", "USB"}},
        {.name = "product of 3-byte chars cut before a partial char",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .product = euros43.c_str(),
                   .uevent = "DRIVER=usb\n"},
         .expected = {"usb:1-1", euros42 + " [usb]", "0x046d", "", "", "USB"},
         .expected_driver = "usb"},
        {.name = "product cut before a partial 2-byte char",
         .attrs = {.id_vendor = "046d", .id_product = "c52b", .product = p126_e_acute.c_str()},
         .expected = {"usb:1-1", rep(126, 'p'), "0x046d", "", "", "USB"}},
        {.name = "manufacturer cut before a partial char",
         .attrs = {.id_vendor = "046d",
                   .id_product = "c52b",
                   .manufacturer = euros43.c_str(),
                   .product = "X"},
         .expected = {"usb:1-1", euros42 + " X", euros42 + " (0x046d)", "", "", "USB"}},
    };
    for (const usb_case &c : cases) {
        SCOPED_TRACE(c.name);
        kd_test::tree t{d(bus)};
        // The directory is the same for each row, so a long entry name affects only the link in
        // the bus directory and the id made from it.
        add_usb(t, c.entry, hc + "usb1/dev", c.attrs);
        for (const node &n : c.extra) t.add(n);
        t.use();
        if (c.listed) {
            // Checks that the device is the only record, and its driver along with the record's
            // fields.
            kd_test::expect_one_record(c.expected, c.expected_driver);
        } else {
            EXPECT_TRUE(list().empty());
        }
    }
}

// A product string that is itself ill-formed UTF-8 is kept as read: listing that device fails,
// while a request that leaves it out succeeds and CSV carries the bytes through.
TEST(Usb, IllFormedProductString) {
    // The second text is split in two because a hex escape takes in all the hex digits that
    // follow: written in one piece, \x80 would swallow the a and the d.
    for (const char *bad : {"Bad\xE2\x82",
                            "B\x80"
                            "ad"}) {
        SCOPED_TRACE(bad);
        kd_test::tree t;
        add_usb(t, "1-1", hc + "usb1/1-1",
                {.id_vendor = "046d", .id_product = "c52b", .product = bad});
        add_usb(t, "1-2", hc + "usb1/1-2",
                {.id_vendor = "0bda", .id_product = "0129", .product = "Good"});
        t.use();
        // take gives "<null>" for a null result. yyjson does not write a string that is not valid
        // UTF-8, so one such product makes the whole list fail, the good device included.
        EXPECT_EQ(kd_test::take(drv_list()), "<null>");
        EXPECT_STREQ(drv_last_error(), "yyjson_mut_write failed");
        // The search ignores case and matches only the second device, so the ill-formed text never
        // reaches the writer. A request that succeeds also clears the error left by the one
        // before.
        const std::string found = kd_test::take(drv_find("good"));
        EXPECT_STREQ(drv_last_error(), "");
        const std::vector<record> recs = kd_test::parse_list(found.c_str());
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].id, "usb:1-2");
        const std::string csv = kd_test::take(drv_export_csv());
        // The row is compared byte for byte, with the product neither repaired nor quoted and the
        // version and date empty.
        EXPECT_NE(csv.find(std::string("usb:1-1,") + bad + ",0x046d,,,USB\n"), std::string::npos)
            << csv;
    }
}

// The order between the buses is fixed even though the order within each one follows its
// directory, so only the prefix of each id is checked against its position.
TEST(Usb, UsbRecordsFollowPciRecords) {
    kd_test::tree t;
    for (const char *slot : {"0000:00:01.0", "0000:00:02.0"}) {
        // The device's directory comes into being only through the path of its uevent file, and
        // the link climbs three levels to sys/ as in add_usb.
        t.add({l(std::string("sys/bus/pci/devices/") + slot,
                 std::string("../../../devices/pci0000:00/") + slot),
               f(std::string("sys/devices/pci0000:00/") + slot + "/uevent", "PCI_ID=8086:1237\n")});
    }
    add_usb(t, "1-1", hc + "usb1/1-1", {.id_vendor = "046d", .id_product = "c52b"});
    add_usb(t, "1-2", hc + "usb1/1-2", {.id_vendor = "0bda", .id_product = "0129"});
    t.use();
    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 4u);
    // Two PCI slots were added, so positions 0 and 1 have to be PCI and the other two USB.
    for (size_t i = 0; i < devs.size(); ++i)
        EXPECT_EQ(std::string(devs[i].id).substr(0, 4), i < 2 ? "pci:" : "usb:") << devs[i].id;
    const std::vector<record> recs = list();
    ASSERT_EQ(recs.size(), 4u);
    // The JSON list has to give the same devices in the same order as enumeration, whatever order
    // the directories gave.
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].id, devs[i].id);
}

}  // namespace
