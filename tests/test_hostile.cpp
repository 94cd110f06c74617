// Sysfs trees that no kernel writes: links that lead nowhere or in circles, FIFOs and directories
// where attribute files belong, files without line ends or full of NUL bytes, files of a
// megabyte, entry names that need escaping, ten thousand devices. Every request must still give
// the designed text, must not hang, and must leave no descriptor open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"

namespace {

using namespace std::string_literals;
using kd_test::csv_header;
using kd_test::d;
using kd_test::dir_order;
using kd_test::f;
using kd_test::l;
using kd_test::node;
using kd_test::open_fds;
using kd_test::record;
using kd_test::rep;

constexpr std::size_t mib = std::size_t{1} << 20;

const std::string pci_bus = "sys/bus/pci/devices";
const std::string usb_bus = "sys/bus/usb/devices";
const std::string pci_entry = "0000:00:01.0";
const std::string pci_dir = "sys/devices/pci0000:00/dev/";  // the PCI device's directory
const std::string usb_dir = "sys/devices/usb1/1-1/";        // the USB device's directory

// Bus entries shaped as the kernel makes them: links to the device directories above.
node pci_link(const std::string &entry = pci_entry) {
    return l(pci_bus + "/" + entry, "../../../devices/pci0000:00/dev");
}
node usb_link(const std::string &entry = "1-1") {
    return l(usb_bus + "/" + entry, "../../../devices/usb1/1-1");
}

// Runs drv_list and drv_export_csv in a child process and tells whether both returned. A read
// that blocks cannot be interrupted from inside: the preload library keeps signals blocked while
// it forwards a call. So a hang is caught from outside, with a deadline far beyond a request's
// running time, and the child is killed.
bool requests_return() {
    const pid_t pid = fork();
    if (pid == 0) {
        drv_free_string(drv_list());
        drv_free_string(drv_export_csv());
        _exit(0);
    }
    if (pid < 0) return false;
    for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// drv_list and drv_export_csv return, and give exactly these records with no error. False when
// the requests hang or crash: the caller then makes no further request on the tree.
bool expect_lists(const std::vector<record> &recs) {
    if (!requests_return()) {
        ADD_FAILURE() << "the requests hang or crash on this tree";
        return false;
    }
    EXPECT_EQ(kd_test::take(drv_list()), kd_test::json_list(recs));
    EXPECT_STREQ(drv_last_error(), "");
    EXPECT_EQ(kd_test::take(drv_export_csv()), kd_test::csv_text(recs));
    EXPECT_STREQ(drv_last_error(), "");
    return true;
}

// Every request fails with `message`, and drv_plat_enumerate with it.
void expect_failure(const char *message) {
    for (char *(*req)() : {drv_list, drv_export_csv}) {
        EXPECT_EQ(kd_test::take(req()), "<null>");
        EXPECT_STREQ(drv_last_error(), message);
    }
    drv_inventory inv;
    drv_inventory_init(&inv);
    EXPECT_EQ(drv_plat_enumerate(&inv), -1);
    EXPECT_STREQ(drv_last_error(), message);
    drv_inventory_free(&inv);
}

// The `driver` fields of what drv_plat_enumerate collects: the one field no output shows.
std::vector<std::string> drivers() {
    drv_inventory inv;
    drv_inventory_init(&inv);
    EXPECT_EQ(drv_plat_enumerate(&inv), 0);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < inv.count; ++i) out.emplace_back(inv.items[i].driver);
    drv_inventory_free(&inv);
    return out;
}

// Writes a file with plain POSIX calls: fast enough for thousands of files.
void write_file(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    close(fd);
}

// What stands at a path where the library expects a directory, a file or a link.
enum class shape {
    file,         // a plain file holding the sample text
    directory,    // an empty directory
    fifo,         // a FIFO that nobody writes
    idle_fifo,    // a FIFO held open for writing, with nothing written: a blocking read would wait
    self_link,    // a link to itself
    link_loop,    // a link to a link back to it
    dangling,     // a link to nothing
    parent_loop,  // a link through a directory link that loops
    parent_dir,   // a link to ".."
    dev_null,     // a link to /dev/null
    dev_zero,     // a link to /dev/zero: an attribute without end
    unreadable,   // the sample text in a file of mode 000
};

const char *shape_name(shape s) {
    switch (s) {
        case shape::file:
            return "plain file";
        case shape::directory:
            return "directory";
        case shape::fifo:
            return "FIFO";
        case shape::idle_fifo:
            return "FIFO with an idle writer";
        case shape::self_link:
            return "link to itself";
        case shape::link_loop:
            return "link loop";
        case shape::dangling:
            return "dangling link";
        case shape::parent_loop:
            return "link through a loop";
        case shape::parent_dir:
            return "link to ..";
        case shape::dev_null:
            return "link to /dev/null";
        case shape::dev_zero:
            return "link to /dev/zero";
        case shape::unreadable:
            return "mode 000";
    }
    return "?";
}

// A fixture tree that can also hold FIFOs and mode-000 files, and the writers it keeps open.
class hostile_tree {
  public:
    hostile_tree() = default;
    explicit hostile_tree(std::initializer_list<node> nodes) { t_.add(nodes); }
    ~hostile_tree() {
        for (int fd : writers_) close(fd);
    }
    hostile_tree(const hostile_tree &) = delete;
    hostile_tree &operator=(const hostile_tree &) = delete;

