// Sysfs trees of real machines: the recorded trees of tests/machines, each compared byte for byte
// with its stored outputs and checked against its lspci report and USB listing, and the live
// /sys of this machine, checked against lspci run now and its own USB bus.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"

namespace fs = std::filesystem;

namespace {

constexpr const char machines_dir[] = KD_MACHINES_DIR;
constexpr const char live[] = "live";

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

// The first line of a file without its line end; empty when the file is missing.
std::string first_line(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    std::getline(in, line);
    return line;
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

bool has_suffix(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The machine folders: every directory in tests/machines that holds a sys.tar.xz.
std::vector<std::string> recorded_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(machines_dir, ec)) {
        if (e.is_directory() && fs::is_regular_file(e.path() / "sys.tar.xz")) {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The recorded machines and this one's live /sys.
std::vector<std::string> machine_names() {
    std::vector<std::string> names = recorded_names();
    names.emplace_back(live);
    return names;
}

// --- the stored outputs, split into records ---

// The records of a JSON list as written, in order. A quote inside a string is escaped, so the
// separator between two objects cannot stand inside one.
std::vector<std::string> json_chunks(const std::string &text) {
    static const std::string head = "{\"devices\":[", tail = "]}", sep = "},{\"id\":\"";
    std::vector<std::string> out;
    if (text.rfind(head, 0) != 0 || !has_suffix(text, tail)) {
        ADD_FAILURE() << "not a device list: " << text.substr(0, 80);
        return out;
    }
    const std::string inner = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (inner.empty()) return out;
    std::size_t start = 0;
    for (std::size_t at; (at = inner.find(sep, start)) != std::string::npos;) {
        out.push_back(inner.substr(start, at + 1 - start));
        start = at + 2;
    }
    out.push_back(inner.substr(start));
    return out;
}

// The record lines of a CSV export as written, in order; a line feed inside quotes is kept.
std::vector<std::string> csv_chunks(const std::string &text) {
    std::vector<std::string> out;
    if (text.rfind(kd_test::csv_header, 0) != 0) {
        ADD_FAILURE() << "no CSV header: " << text.substr(0, 80);
        return out;
    }
    bool quoted = false;
    std::size_t start = kd_test::csv_header.size();
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == '\n' && !quoted) {
            out.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    EXPECT_EQ(start, text.size()) << "CSV text ends inside a record";
    return out;
}

// Stored records (their ids and their texts) put into the order of `walk`, the ids in the order
// the library meets the bus entries of the unpacked tree.
std::vector<std::string> in_walk_order(const std::vector<std::string> &ids,
                                       const std::vector<std::string> &chunks,
                                       const std::vector<std::string> &walk) {
    EXPECT_EQ(ids.size(), chunks.size());
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < walk.size(); ++i) rank.emplace(walk[i], i);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < ids.size() && i < chunks.size(); ++i) {
        if (!rank.contains(ids[i])) {
            ADD_FAILURE() << "stored record " << ids[i] << " names no bus entry of the tree";
            continue;
        }
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rank[ids[a]] < rank[ids[b]]; });
    std::vector<std::string> out;
    for (std::size_t i : order) out.push_back(chunks[i]);
    return out;
}

std::vector<std::string> ids_of(const std::string &json) {
    std::vector<std::string> ids;
    for (const kd_test::record &r : kd_test::parse_list(json.c_str())) ids.push_back(r.id);
    return ids;
}

std::string json_text(const std::vector<std::string> &chunks) {
    std::string s = "{\"devices\":[";
    for (std::size_t i = 0; i < chunks.size(); ++i) s += (i > 0 ? "," : "") + chunks[i];
    return s + "]}";
}

std::string csv_text(const std::vector<std::string> &chunks) {
    std::string s = kd_test::csv_header;
    for (const std::string &c : chunks) s += c;
    return s;
}

// --- the peer listings: lspci -D -n -k -mm -vmm, and USB devices with a vendor id ---

struct pci_fn {
    std::string vendor, device, driver;  // as lspci prints them
};

std::map<std::string, pci_fn> parse_lspci(const std::string &text) {
    std::map<std::string, pci_fn> out;
    std::string slot;
    pci_fn fn;
    std::istringstream in(text + "\n");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!slot.empty()) {
                EXPECT_TRUE(out.emplace(slot, fn).second) << "slot listed twice: " << slot;
            }
            slot.clear();
            fn = {};
            continue;
        }
        const std::size_t tab = line.find(":\t");
        if (tab == std::string::npos) continue;
        const std::string key = line.substr(0, tab), val = line.substr(tab + 2);
        if (key == "Slot") slot = val;
        if (key == "Vendor") fn.vendor = val;
        if (key == "Device") fn.device = val;
        if (key == "Driver") fn.driver = val;
    }
    return out;
}

struct usb_dev {
    std::string id_vendor, driver;  // driver: the uevent's DRIVER, else the link's; "" for none
};

