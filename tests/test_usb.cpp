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
using kd_test::expect_fields;
using kd_test::f;
using kd_test::l;
using kd_test::list;
using kd_test::node;
using kd_test::record;
using kd_test::rep;

const std::string bus = "sys/bus/usb/devices/";
const std::string hc = "devices/pci0000:00/0000:00:14.0/";  // below sys/

// Attribute files of one USB device directory; nullptr: no such file. The attribute texts get a
// line feed appended; the uevent text is written as given.
struct usb_attrs {
    const char *id_vendor = nullptr, *id_product = nullptr, *manufacturer = nullptr,
               *product = nullptr, *uevent = nullptr;
    const char *driver = nullptr;  // target name of the "driver" link
};

// The bus entry `entry`, a link to sys/`dir`, and that directory's files.
void add_usb(kd_test::tree &t, const std::string &entry, const std::string &dir,
             const usb_attrs &a) {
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
        std::string up;
        for (char c : "sys/" + dir)
            if (c == '/') up += "../";
        t.add(l(p + "driver", up + "bus/usb/drivers/" + a.driver));
    }
}

// A root hub, two interfaces and three devices; the records follow the directory's order.
TEST(Usb, BusWithHubInterfacesAndDevices) {
    kd_test::tree t;
    add_usb(t, "usb1", hc + "usb1",
            {"1d6b", "0002", "Linux 6.1.0 xhci-hcd", "xHCI Host Controller", "DRIVER=usb\n"});
    add_usb(t, "1-0:1.0", hc + "usb1/1-0:1.0", {"1d6b", nullptr, nullptr, nullptr, "DRIVER=hub\n"});
    add_usb(t, "1-1", hc + "usb1/1-1", {"05e3", "0608", nullptr, "USB2.0 Hub", "DRIVER=usb\n"});
    add_usb(t, "1-1:1.0", hc + "usb1/1-1/1-1:1.0",
            {"05e3", nullptr, nullptr, nullptr, "DRIVER=hub\n"});
    add_usb(t, "1-2", hc + "usb1/1-2", {"0bda", "0129", "Generic", "USB2.0-CRW", "DRIVER=usb\n"});
    add_usb(t, "2-1", hc + "usb2/2-1",
            {"8087", "0029", nullptr, nullptr, "MAJOR=189\nMINOR=128\nDEVTYPE=usb_device\n"});
    t.use();

    const std::map<std::string, record> want = {
        {"1-1", {"usb:1-1", "USB2.0 Hub [usb]", "0x05e3", "", "", "USB"}},
        {"1-2", {"usb:1-2", "Generic USB2.0-CRW [usb]", "Generic (0x0bda)", "", "", "USB"}},
        {"2-1", {"usb:2-1", "USB 8087:0029", "0x8087", "", "", "USB"}},
    };
    const std::map<std::string, std::string> drivers = {
        {"1-1", "usb"}, {"1-2", "usb"}, {"2-1", ""}};
    std::vector<record> recs;
    std::vector<std::string> order;
    for (const std::string &name : dir_order(t.path(bus))) {
        const auto it = want.find(name);
        if (it == want.end()) continue;
        order.push_back(name);
        recs.push_back(it->second);
    }
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(kd_test::take(drv_list()), kd_test::json_list(recs));
    EXPECT_EQ(kd_test::take(drv_export_csv()), kd_test::csv_text(recs));
    EXPECT_STREQ(drv_last_error(), "");

    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 3u);
    for (size_t i = 0; i < devs.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(std::string(devs[i].id), "usb:" + order[i]);
        EXPECT_EQ(std::string(devs[i].driver), drivers.at(order[i]));
    }
}

TEST(Usb, SkippedEntries) {
    kd_test::tree t;
    const usb_attrs any{"046d", "c52b", nullptr, "Receiver", "DRIVER=usb\n"};
    for (const char *walked : {"1-1", "1-1.4", "usb1-1"}) add_usb(t, walked, hc + walked, any);
    // Each of these would give a record if it were walked.
    for (const char *skipped : {"usb1", "usb12", "usb", "1-1:1.0", "hub"})
        add_usb(t, skipped, hc + "x/" + skipped, any);
    t.add({
        f(bus + "3-1", "046d\n"),                          // plain file
        l(bus + "3-2", "../../../" + hc + "missing"),      // dangling link
        l(bus + "3-3", "../../../" + hc + "1-1/product"),  // link to a file
    });
    t.use();
    std::set<std::string> ids;
    for (const record &r : list()) ids.insert(r.id);
    EXPECT_EQ(ids, (std::set<std::string>{"usb:1-1", "usb:1-1.4", "usb:usb1-1"}));
}