    hostile_tree &add(const node &n) {
        t_.add(n);
        return *this;
    }
    hostile_tree &add(const std::vector<node> &nodes) {
        for (const node &n : nodes) t_.add(n);
        return *this;
    }

    // Puts `s` at `at` (relative to the tree's root); `sample` is the text of a plain file there.
    void put(shape s, const std::string &at, const std::string &sample = "sample\n") {
        const std::string p = t_.path(at);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        switch (s) {
            case shape::file:
                t_.add(f(at, sample));
                break;
            case shape::directory:
                t_.add(d(at));
                break;
            case shape::fifo:
                ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << p;
                break;
            case shape::idle_fifo: {
                ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << p;
                const int fd = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(fd, 0) << p;
                writers_.push_back(fd);
                break;
            }
            case shape::self_link:
                t_.add(l(at, p));
                break;
            case shape::link_loop:
                t_.add({l(at, p + "~"), l(at + "~", p)});
                break;
            case shape::dangling:
                t_.add(l(at, t_.path("nowhere")));
                break;
            case shape::parent_loop:
                t_.add({l(at + ".loop", p + ".loop"), l(at, p + ".loop/x")});
                break;
            case shape::parent_dir:
                t_.add(l(at, ".."));
                break;
            case shape::dev_null:
                t_.add(l(at, "/dev/null"));
                break;
            case shape::dev_zero:
                t_.add(l(at, "/dev/zero"));
                break;
            case shape::unreadable:
                t_.add(f(at, sample));
                ASSERT_EQ(chmod(p.c_str(), 0), 0) << p;
                break;
        }
    }

    void use() const { t_.use(); }
    std::string path(const std::string &rel) const { return t_.path(rel); }

  private:
    kd_test::tree t_;
    std::vector<int> writers_;
};

// Every test ends with the descriptors it began with.
class Hostile : public ::testing::Test {
  protected:
    void SetUp() override { fds_before_ = open_fds(); }
    void TearDown() override { EXPECT_EQ(open_fds(), fds_before_); }

