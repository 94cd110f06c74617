// Fake sysfs trees for tests: a table of directories, files and links, written under a fresh
// temporary directory and served at /sys by umockdev's preload library (UMOCKDEV_DIR).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_drv.h"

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

// A temporary tree, removed again when the object goes. Parent directories are made as needed;
// the bus directories are not: a tree without a "sys/bus/pci/devices" item has no PCI bus.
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
};

// One device object of the library's JSON list, parsed back with yyjson.
struct record {
    std::string id, desc, vendor, driver_version, driver_date, cls;
    bool operator==(const record &) const = default;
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
// A record as the library writes it: one JSON object, or one CSV line (fields without quoting).
std::string record_json(const record &r);
std::string record_csv(const record &r);
inline const std::string csv_header = "id,desc,vendor,driver_version,driver_date,class\n";
void expect_fields(const record &got, const record &want);

// Takes a text returned by the library, releases it with drv_free_string and returns a copy
// ("<null>" for a null result).
std::string take(char *s);

}  // namespace kd_test
