// The collector's history in its state directory, run after run: the lines of each change, the
// counts, the state file, and what happens when it cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "kd.h"
#include "tool_inventory.h"

namespace {

using namespace kd_test;

// A state directory of its own for each test.
class HistoryTest : public ::testing::Test {
  protected:
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    void SetUp() override {
        char tmpl[] = "/tmp/kd-history-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The tests read and overwrite the state behind the collector's back, so this must be the
        // name that kd_history_update uses.
        file_ = dir_ + "/inventory.json";
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    struct run {
        std::string out, err, metrics;
        int status = 0;
    };
    // One run of the collector: take the lock, update, and gather what went to stdout, stderr and
    // the metrics stream. There is no early return, because both captures have to be ended even
    // when the lock fails; GoogleTest allows just one capture of a stream at a time.
    run update(const drv_inventory &inv, unsigned long long when, const std::string &dir = "") {
        run r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.metrics = captured([&](FILE *f) {
            const std::string name = dir.empty() ? dir_ : dir;
            const int fd = kd_history_lock(name.c_str());
            // A negative descriptor means no lock, and the update is then not tried: metrics stays
            // empty and err holds what the lock reported.
            if (fd >= 0) {
                r.status = kd_history_update(fd, name.c_str(), &inv, when, f);
                close(fd);
            }
        });
        // Text still in stdio's buffer has to reach the captured descriptor before the capture
        // ends.
        std::fflush(stdout);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    }
    run update(const std::string &jsonl, unsigned long long when) {
        inventory inv(jsonl);
        return update(inv.inv, when);
    }
    std::string state() const {
        std::ifstream f(file_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // next update sees exactly this text.
    void set_state(const std::string &text) const { std::ofstream(file_) << text; }
    std::string dir_, file_;
};

// The complete metrics text for given counts and times, compared as a whole in most tests here.
// All three kinds are present even at zero, and started comes before last in the arguments.
std::string families(unsigned long long added, unsigned long long removed,
                     unsigned long long changed, unsigned long long started,
                     unsigned long long last) {
    return "# HELP kestrune_drv_changes_total Devices added, removed and changed since the history "
           "began, by kind.\n# TYPE kestrune_drv_changes_total counter\n"
           "kestrune_drv_changes_total{kind=\"added\"} " +
           std::to_string(added) + "\nkestrune_drv_changes_total{kind=\"removed\"} " +
           std::to_string(removed) + "\nkestrune_drv_changes_total{kind=\"changed\"} " +
           std::to_string(changed) +
           "\n# HELP kestrune_drv_history_start_timestamp_seconds When the history of changes "
           "began, in seconds since the Unix epoch.\n"
           "# TYPE kestrune_drv_history_start_timestamp_seconds gauge\n"
           "kestrune_drv_history_start_timestamp_seconds " +
           std::to_string(started) +
           "\n# HELP kestrune_drv_last_change_timestamp_seconds When a change was last seen (the "
           "history's start until then), in seconds since the Unix epoch.\n"
           "# TYPE kestrune_drv_last_change_timestamp_seconds gauge\n"
           "kestrune_drv_last_change_timestamp_seconds " +
           std::to_string(last) + "\n";
}

const std::string hub = device("usb:1-2", "Hub"), disk = device("usb:1-10", "Disk [usb-storage]");
// bare and bound share an id and differ in desc and driver_version, so going from one to the other
// is one change, not a removal and an addition.
const std::string bare = device("pci:0000:00:02.0", "PCI 8086:2922", "Intel (8086)");
const std::string bound = device("pci:0000:00:02.0", "PCI 8086:2922 [ahci]", "Intel (8086)", "3.0");

// The rows are successive runs on one state file, so their order matters and the counts add up.
// The two devices of the first run are the baseline and count as nothing. At 1120 one device is
// changed, one removed and one added; at 1240 both remaining ones go, making removed 3; at 1300
// the hub returns and counts as added again, making 2.
TEST_F(HistoryTest, CountsEachChangeOnceRunAfterRun) {
    const struct {
        std::string devices;
        unsigned long long when;
        std::string out;
        unsigned long long added, removed, changed, last;
    } runs[] = {
        {lines({bare, hub}), 1000, "* new history: 2 devices\n", 0, 0, 0, 1000},
        {lines({hub, bare}), 1060, "", 0, 0, 0, 1000},
        {lines({bound, disk}), 1120,
         "~ pci:0000:00:02.0 desc: \"PCI 8086:2922\" -> \"PCI 8086:2922 [ahci]\", "
         "driver_version: \"\" -> \"3.0\"\n- usb:1-2 \"Hub\"\n+ usb:1-10 \"Disk [usb-storage]\"\n",
         1, 1, 1, 1120},
        {lines({disk, bound}), 1180, "", 1, 1, 1, 1120},
        {"", 1240,
         "- pci:0000:00:02.0 \"PCI 8086:2922 [ahci]\"\n- usb:1-10 \"Disk [usb-storage]\"\n", 1, 3,
         1, 1240},
        {lines({hub}), 1300, "+ usb:1-2 \"Hub\"\n", 2, 3, 1, 1300},
    };
    for (const auto &r : runs) {
        run got = update(r.devices, r.when);
        EXPECT_EQ(got.out, r.out) << r.when;
        EXPECT_EQ(got.err, "") << r.when;
        // The start stays 1000 throughout, and the last change moves only in runs that saw one:
        // the run at 1180 still reports 1120.
        EXPECT_EQ(got.metrics, families(r.added, r.removed, r.changed, 1000, r.last)) << r.when;
    }
    EXPECT_EQ(state(), R"({"history":{"started":1000,"added":2,"removed":3,"changed":1,)"
                       R"("last_change":1300},"devices":[)" +
                           hub + "]}\n");
}

// A clock set back starts no negative interval: a change is never seen before the history
// began, nor before the last one.
TEST_F(HistoryTest, LastChangeNeverGoesBack) {
    // The time kept is the later of the run's clock and the last change so far: a change at 1500
    // leaves 2000, one at 2100 moves it, one at 1800 leaves 2100. The run at 900 sees no change at
    // all.
    const struct {
        std::string devices;
        unsigned long long when, last;
    } runs[] = {
        {lines({bare}), 2000, 2000}, {lines({bound}), 1500, 2000}, {lines({bare}), 2100, 2100},
        {lines({bound}), 1800, 2100}, {lines({bound}), 900, 2100},
    };
    for (const auto &r : runs) {
        run got = update(r.devices, r.when);
        EXPECT_EQ(got.err, "") << r.when;
        EXPECT_NE(got.metrics.find("kestrune_drv_history_start_timestamp_seconds 2000\n"),
                  std::string::npos)
            << r.when;
        EXPECT_NE(got.metrics.find("kestrune_drv_last_change_timestamp_seconds " +
                                   std::to_string(r.last) + "\n"),
                  std::string::npos)
            << got.metrics;
    }
}

// An unreadable state costs the old counts but not the run: the reason goes to stderr, and the
// present devices become a new baseline, not additions.
TEST_F(HistoryTest, AStateThatCannotBeReadStartsANewHistory) {
    (void)update(lines({bare, hub}), 1000);
    const std::string whole = state();
    // The state is read as one document and not line by line, which is why a lone device line
    // fails on "id" as an unknown top-level member. The first 50 bytes of a good state end at
    // column 51.
    const struct {
        std::string text, reason;
    } cases[] = {
        {"garbage", "not JSON: unexpected character, expected a JSON value at line 1, column 1"},
        {whole.substr(0, 50), "cut short at line 1, column 51"},
        {"", "not an inventory: empty"},
        {"{\"devices\":[" + hub + "]}\n",
         "not an inventory: member \"history\" missing (not a state file)"},
        {hub + "\n", "not an inventory: unknown member \"id\" at the top level"},
    };
    // Each case gets a time of its own, so a start equal to when proves that the history is new
    // and not left over from the case before.
    unsigned long long when = 2000;
    for (const auto &c : cases) {
        set_state(c.text);
        run got = update(lines({hub}), when);
        EXPECT_EQ(got.out, "* new history: 1 device\n") << c.text;
        EXPECT_EQ(got.err, "kestrune-drv: " + file_ + ": " + c.reason + "; a new history begins\n")
            << c.text;
        EXPECT_EQ(got.metrics, families(0, 0, 0, when, when)) << c.text;
        // The new state goes on from there.
        got = update(lines({hub}), when + 1);
        EXPECT_EQ(got.out + got.err, "") << c.text;
        when += 100;
    }
}

TEST_F(HistoryTest, KeepsTextsThatAreNotUtf8AsValidJson) {
    drv_device d{};
    std::snprintf(d.id, sizeof d.id, "usb:1-1");
    std::snprintf(d.desc, sizeof d.desc, "bad\xff cut\xe2\x82");
    // The zeroed last byte stays as terminator. The 255 bad bytes before it become 85 replacements
    // of three bytes, which fill the field exactly; the length check below counts on that.
    std::memset(d.vendor, '\xfe', sizeof d.vendor - 1);  // three bytes each once repaired
    inventory inv;
    inv.push(d);
    EXPECT_EQ(update(inv.inv, 1000).out, "* new history: 1 device\n");
    inventory back(state());  // as diff reads it
    ASSERT_EQ(back.inv.count, 1U);
    EXPECT_STREQ(back.inv.items[0].desc, "bad\xef\xbf\xbd cut\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(std::strlen(back.inv.items[0].vendor), 255U / 3 * 3);
    // The device still carries its raw bytes while the state holds repaired ones. They must
    // compare as equal, or the same device would be reported as changed on each run.
    run again = update(inv.inv, 1060);
    EXPECT_EQ(again.out + again.err, "");
}

// With an id twice, devices cannot be matched by id, so the update is refused as a whole. The
// metrics still come out, from the stored history, with 1000 as last change and not 1060.
TEST_F(HistoryTest, ARepeatedIdLeavesTheStateAsItWas) {
    (void)update(lines({bare, hub}), 1000);
    const std::string before = state();
    drv_device d{};
    // The control character checks that the id is quoted and escaped in the message.
    std::snprintf(d.id, sizeof d.id, "usb:1-1\x1b");
    inventory inv;
    inv.push(d);
    inv.push(d);
    run got = update(inv.inv, 1060);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "kestrune-drv: the inventory holds the id \"usb:1-1\\u001B\" twice; " +
                           file_ + " is left as it was\n");
    EXPECT_EQ(got.metrics, families(0, 0, 0, 1000, 1000));
    EXPECT_EQ(state(), before);
}

// The inventory holds a device, so the empty output comes from the missing directory and not from
// having nothing to report.
TEST_F(HistoryTest, NoDirectoryNoHistory) {
    inventory inv(lines({hub}));
    run got = update(inv.inv, 1000, dir_ + "/missing");
    EXPECT_EQ(got.out + got.metrics, "");
    EXPECT_EQ(got.err, "kestrune-drv: " + dir_ +
                           "/missing: No such file or directory; no history is kept\n");
}

}  // namespace
