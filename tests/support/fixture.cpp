// Fake sysfs trees and output parsing shared by the tests.
#include "fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yyjson.h>

namespace fs = std::filesystem;

namespace kd_test {

// Builds fake sysfs trees on disk and turns the library's answers into values a test can compare.
// A tree makes its temporary root when constructed, add() writes nodes below it, use() points
// UMOCKDEV_DIR at it, and the destructor puts the variable back before deleting the files. That
// variable belongs to the whole process, so the tree that called use() last is the one served. The
// remaining helpers run list and enumerate requests, parse the JSON, and compose the JSON and CSV
// text to expect.
tree::tree() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-fixture-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so root_ has to be taken from it after the call.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    // Every mounted sysfs has /sys/bus, whatever buses the machine has.
    fs::create_directories(path("sys/bus"));
}

tree::tree(std::initializer_list<node> nodes) : tree() {
    add(nodes);
}

tree::~tree() {
    const char *now = std::getenv("UMOCKDEV_DIR");
    // The variable is changed only while it still names this tree; if another tree has called
    // use() since, that setting stays.
    if (used_ && now != nullptr && root_ == now) {
        std::error_code ec;
        // The earlier tree may be gone already: use A, use B, destroy A, destroy B. A leaves the
        // variable alone, and B finds A's directory missing and unsets it.
        if (before_ && fs::is_directory(*before_, ec)) {
            setenv("UMOCKDEV_DIR", before_->c_str(), 1);
        } else {
            unsetenv("UMOCKDEV_DIR");
        }
    }
    // With an error_code a failed removal is ignored; the throwing overload would end the process
    // from a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string tree::path(std::string_view rel) const {
    return root_ + "/" + std::string(rel);
}

tree &tree::add(const node &n) {
    const fs::path p = path(n.path);
    fs::create_directories(p.parent_path());
    switch (n.kind) {
        case node::dir:
            fs::create_directories(p);
            break;
        case node::file: {
            // Truncating lets a test add the same path again to replace a file's contents.
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out.write(n.data.data(), static_cast<std::streamsize>(n.data.size()));
            break;
        }
        case node::link:
            // The target is stored as text and need not exist yet, so links may come before what
            // they lead to. An existing entry at p makes this throw.
            fs::create_symlink(n.data, p);
            break;
    }
    return *this;
}

tree &tree::add(std::initializer_list<node> nodes) {
    for (const node &n : nodes) add(n);
    return *this;
}

void tree::use() const {
    // Only the first use() saves the old value, so switching back and forth between trees does not
    // change what is restored.
    if (!used_) {
        const char *now = std::getenv("UMOCKDEV_DIR");
        if (now != nullptr && root_ != now) before_ = now;
        used_ = true;
    }
    setenv("UMOCKDEV_DIR", root_.c_str(), 1);
}

// k must be 0 to 5 and is not checked; field(3) is driver_version, for example.
std::string &record::field(int k) {
    static constexpr std::string record::*fields[] = {&record::id,          &record::desc,
                                                      &record::vendor,      &record::driver_version,
                                                      &record::driver_date, &record::cls};
    return this->*fields[k];
}

