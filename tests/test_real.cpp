// Sysfs trees of real machines, checked against what peer tools report on them: the recorded
// trees of the shared fixtures folder (lspci.txt and usb.tsv next to each tarball), and the live
// /sys of this machine (lspci run now, the USB bus read directly).
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kFixtures[] = KD_FIXTURES_DIR;
constexpr const char kLive[] = "live";

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_all(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first line of a file with trailing white space removed, at most size - 1 bytes of it read;
// empty when the file is missing.
std::string first_line(const std::string &path, size_t size = 256) {
    FILE *fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr) return {};
    std::string buf(size, '\0');
    std::string line;
    if (std::fgets(buf.data(), static_cast<int>(size), fp) != nullptr) line = buf.c_str();
    std::fclose(fp);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::string rtrim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Hex number with an optional 0x/0X prefix; false unless the whole text is digits.
bool parse_hex(std::string_view s, unsigned long &out) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 8) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out = std::strtoul(std::string(s).c_str(), nullptr, 16);
    return true;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Entries of a bus directory that lead to a directory, in readdir order.
std::vector<std::string> bus_entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::error_code ec;
        if (fs::is_directory(dir + "/" + name, ec)) out.push_back(name);
    }
    closedir(d);
    return out;
}

// Version text of a driver's module under root ("" for the live /sys).
std::string module_version(const std::string &root, std::string driver) {
    if (driver.empty()) return {};
    std::replace(driver.begin(), driver.end(), '-', '_');
    return first_line(root + "/sys/module/" + driver + "/version", 64);
}

// --- lspci -D -n -k -mm -vmm ---

struct pci_fn {
    unsigned long vendor = 0, device = 0, cls = 0;  // cls: Class and ProgIf, 24 bits
    std::string driver;
};

std::map<std::string, pci_fn> parse_lspci(const std::string &text) {
    std::map<std::string, pci_fn> out;
    std::string slot;
    pci_fn fn;
    unsigned long base = 0, progif = 0;
    auto flush = [&] {
        if (slot.empty()) return;
        fn.cls = (base << 8) | progif;
        EXPECT_TRUE(out.emplace(slot, fn).second) << "slot listed twice: " << slot;
        slot.clear();
        fn = {};
        base = progif = 0;
    };
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        const size_t tab = line.find(":\t");
        if (tab == std::string::npos) continue;
        const std::string key = line.substr(0, tab), val = line.substr(tab + 2);
        bool ok = true;
        if (key == "Slot")
            slot = val;
        else if (key == "Class")
            ok = parse_hex(val, base);
        else if (key == "Vendor")
            ok = parse_hex(val, fn.vendor);
        else if (key == "Device")
            ok = parse_hex(val, fn.device);
        else if (key == "ProgIf")
            ok = parse_hex(val, progif);
        else if (key == "Driver")
            fn.driver = val;
        EXPECT_TRUE(ok) << "lspci line: " << line;
    }
    flush();
    return out;
}

// --- usb.tsv (or the same listing read from the live bus) ---

struct usb_row {
    std::string name, kind, id_vendor, id_product, manufacturer, product, uevent_driver,
        link_driver;  // "-" where the file, line or link is absent
};

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<usb_row> parse_usb_tsv(const std::string &text) {
    std::vector<usb_row> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> c = split(line, '\t');
        if (c.size() != 8) {
            ADD_FAILURE() << "usb.tsv row without 8 columns: " << line;
            continue;
        }
        for (std::string &v : c) v = unescape(v);
        out.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]});
    }
    return out;
}

