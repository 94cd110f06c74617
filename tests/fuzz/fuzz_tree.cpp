// Fuzz target: the input becomes a small sysfs tree (entry names, uevent and attribute bytes,
// driver links, module version files), served at /sys, then drv_list, drv_find and drv_export_csv
// run on it and their results are checked against each other.
//
// Input layout. Fields are byte strings: a field ends at a backslash followed by any byte other
// than a backslash (both dropped) or at the end of the input, and a doubled backslash stands for
// one backslash. Flag bytes are taken raw; past the end of the input every byte is 0 and every
// field empty.
//   byte 0         PCI entries = 1 + byte % 3, USB entries = 1 + byte / 3 % 3; byte / 9 odd:
//                  the tree has the uevent counter file
//   each PCI entry flags, then the fields name, uevent, vendor, device, class, driver, version
//   each USB entry flags, then the fields name, uevent, idVendor, idProduct, manufacturer,
//                  product, driver, version
//   then           the query for drv_find (up to its first NUL)
//   last           the bytes of sys/kernel/uevent_seqnum (written only with the flag of byte 0)
// Flags: bit k (from 0) set means the k-th field after the name is written: the files as they
// are, "driver" as the target of the device's driver link, "version" as the file
// sys/module/<m>/version, where <m> is the driver the entry names (its last DRIVER= line, else the
// link's last component) with "-" as "_". The highest bit set makes the bus entry a plain
// directory rather than a link to the device directory, as in real sysfs. An entry name becomes a
// single path component: "/" and NUL become "_", "", "." and ".." get a leading "_", at most 255
// bytes, and a name already used on the bus gets "~<index>".
//
// What must hold: each request returns a text with an empty message; only JSON may be null, and
// then with "yyjson_mut_write failed" (the heap does not run out here). JSON is {"devices":[...]}
// of six string members per device; the CSV text parses back into the same records; JSON fails
// exactly when a CSV field is ill-formed UTF-8, which never happens when every name, text and
// link target written is well-formed UTF-8; the records follow the entries (PCI first, USB
// ids from USB device entries, class "USB", no driver date); drv_find lists a subsequence of
// drv_list's devices that holds every device with the query in one of its six fields, and
// exactly drv_list's text for the empty query. The tree stands still, so a counter file, whatever
// it holds, never moves and changes none of this.
// With KD_FUZZ_SHOW set in the environment the three results are printed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_tree_util.h"
#include "kestrune_drv.h"

namespace {

using kd_fuzz::row;

class reader {
  public:
    reader(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}

    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

    std::string field() {
        std::string s;
        while (p_ < end_) {
            const auto c = static_cast<char>(*p_++);
            if (c != '\\') {
                s += c;
                continue;
            }
            if (p_ == end_) break;
            if (*p_++ != '\\') break;
            s += '\\';
        }
        return s;
    }

