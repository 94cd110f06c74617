// The command's rooms one by one: the order, the table's cells, label values, the series of the
// metrics, --lines and the PCI names.
#include <gtest/gtest.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "captured.h"
#include "kd.h"

namespace {

using kd_test::captured;

drv_device record(const std::string &id) {
    drv_device d{};
    std::snprintf(d.id, sizeof d.id, "%s", id.c_str());
    return d;
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

// Ids at the edges of each bus's form: domains of 4 to 8 digits, device 0x1f and 0x20, function
// 7 and 8, letter case, leading zeros, numbers past 64 bits, paths that stop short.
const char *const edge_ids[] = {
    "pci:0000:00:00.0",
    "pci:0000:00:1f.7",
    "pci:0000:00:20.0",
    "pci:0000:00:00.8",
    "pci:0000:01:00.0",
    "pci:0000:0A:00.0",
    "pci:0000:0a:00.0",
    "pci:10000:00:00.0",
    "pci:ffffffff:ff:1f.7",
    "pci:fffffffff:00:00.0",
    "pci:000:00:00.0",
    "pci:0000:00:00.0x",
    "pci:",
    "pci:zzzz",
    "usb:1-1",
    "usb:1-1.2",
    "usb:1-1.10",
    "usb:1-1.9",
    "usb:1-2",
    "usb:1-10",
    "usb:01-1",
    "usb:1-01",
    "usb:2-1",
    "usb:10-1",
    "usb:99999999999999999999-1",
    "usb:1",
    "usb:1-",
    "usb:1-1.",
    "usb:usb1",
    "usb:",
    "",
    "other:1",
    "PCI:0000:00:00.0",
    "usb:1-1.2.3.4.5.6.7",
};

TEST(Order, IsATotalOrderOverEdgeIds) {
    std::vector<drv_device> recs;
    for (const char *id : edge_ids) recs.push_back(record(id));
    recs.push_back(record("usb:1-1"));  // the same id twice: the library's order decides
    std::vector<kd_order_key> keys;
    for (const auto &r : recs) keys.push_back(kd_order_key_of(&r));
    auto cmp = [&](size_t a, size_t b) { return sign(kd_order_compare(&keys[a], &keys[b])); };
    for (size_t a = 0; a < keys.size(); a++) {
        EXPECT_EQ(cmp(a, a), 0) << recs[a].id;
        for (size_t b = 0; b < keys.size(); b++) {
            if (a != b) {
                EXPECT_NE(cmp(a, b), 0) << recs[a].id << " vs " << recs[b].id;
            }
            EXPECT_EQ(cmp(a, b), -cmp(b, a)) << recs[a].id << " vs " << recs[b].id;
            for (size_t c = 0; c < keys.size(); c++) {
                if (cmp(a, b) < 0 && cmp(b, c) < 0) {
                    EXPECT_LT(cmp(a, c), 0)
                        << recs[a].id << " < " << recs[b].id << " < " << recs[c].id;
                }
            }
        }
    }
}

TEST(Order, PlacesEachBusByItsNumbers) {
    // In the order expected; the inventory gets them reversed.
    const char *const want[] = {
        "pci:0000:00:02.0", "pci:0000:00:1f.2",
        "pci:0000:0a:00.0", "pci:10000:00:00.0",
        "pci:0000:00:20.0", "pci:zzzz",
        "usb:1-2",          "usb:1-2.3",
        "usb:1-10",         "usb:2-1",
        "usb:10-1",         "usb:1-",
        "usb:usb1",         "",
        "other:1",
    };
    const size_t n = sizeof want / sizeof want[0];
    std::vector<drv_device> recs;
    for (size_t i = n; i-- > 0;) recs.push_back(record(want[i]));
    drv_inventory inv{recs.data(), recs.size(), recs.size()};
    kd_order_key *list = kd_ordered(&inv);
    ASSERT_NE(list, nullptr);
    for (size_t i = 0; i < n; i++) EXPECT_STREQ(list[i].dev->id, want[i]) << "place " << i;
    std::free(list);
}

struct cell_case {
    const char *text, *shown;
    size_t width;
};

TEST(Cell, ShowsWhatATerminalShouldAndMeasuresIt) {
    const cell_case cases[] = {
        {"", "-", 1},
        {"abc def", "abc def", 7},
        {"a\tb\x1b[31m", "a?b?[31m", 8},    // C0 controls, the escape of a colour sequence
        {"\x7f", "?", 1},                   // DEL
        {"\xc2\x85\xc2\x9b", "??", 2},      // C1: NEL, CSI
        {"x\xe2\x80\xaey", "x?y", 3},       // U+202E RIGHT-TO-LEFT OVERRIDE
        {"\xe2\x80\x8b\xc2\xad", "??", 2},  // zero width space, soft hyphen
        {"\xef\xbb\xbf", "?", 1},           // byte order mark
        {"\xf3\xa0\x80\x81", "?", 1},       // U+E0001 LANGUAGE TAG
        {"\xe6\xbc\xa2\xe5\xad\x97", "\xe6\xbc\xa2\xe5\xad\x97", 4},  // wide
        {"e\xcc\x81", "e\xcc\x81", 1},                                // combining acute
        {"\xc3\xa9", "\xc3\xa9", 1},
        {"\xff\xfe", "??", 2},            // never UTF-8
        {"\xc0\xaf", "??", 2},            // overlong
        {"\xed\xa0\x80", "???", 3},       // surrogate
        {"\xe2\x82", "??", 2},            // cut short
        {"\xf4\x90\x80\x80", "????", 4},  // above U+10FFFF
        {"\xe0\xb3\xb3", "?", 1},         // U+0CF3, unknown to this glibc's wcwidth
    };
    kd_cells_begin();
    for (const auto &c : cases) {
        size_t measured = kd_put_cell(c.text, nullptr);
        size_t written = 0;
        std::string shown = captured([&](FILE *f) { written = kd_put_cell(c.text, f); });
        EXPECT_EQ(shown, c.shown) << c.text;
        EXPECT_EQ(measured, c.width) << c.text;
        EXPECT_EQ(written, c.width) << c.text;
    }
    kd_cells_end();
}

TEST(LabelValue, EscapesAndRepairsToValidUtf8) {
    const char *const cases[][2] = {
        {"", "\"\""},
        {"Intel (8086)", "\"Intel (8086)\""},
        {"a\\b\"c\nd", "\"a\\\\b\\\"c\\nd\""},
        {"a\tb\rc\x1b\x7f",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xc2\xa0\""},  // C1, then NBSP
        {"\xfe\xff", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xe2\x82x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},  // each byte of a cut sequence
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        // Format characters are valid text for the format and are kept.
        {"\xe2\x80\xae\xe2\x80\x8b", "\"\xe2\x80\xae\xe2\x80\x8b\""},
        {"\xe6\xbc\xa2 \xf0\x9f\x98\x80", "\"\xe6\xbc\xa2 \xf0\x9f\x98\x80\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(captured([&](FILE *f) { kd_label_value(f, c[0]); }), c[1]) << c[0];
}

struct series_case {
    std::vector<std::pair<std::string, std::string>> records;  // id and driver, in list order
    std::vector<std::pair<std::string, std::string>> series;   // id label and value, in order
};

// The id labels and values of the kestrune_drv_device_info series, and the count of devices.
std::vector<std::pair<std::string, std::string>> device_series(const std::string &text,
                                                               std::string *counted) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("kestrune_drv_devices{bus=\"usb\"} ", 0) == 0)
            *counted += line.substr(line.rfind(' ') + 1);
        if (line.rfind("kestrune_drv_device_info{id=\"", 0) != 0) continue;
        const size_t from = std::strlen("kestrune_drv_device_info{id=\"");
        out.emplace_back(line.substr(from, line.find("\",bus=") - from),
                         line.substr(line.rfind(' ') + 1));
    }
    return out;
}

TEST(Metrics, OneSeriesPerLabelSetAtItsFirstDevice) {
    const std::string fffd = "\xEF\xBF\xBD";
    const series_case cases[] = {
        {{{"usb:1-1", ""}, {"usb:1-2", ""}}, {{"usb:1-1", "1"}, {"usb:1-2", "1"}}},
        // Repaired to one label value, apart in the list: the series at the first.
        {{{"usb:1-1\x01", ""}, {"usb:1-1a", ""}, {"usb:1-1\x7f", ""}, {"usb:1-2", ""}},
         {{"usb:1-1" + fffd, "2"}, {"usb:1-1a", "1"}, {"usb:1-2", "1"}}},
        {{{"usb:1-\xfe", ""}, {"usb:1-\xc2\x85", ""}, {"usb:1-\x01", ""}},
         {{"usb:1-" + fffd, "3"}}},
        // One id, another driver: two label sets.
        {{{"usb:1-1", "usb"}, {"usb:1-1", "hub"}}, {{"usb:1-1", "1"}, {"usb:1-1", "1"}}},
        {{{"usb:1-1", "usb"}, {"usb:1-1", "usb"}, {"usb:1-1", "hub"}, {"usb:1-1", "usb"}},
         {{"usb:1-1", "3"}, {"usb:1-1", "1"}}},
        // Escaped texts that are not equal stay apart.
        {{{"usb:1-\\n", ""}, {"usb:1-\n", ""}}, {{"usb:1-\\\\n", "1"}, {"usb:1-\\n", "1"}}},
    };
    for (const auto &c : cases) {
        std::vector<drv_device> recs;
        for (const auto &[id, driver] : c.records) {
            recs.push_back(record(id));
            std::snprintf(recs.back().driver, sizeof recs.back().driver, "%s", driver.c_str());
        }
        std::vector<kd_order_key> keys;
        for (const auto &r : recs) keys.push_back(kd_order_key_of(&r));
        int rc = 1;
        std::string text =
            captured([&](FILE *f) { rc = kd_metrics_text(f, keys.data(), keys.size(), 1, 0); });
        EXPECT_EQ(rc, 0);
        std::string counted;
        EXPECT_EQ(device_series(text, &counted), c.series) << text;
        EXPECT_EQ(counted, std::to_string(c.records.size())) << text;
    }
}

// A document as the library writes it, and each device object written on its own.
struct document {
    std::string text;
    std::vector<std::string> objects;
};

std::string written(yyjson_mut_doc *doc, yyjson_mut_val *val) {
    size_t len = 0;
    char *s = val ? yyjson_mut_val_write(val, 0, &len) : yyjson_mut_write(doc, 0, &len);
    std::string out(s, len);
    std::free(s);
    return out;
}

document library_shaped(std::mt19937 &rng) {
    static const char *const members[] = {"id",          "desc", "vendor", "driver_version",
                                          "driver_date", "class"};
    // Bytes that need escaping, ASCII, and whole UTF-8 characters (the library's texts are valid).
    static const char *const pieces[] = {"\"",
                                         "\\",
                                         "/",
                                         "\x01",
                                         "\x1f",
                                         "\x7f",
                                         "\n",
                                         "\t",
                                         "a",
                                         "Z",
                                         " ",
                                         "0",
                                         "\xc3\xa9",
                                         "\xe2\x80\xae",
                                         "\xf0\x9f\x98\x80",
                                         "\xef\xbf\xbd",
                                         "<",
                                         "&"};
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, root, "devices", arr);
    document out;
    for (unsigned n = rng() % 5; n > 0; n--) {
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        for (const char *m : members) {
            std::string v;
            for (unsigned k = rng() % 12; k > 0; k--) v += pieces[rng() % std::size(pieces)];
            yyjson_mut_obj_add_strncpy(doc, obj, m, v.data(), v.size());
        }
        yyjson_mut_arr_append(arr, obj);
        out.objects.push_back(written(doc, obj));
    }
    out.text = written(doc, nullptr);
    yyjson_mut_doc_free(doc);
    return out;
}

