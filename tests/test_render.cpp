// drv_list, drv_find and drv_export_csv over records served by the stand-in back-end: exact
// JSON and CSV texts, the query filter, and how results and the error message go together.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_backend.h"
#include "fixture.h"
#include "kestrune_drv.h"

namespace {

using kd_test::csv_header;
using kd_test::csv_line;
using kd_test::device;
using kd_test::field_names;
using kd_test::json_list;
using kd_test::msg_inventory;
using kd_test::msg_write;
using kd_test::no_devices;
using kd_test::record;
using kd_test::take;

// The driver is passed apart from the record because the expected JSON and CSV hold just the
// record's six fields. It can still decide whether a search matches, so tests that need one give
// it here; otherwise it is empty.
drv_device to_device(const record &r, const std::string &driver = {}) {
    return device(r.id, r.desc, r.vendor, r.driver_version, r.driver_date, r.cls, driver);
}

// A text and how the library writes it.
struct written_case {
    const char *name;
    // `text` goes into the device and `written` into the expected record, already escaped or
    // quoted, so the expectation does not depend on a second escaping routine.
    std::string text, written;
};

// Serves a record with each case's text in each of the six fields in turn, and calls `check`
// with that record as it must be written.
template <std::size_t n, class Check>
void in_each_field(const written_case (&cases)[n], Check check) {
    for (const written_case &c : cases) {
        // `pos` picks both the field to change and the name shown in the trace, so `field_names`
        // and `record::field` must keep the same order.
        for (int pos = 0; pos < 6; ++pos) {
            SCOPED_TRACE(std::string(c.name) + " in " + field_names[pos]);
            // The other five values differ from one another, so swapped fields would show, and
            // need neither escaping nor quoting, so the same letters serve as input and as
            // expected output.
            record raw = {"i", "d", "v", "dv", "dd", "c"};
            record written = raw;
            raw.field(pos) = c.text;
            written.field(pos) = c.written;
            // The table has to be in place before `check` runs, because `check` calls the library,
            // which reads the devices then.
            kd_test::fake_devices({to_device(raw)});
            check(written);
        }
    }
}

// The fake back-end's table, its failure setting and the library's last error outlive a single
// call, so they are reset here. Otherwise a test that ends in failure mode would make the next one
// fail.
class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        kd_test::fake_devices({});
        kd_test::fake_succeed();
        drv_clear_error();
    }
};

// --- output shape ---------------------------------------------------------------------------

TEST_F(Render, ExactTextsOfSmallInventories) {
    const record intel = {"pci:0000:00:02.0",  "PCI 8086:46a6 [i915]", "Intel (8086)", "", "",
                          "Display (0x030000)"};
    const record mouse = {
        "usb:1-2", "USB Optical Mouse [usbhid]", "Logitech (046d)", "1.0", "2024-01-01", "USB"};
    // Empty fields are still written: the JSON object keeps its six keys, and the CSV line is five
    // commas and a line feed.
    const record empty = {"", "", "", "", "", ""};
    struct {
        const char *name;
        std::vector<drv_device> devices;
        std::string json, csv;
    } const cases[] = {
        {"no devices", {}, no_devices, csv_header},
        {"all fields empty",
         {to_device(empty)},
         R"({"devices":[{"id":"","desc":"","vendor":"","driver_version":"","driver_date":"","class":""}]})",
         std::string(csv_header) + ",,,,,\n"},
        {"two devices in order",
         {to_device(intel, "i915"), to_device(mouse, "usbhid")},
         json_list({intel, mouse}),
         csv_header + csv_line(intel) + csv_line(mouse)},
        {"driver is never written, even when it needs quoting",
         {to_device(intel, "a,\"b\"\n\x1b")},
         json_list({intel}),
         csv_header + csv_line(intel)},
    };
    // The last case gives the driver a comma, quotes, a line feed and a control byte. If it leaked
    // into either format, the text would differ from that of the same record with a plain driver.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kd_test::fake_devices(c.devices);
        EXPECT_EQ(take(drv_list()), c.json);
        EXPECT_STREQ(drv_last_error(), "");
        // A null query and an empty one both mean no filter, so they must give the same bytes as
        // `drv_list`.
        EXPECT_EQ(take(drv_find(nullptr)), c.json);
        EXPECT_EQ(take(drv_find("")), c.json);
        EXPECT_EQ(take(drv_export_csv()), c.csv);
        EXPECT_STREQ(drv_last_error(), "");
        // With nothing to search, a real query gives the empty list and not a null result, which
        // is kept for failures.
        if (c.devices.empty()) {
            EXPECT_EQ(take(drv_find("anything")), no_devices);
        }
    }
}

