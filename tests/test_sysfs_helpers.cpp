// The back-end's sysfs helpers, called directly: the back-end's source is compiled into this test
// (the core functions come from the shared library).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "sysfs_paths.h"

namespace sysfs_test {

using namespace drv_posix;

using kd_test::d;
using kd_test::euro;
using kd_test::f;
using kd_test::l;
using kd_test::rep;

// A scratch directory for helpers that take a real path.
class scratch {
  public:
    // The stream is a temporary, so it is flushed and closed at the end of its own statement. The
    // bytes are therefore on disk before the caller hands the returned path to a helper that opens
    // the file itself. Truncation makes a second write under the same name replace the first.
    std::string file(const std::string &name, const std::string &bytes) {
        const std::string p = t_.path(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }
    std::string path(const std::string &name) const { return t_.path(name); }

  private:
    kd_test::tree t_;
};

// MARK: - read_file_trim

TEST(ReadFileTrim, FirstLineOnly) {
    struct tcase {
        const char *name;
        const char *bytes;  // nullptr: no file
        // The size told to the helper, which need not be that of the test's own array.
        size_t size;
        int rc;
        std::string expected;
    };
    // Trailing blanks, tabs and carriage returns go, while leading blanks stay. A first line that
    // is empty or all white is a failure with -1, just like an empty or missing file; the search
    // does not move on to the second line.
    const tcase cases[] = {
        {"plain line", "0x8086\n", 64, 0, "0x8086"},
        {"no line feed", "0x8086", 64, 0, "0x8086"},
        {"surrounding blanks", "  8086  \n", 64, 0, "  8086"},
        {"crlf", "8086\r\n", 64, 0, "8086"},
        {"trailing tabs and cr", "8086\t \r\r\n", 64, 0, "8086"},
        {"only the first line", "first\nsecond\n", 64, 0, "first"},
        {"blank first line", "\nlater text\n", 64, -1, ""},
        {"white first line", " \t \nlater text\n", 64, -1, ""},
        {"empty file", "", 64, -1, ""},
        {"missing file", nullptr, 64, -1, ""},
    };
    for (const tcase &c : cases) {
        // All rows run through the same checks, so the row's name has to be put into the failure
        // message to tell which one failed.
        SCOPED_TRACE(c.name);
        scratch s;
        // A null text leaves the file out. Because the scratch directory is made anew for every
        // row, "absent" cannot be left over from an earlier one.
        const std::string p = c.bytes ? s.file("attr", c.bytes) : s.path("absent");
        char buf[64];
        // Without the filler, a failing call that leaves the buffer alone might pass on a chance
        // zero byte. With it, the -1 rows also prove that the helper writes an empty string.
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(read_file_trim(p.c_str(), buf, c.size), c.rc);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

TEST(ReadFileTrim, CutToTheBuffer) {
    struct tcase {
        const char *name;
        std::string bytes;
        size_t size;
        std::string expected;
    };
    // Size 32 leaves 31 bytes of text and the terminator. After 30 characters one byte of the euro
    // sign fits and is dropped; after 28 all three fit, 28 + 3 = 31, and it stays. Trimming has to
    // come after the partial character is dropped: 28 characters, a blank and two euro bytes make
    // 31, the two bytes go, and the blank is then at the end and goes too.
    const tcase cases[] = {
        {"40 chars into 32", rep(40) + "\n", 32, rep(31)},
        {"blank at the cut is trimmed", rep(29) + "  " + rep(9) + "\n", 32, rep(29)},
        {"partial 3-byte char dropped", rep(30) + euro + "z\n", 32, rep(30)},
        {"two bytes of a 3-byte char dropped", rep(29) + euro + "z\n", 32, rep(29)},
        {"whole char at the cut kept", rep(28) + euro + "z\n", 32, rep(28) + euro},
        {"partial 2-byte char dropped", rep(30) + "\xC3\xA9z\n", 32, rep(30)},
        {"partial 4-byte char dropped", rep(28) + "\xF0\x9F\x98\x80z\n", 32, rep(28)},
        {"blank before a dropped char is trimmed", rep(28) + " " + euro + "z\n", 32, rep(28)},
        // Lines that fit are not cut, so their bytes stay as they are.
        {"size-1 line then line feed", rep(29) + "\xE2\x82\n", 32, rep(29) + "\xE2\x82"},
        {"size-1 line at end of file", rep(29) + "\xE2\x82", 32, rep(29) + "\xE2\x82"},
        {"short ill-formed line", "ab\xE2\x82\n", 32, "ab\xE2\x82"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        const std::string p = s.file("attr", c.bytes);
        char buf[64];
        std::memset(buf, 'X', sizeof buf);
        // A line that had to be cut still counts as read, so the result is 0 and a caller cannot
        // tell the cut from it.
        EXPECT_EQ(read_file_trim(p.c_str(), buf, c.size), 0);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

// MARK: - path building and copy_str

// Paths are built piece by piece in a 1024-byte buffer: at most 1023 characters, a piece cut to
// the room the earlier ones left, never inside a UTF-8 character.
TEST(TextBuilder, PathCutTo1023) {
    struct tcase {
        const char *name;
        std::string first, second, expected;
    };
    // With 1020 characters in place there is room for 3 more, hence "012". With 1021 the euro sign
    // has 2 bytes of room and is left out whole. In the row with 1022 and a euro sign, the cut
    // leaves one byte free, yet the "b" that follows is not put there: once a piece has been cut,
    // later pieces add nothing, so a path never skips a part in its middle.
    const tcase cases[] = {
        {"short", "/sys/bus/pci/devices", "/", "/sys/bus/pci/devices/"},
        {"1020 + 10", rep(1020), "0123456789", rep(1020) + "012"},
        {"1023 + 1", rep(1023), "b", rep(1023)},
        {"1030", rep(1030), "b", rep(1023)},
        {"second cut inside a char", rep(1021), euro + "b", rep(1021)},
        {"first cut inside a char", rep(1022) + euro, "b", rep(1022)},
        {"whole char at the end", rep(1020), euro + "b", rep(1020) + euro},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[1024];
        // No finishing call follows, so the text has to be terminated by the time this statement
        // ends and the temporary builder is gone.
        text_builder(buf).add(c.first).add(c.second);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

TEST(CopyStr, Bounds) {
    struct tcase {
        const char *name;
        size_t size;
        const char *src;
        std::string expected;
    };
    // A size counts the terminator: 4 gives "abc", and 1 gives just the empty string. In "ab" plus
    // a euro sign at size 4, one byte of the sign would fit, so it is dropped; at size 6 it fits
    // whole and "cd" is lost. Broken UTF-8 that fits is copied as it stands. One literal is split
    // before "cd" because c and d are hex digits and would be read as part of the escape.
    const tcase cases[] = {
        {"fits", 16, "ahci", "ahci"},
        {"cut", 4, "abcdef", "abc"},
        {"size 1", 1, "abc", ""},
        {"null source", 16, nullptr, ""},
        {"cut inside a char", 4, "ab\xE2\x82\xAC", "ab"},
        {"cut after a whole char", 6,
         "ab\xE2\x82\xAC"
         "cd",
         "ab\xE2\x82\xAC"},
        {"ill-formed text that fits", 16, "ab\xE2\x82", "ab\xE2\x82"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[32];
        std::memset(buf, 'X', sizeof buf);
        copy_str(buf, c.size, c.src);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

TEST(CopyStr, WritesNothingWithoutRoom) {
    char buf[4] = {'X', 'X', 'X', 'X'};
    copy_str(buf, 0, "abc");
    // The array has no terminator, so its length is given. All four bytes must survive: size 0
    // leaves no room even for an empty string.
    EXPECT_EQ(std::string(buf, sizeof buf), "XXXX");
    copy_str(nullptr, 0, "abc");
    // A null destination is ignored even when a size is claimed for it. These two calls have no
    // check of their own; a write through the null pointer would crash the test.
    copy_str(nullptr, 16, "abc");
}

// MARK: - make_desc

TEST(MakeDesc, DriverPartAndBounds) {
    struct tcase {
        const char *name;
        const char *prefix;
        std::string text, driver, expected;
    };
    // The rows store a bare pointer to the prefix, so this string has to outlive the table.
    const std::string long_prefix = rep(256);
    // The result holds at most 255 bytes, and the blank and two brackets take 3 of them. After 250
    // bytes of text 2 are left for the driver, so "e1000e" becomes "e1"; after 251 one is left;
    // after 252 none, and the whole bracket part is left off rather than written empty. The same
    // happens when the cut drops the driver's sole character: a euro sign with 2 bytes of room
    // leaves no brackets. The prefix counts as text, 4 + 247 = 251.
    const tcase cases[] = {
        {"prefix and driver", "USB ", "046d:c52b", "usbhid", "USB 046d:c52b [usbhid]"},
        {"no prefix, no driver", nullptr, "Generic USB Receiver", "", "Generic USB Receiver"},
        {"250 + e1000e", nullptr, rep(250), "e1000e", rep(250) + " [e1]"},
        {"251 keeps one driver char", nullptr, rep(251), "ahci", rep(251) + " [a]"},
        {"252 leaves the driver off", nullptr, rep(252), "ahci", rep(252)},
        {"255 leaves the driver off", nullptr, rep(255), "ahci", rep(255)},
        {"256 is cut to 255", nullptr, rep(256), "ahci", rep(255)},
        {"prefix counts", "PCI ", rep(247), "ahci", "PCI " + rep(247) + " [a]"},
        {"prefix of 256", long_prefix.c_str(), "text", "ahci", rep(255)},
        {"251 without a driver", nullptr, rep(251), "", rep(251)},
        {"cut inside a char of the text", nullptr, rep(254) + euro, "ahci", rep(254)},
        {"driver cut to a whole char", nullptr, rep(249), euro + "x", rep(249) + " [" + euro + "]"},
        {"driver cut after an ascii char", nullptr, rep(250), "a" + euro, rep(250) + " [a]"},
        {"driver cut to nothing", nullptr, rep(250), euro, rep(250)},
        {"driver cut to nothing at 251", nullptr, rep(251), euro, rep(251)},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[256];
        std::memset(buf, 'X', sizeof buf);
        make_desc(buf, c.prefix, c.text.c_str(), c.driver.c_str());
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

// MARK: - parse_uevent

struct uevent_out {
    // The table rows fill these by position, so their order matters: the values of DRIVER, PCI_ID,
    // PCI_CLASS and PCI_SLOT_NAME.
    std::string driver, id, cls, slot;
};

uevent_out parse(const std::string &path) {
    char driver[256], id[64], cls[64], slot[128];
    std::memset(driver, 'X', sizeof driver);
    std::memset(id, 'X', sizeof id);
    std::memset(cls, 'X', sizeof cls);
    std::memset(slot, 'X', sizeof slot);
    // The driver buffer is passed without a size, and its values are cut to 255, so it must have
    // 256 bytes. The other outputs are bounded by the sizes given here.
    parse_uevent(path.c_str(), driver, id, sizeof id, cls, sizeof cls, slot, sizeof slot);
    return {driver, id, cls, slot};
}

TEST(ParseUevent, Keys) {
    struct tcase {
        const char *name;
        std::string bytes;
        uevent_out expected;
    };
    // Keys match by exact case at the very start of a line, and a repeated key replaces the
    // earlier value, even with an empty one. For the long lines, "X=" and 509 characters make 511
    // bytes, so DRIVER= opens the second piece and is taken as a key. Likewise "DRIVER=" and 504
    // characters make 511: the driver is cut to 255 from that piece, and PCI_ID= is read from the
    // next.
    const tcase cases[] = {
        {"all keys",
         "DRIVER=e1000e\nPCI_CLASS=20000\nPCI_ID=8086:15BB\nPCI_SUBSYS_ID=17AA:2292\n"
         "PCI_SLOT_NAME=0000:00:1f.6\n",
         {"e1000e", "8086:15BB", "20000", "0000:00:1f.6"}},
        {"last wins", "DRIVER=a\nPCI_ID=1:2\nDRIVER=b\nPCI_ID=3:4\n", {"b", "3:4", "", ""}},
        {"empty value clears", "DRIVER=ahci\nDRIVER=\n", {"", "", "", ""}},
        {"lower-case key", "driver=x\n", {"", "", "", ""}},
        {"leading blank", " DRIVER=x\n", {"", "", "", ""}},
        {"blanks in the value kept", "DRIVER= a b  \n", {" a b  ", "", "", ""}},
        {"crlf removed", "DRIVER=ahci\r\n", {"ahci", "", "", ""}},
        {"no final line feed", "DRIVER=ahci", {"ahci", "", "", ""}},
        {"driver cut to 255", "DRIVER=" + rep(300) + "\n", {rep(255), "", "", ""}},
        {"id cut to its size", "PCI_ID=" + rep(70) + "\n", {"", rep(63), "", ""}},
        {"driver cut inside a char", "DRIVER=" + rep(254) + euro + "\n", {rep(254), "", "", ""}},
        // Lines longer than the 511-byte line buffer arrive in pieces, each read as a line.
        {"key at the start of a second piece",
         "X=" + rep(509, 'x') + "DRIVER=ahci\n",
         {"ahci", "", "", ""}},
        {"long line gives its first piece",
         "DRIVER=" + rep(504, 'd') + "PCI_ID=1:2\n",
         {rep(255, 'd'), "1:2", "", ""}},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        const uevent_out got = parse(s.file("uevent", c.bytes));
        // Comparing field by field lets a failure show which key was read wrongly.
        EXPECT_EQ(got.driver, c.expected.driver);
        EXPECT_EQ(got.id, c.expected.id);
        EXPECT_EQ(got.cls, c.expected.cls);
        EXPECT_EQ(got.slot, c.expected.slot);
    }
}

TEST(ParseUevent, MissingFileEmptiesEverything) {
    scratch s;
    // The outputs are filled with X before the call, so empty strings here mean that the helper
    // cleared them although it had no file to read.
    const uevent_out got = parse(s.path("absent"));
    EXPECT_EQ(got.driver, "");
    EXPECT_EQ(got.id, "");
    EXPECT_EQ(got.cls, "");
    EXPECT_EQ(got.slot, "");
}

TEST(ParseUevent, DriverAlone) {
    scratch s;
    const std::string p = s.file("uevent", "PCI_ID=8086:1234\nDRIVER=usb\nPCI_SLOT_NAME=x\n");
    char driver[256];
    std::memset(driver, 'X', sizeof driver);
    // A null buffer with size 0 means that the value is not wanted. The PCI_ID line stands before
    // DRIVER so that an unwanted key is met, and passed over, before the wanted one.
    parse_uevent(p.c_str(), driver, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(driver, "usb");
}

// MARK: - basename_of_link

TEST(BasenameOfLink, LastComponent) {
    struct tcase {
        const char *name;
        const char *target;  // nullptr: the path is a plain directory
        std::string expected;
    };
    const std::string long_name = rep(300, 'n');
    // The name is what follows the last slash of the link's own text, so a target ending in a
    // slash gives an empty name. No row adds anything at the target, as the link need not lead
    // anywhere. The 300-character name is cut to the 255 that a 256-byte buffer can hold.
    const tcase cases[] = {
        {"driver link", "../../../bus/pci/drivers/ahci", "ahci"},
        {"target without slash", "e1000e", "e1000e"},
        {"target ending in slash", "../../../bus/pci/drivers/ahci/", ""},
        {"plain directory", nullptr, ""},
        {"long component cut to 255", long_name.c_str(), rep(255, 'n')},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        kd_test::tree t;
        t.add(c.target ? l("driver", c.target) : d("driver"));
        char buf[256];
        std::memset(buf, 'X', sizeof buf);
        basename_of_link(t.path("driver").c_str(), buf);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

TEST(BasenameOfLink, MissingPathOrPlainFile) {
    kd_test::tree t{f("file", "x\n")};
    char buf[256] = "stale";
    basename_of_link(t.path("absent").c_str(), buf);
    EXPECT_STREQ(buf, "");
    // The first call has emptied the buffer. Without new stale text the second check would pass
    // even if the helper did nothing.
    std::strcpy(buf, "stale");
    basename_of_link(t.path("file").c_str(), buf);
    EXPECT_STREQ(buf, "");
}

// MARK: - read_module_version

class ReadModuleVersion : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a value left behind would still point later
    // tests at this test's tree. TearDown also runs when an ASSERT has ended the test early.
    void TearDown() override { unsetenv("UMOCKDEV_DIR"); }
};

TEST_F(ReadModuleVersion, FromSysModule) {
    // These 130 characters begin with the 127-character name of a module that exists below. A
    // helper that cut the name to fit would report that module's version, "cut", for a different
    // driver.
    const std::string long_driver = rep(127, 'm') + "xyz";
    kd_test::tree t{
        f("sys/module/e1000e/version", "3.2.6-k\n"),
        f("sys/module/usb_storage/version", "1.0\n"),
        f("sys/module/only-hyphen/version", "wrong\n"),
        f("sys/module/blank/version", "\nlater\n"),
        f("sys/module/long/version", rep(70, 'v') + "\n"),
        f("sys/module/utf8/version", rep(62, 'v') + euro + "\n"),
        f("sys/module/" + rep(127, 'm') + "/version", "cut\n"),
    };
    // The helper builds its paths under /sys by itself, so the tree has to be in use before the
    // first lookup.
    t.use();
    struct tcase {
        const char *name;
        std::string driver, expected;
    };
    // Hyphens are turned into underscores before the lookup, so "only-hyphen" looks for
    // only_hyphen and the "wrong" file is not read. The version buffer has 64 bytes: 70 characters
    // become 63, and after 62 a euro sign has one byte of room and is dropped.
    const tcase cases[] = {
        {"plain", "e1000e", "3.2.6-k"},
        {"hyphen becomes underscore", "usb-storage", "1.0"},
        {"hyphenated directory is not looked up", "only-hyphen", ""},
        {"no module", "ahci", ""},
        {"blank first line", "blank", ""},
        {"version cut to 63", "long", rep(63, 'v')},
        {"version cut before a partial char", "utf8", rep(62, 'v')},
        {"module name of 127", rep(127, 'm'), "cut"},
        {"longer name names no module", long_driver, ""},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        std::memset(buf, 'X', sizeof buf);
        read_module_version(c.driver.c_str(), buf);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

TEST_F(ReadModuleVersion, NamesThatLeaveTheModuleDirectory) {
    // Each of these names would reach one of the files below if it were put into the path.
    kd_test::tree t{
        f("sys/module/version", "module-dir\n"),
        f("sys/version", "sys-dir\n"),
        f("sys/module/a/b/version", "nested\n"),
    };
    t.use();
    // Opening these files first proves that they can be reached. Otherwise the empty results below
    // might come from a missing file instead of the helper's refusal of the name.
    for (const char *probe :
         {"/sys/module//version", "/sys/module///version", "/sys/module/./version",
          "/sys/module/../version", "/sys/module/a/b/version", "/sys/module/../module/version"}) {
        FILE *fp = std::fopen(probe, "r");
        ASSERT_NE(fp, nullptr) << probe;
        std::fclose(fp);
    }
    // The names match the probes in order. With "..", for example, the path would be
    // /sys/module/../version and the result "sys-dir" instead of an empty string.
    for (const char *driver : {"", "/", ".", "..", "a/b", "../module"}) {
        SCOPED_TRACE(std::string("driver '") + driver + "'");
        char buf[64];
        std::memset(buf, 'X', sizeof buf);
        read_module_version(driver, buf);
        EXPECT_STREQ(buf, "");
    }
}

// MARK: - format_vendor

TEST(FormatVendor, Table) {
    struct tcase {
        const char *name;
        std::string text, expected;
    };
    // The id is matched by its hex value, with or without 0x and in either case, but is printed as
    // it was written. The token ends at the first colon and is cut to 31 bytes: "8086" and 36
    // letters g become "8086" and 27, and the name is still found because the number ends at the
    // first g. With 26 letters, 30 bytes are used and the euro sign's single fitting byte is
    // dropped. An unknown id comes back without a name or brackets.
    const tcase cases[] = {
        {"AMD", "1002", "AMD (1002)"},
        {"NVIDIA", "10de", "NVIDIA (10de)"},
        {"NVIDIA upper case", "10DE", "NVIDIA (10DE)"},
        {"NVIDIA prefixed", "0x10de", "NVIDIA (0x10de)"},
        {"NVIDIA upper prefix", "0X10DE", "NVIDIA (0X10DE)"},
        {"QEMU 1234", "0x1234", "QEMU (0x1234)"},
        {"Broadcom", "14e4", "Broadcom (14e4)"},
        {"VMware", "0x15ad", "VMware (0x15ad)"},
        {"Red Hat", "1AF4", "Red Hat (virtio) (1AF4)"},
        {"QEMU 1b36", "1b36", "QEMU (1b36)"},
        {"Intel", "0x8086", "Intel (0x8086)"},
        {"unknown", "10EC", "10EC"},
        {"unknown prefixed", "0x10ec", "0x10ec"},
        {"prefix alone", "0x", "0x"},
        {"zero", "0", "0"},
        {"not a number", "zz", "zz"},
        {"empty", "", ""},
        {"colon first", ":8086", ""},
        {"text after a colon ignored", "0x8086:extra", "Intel (0x8086)"},
        {"token cut to 31", rep(40, 'z'), rep(31, 'z')},
        {"named 31-char token", "8086" + rep(36, 'g'), "Intel (8086" + rep(27, 'g') + ")"},
        {"token cut before a partial char", "8086" + rep(26, 'g') + euro,
         "Intel (8086" + rep(26, 'g') + ")"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[256];
        std::memset(buf, 'X', sizeof buf);
        format_vendor(c.text.c_str(), buf);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

}  // namespace sysfs_test