  private:
    const std::uint8_t *p_;
    const std::uint8_t *end_;
};

// Cuts `s` to at most `n` bytes, dropping a UTF-8 sequence cut short.
void cut(std::string &s, std::size_t n) {
    if (s.size() <= n) return;
    const bool valid = kd_fuzz::utf8_valid(s);
    s.resize(n);
    while (valid && !kd_fuzz::utf8_valid(s)) s.pop_back();
}

// A valid path component; a name that was well-formed UTF-8 stays so.
std::string component(std::string name, std::set<std::string> &used, std::size_t index) {
    for (char &c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name.insert(0, "_");
    cut(name, 255);
    while (used.count(name) != 0) {
        cut(name, 250);
        name += "~" + std::to_string(index);
    }
    used.insert(name);
    return name;
}

bool is_component(const std::string &s) {
    return !s.empty() && s != "." && s != ".." && s.size() <= 255 &&
           s.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The driver an entry names: its last DRIVER= line, else the link target's last component.
std::string driver_named(const std::string &uevent, bool has_uevent, const std::string &link,
                         bool has_link) {
    std::string driver;
    bool found = false;
    if (has_uevent) {
        std::size_t start = 0;
        while (start < uevent.size()) {
            std::size_t end = uevent.find('\n', start);
            if (end == std::string::npos) end = uevent.size();
            std::string line = uevent.substr(start, end - start);
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("DRIVER=", 0) == 0) {
                driver = line.substr(7);
                found = true;
            }
            start = end + 1;
        }
    }
    if ((!found || driver.empty()) && has_link) {
        const std::string target = link.substr(0, link.find('\0'));
        const std::size_t slash = target.rfind('/');
        driver = slash == std::string::npos ? target : target.substr(slash + 1);
    }
    for (char &c : driver) {
        if (c == '-') c = '_';
    }
    return driver;
}

// Writes one entry of `bus` ("pci" or "usb") with its files named in `files`; `utf8` becomes
// false when a written name or text is not well-formed UTF-8.
std::string write_entry(kd_fuzz::scratch_tree &tree, reader &in, const char *bus,
                        const std::vector<const char *> &files, std::set<std::string> &used,
                        std::size_t index, bool &utf8) {
    const std::uint8_t flags = in.byte();
    const std::string name = component(in.field(), used, index);
    std::vector<std::string> values;
    for (std::size_t k = 0; k < files.size() + 2; ++k) values.push_back(in.field());
    auto has = [flags](std::size_t k) { return (flags >> k & 1u) != 0; };
    utf8 = utf8 && kd_fuzz::utf8_valid(name);

    const std::string entry = std::string("sys/bus/") + bus + "/devices/" + name;
    std::string dir = std::string("sys/devices/f/") + bus + std::to_string(index);
    if (has(7)) {
        dir = entry;
        tree.dir(dir);
    } else {
        tree.dir(dir);
        tree.link(entry, "../../../devices/f/" + std::string(bus) + std::to_string(index));
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (!has(k)) continue;
        tree.file(dir + "/" + files[k], values[k]);
        utf8 = utf8 && kd_fuzz::utf8_valid(values[k]);
    }
    const std::size_t link_k = files.size();
    const std::string &link = values[link_k];
    const std::string target = link.substr(0, link.find('\0'));
    if (has(link_k) && !target.empty()) {
        tree.link(dir + "/driver", target);
        utf8 = utf8 && kd_fuzz::utf8_valid(target);
    }
    if (has(link_k + 1)) {
        const std::string module = driver_named(values[0], has(0), target, has(link_k));
        if (is_component(module)) {
            tree.file("sys/module/" + module + "/version", values[link_k + 1]);
            utf8 = utf8 && kd_fuzz::utf8_valid(values[link_k + 1]);
        }
    }
    return name;
}

bool is_usb_device_name(const std::string &name) {
    const bool root_hub = name.size() > 3 && name.rfind("usb", 0) == 0 &&
                          name.find_first_not_of("0123456789", 3) == std::string::npos;
    return !root_hub && name.find(':') == std::string::npos && name.find('-') != std::string::npos;
}

// A text with an empty message, or null with "yyjson_mut_write failed" for JSON: the heap does
// not run out here, so the other messages cannot occur.
void check_message(const char *what, const char *text, bool json) {
    const char *msg = drv_last_error();
    if (text != nullptr && msg[0] != '\0')
        kd_fuzz::fail("%s: success with message \"%s\"", what, msg);
    if (text == nullptr && (!json || std::strcmp(msg, kd_fuzz::msg_write) != 0))
        kd_fuzz::fail("%s: null with message \"%s\"", what, msg);
}

std::string text_of(const char *s) {
    return s != nullptr ? s : "<null>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static kd_fuzz::scratch_tree tree;
    tree.clear();

    reader in(data, size);
    const std::uint8_t counts = in.byte();
    const std::size_t n_pci = 1 + counts % 3;
    const std::size_t n_usb = 1 + counts / 3 % 3;
    std::set<std::string> used_pci;
    std::set<std::string> used_usb;
    std::vector<std::string> usb_names;
    bool utf8 = true;
    for (std::size_t i = 0; i < n_pci; ++i)
        write_entry(tree, in, "pci", {"uevent", "vendor", "device", "class"}, used_pci, i, utf8);
    for (std::size_t i = 0; i < n_usb; ++i) {
        const std::string name = write_entry(
            tree, in, "usb", {"uevent", "idVendor", "idProduct", "manufacturer", "product"},
            used_usb, i, utf8);
        if (is_usb_device_name(name)) usb_names.push_back(name);
    }
    std::string query = in.field();
    query.resize(strnlen(query.c_str(), query.size()));
    const std::string counter = in.field();
    if (counts / 9 % 2 != 0) tree.file("sys/kernel/uevent_seqnum", counter);

    char *list = drv_list();
    check_message("drv_list", list, true);
    char *csv = drv_export_csv();
    check_message("drv_export_csv", csv, false);
    char *find = drv_find(query.c_str());
    check_message("drv_find", find, true);
    if (std::getenv("KD_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "list: %s\ncsv:\n%sfind(%s): %s\n", text_of(list).c_str(),
                     text_of(csv).c_str(), query.c_str(), text_of(find).c_str());
    }

    std::string why;
    std::vector<row> json_rows;
    if (list != nullptr && !kd_fuzz::parse_json(list, json_rows, why))
        kd_fuzz::fail("drv_list: %s: %s", why.c_str(), list);
    std::vector<row> csv_rows;
    if (!kd_fuzz::parse_csv(csv, csv_rows, why)) kd_fuzz::fail("drv_export_csv: %s", why.c_str());
    std::vector<row> find_rows;
    if (find != nullptr && !kd_fuzz::parse_json(find, find_rows, why))
        kd_fuzz::fail("drv_find: %s: %s", why.c_str(), find);

    // The records every request saw; the tree did not change between them.
    const std::vector<row> &ref = csv_rows;
    bool ill_formed = false;
    for (const row &r : ref) ill_formed = ill_formed || !kd_fuzz::row_valid_utf8(r);

    if (list != nullptr && json_rows != csv_rows) {
        kd_fuzz::fail("JSON and CSV records differ\nJSON:\n%sCSV:\n%s",
                      kd_fuzz::show(json_rows).c_str(), kd_fuzz::show(csv_rows).c_str());
    }
    if (list == nullptr && !ill_formed)
        kd_fuzz::fail("drv_list: null, yet every CSV field is UTF-8");
    // Cuts never end inside a character, and what the back-end adds is ASCII.
    if (utf8 && ill_formed) {
        kd_fuzz::fail("ill-formed UTF-8 out of a tree of well-formed UTF-8:\n%s",
                      kd_fuzz::show(ref).c_str());
    }

    // What the back-end makes of the entries, whatever their files hold.
    {
        std::size_t pci = 0;
        std::size_t usb = 0;
        for (const row &r : ref) {
            if (r[0].rfind("pci:", 0) == 0) {
                if (usb != 0) kd_fuzz::fail("a PCI record after a USB record");
                ++pci;
            } else if (r[0].rfind("usb:", 0) == 0) {
                ++usb;
                bool known = false;
                for (const std::string &n : usb_names)
                    known = known || n.rfind(r[0].substr(4), 0) == 0;
                if (!known) kd_fuzz::fail("USB id %s names no USB device entry", r[0].c_str());
                if (r[5] != "USB") kd_fuzz::fail("USB class \"%s\"", r[5].c_str());
            } else {
                kd_fuzz::fail("id \"%s\" is neither pci: nor usb:", r[0].c_str());
            }
            if (!r[4].empty()) kd_fuzz::fail("driver_date \"%s\"", r[4].c_str());
        }
        if (pci > n_pci || usb > usb_names.size())
            kd_fuzz::fail("%zu PCI and %zu USB records from %zu and %zu entries", pci, usb, n_pci,
                          usb_names.size());
    }

    if (query.empty() && text_of(find) != text_of(list))
        kd_fuzz::fail("drv_find(\"\") differs from drv_list");
    if (list != nullptr && find == nullptr)
        kd_fuzz::fail("drv_find failed (\"%s\") where drv_list did not", drv_last_error());
    if (find == nullptr && !ill_formed)
        kd_fuzz::fail("drv_find: null, yet every CSV field is UTF-8");
    if (find != nullptr) {
        // A subsequence of every device that lists each one with the query in its six fields;
        // the others may still match through their driver.
        std::size_t next = 0;
        for (const row &r : ref) {
            if (next < find_rows.size() && find_rows[next] == r) {
                ++next;
                continue;
            }
            bool hit = false;
            for (const std::string &f : r) hit = hit || kd_fuzz::contains_folded(f, query);
            if (hit) kd_fuzz::fail("drv_find left out %s", kd_fuzz::show({r}).c_str());
        }
        if (next != find_rows.size()) {
            kd_fuzz::fail("drv_find listed devices not in drv_list\nfind:\n%sall:\n%s",
                          kd_fuzz::show(find_rows).c_str(), kd_fuzz::show(ref).c_str());
        }
    }

    drv_free_string(list);
    drv_free_string(csv);
    drv_free_string(find);
    return 0;
}
