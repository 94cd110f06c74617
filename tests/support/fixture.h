// Fake sysfs trees for tests: a table of directories, files and links, written under a fresh
// temporary directory and served at /sys by umockdev's preload library (UMOCKDEV_DIR).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_drv.h"
#include "texts.h"

namespace kd_test {

// One item of a tree; paths are relative to the tree's root ("sys/bus/pci/devices/...").
struct node {
    enum kind_t { dir, file, link } kind;
    std::string path;
    std::string data;  // file: its exact bytes; link: its target; dir: unused
};

inline node d(std::string path) {
    return {node::dir, std::move(path), {}};
}
inline node f(std::string path, std::string bytes) {
    return {node::file, std::move(path), std::move(bytes)};
}
inline node l(std::string path, std::string target) {
    return {node::link, std::move(path), std::move(target)};
}

// A temporary tree, removed again when the object goes. It starts with "sys/bus", as a mounted
// sysfs does; parent directories are made as needed, but the bus directories are not: a tree
// without a "sys/bus/pci/devices" item has no PCI bus.
// A tree in use when it goes gives /sys back to what served it before its first use().
class tree {
  public:
    tree();
    explicit tree(std::initializer_list<node> nodes);
    ~tree();
    tree(const tree &) = delete;
    tree &operator=(const tree &) = delete;

    tree &add(const node &n);
    tree &add(std::initializer_list<node> nodes);
    // Serve this tree at /sys for the following library calls of this process.
    void use() const;
    const std::string &root() const { return root_; }
    std::string path(std::string_view rel) const;

  private:
    std::string root_;
    mutable bool used_ = false;
    mutable std::optional<std::string> before_;  // UMOCKDEV_DIR before the first use()
};

// One device object of the library's JSON list, parsed back with yyjson.
struct record {
    std::string id, desc, vendor, driver_version, driver_date, cls;
    bool operator==(const record &) const = default;
    // Field k in output order (see field_names).
    std::string &field(int k);
};

// Parses a JSON device list; fails the calling test (and returns what it got) when the text is
// not exactly {"devices":[{six string members in order}, ...]}.
std::vector<record> parse_list(const char *json);

// drv_list() parsed, with the error text checked empty.
std::vector<record> list();
// drv_plat_enumerate() into a fresh inventory, copied out.
std::vector<drv_device> enumerate();
// Entry names of a directory in the order readdir yields them, without "." and "..".
std::vector<std::string> dir_order(const std::string &path);
void expect_fields(const record &got, const record &want);
// drv_list gives exactly one record, with these fields, and drv_plat_enumerate one device with
// this driver.
void expect_one_record(const record &want, const std::string &driver);

// The texts the library writes for records whose fields are given as written: JSON string
// contents, CSV fields (escaped or quoted already where they need it).
std::string json_object(const record &r);
std::string json_list(const std::vector<record> &recs);
std::string csv_line(const record &r);
std::string csv_text(const std::vector<record> &recs);  // the header, then a line a record

// The open descriptors of this process and what each leads to.
std::map<int, std::string> open_fds();

// Takes a text returned by the library, releases it with drv_free_string and returns a copy
// ("<null>" for a null result).
std::string take(char *s);

}  // namespace kd_test
