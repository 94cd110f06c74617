// The command's rooms for what changed: inventory files read back and written, and the
// differences in their two line forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kd.h"
#include "tool_inventory.h"

namespace {

using namespace kd_test;

// Each form is read and reduced by members_of to text, then compared with what the compact
// one-document form gives. The forms differ in white space, line ends, member order and framing
// (one document or one device a line), none of which may reach the result.
TEST(InventoryFile, ReadsEveryFormTheCommandWrites) {
    const std::string want =
        members_of(inventory("{\"devices\":[" + ahci + "," + mouse + "]}").inv);
    // Without this check a reader that returned nothing for all the forms would pass, since one
    // empty text equals another.
    ASSERT_NE(want, "");
    const std::string forms[] = {
        "{\"devices\":[" + ahci + "," + mouse + "]}\n",
        "{\n  \"devices\": [\n    {\n      \"id\": \"pci:0000:00:1f.2\",\n      \"desc\": \"PCI "
        "8086:2922 [ahci]\",\n      \"vendor\": \"Intel (8086)\",\n      \"driver_version\": "
        "\"3.0\",\n      \"driver_date\": \"\",\n      \"class\": \"Mass storage (0x010601)\"\n   "
        " },\n    " +
            mouse + "\n  ]\n}\n",
        ahci + "\n" + mouse + "\n",
        ahci + "\n" + mouse,             // the last line feed missing
        ahci + "\r\n" + mouse + "\r\n",  // CR LF
        // Members in another order, as jq may leave them.
        R"j({"class":"Mass storage (0x010601)","driver_date":"","driver_version":"3.0",)j"
        R"j("vendor":"Intel (8086)","desc":"PCI 8086:2922 [ahci]","id":"pci:0000:00:1f.2"})j"
        "\n" +
            mouse + "\n",
    };
    for (const auto &text : forms) EXPECT_EQ(members_of(inventory(text).inv), want) << text;
    // An empty array is a valid inventory of no devices. A file with no bytes is refused instead,
    // in the next test, so a truncated write is not taken for a machine without devices.
    EXPECT_EQ(inventory("{\"devices\":[]}\n").inv.count, 0U);
}

// One input and the exact reason it must be refused with.
struct refusal {
    std::string text, why;
};

// The reasons are compared word for word, positions included, so rewording a message in the reader
// means changing this table too.
TEST(InventoryFile, RefusesWhatIsNotAnInventory) {
    const std::string d = R"({"devices":[)", e = "]}";
    const std::string no_class =
        R"({"id":"a","desc":"","vendor":"","driver_version":"","driver_date":""})";
    // Columns count from 1, and a text cut short is reported one past its end: the 12 bytes of
    // {"devices":[ and 9 of the broken device make 21, hence column 22. Devices count from 1 as
    // well, so a good ahci followed by no_class blames device 2. The long names work out so: 34
    // bytes up to and including the opening quote, 264 of name, 4 for the quote and dots, 17 for
    // the ending, 319 in all. After 262 letters a three-byte euro sign would reach 265 and a
    // six-byte escape 268, so both are dropped whole; 260 letters and one euro sign need no cut.
    const refusal cases[] = {
        {"not json", "not JSON: invalid literal, expected 'null' at line 1, column 1"},
        {d + R"({"id":"pc)", "cut short at line 1, column 22"},
        {d + ahci, "cut short at line 1, column 166"},
        {"{\"devices\":[]} {\"devices\":[]}",
         "not JSON: unexpected content after document at line 1, column 16"},
        {"\n", "not JSON: nothing but white space"},
        {"{\"devices\":[{\"id\":\"\xff\"}]}",
         "not JSON: invalid UTF-8 encoding in string at line 1, column 20"},
        {"[]", "not an inventory: no object at the top level"},
        {"", "not an inventory: empty"},  // no device is {"devices":[]}
        {"{}", "not an inventory: member \"devices\" missing"},
        {"{\n}", "not an inventory: member \"devices\" missing"},
        {R"({"device":[]})", "not an inventory: unknown member \"device\" at the top level"},
        {R"({"desc":""})", "not an inventory: line 1: member \"id\" missing"},  // JSON Lines
        {R"({"devices":{}})", "not an inventory: member \"devices\" is not an array"},
        {R"({"devices":[],"x":1})", "not an inventory: unknown member \"x\" at the top level"},
        {R"({"devices":[],"devices":[]})",
         "not an inventory: member \"devices\" twice at the top level"},
        {d + "1" + e, "not an inventory: device 1: not an object"},
        {d + ahci + "," + no_class + e, "not an inventory: device 2: member \"class\" missing"},
        {d + R"({"id":"a","desc":1})" + e,
         "not an inventory: device 1: member \"desc\" is not a string"},
        {d + R"({"id":"a","id":"b"})" + e, "not an inventory: device 1: member \"id\" twice"},
        {d + R"({"driver":"ahci"})" + e, "not an inventory: device 1: unknown member \"driver\""},
        {d + R"({"\u001b[31m\u202e":""})" + e,
         "not an inventory: device 1: unknown member \"\\u001B[31m\\u202E\""},
        {d + R"({"a\u0000b":""})" + e,
         "not an inventory: device 1: unknown member \"a\\u0000b\""},
        // A long name is cut before a whole character or escape, its quote kept: 319 bytes.
        {R"({"devices":[],")" + std::string(400, 'k') + R"(":1})",
         "not an inventory: unknown member \"" + std::string(264, 'k') +
             "\"... at the top level"},
        {R"({"devices":[],")" + std::string(262, 'k') + "\u20ac\u20ac" + R"(":1})",
         "not an inventory: unknown member \"" + std::string(262, 'k') +
             "\"... at the top level"},
        {R"({"devices":[],")" + std::string(262, 'k') + "\\u001bx" + R"(":1})",
         "not an inventory: unknown member \"" + std::string(262, 'k') +
             "\"... at the top level"},
        {R"({"devices":[],")" + std::string(260, 'k') + "\u20ac" + R"(":1})",
         "not an inventory: unknown member \"" + std::string(260, 'k') +
             "\u20ac\" at the top level"},
    };
    for (const auto &c : cases) {
        // A fresh inventory for each case, so that nothing read before a refusal carries over into
        // the next one.
        inventory got;
        char why[KD_WHY] = "";
        // The null history pointer asks for a plain inventory. The length is passed apart from the
        // text, which lets the empty case go through the same call.
        EXPECT_EQ(kd_read_inventory(c.text.data(), c.text.size(), &got.inv, nullptr, why), -1)
            << c.text;
        EXPECT_EQ(std::string(why), c.why) << c.text;
    }
    // A state file must have its history.
    for (const auto &[text, why] : {refusal{"", "not an inventory: empty"},
                                    refusal{d + e,
                                            "not an inventory: member \"history\" missing "
                                            "(not a state file)"},
                                    refusal{ahci + "\n",
                                            "not an inventory: no object at the top "
                                            "level"}}) {
        inventory got;
        // Passing a history makes the reader demand the "history" member: the empty device list
        // that is accepted above as an inventory is refused here.
        kd_history h{};
        char buf[KD_WHY] = "";
        EXPECT_EQ(kd_read_inventory(text.data(), text.size(), &got.inv, &h, buf), -1) << text;
        // JSON Lines is no state file: read as one document, its second value is refused.
        if (text == ahci + "\n") continue;
        EXPECT_EQ(std::string(buf), why) << text;
    }
}

// Goes round the whole path: read, order, write without and with a history, then read back both as
// a state file and as a plain inventory.
TEST(InventoryFile, WritesWhatListWritesAndReadsItBack) {
    // Texts that JSON escapes, and characters it keeps.
    inventory inv("{\"devices\":[" + mouse + "," +
                  device("pci:0000:00:02.0", R"(q\" b\\ \u001B[0m \u00e9 \u202e)", "V", "1.0") +
                  "]}");
    // The mouse comes first in the input but last in the expected text, which shows that the
    // writer follows the keys and not the order of the inventory. The array is the caller's to
    // free.
    kd_order_key *keys = kd_ordered(&inv.inv);
    ASSERT_NE(keys, nullptr);
    size_t len = 0;
    // A null history leaves out the "history" member, giving the plain form. The length comes back
    // through len, and the comparison below uses it rather than looking for a terminator.
    char *text = kd_inventory_text(keys, inv.inv.count, nullptr, &len);
    ASSERT_NE(text, nullptr);
    // In the table's order; the escapes as yyjson, and so the library, writes them.
    EXPECT_EQ(
        std::string(text, len),
        "{\"devices\":[" +
            device("pci:0000:00:02.0", "q\\\" b\\\\ \\u001B[0m \xc3\xa9 \xe2\x80\xae", "V", "1.0") +
            "," + mouse + "]}\n");
    // The pointer is used again for the second text, so the first must be freed before it is
    // overwritten.
    std::free(text);
    // Five different values, so that two members swapped in writing or reading would show up.
    const kd_history h{1700000000, 3, 2, 1, 1700000900};
    text = kd_inventory_text(keys, inv.inv.count, &h, &len);
    ASSERT_NE(text, nullptr);
    const std::string head = R"({"history":{"started":1700000000,"added":3,"removed":2,)"
                             R"("changed":1,"last_change":1700000900},"devices":[{"id")";
    // Only the start is compared: it pins the order of the history's members and that they stand
    // before the devices, whose own form was checked above.
    EXPECT_EQ(std::string(text, head.size()), head);
    inventory back;
    kd_history got{};
    char why[KD_WHY] = "";
    ASSERT_EQ(kd_read_inventory(text, len, &back.inv, &got, why), 0) << why;
    // A comparison of bytes takes in the whole struct, not chosen members, and got starts zeroed
    // so that a member the reader failed to set would differ from h.
    EXPECT_EQ(std::memcmp(&got, &h, sizeof h), 0);
    EXPECT_EQ(back.inv.count, 2U);
    // A state file is an inventory to diff as well.
    inventory as_diff(std::string(text, len));
    // The "history" member must not get in the way here, although other unknown names at the top
    // level, such as "x" above, are refused.
    EXPECT_EQ(members_of(as_diff.inv), members_of(back.inv));
    std::free(text);
    std::free(keys);
}

// Ill-formed input is replaced byte by byte, not once per broken sequence: the two bytes of a cut
// euro sign give two U+FFFD, an encoded surrogate three. As each replacement takes three bytes the
// text can grow, and what no longer fits is dropped from the end.
TEST(Utf8Repair, ReplacesIllFormedBytesAndCutsBeforeAWholeCharacter) {
    const struct {
        std::string in;
        // The size of the whole field, terminator included. "ab" and one U+FFFD need 2 + 3 + 1 = 6
        // bytes, so size 6 keeps the replacement and size 5 leaves "ab". In the last case 255 bad
        // bytes would need 765, and the 255 available hold exactly 85 replacements.
        size_t size;
        std::string out;
    } cases[] = {
        {"plain", 16, "plain"},
        {"caf\xc3\xa9 \xe2\x82\xac", 16, "caf\xc3\xa9 \xe2\x82\xac"},
        {"a\xff"
         "b",
         16,
         "a\xef\xbf\xbd"
         "b"},
        {"\xe2\x82"
         "x",
         16, "\xef\xbf\xbd\xef\xbf\xbdx"},                             // a sequence cut short
        {"\xc0\xaf", 16, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
        {"\xed\xa0\x80", 16, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"ab\xff", 5, "ab"},                                           // U+FFFD does not fit
        {"ab\xff", 6, "ab\xef\xbf\xbd"},
        {std::string(255, '\xff'), 256,
         [] {
             std::string s;
             for (int i = 0; i < 85; i++) s += "\xef\xbf\xbd";
             return s;
         }()},
    };
    for (const auto &c : cases) {
        // The filler is not zero, so bytes behind the terminator that leaked into the result, or a
        // terminator lost in the repair, would be seen.
        std::vector<char> field(c.size, 'Z');
        std::memcpy(field.data(), c.in.c_str(), std::min(c.in.size() + 1, c.size));
        // The repair is given a terminated string even if the copy above was cut at the field's
        // size.
        field[c.size - 1] = '\0';
        kd_utf8_repair_field(field.data(), c.size);
        EXPECT_EQ(std::string(field.data()), c.out) << c.in;
    }
}

TEST(Quoted, ShowsEveryTextWholeOnOneLine) {
    const char *const cases[][2] = {
        {"", R"("")"},
        {"PCI 8086:2922 [ahci]", R"("PCI 8086:2922 [ahci]")"},
        {"q\" b\\ \n\t\r\b\f", R"("q\" b\\ \n\t\r\b\f")"},
        {"\x01\x1b[31m\x7f", R"("\u0001\u001B[31m\u007F")"},
        {"\xc2\x85\xc2\xa0", "\"\\u0085\xc2\xa0\""},            // C1, then a kept NBSP
        {"x\xe2\x80\xaey\xe2\x80\xa8", R"("x\u202Ey\u2028")"},  // bidi, line separator
        {"\xf3\xa0\x80\x81", R"("\uDB40\uDC01")"},              // a tag, past U+FFFF
        {"bad\xff", R"("bad\uFFFD")"},
        {"\xe6\xbc\xa2 \xf0\x9f\x98\x80", "\"\xe6\xbc\xa2 \xf0\x9f\x98\x80\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(captured([&](FILE *f) { kd_put_quoted(f, c[0]); }), c[1]) << c[0];
}

struct pair_case {
    const char *name;
    // An empty json beside a non-empty human means that the JSON is not compared for that case; if
    // both are empty, no output is expected in either form.
    std::string before, after, human, json;
};

// Devices are matched by id alone. The same id with other members is one change that names the
// members, and an id on one side only is an addition or a removal.
TEST(Differences, ByIdInTheTablesOrder) {
    const std::string a = device("pci:0000:00:02.0", "PCI 8086:2922", "Intel (8086)");
    const std::string a_bound =
        device("pci:0000:00:02.0", "PCI 8086:2922 [ahci]", "Intel (8086)", "3.0");
    const std::string u2 = device("usb:1-2", "Hub"), u10 = device("usb:1-10", "Disk [usb-storage]");
    // The escapes are JSON's, so the id read from this holds a real line feed and a quote. Such an
    // id is printed quoted in the human form, where plain ones stand bare.
    const std::string odd = device(R"(usb:9-1\n\"q)", R"(Tab\there)");
    // Kinds are not grouped: in "order" a change, an addition and a removal follow one another by
    // id. "same" shows that moving a device within the file is no difference.
    const pair_case cases[] = {
        {"same", lines({a, u2}), lines({u2, a}), "", ""},
        {"none", "", "", "", ""},
        {"added", lines({a}), lines({a, u10}), "+ usb:1-10 \"Disk [usb-storage]\"\n",
         R"({"kind":"added","id":"usb:1-10","new":)" + u10 + "}\n"},
        {"removed", lines({a, u10}), lines({u10}), "- pci:0000:00:02.0 \"PCI 8086:2922\"\n",
         R"({"kind":"removed","id":"pci:0000:00:02.0","old":)" + a + "}\n"},
        {"bound", lines({a}), lines({a_bound}),
         "~ pci:0000:00:02.0 desc: \"PCI 8086:2922\" -> \"PCI 8086:2922 [ahci]\", "
         "driver_version: \"\" -> \"3.0\"\n",
         R"({"kind":"changed","id":"pci:0000:00:02.0","members":["desc","driver_version"],"old":)" +
             a + R"(,"new":)" + a_bound + "}\n"},
        // usb:1-2 before usb:1-10, PCI before USB, whatever order the files have.
        {"order", lines({u10, a}), lines({u2, a_bound}),
         "~ pci:0000:00:02.0 desc: \"PCI 8086:2922\" -> \"PCI 8086:2922 [ahci]\", "
         "driver_version: \"\" -> \"3.0\"\n"
         "+ usb:1-2 \"Hub\"\n- usb:1-10 \"Disk [usb-storage]\"\n",
         ""},
        {"all gone", lines({a, u2, u10}), "",
         "- pci:0000:00:02.0 \"PCI 8086:2922\"\n- usb:1-2 \"Hub\"\n- usb:1-10 \"Disk "
         "[usb-storage]\"\n",
         ""},
        {"quoted id", "", lines({odd}), "+ \"usb:9-1\\n\\\"q\" \"Tab\\there\"\n",
         R"({"kind":"added","id":"usb:9-1\n\"q","new":)" + odd + "}\n"},
    };
    for (const auto &c : cases) {
        inventory before(c.before), after(c.after);
        kd_difference *list = nullptr;
        // A value no case expects, so a call that succeeded without setting the count would be
        // caught when there are no differences.
        size_t count = 99;
        ASSERT_EQ(kd_differences(&before.inv, &after.inv, &list, &count), 0) << c.name;
        std::string human = captured([&](FILE *f) {
            for (size_t i = 0; i < count; i++) kd_put_difference(f, &list[i]);
        });
        std::string json = captured([&](FILE *f) {
            for (size_t i = 0; i < count; i++) EXPECT_EQ(kd_put_difference_json(f, &list[i]), 0);
        });
        EXPECT_EQ(human, c.human) << c.name;
        // Skips the JSON only where the case gives a human text but no JSON.
        if (!c.json.empty() || c.human.empty()) {
            EXPECT_EQ(json, c.json) << c.name;
        }
        // One JSON line a difference, each line a difference.
        EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), static_cast<long>(count)) << c.name;
        // Holds for the quoted id too, whose line feed must be escaped or it would add a line.
        EXPECT_EQ(std::count(human.begin(), human.end(), '\n'), static_cast<long>(count)) << c.name;
        std::free(list);
    }
}

}  // namespace