  private:
    std::map<int, std::string> fds_before_;
};

// MARK: - Bus entries and bus directories that are no directories

TEST_F(Hostile, BusEntriesThatLeadNowhereAreSkipped) {
    const record pci{"pci:" + pci_entry, "PCI 8086:1237", "Intel (8086)", "", "", "PCI"};
    const record usb{"usb:1-1", "USB 046d:c52b", "0x046d", "", "", "USB"};
    auto good_devices = [](hostile_tree &t) {
        t.add({d(pci_bus), pci_link(), f(pci_dir + "uevent", "PCI_ID=8086:1237\n"), d(usb_bus),
               usb_link(), f(usb_dir + "idVendor", "046d\n"), f(usb_dir + "idProduct", "c52b\n")});
    };
    // A bus directory that is missing or no directory is a machine without that bus; one that
    // cannot be opened for any other reason (a loop) fails the request.
    struct bus_case {
        shape s;
        bool bus_fails;
    };
    for (const auto [s, bus_fails] :
         {bus_case{shape::dangling, false}, bus_case{shape::link_loop, true},
          bus_case{shape::self_link, true}, bus_case{shape::parent_loop, true},
          bus_case{shape::fifo, false}, bus_case{shape::dev_null, false},
          bus_case{shape::dev_zero, false}}) {
        SCOPED_TRACE(shape_name(s));
        {
            SCOPED_TRACE("an entry on each bus");
            hostile_tree t;
            good_devices(t);
            t.put(s, pci_bus + "/0000:00:02.0");
            t.put(s, usb_bus + "/1-2");
            t.use();
            if (expect_lists({pci, usb})) {
                EXPECT_EQ(kd_test::take(drv_find("8086")), kd_test::json_list({pci}));
            }
        }
        {
            SCOPED_TRACE("the PCI bus directory");
            hostile_tree t{d(usb_bus), usb_link(), f(usb_dir + "idVendor", "046d\n"),
                           f(usb_dir + "idProduct", "c52b\n")};
            t.put(s, pci_bus);
            t.use();
            bus_fails ? expect_failure(kd_test::msg_opendir) : (void)expect_lists({usb});
        }
        {
            SCOPED_TRACE("the USB bus directory");
            hostile_tree t{d(pci_bus), pci_link(), f(pci_dir + "uevent", "PCI_ID=8086:1237\n")};
            t.put(s, usb_bus);
            t.use();
            bus_fails ? expect_failure(kd_test::msg_opendir) : (void)expect_lists({pci});
        }
    }
}

// A bus directory that is a plain file holds no devices either.
TEST_F(Hostile, BusDirectoryThatIsAFile) {
    hostile_tree t{f(pci_bus, "0000:00:01.0\n"), f(usb_bus, "1-1\n")};
    t.use();
    expect_lists({});
}

// MARK: - The driver link

// The driver name is the last component of what the link says: it is read, not followed, so a
// link that loops or leads nowhere still names a driver. Anything that is no link names none.
TEST_F(Hostile, DriverLinkThatLeadsNowhere) {
    struct dcase {
        shape s;
        std::string driver, version;
    };
    const dcase cases[] = {
        {shape::self_link, "driver", ""},
        {shape::link_loop, "driver~", ""},
        {shape::dangling, "nowhere", "1.0"},  // the name still leads to its module
        {shape::parent_loop, "x", ""},
        {shape::parent_dir, "..", ""},  // names no module: /sys/version is not read
        {shape::dev_null, "null", ""},
        {shape::directory, "", ""},
        {shape::file, "", ""},
        {shape::fifo, "", ""},
    };
    for (const dcase &c : cases) {
        SCOPED_TRACE(shape_name(c.s));
        const std::string bracket = c.driver.empty() ? "" : " [" + c.driver + "]";
        hostile_tree t{f("sys/module/nowhere/version", "1.0\n"),
                       f("sys/version", "wrong\n"),
                       pci_link(),
                       f(pci_dir + "uevent", "PCI_ID=8086:1237\n"),
                       usb_link(),
                       f(usb_dir + "idVendor", "046d\n"),
                       f(usb_dir + "idProduct", "c52b\n")};
        t.put(c.s, pci_dir + "driver", "e1000e\n");
        t.put(c.s, usb_dir + "driver", "usbhid\n");
        t.use();
        if (!expect_lists({
                {"pci:" + pci_entry, "PCI 8086:1237" + bracket, "Intel (8086)", c.version, "",
                 "PCI"},
                {"usb:1-1", "USB 046d:c52b" + bracket, "0x046d", c.version, "", "USB"},
            }))
            continue;
        EXPECT_EQ(drivers(), (std::vector<std::string>{c.driver, c.driver}));
    }
}

// MARK: - Special files where attribute files belong

// One attribute of one device: the tree around it, where it goes, the text a plain file there
// holds, and the records with that file (`live`) and with the file missing.
struct slot {
    const char *name;
    std::vector<node> around;
    std::string at;
    std::string sample;
    std::vector<record> live, missing;
};

std::vector<slot> attribute_slots() {
    const std::string pid = "pci:" + pci_entry;
    return {
        {"PCI uevent",
         {pci_link(), l(pci_dir + "driver", "../../../bus/pci/drivers/e1000e"),
          f(pci_dir + "vendor", "0x8086\n"), f(pci_dir + "device", "0x10d3\n"),
          f(pci_dir + "class", "0x020000\n")},
         pci_dir + "uevent",
         "DRIVER=ahci\nPCI_ID=10de:0001\nPCI_CLASS=10601\n",
         {{pid, "PCI 10de:0001 [ahci]", "NVIDIA (10de)", "", "", "Mass storage (0x010601)"}},
         {{pid, "PCI 0x8086:0x10d3 [e1000e]", "Intel (0x8086)", "", "", "Network (0x020000)"}}},
        {"PCI vendor",
         {pci_link(), f(pci_dir + "device", "0x10d3\n")},
         pci_dir + "vendor",
         "0x8086\n",
         {{pid, "PCI 0x8086:0x10d3", "Intel (0x8086)", "", "", "PCI"}},
         {{pid, "PCI " + pci_entry, "", "", "", "PCI"}}},
        {"PCI device",
         {pci_link(), f(pci_dir + "vendor", "0x8086\n")},
         pci_dir + "device",
         "0x10d3\n",
         {{pid, "PCI 0x8086:0x10d3", "Intel (0x8086)", "", "", "PCI"}},
         {{pid, "PCI " + pci_entry, "Intel (0x8086)", "", "", "PCI"}}},
        {"PCI class",
         {pci_link(), f(pci_dir + "uevent", "PCI_ID=8086:10d3\n")},
         pci_dir + "class",
         "0x020000\n",
         {{pid, "PCI 8086:10d3", "Intel (8086)", "", "", "Network (0x020000)"}},
         {{pid, "PCI 8086:10d3", "Intel (8086)", "", "", "PCI"}}},
        {"module version",
         {pci_link(), f(pci_dir + "uevent", "DRIVER=e1000e\nPCI_ID=8086:10d3\n")},
         "sys/module/e1000e/version",
         "3.2.6-k\n",
         {{pid, "PCI 8086:10d3 [e1000e]", "Intel (8086)", "3.2.6-k", "", "PCI"}},
         {{pid, "PCI 8086:10d3 [e1000e]", "Intel (8086)", "", "", "PCI"}}},
        {"USB idVendor",
         {usb_link(), f(usb_dir + "idProduct", "c52b\n")},
         usb_dir + "idVendor",
         "046d\n",
         {{"usb:1-1", "USB 046d:c52b", "0x046d", "", "", "USB"}},
         {}},
        {"USB idProduct",
         {usb_link(), f(usb_dir + "idVendor", "046d\n")},
         usb_dir + "idProduct",
         "c52b\n",
         {{"usb:1-1", "USB 046d:c52b", "0x046d", "", "", "USB"}},
         {{"usb:1-1", "USB 046d:????", "0x046d", "", "", "USB"}}},
        {"USB manufacturer",
         {usb_link(), f(usb_dir + "idVendor", "046d\n"), f(usb_dir + "idProduct", "c52b\n"),
          f(usb_dir + "product", "Receiver\n")},
         usb_dir + "manufacturer",
         "Logitech\n",
         {{"usb:1-1", "Logitech Receiver", "Logitech (0x046d)", "", "", "USB"}},
         {{"usb:1-1", "Receiver", "0x046d", "", "", "USB"}}},
        {"USB product",
         {usb_link(), f(usb_dir + "idVendor", "046d\n"), f(usb_dir + "idProduct", "c52b\n"),
          f(usb_dir + "manufacturer", "Logitech\n")},
         usb_dir + "product",
         "Receiver\n",
         {{"usb:1-1", "Logitech Receiver", "Logitech (0x046d)", "", "", "USB"}},
         {{"usb:1-1", "USB 046d:c52b", "Logitech (0x046d)", "", "", "USB"}}},
        {"USB uevent",
         {usb_link(), f(usb_dir + "idVendor", "046d\n"), f(usb_dir + "idProduct", "c52b\n"),
          l(usb_dir + "driver", "../../../bus/usb/drivers/usbhid")},
         usb_dir + "uevent",
         "DRIVER=usb\n",
         {{"usb:1-1", "USB 046d:c52b [usb]", "0x046d", "", "", "USB"}},
         {{"usb:1-1", "USB 046d:c52b [usbhid]", "0x046d", "", "", "USB"}}},
    };
}

void run_slots(const std::vector<shape> &shapes) {
    for (const slot &sl : attribute_slots()) {
        SCOPED_TRACE(sl.name);
        for (shape s : shapes) {
            SCOPED_TRACE(shape_name(s));
            hostile_tree t;
            t.add(sl.around);
            t.put(s, sl.at, sl.sample);
            t.use();
            if (!expect_lists(s == shape::file ? sl.live : sl.missing))
                return;  // one hang is enough
        }
    }
}

// Opens never block: a FIFO reads as empty, with or without a writer. A directory, a link that
// loops or leads nowhere, and /dev/null or /dev/zero (NUL bytes without end) read as missing.
TEST_F(Hostile, SpecialFilesWhereAttributesBelong) {
    run_slots({shape::file, shape::directory, shape::fifo, shape::idle_fifo, shape::self_link,
               shape::link_loop, shape::dangling, shape::parent_loop, shape::dev_null,
               shape::dev_zero});
}

TEST_F(Hostile, UnreadableAttributes) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads files of mode 000";
    run_slots({shape::unreadable});
}

