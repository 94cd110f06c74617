// PCI enumeration on small fake sysfs trees, through the library's public requests.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"

namespace {

using kd_test::csv_header;
using kd_test::d;
using kd_test::dir_order;
using kd_test::enumerate;
using kd_test::euro;
using kd_test::f;
using kd_test::json_list;
using kd_test::l;
using kd_test::list;
using kd_test::node;
using kd_test::record;
using kd_test::rep;

// Relative to the root of the fake tree, hence no leading slash. The closing slash lets an entry
// name be appended directly, and dir_order gets the same string to list the directory.
const std::string bus = "sys/bus/pci/devices/";
const std::string devices = "sys/devices/pci0000:00/";
// The bus entry `entry`, a link to the device directory `dir` (real sysfs shape).
node entry_link(const std::string &entry, const std::string &dir) {
    // The link lies in sys/bus/pci/devices, so three steps up reach sys, and the rest leads down
    // to devices/pci0000:00/dir. A different depth for bus would need a different number of "..".
    return l(bus + entry, "../../../devices/pci0000:00/" + dir);
}
// Places the driver link inside a device directory. The library takes the last part of the target
// as the driver name, so the target need not exist: Records expects "e1000e" without adding any
// directory for it.
node driver_link(const std::string &dir, const std::string &driver) {
    return l(devices + dir + "/driver", "../../../bus/pci/drivers/" + driver);
}

// MARK: - The two worked devices, end to end

TEST(Pci, DeviceWithUevent) {
    // Shared prefix of the device's files. The uevent file and the vendor and device files give
    // the same numbers in different spelling, 8086 against 0x8086, so the expected text shows
    // which source was read.
    const std::string dev = devices + "0000:00:1f.2/";
    kd_test::tree t{
        entry_link("0000:00:1f.2", "0000:00:1f.2"),
        f(dev + "uevent",
          "DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SUBSYS_ID=1AF4:1100\n"
          "PCI_SLOT_NAME=0000:00:1f.2\n"),
        driver_link("0000:00:1f.2", "ahci"),
        d("sys/bus/pci/drivers/ahci"),
        f(dev + "vendor", "0x8086\n"),
        f(dev + "device", "0x2922\n"),
        f(dev + "class", "0x010601\n"),
        f("sys/module/ahci/version", "3.0\n"),
    };
    t.use();
    // The missing 0x in "8086:2922" and "Intel (8086)" shows that the id came from PCI_ID.
    // PCI_CLASS=10601 has five digits and is padded to 0x010601; the version comes from
    // sys/module/ahci/version.
    const std::string json =
        "{\"devices\":[{\"id\":\"pci:0000:00:1f.2\",\"desc\":\"PCI 8086:2922 [ahci]\","
        "\"vendor\":\"Intel (8086)\",\"driver_version\":\"3.0\",\"driver_date\":\"\","
        "\"class\":\"Mass storage (0x010601)\"}]}";
    EXPECT_EQ(kd_test::take(drv_list()), json);
    EXPECT_EQ(kd_test::take(drv_export_csv()),
              csv_header +
                  "pci:0000:00:1f.2,PCI 8086:2922 [ahci],Intel (8086),3.0,,Mass storage "
                  "(0x010601)\n");
    // The filter ignores case: "INTEL" finds "Intel (8086)" and gives the same JSON as the full
    // list. A filter that matches nothing gives an empty list, not a null result, and leaves the
    // error text empty.
    EXPECT_EQ(kd_test::take(drv_find("INTEL")), json);
    EXPECT_EQ(kd_test::take(drv_find("usb")), "{\"devices\":[]}");
    EXPECT_STREQ(drv_last_error(), "");

    // Neither JSON nor CSV has a driver field of its own; the name shows there only in the
    // brackets of desc. The structs are read directly to check it alone.
    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_STREQ(devs[0].driver, "ahci");
}

// Without a uevent file the id is put together from the vendor and device files, whose text is
// kept as written, so the 0x stays in both desc and vendor. The driver name comes from the link,
// and with no module version file the version is empty.
TEST(Pci, DeviceWithoutUevent) {
    const std::string dev = devices + "0000:00:02.0/";
    kd_test::tree t{
        entry_link("0000:00:02.0", "0000:00:02.0"),
        driver_link("0000:00:02.0", "bochs-drm"),
        d("sys/bus/pci/drivers/bochs-drm"),
        f(dev + "vendor", "0x1234\n"),
        f(dev + "device", "0x1111\n"),
        f(dev + "class", "0x030000\n"),
    };
    t.use();
    EXPECT_EQ(kd_test::take(drv_list()),
              "{\"devices\":[{\"id\":\"pci:0000:00:02.0\",\"desc\":\"PCI 0x1234:0x1111 "
              "[bochs-drm]\",\"vendor\":\"QEMU (0x1234)\",\"driver_version\":\"\","
              "\"driver_date\":\"\",\"class\":\"Display (0x030000)\"}]}");
    EXPECT_EQ(kd_test::take(drv_export_csv()),
              csv_header +
                  "pci:0000:00:02.0,PCI 0x1234:0x1111 [bochs-drm],QEMU (0x1234),,,Display "
                  "(0x030000)\n");
    EXPECT_STREQ(drv_last_error(), "");

    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_STREQ(devs[0].driver, "bochs-drm");
}

// Two devices, the first complete, the second with nothing at all: nothing of the first may show
// in the second. The device directories are filled once the entries' order is known.
TEST(Pci, NothingCarriesOverToTheNextDevice) {
    // Both device directories start empty but must exist already, since entries that lead nowhere
    // are not counted. Their names p0 and p1 differ from the entries', so an id can't come from
    // the link target.
    kd_test::tree t{
        entry_link("0000:00:01.0", "p0"),
        entry_link("0000:00:02.0", "p1"),
        d(devices + "p0"),
        d(devices + "p1"),
    };
    // A directory listing has no guaranteed order. If the complete device were fixed in advance,
    // it might be read second, and then values left over from it could never show in the empty
    // one.
    const std::vector<std::string> order = dir_order(t.path(bus));
    ASSERT_EQ(order.size(), 2u);
    // Maps the first entry back to its directory: 0000:00:01.0 leads to p0, the other to p1.
    // Filling the wrong one would turn the test round.
    const std::string full = order[0] == "0000:00:01.0" ? "p0" : "p1";
    // These nodes go into the device directory and sys/module, not into the bus directory, so the
    // order read above still holds.
    t.add({
        f(devices + full + "/uevent",
          "DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SLOT_NAME=" + order[0] + "\n"),
        driver_link(full, "ahci"),
        f(devices + full + "/vendor", "0x8086\n"),
        f(devices + full + "/device", "0x2922\n"),
        f(devices + full + "/class", "0x010601\n"),
        f("sys/module/ahci/version", "3.0\n"),
    });
    t.use();
    const record first{"pci:" + order[0],        "PCI 8086:2922 [ahci]", "Intel (8086)", "3.0", "",
                       "Mass storage (0x010601)"};
    // What remains when a device has no readable files: the id and desc come from the entry name,
    // the class is the bare word PCI, and the rest is empty. A vendor, version or driver here
    // would be the first device's.
    const record second{"pci:" + order[1], "PCI " + order[1], "", "", "", "PCI"};
    // Both texts must list the devices in the order the directory gave them, so the pair is not
    // sorted before the comparison.
    EXPECT_EQ(kd_test::take(drv_list()), json_list({first, second}));
    EXPECT_EQ(kd_test::take(drv_export_csv()), kd_test::csv_text({first, second}));

    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_STREQ(devs[0].driver, "ahci");
    EXPECT_STREQ(devs[1].driver, "");
}

// MARK: - One device per case

const std::string default_entry = "0000:00:01.0";

// One row of the Records table. Members with defaults let a row name only what it is about, and
// designated initializers must follow the order of declaration, so moving a member breaks the
// rows. An expected_driver left out means that no driver may be found.
struct pci_case {
    const char *name;
    std::string entry = default_entry;
    // Bytes of the device directory's files; nullptr: no such file.
    const char *uevent = nullptr, *vendor = nullptr, *device = nullptr, *cls = nullptr;
    const char *driver = nullptr;  // target name of the "driver" link; nullptr: no link
    // Nodes outside the device directory, with paths from the tree's root. The hyphenated driver
    // row uses them for two version files: bochs_drm holds the right one and bochs-drm holds
    // "wrong", so the module lookup must turn hyphens into underscores while the driver name keeps
    // its own.
    std::vector<node> extra = {};
    record expected;
    std::string expected_driver = {};
};

// Builds a tree with one device and checks its single record. The directory is called dev whatever
// the entry is called, so an id that held "dev" would show that the link target had been used for
// it.
void run(const pci_case &c) {
    SCOPED_TRACE(c.name);
    const std::string dev = devices + "dev/";
    // The directory is added on its own because a row may bring no files at all; without it the
    // entry would be a dangling link and give no record.
    kd_test::tree t{entry_link(c.entry, "dev"), d(devices + "dev")};
    // A null pointer adds no file, which is not the same as an empty one: a missing file sends the
    // library to its next source.
    if (c.uevent) t.add(f(dev + "uevent", c.uevent));
    if (c.vendor) t.add(f(dev + "vendor", c.vendor));
    if (c.device) t.add(f(dev + "device", c.device));
    if (c.cls) t.add(f(dev + "class", c.cls));
    if (c.driver) t.add(driver_link("dev", c.driver));
    for (const node &n : c.extra) t.add(n);
    t.use();
    kd_test::expect_one_record(c.expected, c.expected_driver);
}

TEST(Pci, Records) {
    const std::string &e = default_entry;
    const std::string long_slot = rep(130, 's');
    // Longer than either limit. The id keeps 123 characters after "pci:", 127 in all, while desc
    // keeps 95 after "PCI ", 99 in all.
    const std::string long_entry = rep(130, 'n');
    // 6 + 57 = 63 characters. The vendor text keeps the first 31 of them, 0x8086 and 25 z, and
    // still names Intel, as the letters after the number don't hinder the lookup.
    const std::string v63 = "0x8086" + rep(57, 'z');
    // With v63 this overfills the fallback text: 63 characters, a colon and 31 d make the 95 that
    // are kept.
    const std::string d63 = rep(63, 'd');
    // Here 63 + 1 + 30 = 94 bytes come before the multi-byte character, leaving room for one byte
    // of it. It must be dropped whole, so the text ends after the 30 d.
    const std::string d_utf8 = rep(30, 'd') + euro + "dd";
    // "pci:" and 122 letters make 126 bytes, so the last character would cross the 127-byte end of
    // an id. The entry's name is expected all the same, as the text has no address shape.
    const std::string slot_utf8 = rep(122, 's') + euro;
    // The table holds bare pointers into these strings, so they must be named locals that outlive
    // it; c_str() of a temporary would dangle once its row was built.
    const std::string uevent_long_slot = "PCI_SLOT_NAME=" + long_slot + "\n";
    const std::string uevent_slot_utf8 = "PCI_SLOT_NAME=" + slot_utf8 + "\n";
    const std::string v63_line = v63 + "\n", d63_line = d63 + "\n", d_utf8_line = d_utf8 + "\n";
    // The rows settle which source wins. PCI_ID beats the vendor and device files even when its
    // vendor part is empty: ":2922" leaves the vendor blank although the file says 0x8086. The
    // DRIVER line beats the link. The slot name may set the id, but the fallback desc uses the
    // entry name. That fallback needs both files; a vendor file alone still fills the vendor
    // field.
    const pci_case cases[] = {
        {.name = "uevent id wins over the files",
         .uevent = "PCI_ID=10DE:1C82\nDRIVER=nouveau\n",
         .vendor = "0x8086\n",
         .device = "0x1234\n",
         .expected = {"pci:" + e, "PCI 10DE:1C82 [nouveau]", "NVIDIA (10DE)", "", "", "PCI"},
         .expected_driver = "nouveau"},
        {.name = "id without colon",
         .uevent = "PCI_ID=8086\n",
         .expected = {"pci:" + e, "PCI 8086", "Intel (8086)", "", "", "PCI"}},
        {.name = "id starting with a colon",
         .uevent = "PCI_ID=:2922\n",
         .vendor = "0x8086\n",
         .expected = {"pci:" + e, "PCI :2922", "", "", "", "PCI"}},
        {.name = "vendor token cut to 15",
         .uevent = "PCI_ID=000000000008086zzzz:1\n",
         .expected = {"pci:" + e, "PCI 000000000008086zzzz:1", "Intel (000000000008086)", "", "",
                      "PCI"}},
        {.name = "slot name names the id, entry the fallback text",
         .uevent = "PCI_SLOT_NAME=0000:05:00.0\n",
         .expected = {"pci:0000:05:00.0", "PCI " + e, "", "", "", "PCI"}},
        {.name = "slot name in capitals is an address",
         .uevent = "PCI_SLOT_NAME=ABCD:EF:1F.7\n",
         .expected = {"pci:ABCD:EF:1F.7", "PCI " + e, "", "", "", "PCI"}},
        {.name = "slot name a driver gave: the entry names the id",
         .entry = "0000:00:05.0",
         .uevent = "DRIVER=intel-ipu7\nPCI_CLASS=48000\nPCI_ID=8086:645D\n"
                   "PCI_SLOT_NAME=intel-ipu7\n",
         .driver = "intel-ipu7",
         .expected = {"pci:0000:00:05.0", "PCI 8086:645D [intel-ipu7]", "Intel (8086)", "", "",
                      "Multimedia (0x048000)"},
         .expected_driver = "intel-ipu7"},
        {.name = "long slot name is no address",
         .uevent = uevent_long_slot.c_str(),
         .expected = {"pci:" + e, "PCI " + e, "", "", "", "PCI"}},
        {.name = "slot name with UTF-8 is no address",
         .uevent = uevent_slot_utf8.c_str(),
         .expected = {"pci:" + e, "PCI " + e, "", "", "", "PCI"}},
        {.name = "entry name cut to 123 and 95",
         .entry = long_entry,
         .expected = {"pci:" + rep(123, 'n'), "PCI " + rep(95, 'n'), "", "", "", "PCI"}},
        {.name = "entry name with a leading dot",
         .entry = ".x",
         .expected = {"pci:.x", "PCI .x", "", "", "", "PCI"}},
        {.name = "vendor file without device file",
         .vendor = "0x1af4\n",
         .expected = {"pci:" + e, "PCI " + e, "Red Hat (virtio) (0x1af4)", "", "", "PCI"}},
        {.name = "device file without vendor file",
         .device = "0x1111\n",
         .expected = {"pci:" + e, "PCI " + e, "", "", "", "PCI"}},
        {.name = "nothing at all", .expected = {"pci:" + e, "PCI " + e, "", "", "", "PCI"}},
        {.name = "fallback text cut to 95",
         .vendor = v63_line.c_str(),
         .device = d63_line.c_str(),
         .expected = {"pci:" + e, "PCI " + v63 + ":" + rep(31, 'd'),
                      "Intel (0x8086" + rep(25, 'z') + ")", "", "", "PCI"}},
        {.name = "fallback text cut before a partial char",
         .vendor = v63_line.c_str(),
         .device = d_utf8_line.c_str(),
         .expected = {"pci:" + e, "PCI " + v63 + ":" + rep(30, 'd'),
                      "Intel (0x8086" + rep(25, 'z') + ")", "", "", "PCI"}},
        {.name = "uevent without driver uses the link",
         .uevent = "PCI_ID=8086:1234\n",
         .driver = "e1000e",
         .expected = {"pci:" + e, "PCI 8086:1234 [e1000e]", "Intel (8086)", "", "", "PCI"},
         .expected_driver = "e1000e"},
        {.name = "DRIVER line wins over the link",
         .uevent = "DRIVER=ahci\nPCI_ID=8086:2922\n",
         .driver = "other",
         .expected = {"pci:" + e, "PCI 8086:2922 [ahci]", "Intel (8086)", "", "", "PCI"},
         .expected_driver = "ahci"},
        {.name = "hyphenated driver keeps its name",
         .vendor = "0x1234\n",
         .device = "0x1111\n",
         .driver = "bochs-drm",
         .extra = {f("sys/module/bochs_drm/version", "1.2.3\n"),
                   f("sys/module/bochs-drm/version", "wrong\n")},
         .expected = {"pci:" + e, "PCI 0x1234:0x1111 [bochs-drm]", "QEMU (0x1234)", "1.2.3", "",
                      "PCI"},
         .expected_driver = "bochs-drm"},
    };
    // A fatal failure inside run returns from run only, so the remaining rows are still tried.
    for (const pci_case &c : cases) run(c);
}

// A slot name names the id only in the shape of an address, a domain of 4 to 8 digits (a VMD
// controller's are 10000 and up); anything else leaves the entry's.
TEST(Pci, SlotNamesThatAreNoAddress) {
    struct slot_case {
        const char *slot;
        bool address;
    };
    // The rows sit close to the edges of the shape: domains of 3 and 9 digits fail where 5 and 8
    // pass, and a single stray character before or after the address is enough to refuse it. The
    // accepted rows also show that lower-case hex digits will do.
    const slot_case cases[] = {
        {"000:05:00.0", false},      {"000000000:05:00.0", false}, {"0000:05:00.0x", false},
        {"0000:05:00", false},       {"0000:05:0.0", false},       {"0000:05:00.g", false},
        {"0000-05-00.0", false},     {"0000:05:00:0", false},      {" 0000:05:00.0", false},
        {"pci:0000:05:00.0", false}, {"10000:e1:00.0", true},      {"7fffffff:00:1f.7", true},
    };
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.slot);
        kd_test::tree t{entry_link(default_entry, "dev"),
                        f(devices + "dev/uevent", std::string("PCI_SLOT_NAME=") + c.slot + "\n")};
        t.use();
        const std::vector<record> recs = list();
        // Guards the index below, which would be undefined on an empty list. Being an ASSERT in
        // the test body, it also ends the loop, so later rows are not tried after a wrong count.
        ASSERT_EQ(recs.size(), 1u);
        // No slot in the table equals the default entry, so the id alone tells which of the two
        // names was taken.
        EXPECT_EQ(recs[0].id, c.address ? std::string("pci:") + c.slot : "pci:" + default_entry);
    }
}

