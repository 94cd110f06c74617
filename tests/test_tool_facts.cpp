// The command's facts room and the UTF-8 repair it shares: repaired texts, the escapes that
// Facter's YAML reader needs, and the text of the facts.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "captured.h"
#include "kd.h"

namespace {

using kd_test::captured;

// Builds a record whose vendor holds a lone \xff, so a text made from it shows whether the vendor
// passed through the UTF-8 repair. Fields not set here, driver_date among them, stay empty because
// d starts zeroed.
drv_device record(const char *id, const char *desc, const char *version, const char *driver) {
    drv_device d{};
    std::snprintf(d.id, sizeof d.id, "%s", id);
    std::snprintf(d.desc, sizeof d.desc, "%s", desc);
    std::snprintf(d.vendor, sizeof d.vendor, "V\xff (1af4)");
    std::snprintf(d.driver_version, sizeof d.driver_version, "%s", version);
    std::snprintf(d.class_, sizeof d.class_, "USB");
    std::snprintf(d.driver, sizeof d.driver, "%s", driver);
    return d;
}

// A literal rather than a constant, so it joins neighbouring literals at compile time. As a
// separate literal it also ends a hex escape that stands before it.
#define FFFD "\xEF\xBF\xBD"

// Repair works byte by byte: a sequence that is cut, overlong, a surrogate or out of range gives
// one U+FFFD for each of its bytes, not one for the whole sequence. So "\xe2\x82x" becomes two
// U+FFFD and the x. Noncharacters such as U+FFFE are well formed and stay.
TEST(Utf8Repair, ReplacesEachIllFormedByteAndKeepsEveryCharacter) {
    const char *const cases[][2] = {
        {"", ""},
        {"Intel (8086)", "Intel (8086)"},
        {"a\tb\x1b\x7f\xc2\x85\xc2\x9b", "a\tb\x1b\x7f\xc2\x85\xc2\x9b"},  // controls stay
        {"\xfe\xff", FFFD FFFD},
        {"lone \x80", "lone " FFFD},
        {"\xe2\x82x", FFFD FFFD "x"},               // each byte of a cut sequence
        {"\xc0\xaf", FFFD FFFD},                    // overlong
        {"\xed\xa0\x80", FFFD FFFD FFFD},           // surrogate
        {"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
        {"\xf0\x9f\x98", FFFD FFFD FFFD},           // cut at the end
        {"\xe6\xbc\xa2 \xf0\x9f\x98\x80 " FFFD "\xef\xbf\xbe",
         "\xe6\xbc\xa2 \xf0\x9f\x98\x80 " FFFD "\xef\xbf\xbe"},
    };
    for (const auto &c : cases) {
        char out[KD_REPAIRED_SIZE];
        // The returned length leaves out the NUL, so the text is compared by length and the
        // terminator is checked on its own.
        size_t n = kd_utf8_repair(c[0], out, sizeof out);
        EXPECT_EQ(std::string(out, n), c[1]) << c[0];
        EXPECT_EQ(out[n], '\0') << c[0];
    }
}

TEST(Utf8Repair, FitsTheWidestFieldAndCutsOnlyBetweenCharacters) {
    // The longest text desc can hold, made of bytes that each grow from one to three.
    // KD_REPAIRED_SIZE therefore has to be at least three times that length plus one for the NUL,
    // or the result below would come out shorter.
    const std::string bad(sizeof(drv_device{}.desc) - 1, '\xff');
    char wide[KD_REPAIRED_SIZE];
    EXPECT_EQ(kd_utf8_repair(bad.c_str(), wide, sizeof wide), 3 * bad.size());
    // The size counts the NUL. Two euro signs take six bytes, so a size of 6 leaves five for text:
    // the first sign fits, and the second is dropped whole instead of being split.
    struct {
        const char *text;
        size_t size;
        const char *kept;
    } cuts[] = {
        {"abc", 1, ""},         {"abc", 3, "ab"},
        {"abc", 4, "abc"},      {"a\xff", 4, "a"},  // U+FFFD needs three bytes and the NUL
        {"a\xff", 5, "a" FFFD}, {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac"},
    };
    for (const auto &c : cuts) {
        char out[8];
        // The filler shows where writing stopped. The largest size below is 6, so out[c.size]
        // still lies inside the eight bytes and has to keep its '#'.
        std::memset(out, '#', sizeof out);
        size_t n = kd_utf8_repair(c.text, out, c.size);
        EXPECT_EQ(std::string(out, n), c.kept) << c.text << " in " << c.size;
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(out[c.size], '#') << "written past " << c.size;
    }
    // With size 0 there is no room even for the NUL, so the byte must stay untouched and the
    // length is 0.
    char none = '#';
    EXPECT_EQ(kd_utf8_repair("abc", &none, 0), 0u);
    EXPECT_EQ(none, '#');
}

TEST(JsonForYaml, EscapesWhatYamlRefusesOrFoldsAndNothingElse) {
    const char *const cases[][2] = {
        {R"({"a":"q \" \\ \u0001 \t"})", R"({"a":"q \" \\ \u0001 \t"})"},
        {"\"\x7f\"", R"("\u007F")"},
        {"\"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0\"",
         "\"\\u0080\\u0085\\u009F\xc2\xa0\""},  // NBSP stays
        {"\"a \xe2\x80\xa8 b \xe2\x80\xa9\"", R"("a \u2028 b \u2029")"},
        {"\"\xef\xbf\xbe\xef\xbf\xbf" FFFD "\xef\xbb\xbf\"",
         "\"\\uFFFE\\uFFFF" FFFD "\xef\xbb\xbf\""},
        {"\"\xf0\x9f\x98\x80 \xe2\x80\xae \xef\xb7\x90\"",
         "\"\xf0\x9f\x98\x80 \xe2\x80\xae \xef\xb7\x90\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(captured([&](FILE *f) { kd_json_for_yaml(f, c[0]); }), c[1]) << c[0];
}

// A JSON reader reads the escaped text as the text yyjson wrote.
TEST(JsonForYaml, ReadsBackAsTheSameStrings) {
    // Each piece is well-formed UTF-8, which yyjson needs to write a string at all. They mix
    // characters that yyjson escapes itself, characters that kd_json_for_yaml escapes and
    // characters that both leave alone, so that they meet in many orders.
    static const char *const pieces[] = {"a",
                                         " ",
                                         "\"",
                                         "\\",
                                         "\x01",
                                         "\n",
                                         "\x7f",
                                         "\xc2\x85",
                                         "\xc2\x9b",
                                         "\xc2\xa0",
                                         "\xe2\x80\xa8",
                                         "\xe2\x80\xa9",
                                         "\xef\xbf\xbe",
                                         "\xef\xbf\xbf",
                                         "\xef\xbf\xbd",
                                         "\xf0\x9f\x98\x80"};
    // The fixed seed gives the same 500 texts on each run, so a failure can be repeated.
    std::mt19937 rng(20261226);
    for (int round = 0; round < 500; round++) {
        std::string text;
        // Draws zero to nine pieces; zero gives the empty string.
        for (unsigned k = rng() % 10; k > 0; k--) text += pieces[rng() % std::size(pieces)];
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_doc_set_root(doc, yyjson_mut_strncpy(doc, text.data(), text.size()));
        // The written text is a separate allocation that the caller frees, so the document can go
        // before the text is used.
        char *json = yyjson_mut_write(doc, 0, nullptr);
        yyjson_mut_doc_free(doc);
        ASSERT_NE(json, nullptr);
        std::string escaped = captured([&](FILE *f) { kd_json_for_yaml(f, json); });
        std::free(json);
        yyjson_doc *back = yyjson_read(escaped.data(), escaped.size(), 0);
        ASSERT_NE(back, nullptr) << escaped;
        yyjson_val *root = yyjson_doc_get_root(back);
        // The string belongs to the document, so it is copied and compared before the document is
        // freed. Using the length keeps the check exact for any bytes.
        EXPECT_EQ(std::string(yyjson_get_str(root), yyjson_get_len(root)), text) << escaped;
        yyjson_doc_free(back);
    }
}

TEST(Facts, EveryRecordWithItsDriverInTheOrderGiven) {
    drv_device recs[] = {record("usb:1-1", "Mouse\x7f [usbhid]", "", "usbhid"),
                         record("pci:0000:00:02.0", "PCI 1af4:1050", "1\t2", "")};
    // The keys name the records in the reverse of their order in recs, so the output can match
    // only if it follows the list.
    const kd_order_key list[] = {kd_order_key_of(&recs[1]), kd_order_key_of(&recs[0])};
    const std::string devices =
        "{\"devices\":["
        "{\"id\":\"pci:0000:00:02.0\",\"desc\":\"PCI 1af4:1050\",\"vendor\":\"V" FFFD
        " (1af4)\",\"driver_version\":\"1\\t2\",\"driver_date\":\"\",\"class\":\"USB\","
        "\"driver\":\"\"},"
        "{\"id\":\"usb:1-1\",\"desc\":\"Mouse\\u007F [usbhid]\",\"vendor\":\"V" FFFD
        " (1af4)\",\"driver_version\":\"\",\"driver_date\":\"\",\"class\":\"USB\","
        "\"driver\":\"usbhid\"}]}";
    // A nonzero facter wraps the same object in a "kestrune_drv" member. A null list with a count
    // of 0 still gives an empty array, and each text ends in one line feed.
    const struct {
        const kd_order_key *list;
        size_t count;
        int facter;
        std::string want;
    } cases[] = {
        {list, 2, 0, devices + "\n"},
        {list, 2, 1, "{\"kestrune_drv\":" + devices + "}\n"},
        {nullptr, 0, 0, "{\"devices\":[]}\n"},
        {nullptr, 0, 1, "{\"kestrune_drv\":{\"devices\":[]}}\n"},
    };
    for (const auto &c : cases) {
        // Starts at a value other than 0, so the check below passes only when the call itself
        // returned 0.
        int status = -2;
        EXPECT_EQ(captured([&](FILE *f) { status = kd_facts_text(f, c.list, c.count, c.facter); }),
                  c.want);
        EXPECT_EQ(status, 0);
    }
}
#undef FFFD

}  // namespace