TEST_F(Render, JsonEscapesEveryWrittenFieldAlike) {
    const written_case cases[] = {
        {"double quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"named controls", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"other controls", "\x01|\x1b|\x1f", "\\u0001|\\u001B|\\u001F"},
        {"slash and DEL", "a/b\x7f", "a/b\x7f"},
        {"two-, three- and four-byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"spaces kept", "  x  ", "  x  "},
    };
    // `written` arrives escaped, so `json_list` has to put its fields into the list as they stand;
    // escaping them again would double the backslashes.
    in_each_field(cases, [](const record &written) {
        EXPECT_EQ(take(drv_list()), json_list({written}));
        EXPECT_STREQ(drv_last_error(), "");
    });
}

TEST_F(Render, IllFormedUtf8FailsOnlyWhereWritten) {
    struct {
        const char *name;
        std::string bytes;
    } const cases[] = {
        {"stray continuation byte", "a\x80z"},
        {"two-byte sequence cut at the end", "PCI \xc3"},
        {"three-byte sequence cut at the end", "PCI \xe2\x82"},
        {"overlong slash", "\xc0\xaf"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"byte 0xFF", "x\xffy"},
    };
    // The upper-case query KEEP used below matches this id and nothing in the bad record, so the
    // search lists this device alone.
    const record good = {"pci:keep", "PCI 8086:1234", "Intel (8086)", "", "", "PCI"};
    const std::string good_only = json_list({good});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int pos = 0; pos < 6; ++pos) {
            SCOPED_TRACE(field_names[pos]);
            record bad = {"usb:1-1", "d", "v", "", "", "USB"};
            bad.field(pos) = c.bytes;
            // The good device comes first, so the failure arrives after some text has been
            // rendered. The result must then be null as a whole, not a list that stops at the bad
            // device.
            kd_test::fake_devices({to_device(good), to_device(bad)});
            EXPECT_EQ(take(drv_list()), "<null>");
            EXPECT_STREQ(drv_last_error(), msg_write);
            // Filtered out, the same device does not take part in the write.
            EXPECT_EQ(take(drv_find("KEEP")), good_only);
            // The failed `drv_list` just before left `msg_write` behind, so an empty message here
            // shows that a successful search clears it.
            EXPECT_STREQ(drv_last_error(), "");
        }
        // In `driver` the bytes are searched but never written.
        const record listed = {"usb:1-1", "d", "v", "", "", "USB"};
        kd_test::fake_devices({to_device(listed, c.bytes)});
        EXPECT_EQ(take(drv_list()), json_list({listed}));
        // The query is itself ill-formed UTF-8 here. Matching compares bytes, so it finds the
        // driver, and the write succeeds because the six written fields are well-formed.
        EXPECT_EQ(take(drv_find(c.bytes.c_str())), json_list({listed}));
        EXPECT_STREQ(drv_last_error(), "");
    }
}

// --- drv_find -------------------------------------------------------------------------------