TEST(Pci, VendorNames) {
    struct vcase {
        const char *id, *expected;
    };
    // The lookup goes by value, not spelling: 10de and 14E4 are both found, and the text repeats
    // the id in the case it was given. An id without a known name, such as 10EC, stands alone
    // without brackets.
    const vcase cases[] = {
        {"1002", "AMD (1002)"},    {"10de", "NVIDIA (10de)"},
        {"1234", "QEMU (1234)"},   {"14E4", "Broadcom (14E4)"},
        {"15ad", "VMware (15ad)"}, {"1AF4", "Red Hat (virtio) (1AF4)"},
        {"1b36", "QEMU (1b36)"},   {"8086", "Intel (8086)"},
        {"10EC", "10EC"},          {"0000", "0000"},
    };
    for (const vcase &c : cases) {
        SCOPED_TRACE(c.id);
        kd_test::tree t{entry_link("0000:00:01.0", "dev"),
                        f(devices + "dev/uevent", std::string("PCI_ID=") + c.id + ":0001\n")};
        t.use();
        const std::vector<record> recs = list();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].vendor, c.expected);
    }
}

// Class code from the uevent file (base 16) or from the "class" file (base 0).
TEST(Pci, ClassText) {
    struct ccase {
        const char *name;
        const char *uevent = nullptr, *cls = nullptr;  // nullptr: no such file
        const char *expected;
    };
    // The name comes from bits 16 to 23: C0330 is 0x0c0330, base class 0x0c, a serial bus. Higher
    // bits are dropped, so 1060400 becomes 0x060400. Zero is tested before that cut: "0" gives
    // plain PCI, but 1000000 is not zero and ends as Unclassified (0x000000). A PCI_CLASS value
    // that is present but useless still keeps the class file from being read; only an empty or
    // missing one lets it in.
    const ccase cases[] = {
        {.name = "uevent hex", .uevent = "PCI_CLASS=C0330\n", .expected = "Serial bus (0x0c0330)"},
        {.name = "uevent lower-case hex",
         .uevent = "PCI_CLASS=c0330\n",
         .expected = "Serial bus (0x0c0330)"},
        {.name = "uevent leading zero is still hex",
         .uevent = "PCI_CLASS=060400\n",
         .expected = "Bridge (0x060400)"},
        {.name = "uevent zero, class file unread",
         .uevent = "PCI_CLASS=0\n",
         .cls = "0x030000\n",
         .expected = "PCI"},
        {.name = "uevent not a number, class file unread",
         .uevent = "PCI_CLASS=zz\n",
         .cls = "0x030000\n",
         .expected = "PCI"},
        {.name = "uevent base class not named",
         .uevent = "PCI_CLASS=400000\n",
         .expected = "PCI (0x400000)"},
        {.name = "uevent vendor-specific",
         .uevent = "PCI_CLASS=FF0000\n",
         .expected = "Vendor-specific (0xff0000)"},
        {.name = "uevent longest name",
         .uevent = "PCI_CLASS=130000\n",
         .expected = "Non-essential instrumentation (0x130000)"},
        {.name = "uevent bits above 23",
         .uevent = "PCI_CLASS=1060400\n",
         .expected = "Bridge (0x060400)"},
        {.name = "uevent only bits above 23",
         .uevent = "PCI_CLASS=1000000\n",
         .expected = "Unclassified (0x000000)"},
        {.name = "empty uevent value reads the file",
         .uevent = "PCI_CLASS=\n",
         .cls = "0x020000\n",
         .expected = "Network (0x020000)"},
        {.name = "no key reads the file",
         .uevent = "DRIVER=ahci\n",
         .cls = "0x010601\n",
         .expected = "Mass storage (0x010601)"},
        {.name = "file without uevent", .cls = "0x0c0330\n", .expected = "Serial bus (0x0c0330)"},
        {.name = "file upper-case prefix", .cls = "0X030000\n", .expected = "Display (0x030000)"},
        {.name = "file leading zero reads as octal",
         .cls = "060400\n",
         .expected = "Unclassified (0x006100)"},
        {.name = "file decimal", .cls = "196608\n", .expected = "Display (0x030000)"},
        {.name = "file bits above 23", .cls = "0x1060400\n", .expected = "Bridge (0x060400)"},
        {.name = "file blank", .cls = "\n0x030000\n", .expected = "PCI"},
        {.name = "file not a number", .cls = "display\n", .expected = "PCI"},
        {.name = "no class anywhere", .expected = "PCI"},
    };
    for (const ccase &c : cases) {
        SCOPED_TRACE(c.name);
        // The explicit directory keeps the row without any class file valid: the entry still leads
        // to a directory.
        kd_test::tree t{entry_link("0000:00:01.0", "dev"), d(devices + "dev")};
        if (c.uevent) t.add(f(devices + "dev/uevent", c.uevent));
        // In base 0 the prefix decides how the text is read. 060400 has a leading zero and is
        // octal: 6 * 4096 + 4 * 64 = 24832, or 0x006100, whose base class is 0x00. 196608 is
        // decimal for 0x030000.
        if (c.cls) t.add(f(devices + "dev/class", c.cls));
        t.use();
        const std::vector<record> recs = list();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].cls, c.expected);
    }
}