struct usb_case {
    const char *name;
    std::string entry;
    usb_attrs attrs;
    std::vector<node> extra;
    bool listed;
    record expected;
    std::string expected_driver;
};

TEST(Usb, Records) {
    const std::string long_entry = "1-" + rep(198, 'p');
    const std::string utf8_entry = "1-" + rep(120, 'p') + euro;
    const std::string m127 = rep(127, 'm'), p127 = rep(127, 'p');
    const std::string m200 = rep(200, 'm'), p200 = rep(200, 'p');
    const std::string euros43 = [] {
        std::string s;
        for (int i = 0; i < 43; ++i) s += euro;
        return s + "!";  // 130 bytes
    }();
    const std::string euros42 = euros43.substr(0, 126);
    const std::string p126_e_acute = rep(126, 'p') + kd_test::e_acute;
    const usb_case cases[] = {
        {"no idVendor",
         "1-1",
         {nullptr, "c52b", "Logitech", "Receiver", "DRIVER=usb\n"},
         {},
         false,
         {},
         ""},
        {"blank idVendor",
         "1-1",
         {"", "c52b", "Logitech", "Receiver", "DRIVER=usb\n"},
         {},
         false,
         {},
         ""},
        {"no idProduct, no product",
         "1-1",
         {"046d", nullptr, nullptr, nullptr, "DRIVER=usb\n"},
         {},
         true,
         {"usb:1-1", "USB 046d:???? [usb]", "0x046d", "", "", "USB"},
         "usb"},
        {"empty idProduct",
         "1-1",
         {"046d", "", nullptr, nullptr, "DRIVER=usb\n"},
         {},
         true,
         {"usb:1-1", "USB 046d:???? [usb]", "0x046d", "", "", "USB"},
         "usb"},
        {"manufacturer only",
         "1-1",
         {"046d", "c52b", "Generic", nullptr, "DRIVER=usb\n"},
         {},
         true,
         {"usb:1-1", "USB 046d:c52b [usb]", "Generic (0x046d)", "", "", "USB"},
         "usb"},
        {"product only",
         "1-1",
         {"046d", "c52b", nullptr, "USB Receiver", "DRIVER=usb\n"},
         {},
         true,
         {"usb:1-1", "USB Receiver [usb]", "0x046d", "", "", "USB"},
         "usb"},
        {"manufacturer and product",
         "1-1",
         {"046D", "c52b", "Logitech", "USB Receiver", "DRIVER=usbfs\n"},
         {},
         true,
         {"usb:1-1", "Logitech USB Receiver [usbfs]", "Logitech (0x046D)", "", "", "USB"},
         "usbfs"},
        {"driver from the link",
         "1-1",
         {"046d", "c52b", nullptr, nullptr, "DEVTYPE=usb_device\n", "usbfs"},
         {},
         true,
         {"usb:1-1", "USB 046d:c52b [usbfs]", "0x046d", "", "", "USB"},
         "usbfs"},
        {"DRIVER line wins over the link",
         "1-1",
         {"046d", "c52b", nullptr, nullptr, "DRIVER=usb\n", "other"},
         {},
         true,
         {"usb:1-1", "USB 046d:c52b [usb]", "0x046d", "", "", "USB"},
         "usb"},
        {"no driver at all",
         "1-1",
         {"046d", "c52b"},
         {},
         true,
         {"usb:1-1", "USB 046d:c52b", "0x046d", "", "", "USB"},
         ""},
        {"module version",
         "1-1",
         {"0781", "5581", nullptr, "Ultra", "DRIVER=usb-storage\n"},
         {f("sys/module/usb_storage/version", "1.0\n")},
         true,
         {"usb:1-1", "Ultra [usb-storage]", "0x0781", "1.0", "", "USB"},
         "usb-storage"},
        {"entry name cut to 123",
         long_entry,
         {"046d", "c52b"},
         {},
         true,
         {"usb:" + long_entry.substr(0, 123), "USB 046d:c52b", "0x046d", "", "", "USB"},
         ""},
        {"entry name cut before a partial char",
         utf8_entry,
         {"046d", "c52b"},
         {},
         true,
         {"usb:1-" + rep(120, 'p'), "USB 046d:c52b", "0x046d", "", "", "USB"},
         ""},
        {"127 + 127 leaves the driver off",
         "1-1",
         {"046d", "c52b", m127.c_str(), p127.c_str(), "DRIVER=usb\n"},
         {},
         true,
         {"usb:1-1", m127 + " " + p127, m127 + " (0x046d)", "", "", "USB"},
         "usb"},
        {"strings cut to 127",
         "1-1",
         {"046d", "c52b", m200.c_str(), p200.c_str()},
         {},
         true,
         {"usb:1-1", m127 + " " + p127, m127 + " (0x046d)", "", "", "USB"},
         ""},
        {"product of 3-byte chars cut before a partial char",
         "1-1",
         {"046d", "c52b", nullptr, euros43.c_str(), "DRIVER=usb\n"},
         {},
         true,
         {"usb:1-1", euros42 + " [usb]", "0x046d", "", "", "USB"},
         "usb"},
        {"product cut before a partial 2-byte char",
         "1-1",
         {"046d", "c52b", nullptr, p126_e_acute.c_str()},
         {},
         true,
         {"usb:1-1", rep(126, 'p'), "0x046d", "", "", "USB"},
         ""},
        {"manufacturer cut before a partial char",
         "1-1",
         {"046d", "c52b", euros43.c_str(), "X"},
         {},
         true,
         {"usb:1-1", euros42 + " X", euros42 + " (0x046d)", "", "", "USB"},
         ""},
    };
    for (const usb_case &c : cases) {
        SCOPED_TRACE(c.name);
        kd_test::tree t{d(bus)};
        add_usb(t, c.entry, hc + "usb1/dev", c.attrs);
        for (const node &n : c.extra) t.add(n);
        t.use();
        const std::vector<record> recs = list();
        if (!c.listed) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        expect_fields(recs[0], c.expected);
        const std::vector<drv_device> devs = enumerate();
        ASSERT_EQ(devs.size(), 1u);
        EXPECT_EQ(std::string(devs[0].driver), c.expected_driver);
    }
}