// MARK: - Bytes of attribute files

// The same bytes as a USB product string (128-byte buffer) and as a module version (64 bytes):
// the first line only, cut to the buffer, trailing white space removed, text ends at a NUL.
TEST_F(Hostile, AttributeBytes) {
    struct bcase {
        const char *name;
        std::string bytes;
        std::string product, version;  // as read; empty: reads as missing
    };
    const std::string x127 = rep(127, 'x'), x63 = rep(63, 'x');
    const bcase cases[] = {
        {"no line feed", "abc", "abc", "abc"},
        {"CRLF", "abc\r\n", "abc", "abc"},
        {"CR at the end", "abc\r", "abc", "abc"},
        {"CR inside the line stays", "a\rb\r\n", "a\rb", "a\rb"},
        {"leading blanks stay, trailing go", "  abc \t\v\f \n", "  abc", "  abc"},
        {"blank first line", " \t\nabc\n", "", ""},
        {"empty file", "", "", ""},
        {"NUL ends the text", "ab\0cd\n"s, "ab", "ab"},
        {"NUL first", "\0abc\n"s, "", ""},
        {"NUL bytes after the line", "abc\n\0\0\0"s, "abc", "abc"},
        {"only NUL bytes", rep(300, '\0'), "", ""},
        {"1 MiB on one line", rep(mib, 'x'), x127, x63},
        {"1 MiB on one line with a line feed", rep(mib, 'x') + "\n", x127, x63},
        {"1 MiB of blanks", rep(mib, ' '), "", ""},
        {"1 MiB after a short line", "abc\n" + rep(mib, 'x'), "abc", "abc"},
        {"1 MiB of line feeds", rep(mib, '\n'), "", ""},
    };
    for (const bcase &c : cases) {
        SCOPED_TRACE(c.name);
        hostile_tree t{usb_link(),
                       f(usb_dir + "idVendor", "046d\n"),
                       f(usb_dir + "idProduct", "c52b\n"),
                       f(usb_dir + "uevent", "DRIVER=usbhid\n"),
                       f(usb_dir + "product", c.bytes),
                       f("sys/module/usbhid/version", c.bytes)};
        t.use();
        const std::string json = kd_test::take(drv_list());
        EXPECT_STREQ(drv_last_error(), "");
        const std::vector<record> recs = kd_test::parse_list(json.c_str());
        ASSERT_EQ(recs.size(), 1u);
        const std::string text = c.product.empty() ? "USB 046d:c52b" : c.product;
        kd_test::expect_fields(recs[0],
                               {"usb:1-1", text + " [usbhid]", "0x046d", c.version, "", "USB"});
    }
}