TEST(JsonLines, WritesEachDeviceAsTheLibraryWroteIt) {
    std::mt19937 rng(20261225);
    for (int i = 0; i < 2000; i++) {
        document doc = library_shaped(rng);
        std::string want;
        for (const auto &o : doc.objects) want += o + "\n";
        int status = -9;
        std::string got =
            captured([&](FILE *f) { status = kd_json_lines(doc.text.data(), doc.text.size(), f); });
        ASSERT_EQ(status, 0) << doc.text;
        // The library's own bytes of each object, which the whole text holds as they are.
        for (const auto &o : doc.objects) ASSERT_NE(doc.text.find(o), std::string::npos);
        ASSERT_EQ(got, want) << doc.text;
    }
}

TEST(JsonLines, RefusesOtherShapesWithoutWriting) {
    const char *const texts[] = {
        "",
        "not json",
        "[]",
        "{}",
        "{\"devices\":{}}",
        "{\"devices\":[1]}",
        "{\"devices\":[{}],\"more\":[]}",
        "{\"devices\":[{\"id\":\"x\"}]",  // cut short
        "{\"devices\":[{\"id\":\"x\"},[]]}",
    };
    for (const char *t : texts) {
        int status = 0;
        std::string got = captured([&](FILE *f) { status = kd_json_lines(t, std::strlen(t), f); });
        EXPECT_EQ(status, -1) << t;
        EXPECT_EQ(got, "") << t;
    }
}

