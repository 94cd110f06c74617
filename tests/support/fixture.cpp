// Fake sysfs trees and output parsing shared by the tests.
#include "fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <dirent.h>

#include <gtest/gtest.h>
#include <yyjson.h>

namespace fs = std::filesystem;

namespace kd_test {

tree::tree() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-fixture-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
}

tree::tree(std::initializer_list<node> nodes) : tree() {
    add(nodes);
}

tree::~tree() {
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
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out.write(n.data.data(), static_cast<std::streamsize>(n.data.size()));
            break;
        }
        case node::link:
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
    setenv("UMOCKDEV_DIR", root_.c_str(), 1);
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
    EXPECT_TRUE(yyjson_is_obj(root) && yyjson_obj_size(root) == 1 && yyjson_is_arr(arr)) << json;
    static constexpr const char *keys[] = {"id",          "desc", "vendor", "driver_version",
                                           "driver_date", "class"};
    size_t idx, max;
    yyjson_val *obj;
    yyjson_arr_foreach(arr, idx, max, obj) {
        std::string vals[6];
        EXPECT_EQ(yyjson_obj_size(obj), 6u) << json;
        yyjson_obj_iter it = yyjson_obj_iter_with(obj);
        for (int k = 0; k < 6; ++k) {
            yyjson_val *key = yyjson_obj_iter_next(&it);
            if (key == nullptr) break;
            EXPECT_STREQ(yyjson_get_str(key), keys[k]);
            yyjson_val *v = yyjson_obj_iter_get_val(key);
            EXPECT_TRUE(yyjson_is_str(v));
            if (yyjson_is_str(v)) vals[k].assign(yyjson_get_str(v), yyjson_get_len(v));
        }
        out.push_back({vals[0], vals[1], vals[2], vals[3], vals[4], vals[5]});
    }
    yyjson_doc_free(doc);
    return out;
}

std::vector<record> list() {
    const std::string json = take(drv_list());
    EXPECT_STREQ(drv_last_error(), "");
    return parse_list(json.c_str());
}

std::vector<drv_device> enumerate() {
    drv_inventory inv;
    drv_inventory_init(&inv);
    EXPECT_EQ(drv_plat_enumerate(&inv), 0);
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

std::string record_json(const record &r) {
    return "{\"id\":\"" + r.id + "\",\"desc\":\"" + r.desc + "\",\"vendor\":\"" + r.vendor +
           "\",\"driver_version\":\"" + r.driver_version + "\",\"driver_date\":\"" + r.driver_date +
           "\",\"class\":\"" + r.cls + "\"}";
}

std::string record_csv(const record &r) {
    return r.id + "," + r.desc + "," + r.vendor + "," + r.driver_version + "," + r.driver_date +
           "," + r.cls + "\n";
}

void expect_fields(const record &got, const record &want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.desc, want.desc);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.driver_version, want.driver_version);
    EXPECT_EQ(got.driver_date, want.driver_date);
    EXPECT_EQ(got.cls, want.cls);
}

std::string take(char *s) {
    if (s == nullptr) return "<null>";
    std::string copy(s);
    drv_free_string(s);
    return copy;
}

}  // namespace kd_test