TEST_F(Render, FindMatchesAsciiLettersInAnyCase) {
    // One query fills a 255-byte field exactly in the other letter case, and the same text plus
    // one byte must match nothing.
    const std::string q255(255, 'q');
    const record devs[] = {
        {"pci:0000:00:02.0", "PCI 8086:46a6 [i915]", "Intel (8086)", "", "", "Display (0x030000)"},
        {"usb:1-2", "Logitech USB Receiver [usbhid]", "Logitech (046d)", "", "", "USB"},
        {"pci:0000:01:00.0", "PCI 144d:a808", "Samsung (144d)", "", "", "Storage (0x010802)"},
        {"usb:3-1",
         "Caf\xc3\xa9 \xc3\x9c"
         "ber Stick",
         "Caf\xc3\xa9 Ltd (1234)", "2.1", "", "USB"},
        {"usb:4-1", "Gadget [x]", "back`tick (abcd)", "", "", "USB"},
        {"usb:5-1", std::string(255, 'Q'), "", "", "", "USB"},
    };
    // Runs parallel to `devs`: entry i is the driver of device i.
    const char *drivers[] = {"i915", "usbhid", "nvme_fast", "", "", ""};
    std::vector<drv_device> table;
    std::vector<record> objects;
    for (int i = 0; i < 6; ++i) {
        table.push_back(to_device(devs[i], drivers[i]));
        // Only the table gets the driver. A device found by its driver alone is therefore still
        // expected as a plain six-field object.
        objects.push_back(devs[i]);
    }
    kd_test::fake_devices(table);

    struct {
        const char *name;
        std::string query;
        // Indexes into `devs`, in table order, since a search keeps the order of the inventory. An
        // empty list means success with no devices, not an error.
        std::vector<int> listed;
    } const cases[] = {
        {"lower case query, mixed case field", "intel", {0}},
        {"upper case query", "INTEL", {0}},
        {"mixed case query", "iNtEl", {0}},
        {"in class", "DISPLAY (0X03", {0}},
        {"in id, several devices in order", "USB:", {1, 3, 4, 5}},
        {"in driver only", "NVME", {2}},
        {"whole driver", "nvme_fast", {2}},
        {"in driver_version", "2.1", {3}},
        {"UTF-8 letter byte for byte", "caf\xc3\xa9", {3}},
        {"UTF-8 capital letter does not fold", "CAF\xc3\x89", {}},
        {"UTF-8 capital in field, small in query",
         "\xc3\xbc"
         "ber",
         {}},
        {"UTF-8 capital matched exactly",
         "\xc3\x9c"
         "BER",
         {3}},
        {"bracket is not a brace", "{x}", {}},
        {"bracket matched", "[X]", {4}},
        {"@ is not a backtick", "@", {}},
        {"runs past the end of a field", "i915]x", {}},
        {"does not span two fields", "02.0pci", {}},
        {"255 bytes fill a whole field", q255, {5}},
        {"longer than any field", q255 + "q", {}},
        {"matches nothing", "zzz", {}},
    };
    // Several queries catch careless case folding. '[' is 0x5B and '{' is 0x7B, '@' is 0x40 and
    // '`' is 0x60, and the last bytes of the accented pairs also differ by 0x20, so ignoring that
    // bit for more than ASCII letters would give false matches. The query 02.0pci would match only
    // if id and desc were searched as one joined text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<record> expected;
        for (int i : c.listed) expected.push_back(objects[static_cast<std::size_t>(i)]);
        EXPECT_EQ(take(drv_find(c.query.c_str())), json_list(expected));
        EXPECT_STREQ(drv_last_error(), "");
    }
    const std::string all = take(drv_list());
    EXPECT_EQ(all, json_list(objects));
    EXPECT_EQ(take(drv_find(nullptr)), all);
    EXPECT_EQ(take(drv_find("")), all);
}

// --- CSV ------------------------------------------------------------------------------------

TEST_F(Render, CsvQuotesOnlyWhereNeeded) {
    // A comma, a double quote, a line feed or a carriage return puts the field in quotes, and
    // inner quotes are doubled. A lone quote thus becomes four: two around it and two for itself.
    // CSV output does not check UTF-8, so the bytes 0xFF and 0x80 pass.
    const written_case cases[] = {
        {"empty", "", ""},
        {"plain", "Intel (8086)", "Intel (8086)"},
        {"comma", "a,b", "\"a,b\""},
        {"line feed kept inside quotes", "a\nb", "\"a\nb\""},
        {"carriage return kept inside quotes", "a\rb", "\"a\rb\""},
        {"CR LF", "a\r\n", "\"a\r\n\""},
        {"inner double quote", "x\"y", "\"x\"\"y\""},
        {"lone double quote", "\"", "\"\"\"\""},
        {"quotes and comma", "\"a\",b", "\"\"\"a\"\",b\""},
        {"spaces", "  two  ", "  two  "},
        {"tabs", "\tt\t", "\tt\t"},
        {"single quote and semicolon", "it's;", "it's;"},
        {"bytes above 127, even ill-formed UTF-8", "Caf\xc3\xa9 \xff\x80", "Caf\xc3\xa9 \xff\x80"},
    };
    in_each_field(cases, [](const record &written) {
        EXPECT_EQ(take(drv_export_csv()), csv_header + csv_line(written));
        EXPECT_STREQ(drv_last_error(), "");
    });
}

// Fields of 1 to 255 double quotes (written as 4 to 512 bytes) move every later field across
// the growing buffer's ends at ever new offsets; the JSON list is checked on the same records.
TEST_F(Render, LongOutputsAreComplete) {
    std::vector<drv_device> table;
    std::string csv = csv_header;
    std::vector<record> objects;
    // With k = 1 the quoted field is 2 * 1 + 2 = 4 bytes, with k = 255 it is 2 * 255 + 2 = 512.
    for (std::size_t k = 1; k <= 255; ++k) {
        const std::string id = "r" + std::to_string(k);
        table.push_back(device(id, std::string(k, '"'), "", "", "", "c"));
        csv += id + ",\"" + std::string(2 * k, '"') + "\",,,,c\n";
        std::string escaped;
        // JSON writes a double quote as backslash and quote, so this field also doubles in length,
        // but by another rule than the CSV one.
        for (std::size_t i = 0; i < k; ++i) escaped += "\\\"";
        objects.push_back({id, escaped, "", "", "", "c"});
    }
    kd_test::fake_devices(table);
    EXPECT_EQ(take(drv_export_csv()), csv);
    EXPECT_EQ(take(drv_list()), json_list(objects));
    EXPECT_STREQ(drv_last_error(), "");
}