std::vector<record> parse_list(const char *json) {
    std::vector<record> out;
    if (json == nullptr) {
        ADD_FAILURE() << "null JSON text";
        return out;
    }
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    if (doc == nullptr) {
        ADD_FAILURE() << "JSON does not parse: " << json;
        return out;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *arr = yyjson_obj_get(root, "devices");
    // Not fatal: with a wrong shape arr may be null, the loop below then runs zero times, and the
    // document is still freed.
    EXPECT_TRUE(yyjson_is_obj(root) && yyjson_obj_size(root) == 1 && yyjson_is_arr(arr)) << json;
    static constexpr const char *keys[] = {"id",          "desc", "vendor", "driver_version",
                                           "driver_date", "class"};
    size_t idx, max;
    yyjson_val *obj;
    yyjson_arr_foreach(arr, idx, max, obj) {
        std::string vals[6];
        EXPECT_EQ(yyjson_obj_size(obj), 6u) << json;
        yyjson_obj_iter it = yyjson_obj_iter_with(obj);
        // Members are taken by position, so a wrong order shows up as a key mismatch. An object
        // with too few members leaves the remaining values empty.
        for (int k = 0; k < 6; ++k) {
            yyjson_val *key = yyjson_obj_iter_next(&it);
            if (key == nullptr) break;
            EXPECT_STREQ(yyjson_get_str(key), keys[k]);
            yyjson_val *v = yyjson_obj_iter_get_val(key);
            EXPECT_TRUE(yyjson_is_str(v));
            // Copying by length keeps a NUL inside a JSON string, which would otherwise cut the
            // value short.
            if (yyjson_is_str(v)) vals[k].assign(yyjson_get_str(v), yyjson_get_len(v));
        }
        out.push_back({vals[0], vals[1], vals[2], vals[3], vals[4], vals[5]});
    }
    yyjson_doc_free(doc);
    return out;
}

std::vector<record> list() {
    // A null result becomes "<null>", which is not JSON, so a failed request also fails in
    // parse_list.
    const std::string json = take(drv_list());
    EXPECT_STREQ(drv_last_error(), "");
    return parse_list(json.c_str());
}

std::vector<drv_device> enumerate() {
    drv_inventory inv;
    drv_inventory_init(&inv);
    EXPECT_EQ(drv_plat_enumerate(&inv), 0);
    // The records are copied before the inventory that owns them is freed.
    std::vector<drv_device> out(inv.items, inv.items + inv.count);
    drv_inventory_free(&inv);
    return out;
}

std::vector<std::string> dir_order(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string json_object(const record &r) {
    return "{\"id\":\"" + r.id + "\",\"desc\":\"" + r.desc + "\",\"vendor\":\"" + r.vendor +
           "\",\"driver_version\":\"" + r.driver_version + "\",\"driver_date\":\"" + r.driver_date +
           "\",\"class\":\"" + r.cls + "\"}";
}

std::string json_list(const std::vector<record> &recs) {
    std::string s = "{\"devices\":[";
    // The comma goes before each record but the first, so an empty vector gives {"devices":[]}.
    for (std::size_t i = 0; i < recs.size(); ++i) s += (i > 0 ? "," : "") + json_object(recs[i]);
    return s + "]}";
}

std::string csv_line(const record &r) {
    return r.id + "," + r.desc + "," + r.vendor + "," + r.driver_version + "," + r.driver_date +
           "," + r.cls + "\n";
}

std::string csv_text(const std::vector<record> &recs) {
    std::string s = csv_header;
    for (const record &r : recs) s += csv_line(r);
    return s;
}

std::map<int, std::string> open_fds() {
    std::map<int, std::string> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (const dirent *e = readdir(dir)) {
        const int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
        // The descriptor of this listing itself is left out, since it is closed before the caller
        // sees the map.
        if (e->d_name[0] == '.' || fd == dirfd(dir)) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminator, so the string is built from the returned length.
        fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }
    closedir(dir);
    return fds;
}

void expect_fields(const record &got, const record &want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.desc, want.desc);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.driver_version, want.driver_version);
    EXPECT_EQ(got.driver_date, want.driver_date);
    EXPECT_EQ(got.cls, want.cls);
}

// A failed ASSERT leaves only this function; the calling test goes on. The driver is checked
// through enumerate() because the JSON records have no driver member.
void expect_one_record(const record &want, const std::string &driver) {
    const std::vector<record> recs = list();
    ASSERT_EQ(recs.size(), 1U);
    expect_fields(recs[0], want);
    const std::vector<drv_device> devs = enumerate();
    ASSERT_EQ(devs.size(), 1U);
    EXPECT_EQ(std::string(devs[0].driver), driver);
}

std::string take(char *s) {
    if (s == nullptr) return "<null>";
    std::string copy(s);
    drv_free_string(s);
    return copy;
}

}  // namespace kd_test