std::vector<usb_row> read_usb_bus(const std::string &dir) {
    std::vector<usb_row> out;
    for (const std::string &name : bus_entries(dir)) {
        const std::string dev = dir + "/" + name;
        auto attr = [&](const char *file) {
            return fs::exists(dev + "/" + file) ? first_line(dev + "/" + file) : "-";
        };
        usb_row r{name,
                  "device",
                  attr("idVendor"),
                  attr("idProduct"),
                  attr("manufacturer"),
                  attr("product"),
                  "-",
                  "-"};
        if (name.find(':') != std::string::npos)
            r.kind = "interface";
        else if (name.size() > 3 && name.compare(0, 3, "usb") == 0 &&
                 name.find_first_not_of("0123456789", 3) == std::string::npos)
            r.kind = "root_hub";
        std::istringstream ue(read_all(dev + "/uevent"));
        for (std::string l; std::getline(ue, l);)
            if (l.compare(0, 7, "DRIVER=") == 0) r.uevent_driver = l.substr(7);
        std::error_code ec;
        const fs::path target = fs::read_symlink(dev + "/driver", ec);
        if (!ec) r.link_driver = target.filename().string();
        out.push_back(r);
    }
    return out;
}

// --- what the library should make of it ---

const char *pci_vendor_name(unsigned long id) {
    static constexpr struct {
        unsigned long id;
        const char *name;
    } names[] = {{0x1002, "AMD"},      {0x10DE, "NVIDIA"}, {0x1234, "QEMU"},
                 {0x14E4, "Broadcom"}, {0x15AD, "VMware"}, {0x1AF4, "Red Hat (virtio)"},
                 {0x1B36, "QEMU"},     {0x8086, "Intel"}};
    for (const auto &n : names)
        if (n.id == id) return n.name;
    return nullptr;
}

const char *pci_class_name(unsigned long base) {
    static constexpr const char *names[] = {"Unclassified",
                                            "Mass storage",
                                            "Network",
                                            "Display",
                                            "Multimedia",
                                            "Memory",
                                            "Bridge",
                                            "Communication",
                                            "System peripheral",
                                            "Input",
                                            "Docking",
                                            "Processor",
                                            "Serial bus",
                                            "Wireless",
                                            "Intelligent I/O",
                                            "Satellite",
                                            "Encryption",
                                            "Signal processing",
                                            "Processing accelerators",
                                            "Non-essential instrumentation"};
    if (base < std::size(names)) return names[base];
    return base == 0xFF ? "Vendor-specific" : "PCI";
}

std::string pci_class_text(unsigned long code) {
    if (code == 0) return "PCI";
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, " (0x%06lx)", code & 0xFFFFFF);
    return std::string(pci_class_name((code >> 16) & 0xFF)) + suffix;
}

std::string with_driver(const std::string &text, const std::string &driver) {
    return driver.empty() ? text : text + " [" + driver + "]";
}

// The records of one PCI bus against lspci's functions, slot by slot.
void check_pci(const std::vector<kd_test::record> &recs, const std::map<std::string, pci_fn> &want,
               const std::string &root) {
    std::vector<std::string> sorted;
    for (const kd_test::record &r : recs) sorted.push_back(r.id.substr(4));
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> want_slots;
    for (const auto &[slot, fn] : want) want_slots.push_back(slot);
    EXPECT_EQ(sorted, want_slots) << "PCI slots differ from lspci's";

    for (const kd_test::record &r : recs) {
        SCOPED_TRACE(r.id);
        const auto it = want.find(r.id.substr(4));
        if (it == want.end()) continue;
        const pci_fn &fn = it->second;

        // desc: "PCI " and the ids as sysfs wrote them (uevent PCI_ID or the vendor and device
        // files), then the driver in brackets.
        const std::string tail = with_driver("", fn.driver);
        const bool shaped = r.desc.size() > 4 + tail.size() && r.desc.compare(0, 4, "PCI ") == 0 &&
                            r.desc.compare(r.desc.size() - tail.size(), tail.size(), tail) == 0;
        if (!shaped) {
            ADD_FAILURE() << "desc " << r.desc << ", lspci driver '" << fn.driver << "'";
            continue;
        }
        const std::string ids = r.desc.substr(4, r.desc.size() - 4 - tail.size());
        const std::vector<std::string> vd = split(ids, ':');
        unsigned long vendor = 0, device = 0;
        if (vd.size() != 2 || !parse_hex(vd[0], vendor) || !parse_hex(vd[1], device)) {
            ADD_FAILURE() << "no vendor:device ids in desc " << r.desc;
            continue;
        }
        EXPECT_EQ(vendor, fn.vendor) << "vendor id in desc " << r.desc;
        EXPECT_EQ(device, fn.device) << "device id in desc " << r.desc;

        const char *name = pci_vendor_name(fn.vendor);
        EXPECT_EQ(r.vendor, name ? std::string(name) + " (" + vd[0] + ")" : vd[0]);
        EXPECT_EQ(r.cls, pci_class_text(fn.cls));
        EXPECT_EQ(r.driver_version, module_version(root, fn.driver));
        EXPECT_EQ(r.driver_date, "");
    }
}