TEST(Pci, ClassNames) {
    struct named {
        unsigned base;
        const char *name;
    };
    // The names run from 0x00 to 0x13 without a gap, and then there is only 0xFF. 0x14 and 0xFE
    // are the edges of the unnamed range, where the word PCI stands in and the code is still
    // shown.
    const named table[] = {
        {0x00, "Unclassified"},
        {0x01, "Mass storage"},
        {0x02, "Network"},
        {0x03, "Display"},
        {0x04, "Multimedia"},
        {0x05, "Memory"},
        {0x06, "Bridge"},
        {0x07, "Communication"},
        {0x08, "System peripheral"},
        {0x09, "Input"},
        {0x0A, "Docking"},
        {0x0B, "Processor"},
        {0x0C, "Serial bus"},
        {0x0D, "Wireless"},
        {0x0E, "Intelligent I/O"},
        {0x0F, "Satellite"},
        {0x10, "Encryption"},
        {0x11, "Signal processing"},
        {0x12, "Processing accelerators"},
        {0x13, "Non-essential instrumentation"},
        {0x14, "PCI"},
        {0x7F, "PCI"},
        {0xFE, "PCI"},
        {0xFF, "Vendor-specific"},
    };
    for (const named &c : table) {
        char code[16], expected[64];
        // The low bits 0x0102 keep the value from being zero, which would give plain PCI for base
        // 0x00 instead of Unclassified. %X adds no padding, so base 0x0C is sent as C0102 and base
        // 0x00 as 102.
        std::snprintf(code, sizeof code, "%X", (c.base << 16) | 0x0102u);
        // The library's text is lower case and always six digits, so 0x0C is expected as 0x0c0102.
        // The longest text, for 0x13, has 40 characters and fits the buffer.
        std::snprintf(expected, sizeof expected, "%s (0x%02x0102)", c.name, c.base);
        SCOPED_TRACE(code);
        kd_test::tree t{entry_link("0000:00:01.0", "dev"),
                        f(devices + "dev/uevent", std::string("PCI_CLASS=") + code + "\n")};
        t.use();
        const std::vector<record> recs = list();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].cls, expected);
    }
}