// MARK: - uevent files

// `n` bytes of short lines that match no key (n >= 1).
std::string filler(std::size_t n) {
    std::string s;
    s.reserve(n);
    while (n - s.size() > 64) s.append(63, 'y').push_back('\n');
    s.append(n - s.size() - 1, 'y').push_back('\n');
    return s;
}

// Keys are matched at the start of a line, case-sensitively; the last occurrence wins, even an
// empty one; a line longer than 511 bytes is read in pieces that count as lines; a file is read
// to its end, but no further than 1 MiB (the designed limit: a DRIVER= line past it is not seen).
TEST_F(Hostile, UeventContents) {
    struct ucase {
        const char *name;
        std::string uevent;
        std::string id, desc, vendor, cls, driver;
    };
    // Without anything from the uevent file the device is described by its files and its link.
    const std::string fb_vendor = "Red Hat (virtio) (0x1af4)", fb_class = "Display (0x030000)";
    const std::string pid = "pci:" + pci_entry;
    auto fb_desc = [](const std::string &drv) { return "PCI 0x1af4:0x1000 [" + drv + "]"; };
    std::string many_lines = "DRIVER=first\n";
    for (int i = 0; i < 100000; ++i) many_lines += "K=v\n";
    many_lines += "DRIVER=last\n";
    const std::string x255 = rep(255, 'x');
    const ucase cases[] = {
        {"repeated DRIVER: the last wins", "DRIVER=a\nDRIVER=b\n", pid, fb_desc("b"), fb_vendor,
         fb_class, "b"},
        {"empty DRIVER last: the link names the driver", "DRIVER=a\nDRIVER=\n", pid,
         fb_desc("linkdrv"), fb_vendor, fb_class, "linkdrv"},
        {"repeated PCI_ID", "PCI_ID=8086:0001\nPCI_ID=10DE:0002\n", pid, "PCI 10DE:0002 [linkdrv]",
         "NVIDIA (10DE)", fb_class, "linkdrv"},
        {"empty PCI_ID last: the files are read", "PCI_ID=8086:0001\nPCI_ID=\n", pid,
         fb_desc("linkdrv"), fb_vendor, fb_class, "linkdrv"},
        {"repeated PCI_CLASS", "PCI_CLASS=10601\nPCI_CLASS=20000\n", pid, fb_desc("linkdrv"),
         fb_vendor, "Network (0x020000)", "linkdrv"},
        {"empty PCI_CLASS last: the class file is read", "PCI_CLASS=10601\nPCI_CLASS=\n", pid,
         fb_desc("linkdrv"), fb_vendor, fb_class, "linkdrv"},
        {"empty PCI_SLOT_NAME last: the entry names the id",
         "PCI_SLOT_NAME=0000:05:00.0\nPCI_SLOT_NAME=\n", pid, fb_desc("linkdrv"), fb_vendor,
         fb_class, "linkdrv"},
        {"lower-case keys match nothing",
         "driver=a\npci_id=10de:0002\npci_class=10601\npci_slot_name=x\nDriver=b\n", pid,
         fb_desc("linkdrv"), fb_vendor, fb_class, "linkdrv"},
        {"leading blanks match nothing", " DRIVER=a\n\tPCI_ID=10de:0002\n PCI_CLASS=10601\n", pid,
         fb_desc("linkdrv"), fb_vendor, fb_class, "linkdrv"},
        {"empty keys and blank lines", "=a\n=\n\n\r\n  \n", pid, fb_desc("linkdrv"), fb_vendor,
         fb_class, "linkdrv"},
        {"keys without '='", "DRIVER\nPCI_ID\nPCI_CLASS 10601\n", pid, fb_desc("linkdrv"),
         fb_vendor, fb_class, "linkdrv"},
        {"a value keeps its blanks", "DRIVER= a b \n", pid, fb_desc(" a b "), fb_vendor, fb_class,
         " a b "},
        {"a CR inside a value stays", "DRIVER=a\rb\r\n", pid, fb_desc("a\rb"), fb_vendor, fb_class,
         "a\rb"},
        {"a key inside a value is the value", "DRIVER=PCI_ID=x\n", pid, fb_desc("PCI_ID=x"),
         fb_vendor, fb_class, "PCI_ID=x"},
        {"CRLF line ends", "DRIVER=ahci\r\nPCI_ID=8086:2922\r\nPCI_CLASS=10601\r\n", pid,
         "PCI 8086:2922 [ahci]", "Intel (8086)", "Mass storage (0x010601)", "ahci"},
        {"no line feed at the end", "DRIVER=ahci", pid, fb_desc("ahci"), fb_vendor, fb_class,
         "ahci"},
        {"a NUL ends a line's text", "DRIVER=ab\0cd\nPCI_ID=8086:2922\n"s, pid,
         "PCI 8086:2922 [ab]", "Intel (8086)", fb_class, "ab"},
        {"a NUL before the key", "\0DRIVER=ab\n"s, pid, fb_desc("linkdrv"), fb_vendor, fb_class,
         "linkdrv"},
        {"1 MiB line that starts with DRIVER=", "DRIVER=" + rep(mib, 'x'), pid,
         "PCI 0x1af4:0x1000 [" + rep(235, 'x') + "]", fb_vendor, fb_class, x255},
        {"1 MiB line, then DRIVER=", rep(mib - 100, 'x') + "\nDRIVER=late\n", pid, fb_desc("late"),
         fb_vendor, fb_class, "late"},
        {"a piece of a long line that starts with a key", rep(511, 'x') + "DRIVER=piece\n", pid,
         fb_desc("piece"), fb_vendor, fb_class, "piece"},
        {"a key one byte later is inside a piece", rep(510, 'x') + "DRIVER=piece\n", pid,
         fb_desc("linkdrv"), fb_vendor, fb_class, "linkdrv"},
        {"100,000 short lines, DRIVER= last", many_lines, pid, fb_desc("last"), fb_vendor, fb_class,
         "last"},
        {"DRIVER= line that ends at 1 MiB",
         "DRIVER=first\n" + filler(mib - 13 - 14) + "DRIVER=inside\n", pid, fb_desc("inside"),
         fb_vendor, fb_class, "inside"},
        {"DRIVER= line just past 1 MiB is not read",
         "DRIVER=first\n" + filler(mib - 13) + "DRIVER=beyond\n", pid, fb_desc("first"), fb_vendor,
         fb_class, "first"},
    };
    for (const ucase &c : cases) {
        SCOPED_TRACE(c.name);
        hostile_tree t{pci_link(),
                       f(pci_dir + "uevent", c.uevent),
                       l(pci_dir + "driver", "../../../bus/pci/drivers/linkdrv"),
                       f(pci_dir + "vendor", "0x1af4\n"),
                       f(pci_dir + "device", "0x1000\n"),
                       f(pci_dir + "class", "0x030000\n")};
        t.use();
        const std::string json = kd_test::take(drv_list());
        EXPECT_STREQ(drv_last_error(), "");
        const std::vector<record> recs = kd_test::parse_list(json.c_str());
        ASSERT_EQ(recs.size(), 1u);
        kd_test::expect_fields(recs[0], {c.id, c.desc, c.vendor, "", "", c.cls});
        EXPECT_EQ(drivers(), std::vector<std::string>{c.driver});
    }
}