// usb.tsv: entry, kind, idVendor, idProduct, manufacturer, product, uevent DRIVER, driver link;
// "-" where the file, line or link is absent.
std::map<std::string, usb_dev> parse_usb_tsv(const std::string &text) {
    std::map<std::string, usb_dev> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> c = split(line, '\t');
        if (c.size() != 8) {
            ADD_FAILURE() << "usb.tsv row without 8 columns: " << line;
            continue;
        }
        if (c[1] != "device" || c[2] == "-" || c[2].empty()) continue;
        out[c[0]] = {c[2], c[6] != "-" ? c[6] : c[7] != "-" ? c[7] : ""};
    }
    return out;
}

// The same listing read from a live USB bus directory.
std::map<std::string, usb_dev> read_usb_bus(const std::string &dir) {
    std::map<std::string, usb_dev> out;
    for (const std::string &name : kd_test::dir_order(dir)) {
        const fs::path dev = fs::path(dir) / name;
        const bool root_hub = name.size() > 3 && name.compare(0, 3, "usb") == 0 &&
                              name.find_first_not_of("0123456789", 3) == std::string::npos;
        const std::string vid = first_line(dev / "idVendor");
        std::error_code ec;
        if (root_hub || name.find(':') != std::string::npos || vid.empty() ||
            !fs::is_directory(dev, ec))
            continue;
        usb_dev u{vid, ""};
        std::istringstream ue(read_all(dev / "uevent"));
        for (std::string l; std::getline(ue, l);)
            if (l.compare(0, 7, "DRIVER=") == 0) u.driver = l.substr(7);
        const fs::path target = fs::read_symlink(dev / "driver", ec);
        if (u.driver.empty() && !ec) u.driver = target.filename().string();
        out[name] = u;
    }
    return out;
}

// PCI records: one per lspci slot, with lspci's ids in the description and its driver in
// brackets at the end.
void check_pci(const std::vector<kd_test::record> &recs,
               const std::map<std::string, pci_fn> &want) {
    std::set<std::string> slots, want_slots;
    for (const kd_test::record &r : recs) slots.insert(r.id.substr(4));
    for (const auto &[slot, fn] : want) want_slots.insert(slot);
    EXPECT_EQ(slots, want_slots) << "PCI slots differ from lspci's";
    for (const kd_test::record &r : recs) {
        SCOPED_TRACE(r.id);
        const auto it = want.find(r.id.substr(4));
        if (it == want.end()) continue;
        const pci_fn &fn = it->second;
        const std::string tail = fn.driver.empty() ? "" : " [" + fn.driver + "]";
        if (r.desc.rfind("PCI ", 0) != 0 || !has_suffix(r.desc, tail) ||
            (fn.driver.empty() && has_suffix(r.desc, "]"))) {
            ADD_FAILURE() << "desc " << r.desc << ", lspci driver '" << fn.driver << "'";
            continue;
        }
        const std::vector<std::string> ids =
            split(r.desc.substr(4, r.desc.size() - 4 - tail.size()), ':');
        ASSERT_EQ(ids.size(), 2U) << r.desc;
        EXPECT_EQ(std::strtoul(ids[0].c_str(), nullptr, 16),
                  std::strtoul(fn.vendor.c_str(), nullptr, 16))
            << "vendor id in " << r.desc << ", lspci " << fn.vendor;
        EXPECT_EQ(std::strtoul(ids[1].c_str(), nullptr, 16),
                  std::strtoul(fn.device.c_str(), nullptr, 16))
            << "device id in " << r.desc << ", lspci " << fn.device;
    }
}

// USB records: one per listed device, with its vendor id in the vendor field and its driver in
// brackets at the end of the description.
void check_usb(const std::vector<kd_test::record> &recs,
               const std::map<std::string, usb_dev> &want) {
    std::set<std::string> names, want_names;
    for (const kd_test::record &r : recs) names.insert(r.id.substr(4));
    for (const auto &[name, dev] : want) want_names.insert(name);
    EXPECT_EQ(names, want_names) << "USB devices differ from the listing's";
    for (const kd_test::record &r : recs) {
        SCOPED_TRACE(r.id);
        const auto it = want.find(r.id.substr(4));
        if (it == want.end()) continue;
        EXPECT_NE(lower(r.vendor).find("0x" + lower(it->second.id_vendor)), std::string::npos)
            << "vendor " << r.vendor << ", idVendor " << it->second.id_vendor;
        if (!it->second.driver.empty()) {
            EXPECT_TRUE(has_suffix(r.desc, " [" + it->second.driver + "]"))
                << "desc " << r.desc << ", driver " << it->second.driver;
        }
    }
}