#ifdef KD_HAVE_LIBPCI
// A database file in a directory of its own, which is the working directory while it lives.
class NamesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kd-names-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_), 0);
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    static void write(const std::string &name, const std::string &text) {
        std::ofstream(name) << text;
    }
    std::string dir_;
    char old_[4096];
};

drv_device pci_record() {
    drv_device d = record("pci:0000:00:1f.2");
    std::snprintf(d.desc, sizeof d.desc, "PCI 8086:2922 [ahci]");
    std::snprintf(d.vendor, sizeof d.vendor, "Intel (8086)");
    return d;
}

TEST_F(NamesTest, OverlongNamesKeepTheIdAndTheDriver) {
    const std::string vendor(250, 'V'), device(250, 'D');
    write("long.ids", "8086  " + vendor + "\n\t2922  " + device + "\n");
    drv_device d = pci_record();
    drv_inventory inv{&d, 1, 1};
    kd_apply_pci_names(&inv, "long.ids");
    EXPECT_EQ(std::string(d.vendor), std::string(255 - 7, 'V') + " (8086)");
    EXPECT_EQ(std::string(d.desc), std::string(255 - 7, 'D') + " [ahci]");
}

TEST_F(NamesTest, AnOverlongPathIsNeverCutToAnotherFile) {
    write("long.ids", "8086  Intel Corporation\n");
    // Names "long.ids-does-not-exist" here; its first 4095 bytes would name "long.ids".
    std::string path = "./" + std::string(4085, '/') + "long.ids";
    ASSERT_GT(path.size() + 1, 4096 - 23);
    for (const std::string &p : {path + "-does-not-exist", path + "-does-not-exist.gz"}) {
        drv_device d = pci_record();
        drv_inventory inv{&d, 1, 1};
        kd_apply_pci_names(&inv, p.c_str());
        EXPECT_STREQ(d.vendor, "Intel (8086)") << p.size();
    }
    drv_device d = pci_record();  // and the file itself, by a long path that fits
    drv_inventory inv{&d, 1, 1};
    kd_apply_pci_names(&inv, ("./" + std::string(3000, '/') + "long.ids").c_str());
    EXPECT_STREQ(d.vendor, "Intel Corporation (8086)");
}
#endif

}  // namespace