// A product string that is itself ill-formed UTF-8 is kept as read: listing that device fails,
// while a request that leaves it out succeeds and CSV carries the bytes through.
TEST(Usb, IllFormedProductString) {
    for (const char *bad : {"Bad\xE2\x82",
                            "B\x80"
                            "ad"}) {
        SCOPED_TRACE(bad);
        kd_test::tree t;
        add_usb(t, "1-1", hc + "usb1/1-1", {"046d", "c52b", nullptr, bad});
        add_usb(t, "1-2", hc + "usb1/1-2", {"0bda", "0129", nullptr, "Good"});
        t.use();
        EXPECT_EQ(kd_test::take(drv_list()), "<null>");
        EXPECT_STREQ(drv_last_error(), "yyjson_mut_write failed");
        const std::string found = kd_test::take(drv_find("good"));
        EXPECT_STREQ(drv_last_error(), "");
        const std::vector<record> recs = kd_test::parse_list(found.c_str());
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].id, "usb:1-2");
        const std::string csv = kd_test::take(drv_export_csv());
        EXPECT_NE(csv.find(std::string("usb:1-1,") + bad + ",0x046d,,,USB\n"), std::string::npos)
            << csv;
    }
}

TEST(Usb, UsbRecordsFollowPciRecords) {
    kd_test::tree t;
    for (const char *slot : {"0000:00:01.0", "0000:00:02.0"}) {
        t.add({l(std::string("sys/bus/pci/devices/") + slot,
                 std::string("../../../devices/pci0000:00/") + slot),
               f(std::string("sys/devices/pci0000:00/") + slot + "/uevent", "PCI_ID=8086:1237\n")});
    }
    add_usb(t, "1-1", hc + "usb1/1-1", {"046d", "c52b"});
    add_usb(t, "1-2", hc + "usb1/1-2", {"0bda", "0129"});
    t.use();
    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 4u);
    for (size_t i = 0; i < devs.size(); ++i)
        EXPECT_EQ(std::string(devs[i].id).substr(0, 4), i < 2 ? "pci:" : "usb:") << devs[i].id;
    const std::vector<record> recs = list();
    ASSERT_EQ(recs.size(), 4u);
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].id, devs[i].id);
}

}  // namespace