std::string find_in_path(const char *tool) {
    const char *path = std::getenv("PATH");
    const std::string dirs =
        std::string(path != nullptr ? path : "") + ":/usr/bin:/usr/sbin:/bin:/sbin";
    for (const std::string &dir : split(dirs, ':')) {
        std::string p = (dir.empty() ? "." : dir) + "/" + tool;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

std::string case_name(const testing::TestParamInfo<std::string> &info) {
    std::string s = info.param;
    std::replace_if(
        s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; },
        '_');
    return s;
}

// One machine: its recorded tree unpacked into a scratch directory and served at /sys, or the
// live /sys ("live").
class RealSysfs : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (GetParam() == live)
            set_up_live();
        else
            set_up_machine(fs::path(machines_dir) / GetParam());
    }

    // Source modes may leave directories without write permission (a 0555 sys/), which the tree
    // could not remove.
    void TearDown() override {
        if (scratch_.empty()) return;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(scratch_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(scratch_, fs::perms::owner_all, fs::perm_options::add, ec);
    }

    void set_up_live() {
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

    void set_up_machine(const fs::path &dir) {
        dir_ = dir;
        lspci_ = read_all(dir / "lspci.txt");
        usb_ = parse_usb_tsv(read_all(dir / "usb.tsv"));

        scratch_ = tree_.root();
        const std::string cmd = "env -u LD_PRELOAD -u UMOCKDEV_DIR tar -xJf " +
                                quote((dir / "sys.tar.xz").string()) + " -C " + quote(scratch_);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ASSERT_TRUE(fs::is_directory(scratch_ + "/sys")) << dir << ": archive holds no sys/";
        tree_.use();
    }

    // The ids the library meets, in the order of the tree's bus directories.
    std::vector<std::string> walk() const {
        std::vector<std::string> ids;
        for (const std::string &n : kd_test::dir_order(scratch_ + "/sys/bus/pci/devices"))
            ids.push_back("pci:" + n);
        for (const std::string &n : kd_test::dir_order(scratch_ + "/sys/bus/usb/devices"))
            ids.push_back("usb:" + n);
        return ids;
    }

    fs::path dir_;
    kd_test::tree tree_;   // the recorded tree is unpacked into it
    std::string scratch_;  // tree_.root() once a tree is unpacked; empty for the live /sys
    std::string lspci_;
    std::map<std::string, usb_dev> usb_;
};

// The recorded machines alone: only they have stored outputs.
class RecordedSysfs : public RealSysfs {};

// drv_list, drv_find and drv_export_csv give the stored texts, their records in the order of
// the unpacked tree's bus directories.
TEST_P(RecordedSysfs, GivesTheStoredOutputs) {
    const std::vector<std::string> order = walk();
    const std::string stored_list = read_all(dir_ / "list.json");
    const std::vector<std::string> ids = ids_of(stored_list);

    EXPECT_EQ(kd_test::take(drv_list()),
              json_text(in_walk_order(ids, json_chunks(stored_list), order)));
    EXPECT_STREQ(drv_last_error(), "");

    const std::string stored_csv = read_all(dir_ / "export.csv");
    EXPECT_EQ(kd_test::take(drv_export_csv()),
              csv_text(in_walk_order(ids, csv_chunks(stored_csv), order)));
    EXPECT_STREQ(drv_last_error(), "");

    std::string query = first_line(dir_ / "find-query.txt");
    ASSERT_FALSE(query.empty()) << dir_ << ": no query in find-query.txt";
    const std::string stored_find = read_all(dir_ / "find.json");
    EXPECT_EQ(kd_test::take(drv_find(query.c_str())),
              json_text(in_walk_order(ids_of(stored_find), json_chunks(stored_find), order)))
        << "query " << query;
    EXPECT_STREQ(drv_last_error(), "");
}

// The records agree with the peer listings on slots, ids and drivers.
TEST_P(RealSysfs, AgreesWithThePeerListings) {
    const std::string json = kd_test::take(drv_list());
    EXPECT_STREQ(drv_last_error(), "");
    std::vector<kd_test::record> pci, usb;
    for (const kd_test::record &r : kd_test::parse_list(json.c_str())) {
        if (r.id.compare(0, 4, "pci:") == 0) {
            EXPECT_TRUE(usb.empty()) << r.id << " comes after a USB record";
            pci.push_back(r);
        } else if (r.id.compare(0, 4, "usb:") == 0) {
            usb.push_back(r);
        } else {
            ADD_FAILURE() << "id of neither bus: " << r.id;
        }
    }
    check_pci(pci, parse_lspci(lspci_));
    check_usb(usb, usb_);
}

// A machine is a folder of tests/machines; the ctest names carry it after the test's name.
INSTANTIATE_TEST_SUITE_P(Machines, RealSysfs, testing::ValuesIn(machine_names()), case_name);
INSTANTIATE_TEST_SUITE_P(Machines, RecordedSysfs, testing::ValuesIn(recorded_names()), case_name);

}  // namespace
