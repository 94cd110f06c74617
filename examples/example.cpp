// Every device's id and description, read from the library's JSON with yyjson. Build:
//   c++ -std=c++17 example.cpp $(pkg-config --cflags --libs kestrune_drv yyjson) -o example
#include <cstdio>
#include <cstring>
#include <memory>

#include <kestrune_drv.h>
#include <yyjson.h>

namespace {

// Owners that release what the two C libraries hand out, on every path.
struct free_string {
    void operator()(char *s) const noexcept { drv_free_string(s); }
};
using drv_text = std::unique_ptr<char, free_string>;

struct free_doc {
    void operator()(yyjson_doc *d) const noexcept { yyjson_doc_free(d); }
};
using json_doc = std::unique_ptr<yyjson_doc, free_doc>;

const char *member(yyjson_val *obj, const char *key) {
    const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
    return s != nullptr ? s : "";
}

}  // namespace

int main() {
    drv_text json{drv_list()};
    if (!json) {
        std::fprintf(stderr, "drv_list: %s\n", drv_last_error());
        return 1;
    }
    json_doc doc{yyjson_read(json.get(), std::strlen(json.get()), YYJSON_READ_NOFLAG)};
    if (!doc) {
        std::fprintf(stderr, "the device list is not JSON\n");
        return 1;
    }
    yyjson_val *devices = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "devices");
    size_t i, n;
    yyjson_val *dev;
    yyjson_arr_foreach(devices, i, n, dev) {
        std::printf("%-20s %s\n", member(dev, "id"), member(dev, "desc"));
    }
    std::printf("%zu devices\n", yyjson_arr_size(devices));
    return 0;
}