// MARK: - The bus directory

TEST(Pci, OnlyEntriesThatLeadToDirectoriesCount) {
    // One good entry among three that must be passed over: a plain file in the bus directory
    // itself, a link whose target is never created, and a link that ends at a plain file. What
    // counts is what the entry leads to, not that it exists or is a link.
    kd_test::tree t{
        entry_link("0000:00:00.0", "0000:00:00.0"),
        f(devices + "0000:00:00.0/uevent", "PCI_ID=8086:1237\n"),
        f(bus + "0000:00:08.0", "a plain file\n"),
        entry_link("0000:00:09.0", "missing"),
        entry_link("0000:00:0a.0", "0000:00:0a.0"),  // leads to a plain file
        f(devices + "0000:00:0a.0", "not a directory\n"),
    };
    t.use();
    const std::vector<record> recs = list();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, "pci:0000:00:00.0");
}

TEST(Pci, NoBusDirectories) {
    // The tree has no sys/bus at all. A missing bus means no devices, so both requests succeed
    // with an empty list or the bare header and set no error.
    kd_test::tree t{d("sys/devices")};
    t.use();
    EXPECT_EQ(kd_test::take(drv_list()), "{\"devices\":[]}");
    EXPECT_EQ(kd_test::take(drv_export_csv()), csv_header);
    EXPECT_STREQ(drv_last_error(), "");
}