// The USB records against the bus listing: one per device that has a vendor id, derived from
// the listing's columns, in the bus directory's order.
void check_usb(const std::vector<kd_test::record> &recs, const std::vector<usb_row> &rows,
               const std::string &root) {
    auto value = [](const std::string &v) { return v == "-" ? std::string() : rtrim(v); };
    std::map<std::string, kd_test::record> want;
    for (const usb_row &row : rows) {
        const std::string vid = value(row.id_vendor);
        if (row.kind != "device" || row.name.find('-') == std::string::npos || vid.empty())
            continue;
        const std::string pid = value(row.id_product), manu = value(row.manufacturer),
                          prod = value(row.product), ev = value(row.uevent_driver);
        const std::string drv = !ev.empty() ? ev : value(row.link_driver);
        kd_test::record r;
        r.id = "usb:" + row.name;
        if (!prod.empty())
            r.desc = with_driver(manu.empty() ? prod : manu + " " + prod, drv);
        else
            r.desc = with_driver("USB " + vid + ":" + (pid.empty() ? "????" : pid), drv);
        r.vendor = manu.empty() ? "0x" + vid : manu + " (0x" + vid + ")";
        r.driver_version = module_version(root, drv);
        r.cls = "USB";
        want.emplace(r.id, r);
    }

    std::vector<std::string> order, got;
    for (const std::string &name : bus_entries(root + "/sys/bus/usb/devices"))
        if (want.count("usb:" + name)) order.push_back("usb:" + name);
    for (const kd_test::record &r : recs) got.push_back(r.id);
    EXPECT_EQ(got, order) << "USB records differ from the listing's devices or their order";

    for (const kd_test::record &r : recs) {
        SCOPED_TRACE(r.id);
        const auto it = want.find(r.id);
        if (it == want.end()) continue;
        const kd_test::record &w = it->second;
        EXPECT_EQ(r.desc, w.desc);
        EXPECT_EQ(r.vendor, w.vendor);
        EXPECT_EQ(r.driver_version, w.driver_version);
        EXPECT_EQ(r.driver_date, w.driver_date);
        EXPECT_EQ(r.cls, w.cls);
    }
}