// MARK: - Entry names

// An entry name shows in a PCI device's id and description and in a USB device's id. In JSON it
// is escaped, and ill-formed UTF-8 fails the whole request; in CSV it is quoted when it holds a
// comma, quote, LF or CR, and its bytes are never changed. In the expected texts "@" stands for
// the prefix ("pci:", "PCI " or "usb:").
TEST_F(Hostile, EntryNames) {
    struct ncase {
        const char *label;
        std::string name;
        const char *json;  // nullptr: drv_list fails
        std::string csv;
    };
    const ncase cases[] = {
        {"double quotes", "1-\"q\"", R"(@1-\"q\")", R"("@1-""q""")"},
        {"comma", "1-a,b", "@1-a,b", "\"@1-a,b\""},
        {"line feed", "1-a\nb", R"(@1-a\nb)", "\"@1-a\nb\""},
        {"carriage return", "1-a\rb", R"(@1-a\rb)", "\"@1-a\rb\""},
        {"tab", "1-a\tb", R"(@1-a\tb)", "@1-a\tb"},
        {"backslash", "1-a\\b", R"(@1-a\\b)", "@1-a\\b"},
        {"escape byte",
         "1-a\x1b"
         "b",
         R"(@1-a\u001Bb)",
         "@1-a\x1b"
         "b"},
        {"DEL", "1-a\x7f", "@1-a\x7f", "@1-a\x7f"},
        {"all at once", "1-\",\n\t\\", R"(@1-\",\n\t\\)", "\"@1-\"\",\n\t\\\""},
        {"well-formed UTF-8", "1-\xC3\xA9", "@1-\xC3\xA9", "@1-\xC3\xA9"},
        {"byte 0xFF", "1-a\xFF", nullptr, "@1-a\xFF"},
        {"lone continuation byte", "1-\x80", nullptr, "@1-\x80"},
        {"sequence cut short", "1-\xE2\x82", nullptr, "@1-\xE2\x82"},
    };
    auto with = [](std::string text, const std::string &prefix) {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, prefix);
        return text;
    };
    for (const ncase &c : cases) {
        SCOPED_TRACE(c.label);
        hostile_tree t{pci_link(c.name), d(pci_dir), usb_link(c.name),
                       f(usb_dir + "idVendor", "046d\n"), f(usb_dir + "idProduct", "c52b\n")};
        t.use();
        const std::string csv = csv_header + with(c.csv, "pci:") + "," + with(c.csv, "PCI ") +
                                ",,,,PCI\n" + with(c.csv, "usb:") + ",USB 046d:c52b,0x046d,,,USB\n";
        EXPECT_EQ(kd_test::take(drv_export_csv()), csv);
        EXPECT_STREQ(drv_last_error(), "");
        if (c.json == nullptr) {
            EXPECT_EQ(kd_test::take(drv_list()), "<null>");
            EXPECT_STREQ(drv_last_error(), kd_test::msg_write);
            EXPECT_EQ(kd_test::take(drv_find("pci:")), "<null>");
            EXPECT_STREQ(drv_last_error(), kd_test::msg_write);
            continue;
        }
        const record pci{with(c.json, "pci:"), with(c.json, "PCI "), "", "", "", "PCI"};
        const record usb{with(c.json, "usb:"), "USB 046d:c52b", "0x046d", "", "", "USB"};
        EXPECT_EQ(kd_test::take(drv_list()), kd_test::json_list({pci, usb}));
        EXPECT_STREQ(drv_last_error(), "");
        EXPECT_EQ(kd_test::take(drv_find("pci:")), kd_test::json_list({pci}));
        EXPECT_STREQ(drv_last_error(), "");
    }
}

// MARK: - Ten thousand devices

TEST_F(Hostile, TenThousandDevices) {
    constexpr int pci_count = 7000, usb_count = 3000;
    kd_test::tree t{d(pci_bus), d(usb_bus)};
    // Device directories straight in the bus directories, written with plain POSIX calls.
    std::map<std::string, record> expected;  // by id
    for (int i = 0; i < pci_count; ++i) {
        char name[32], uevent[64], desc[32];
        std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", i >> 8, (i >> 3) & 31, i & 7);
        std::snprintf(uevent, sizeof uevent, "PCI_ID=8086:%04x\nPCI_CLASS=20000\n", i);
        std::snprintf(desc, sizeof desc, "PCI 8086:%04x", i);
        const std::string dir = t.path(pci_bus + "/" + name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        write_file(dir + "/uevent", uevent);
        expected["pci:"s + name] = {"pci:"s + name,      desc, "Intel (8086)", "", "",
                                    "Network (0x020000)"};
    }
    for (int i = 0; i < usb_count; ++i) {
        char name[32], product[16];
        std::snprintf(name, sizeof name, "%d-%d", 1 + i / 1000, 1 + i % 1000);
        std::snprintf(product, sizeof product, "%04x", i);
        const std::string dir = t.path(usb_bus + "/" + name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        write_file(dir + "/idVendor", "046d\n");
        write_file(dir + "/idProduct", product + "\n"s);
        expected["usb:"s + name] = {"usb:"s + name, "USB 046d:"s + product, "0x046d", "", "",
                                    "USB"};
    }
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(pci_count + usb_count));
    t.use();

    std::vector<std::string> order;  // the ids in the order the bus directories yield them
    for (const std::string &n : dir_order(t.path(pci_bus))) order.push_back("pci:" + n);
    for (const std::string &n : dir_order(t.path(usb_bus))) order.push_back("usb:" + n);

    const std::string json = kd_test::take(drv_list());
    EXPECT_STREQ(drv_last_error(), "");
    const std::vector<record> recs = kd_test::parse_list(json.c_str());
    ASSERT_EQ(recs.size(), expected.size());
    ASSERT_EQ(order.size(), expected.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        ids.insert(recs[i].id);
        EXPECT_EQ(recs[i].id, order[i]);
        const auto want = expected.find(recs[i].id);
        ASSERT_NE(want, expected.end()) << recs[i].id;
        if (!(recs[i] == want->second)) ADD_FAILURE() << "record " << recs[i].id << " differs";
    }
    EXPECT_EQ(ids.size(), expected.size());

    const std::string csv = kd_test::take(drv_export_csv());
    EXPECT_STREQ(drv_last_error(), "");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), pci_count + usb_count + 1);
    EXPECT_EQ(csv.compare(0, csv_header.size(), csv_header), 0);
}

}  // namespace