// The lack of sys/bus/pci must not end the enumeration early. The USB device's directory lies
// below a PCI device's path, yet only the USB entry gives a record, as devices are found through
// the bus directories.
TEST(Pci, NoPciBusStillWalksUsb) {
    const std::string dev = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/";
    kd_test::tree t{
        l("sys/bus/usb/devices/1-1", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-1"),
        f(dev + "idVendor", "046d\n"),
        f(dev + "idProduct", "c52b\n"),
    };
    t.use();
    const std::vector<record> recs = list();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, "usb:1-1");
}

// The entry point appends to what the inventory holds and leaves the error text alone.
TEST(Pci, EnumerateAppends) {
    kd_test::tree t{entry_link("0000:00:01.0", "dev"),
                    f(devices + "dev/uevent", "PCI_ID=8086:1237\n")};
    t.use();
    drv_inventory inv;
    // The inventory must be initialised before the first push, and it is freed at the end of the
    // test.
    drv_inventory_init(&inv);
    // Value-initialised, so every field except the id is zero when the record is pushed.
    drv_device pre{};
    std::snprintf(pre.id, sizeof pre.id, "%s", "pre");
    ASSERT_EQ(drv_inventory_push(&inv, &pre), 0);
    // Set beforehand so that both clearing and overwriting the text would show. The enumeration is
    // then called directly, without a public request around it.
    drv_set_error("%s", "kept");
    EXPECT_EQ(drv_plat_enumerate(&inv), 0);
    ASSERT_EQ(inv.count, 2u);
    EXPECT_STREQ(inv.items[0].id, "pre");
    EXPECT_STREQ(inv.items[1].id, "pci:0000:00:01.0");
    EXPECT_STREQ(drv_last_error(), "kept");
    drv_inventory_free(&inv);
    // The error text outlives the inventory, so it is reset here lest "kept" be seen by a later
    // test in the same process.
    drv_clear_error();
    EXPECT_STREQ(drv_plat_name(), "linux");
}

}  // namespace