std::string case_name(const testing::TestParamInfo<const char *> &info) {
    std::string s = info.param;
    if (s.compare(0, 6, "sysfs-") == 0) s.erase(0, 6);
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

std::string find_in_path(const char *tool) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/bin:/usr/sbin:/bin:/sbin";
    for (const std::string &dir : split(dirs, ':')) {
        const std::string p = (dir.empty() ? "." : dir) + "/" + tool;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// One sysfs tree and its peer-tool listings: a fixture tarball unpacked into a scratch
// directory and served at /sys, or the live /sys ("live").
class RealSysfs : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (std::strcmp(GetParam(), kLive) == 0)
            set_up_live();
        else
            set_up_fixture(fs::path(kFixtures) / GetParam());
    }

    void TearDown() override {
        unsetenv("UMOCKDEV_DIR");
        if (scratch_.empty()) return;
        // Source modes may leave directories without write permission (a 0555 sys/).
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(scratch_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(scratch_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(scratch_, ec);
    }

    void set_up_live() {
        unsetenv("UMOCKDEV_DIR");
        const std::string lspci = find_in_path("lspci");
        if (lspci.empty()) GTEST_SKIP() << "lspci is not installed";
        const std::string cmd =
            "env -u LD_PRELOAD " + quote(lspci) + " -D -n -k -mm -vmm 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr) << cmd;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) lspci_.append(buf, n);
        const int status = pclose(p);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "lspci cannot read this machine's PCI bus (status " << status << ")";
        usb_ = read_usb_bus("/sys/bus/usb/devices");
    }

    void set_up_fixture(const fs::path &dir) {
        if (!fs::is_directory(kFixtures))
            GTEST_SKIP() << "shared fixtures folder not found: " << kFixtures;
        ASSERT_TRUE(fs::is_regular_file(dir / "sys.tar.xz")) << dir;
        lspci_ = read_all(dir / "lspci.txt");
        usb_ = parse_usb_tsv(read_all(dir / "usb.tsv"));

        std::string tmpl = (fs::temp_directory_path() / "kestrune-real-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        scratch_ = tmpl;
        const std::string cmd = "env -u LD_PRELOAD -u UMOCKDEV_DIR tar -xJf " +
                                quote((dir / "sys.tar.xz").string()) + " -C " + quote(scratch_);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

        // The tree is served from the directory that holds "sys": the scratch directory
        // itself, or the one top-level directory the archive put there.
        root_ = scratch_;
        if (!fs::is_directory(root_ + "/sys")) {
            std::vector<fs::path> top;
            for (const auto &e : fs::directory_iterator(scratch_)) top.push_back(e.path());
            ASSERT_TRUE(top.size() == 1 && fs::is_directory(top[0] / "sys"))
                << dir << ": archive holds no sys/ tree at its top or one level down";
            root_ = top[0].string();
        }
        setenv("UMOCKDEV_DIR", root_.c_str(), 1);
    }

    std::string scratch_, root_;  // root_: the directory holding sys/ ("" for the live /sys)
    std::string lspci_;
    std::vector<usb_row> usb_;
};

TEST_P(RealSysfs, MatchesPeerTools) {
    const std::string json = kd_test::take(drv_list());
    EXPECT_STREQ(drv_last_error(), "");
    const std::vector<kd_test::record> recs = kd_test::parse_list(json.c_str());

    // PCI records first, then USB records.
    std::vector<kd_test::record> pci, usb;
    for (const kd_test::record &r : recs) {
        if (r.id.compare(0, 4, "pci:") == 0) {
            EXPECT_TRUE(usb.empty()) << r.id << " comes after a USB record";
            pci.push_back(r);
        } else if (r.id.compare(0, 4, "usb:") == 0) {
            usb.push_back(r);
        } else {
            ADD_FAILURE() << "id of neither bus: " << r.id;
        }
    }

    const std::vector<std::string> entries = bus_entries(root_ + "/sys/bus/pci/devices");
    EXPECT_EQ(pci.size(), entries.size()) << "PCI records vs directory entries of the bus";
    std::vector<std::string> order, want_order;
    for (const kd_test::record &r : pci) order.push_back(r.id);
    for (const std::string &e : entries) want_order.push_back("pci:" + e);
    EXPECT_EQ(order, want_order) << "PCI records are not in directory order";

    check_pci(pci, parse_lspci(lspci_), root_);
    check_usb(usb, usb_, root_);

    // The CSV export lists the same devices: a header line and one line per record.
    const std::string csv = kd_test::take(drv_export_csv());
    EXPECT_EQ(csv.rfind("id,desc,vendor,driver_version,driver_date,class\n", 0), 0u) << csv;
    EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), recs.size() + 1)
        << csv;
}

// The ctest names carry the executable's name through the instantiation prefix.
INSTANTIATE_TEST_SUITE_P(test_real, RealSysfs,
                         testing::Values("sysfs-laptop-a", "sysfs-laptop-b", "sysfs-server-c",
                                         "sysfs-desktop-d", "sysfs-vm-e", "sysfs-vm-f",
                                         "sysfs-arm64-g", "sysfs-usbchain-h", "sysfs-usbchain-i",
                                         "sysfs-usbchain-j", "sysfs-vm-k", kLive),
                         case_name);

}  // namespace