// --- results and the error message ----------------------------------------------------------

struct request {
    const char *name;
    // Returns the library's raw pointer, so a test can hold two results at once and compare their
    // addresses.
    std::function<char *()> call;
};
// The tests that loop over these use devices whose ids start with usb, so the filtered request has
// a match and can be held to the same expectations as the others.
const request requests[] = {
    {"drv_list", [] { return drv_list(); }},
    {"drv_find(NULL)", [] { return drv_find(nullptr); }},
    {"drv_find(\"usb\")", [] { return drv_find("usb"); }},
    {"drv_export_csv", [] { return drv_export_csv(); }},
};

TEST_F(Render, BackendFailureGivesNullWithItsMessage) {
    // The second record cannot be written as JSON: rendering the partial inventory would
    // replace the back-end's message.
    kd_test::fake_devices({device("usb:1-1", "ok"), device("usb:1-2", "bad \xc3")});
    // The counts cover a failure before the first device, between the two, and after both. In the
    // last case the table is complete, yet the reported failure must still discard it.
    for (std::size_t pushed : {0u, 1u, 2u}) {
        kd_test::fake_fail_after(pushed);
        for (const request &r : requests) {
            SCOPED_TRACE(std::string(r.name) + " after " + std::to_string(pushed) + " pushes");
            // Earlier rounds leave the very message expected here, so a different one is set first
            // to prove that this request writes its own.
            drv_set_error("stale message");
            EXPECT_EQ(take(r.call()), "<null>");
            EXPECT_STREQ(drv_last_error(), msg_inventory);
        }
    }
}

TEST_F(Render, SuccessAfterFailureLeavesMessageEmpty) {
    kd_test::fake_devices({device("usb:1-1", "Mouse", "", "", "", "USB")});
    for (const request &r : requests) {
        SCOPED_TRACE(r.name);
        kd_test::fake_fail_after(0);
        EXPECT_EQ(take(r.call()), "<null>");
        // The empty message checked after the next call means something only if there was one to
        // clear, so the test stops here otherwise.
        ASSERT_STREQ(drv_last_error(), msg_inventory);
        kd_test::fake_succeed();
        EXPECT_NE(take(r.call()), "<null>");
        EXPECT_STREQ(drv_last_error(), "");
    }
    // The same after a failed write.
    kd_test::fake_devices({device("usb:1-1", "bad \xff")});
    EXPECT_EQ(take(drv_list()), "<null>");
    ASSERT_STREQ(drv_last_error(), msg_write);
    // CSV accepts the byte that JSON refused, so the same table gives a success right after the
    // failed write.
    EXPECT_EQ(take(drv_export_csv()), std::string(csv_header) + "usb:1-1,bad \xff,,,,\n");
    EXPECT_STREQ(drv_last_error(), "");
}

TEST_F(Render, EveryRequestEnumeratesAfreshAndReturnsItsOwnText) {
    for (const request &r : requests) {
        SCOPED_TRACE(r.name);
        kd_test::fake_devices({device("usb:1-1", "first")});
        // The counter runs on across requests, so only its growth is compared: two calls on the
        // first table and one on the second make 3.
        const int before = kd_test::fake_enumerations();
        char *a = r.call();
        char *b = r.call();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Both results are still held, so different addresses mean separate buffers. Changing one
        // below must not show in the other.
        EXPECT_NE(a, b);
        EXPECT_STREQ(a, b);
        a[0] = '#';  // the caller's to change
        EXPECT_NE(b[0], '#');
        kd_test::fake_devices({device("usb:1-1", "second")});
        // Finding only the new description shows that no text or inventory is kept from the
        // earlier calls.
        const std::string c = take(r.call());
        EXPECT_NE(c.find("second"), std::string::npos) << c;
        EXPECT_EQ(c.find("first"), std::string::npos) << c;
        EXPECT_EQ(kd_test::fake_enumerations() - before, 3);
        drv_free_string(a);
        drv_free_string(b);
    }
}

}  // namespace
