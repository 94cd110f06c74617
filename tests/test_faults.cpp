// Faults at the system-call boundary: every file-system call that one request makes from the
// library is failed in turn, alone or from there on, with the errnos of each kind. A refusal
// (no descriptor, no memory) must fail the request with its message; an interruption must change
// nothing; any other error may cost the one device whose call failed, a bus that is missing is
// empty, and a bus that cannot be opened or listed fails the request. Nothing may stay allocated
// or open.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"
#include "mixed_tree.h"
#include "sys_fail.h"
#include "texts.h"
#if KD_COUNT_BLOCKS
#include "alloc_fail.h"
#endif

namespace {

using kd_test::msg_descriptors;
using kd_test::msg_memory;
using kd_test::msg_opendir;
using kd_test::msg_readdir;
using kd_test::msg_unmounted;

using request = char *(*)();
char *list() {
    return drv_list();
}
char *csv() {
    return drv_export_csv();
}

struct outcome {
    bool null = true;
    std::string text, error;
    long failed = -1;
    std::vector<kd_sys::call> log;
    std::size_t blocks_left = 0;
    bool fds_same = true;
};

outcome run(request req, kd_sys::plan plan) {
    const auto fds = kd_test::open_fds();
#if KD_COUNT_BLOCKS
    kd_alloc::arm();
#endif
    kd_sys::arm(plan);
    char *s = req();
    kd_sys::disarm();
#if KD_COUNT_BLOCKS
    kd_alloc::disarm();
#endif
    outcome o;
    o.error = drv_last_error();
    o.failed = kd_sys::failed_index();
    for (std::size_t i = 0; i < kd_sys::calls(); ++i) o.log.push_back(kd_sys::call_at(i));
    if (s != nullptr) {
        o.null = false;
        o.text = s;
        drv_free_string(s);
    }
#if KD_COUNT_BLOCKS
    o.blocks_left = kd_alloc::live_blocks();
#endif
    o.fds_same = kd_test::open_fds() == fds;
    return o;
}

// The records of a JSON or CSV text by id, in order; each record is its exact text.
std::vector<std::pair<std::string, std::string>> records_of(request req, const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    if (req == csv) {
        std::string_view rest(text);
        const std::size_t header = rest.find('\n');
        rest.remove_prefix(header == std::string_view::npos ? rest.size() : header + 1);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            out.emplace_back(std::string(line.substr(0, line.find(','))), std::string(line));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        return out;
    }
    for (const kd_test::record &r : kd_test::parse_list(text.c_str())) {
        out.emplace_back(r.id, kd_test::json_object(r));
    }
    return out;
}

// A module's version file, read for the device whose reading it ends.
bool is_module_call(std::string_view path) {
    return path.ends_with("/version");
}

// The bus entry a call concerns: the first component of a path relative to the bus directory.
// A call of a bus itself or of a module concerns the last entry before it.
std::string entry_of(const std::vector<kd_sys::call> &log, long index) {
    for (long i = index; i >= 0; --i) {
        const std::string_view p = log[static_cast<std::size_t>(i)].path;
        if (!p.empty() && p[0] != '/' && !is_module_call(p)) {
            return std::string(p.substr(0, p.find('/')));
        }
    }
    return {};
}

bool is_bus_call(const kd_sys::call &c) {
    return c.k == kd_sys::kind::opendir || c.k == kd_sys::kind::readdir;
}

bool belongs(const std::string &id, const std::string &entry) {
    return !entry.empty() && (id == "pci:" + entry || id == "usb:" + entry);
}

std::string bus_prefix(const kd_sys::call &c) {
    return std::strstr(c.path, "/usb/") != nullptr ? "usb:" : "pci:";
}

// A text that the failure of one call may have thinned: the records of the entry whose call
// failed may differ or be missing, or, for a bus that could not be opened, every record of the
// bus is missing. From there on, every entry that the listing reached after the failed call may
// be missing too; the entries read whole before it stand unchanged.
void expect_thinned(request req, const outcome &o, const std::string &ref, bool from_there_on) {
    const kd_sys::call &c = o.log[static_cast<std::size_t>(o.failed)];
    const std::string entry = is_bus_call(c) ? std::string() : entry_of(o.log, o.failed);
    std::vector<std::string> done;  // entries whose calls all came before the failed one
    for (long i = 0; i < o.failed; ++i) {
        if (is_bus_call(o.log[static_cast<std::size_t>(i)])) continue;
        const std::string e = entry_of(o.log, i);
        if (e != entry && (done.empty() || done.back() != e)) done.push_back(e);
    }
    auto kept = [&](const std::string &id) {
        if (belongs(id, entry)) return false;
        if (c.k == kd_sys::kind::opendir && id.rfind(bus_prefix(c), 0) == 0) return false;
        if (!from_there_on) return true;
        for (const std::string &e : done) {
            if (belongs(id, e)) return true;
        }
        return false;
    };
    std::vector<std::pair<std::string, std::string>> want, got;
    for (auto &r : records_of(req, ref)) {
        if (kept(r.first)) want.push_back(r);
    }
    for (auto &r : records_of(req, o.text)) {
        if (kept(r.first)) got.push_back(r);
    }
    EXPECT_EQ(got.size(), want.size()) << "entry " << entry << ": " << o.text;
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            ADD_FAILURE() << "entry " << entry << ": " << got[i].second << " instead of "
                          << want[i].second;
            break;
        }
    }
}

// The message of a request that a failed call of a bus ended: the first opendir or readdir from
// the failed call on (an opendir missing its bus, then /sys/bus too, when every call fails from
// there on); empty when none can end it.
std::string bus_failure(const outcome &o, int err, bool from_there_on) {
    for (std::size_t i = static_cast<std::size_t>(o.failed); i < o.log.size(); ++i) {
        if (i > static_cast<std::size_t>(o.failed) && !from_there_on) break;
        switch (o.log[i].k) {
            case kd_sys::kind::readdir:
                return msg_readdir;
            case kd_sys::kind::opendir:
                if (err != ENOENT) return msg_opendir;
                if (from_there_on) return msg_unmounted;
                break;
            default:
                break;
        }
    }
    return {};
}

// Failures recorded so far in the running test.
int parts() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct fault_case {
    const char *name;
    int err;
    bool from_there_on;
};

std::string describe(const outcome &o) {
    if (o.failed < 0) return "no call failed";
    const kd_sys::call &c = o.log[static_cast<std::size_t>(o.failed)];
    return std::string("failed ") + kd_sys::name(c.k) + " of " + c.path + ", call " +
           std::to_string(o.failed + 1) + " of " + std::to_string(o.log.size());
}

class Faults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree_ = new kd_test::tree;
        kd_test::add_mixed_devices(*tree_, 12, 10);
        tree_->add(kd_test::f("sys/kernel/uevent_seqnum", "4711\n"));
    }
    static void TearDownTestSuite() { delete tree_; }
    // The text of a request on the tree with the file at the absolute path `path` moved away
    // (if it is there at all).
    static std::string without_file(request req, const std::string &path) {
        const std::string file = tree_->path(path.substr(1));
        if (!std::filesystem::exists(file)) return kd_test::take(req());
        std::filesystem::rename(file, file + ".away");
        std::string text = kd_test::take(req());
        std::filesystem::rename(file + ".away", file);
        return text;
    }
    static kd_test::tree *tree_;
};
kd_test::tree *Faults::tree_;

TEST_F(Faults, EveryCallOfARequestFailsInTurn) {
    const fault_case faults[] = {
        {"EMFILE", EMFILE, false},   {"EMFILE on", EMFILE, true}, {"ENFILE", ENFILE, false},
        {"ENFILE on", ENFILE, true}, {"ENOMEM", ENOMEM, false},   {"ENOMEM on", ENOMEM, true},
        {"EINTR", EINTR, false},     {"EIO", EIO, false},         {"EIO on", EIO, true},
        {"EACCES", EACCES, false},   {"EACCES on", EACCES, true}, {"ENOENT", ENOENT, false},
        {"ENOENT on", ENOENT, true},
    };
    struct named {
        const char *name;
        request req;
    };
    tree_->use();
    for (const named &r : {named{"drv_list", list}, named{"drv_export_csv", csv}}) {
        SCOPED_TRACE(r.name);
        kd_test::take(r.req());  // warm-up: lazy bindings and the preload's own lookups
        const outcome ref = run(r.req, {});
        ASSERT_FALSE(ref.null) << ref.error;
        ASSERT_EQ(records_of(r.req, ref.text).size(), 22u) << ref.text;
        EXPECT_EQ(ref.blocks_left, 0u);
        const long points = static_cast<long>(ref.log.size());
        std::map<std::string, int> kinds, version_opens;
        for (const kd_sys::call &c : ref.log) {
            ++kinds[kd_sys::name(c.k)];
            if (c.k == kd_sys::kind::openat && is_module_call(c.path)) ++version_opens[c.path];
        }
        for (const auto &[path, n] : version_opens) EXPECT_EQ(n, 1) << path << " read again";
        std::string summary;
        for (const auto &[k, n] : kinds) {
            summary += (summary.empty() ? "" : ", ") + k + " " + std::to_string(n);
        }
        std::printf("[ fault points ] %s: %ld calls per request (%s)\n", r.name, points,
                    summary.c_str());
        RecordProperty(std::string(r.name) + "_fault_points", static_cast<int>(points));

        for (const fault_case &fc : faults) {
            SCOPED_TRACE(fc.name);
            int bad = 0;
            for (long k = 1; k <= points && bad < 5; ++k) {
                const outcome o = run(r.req, {k, fc.err, fc.from_there_on});
                SCOPED_TRACE(describe(o));
                const int parts_before = parts();
                EXPECT_EQ(o.failed, k - 1);
                EXPECT_EQ(o.blocks_left, 0u) << "blocks left allocated";
                EXPECT_TRUE(o.fds_same) << "open file descriptors changed";
                switch (fc.err) {
                    case EMFILE:
                    case ENFILE:
                        EXPECT_TRUE(o.null) << o.text;
                        EXPECT_EQ(o.error, msg_descriptors);
                        break;
                    case ENOMEM:
                        EXPECT_TRUE(o.null) << o.text;
                        EXPECT_EQ(o.error, msg_memory);
                        break;
                    case EINTR:
                        EXPECT_FALSE(o.null) << o.error;
                        EXPECT_EQ(o.text, ref.text);
                        break;
                    default:
                        // Only a bus that cannot be opened or listed fails the request: a lost
                        // file is missing data, a missing bus an empty one.
                        if (const std::string msg = bus_failure(o, fc.err, fc.from_there_on);
                            !msg.empty()) {
                            EXPECT_TRUE(o.null) << "a bus that failed passed for whole";
                            EXPECT_EQ(o.error, msg);
                        } else {
                            EXPECT_FALSE(o.null) << o.error;
                            EXPECT_EQ(o.error, "");
                            const char *path = o.log[static_cast<std::size_t>(k - 1)].path;
                            if (fc.err == ENOENT && !fc.from_there_on && is_module_call(path)) {
                                // A module found without a version file has none for the rest
                                // of the request, as if its file were gone.
                                EXPECT_EQ(o.text, without_file(r.req, path));
                            } else {
                                expect_thinned(r.req, o, ref.text, fc.from_there_on);
                            }
                        }
                        break;
                }
                if (parts() != parts_before) ++bad;
            }
        }
    }
}

// A device unplugged while it is read, the bus entry removed before the directory as the kernel
// does, just before each call that concerns it: its record is whole or missing, never half-read,
// and no other record changes.
struct unplug {
    std::string entry, link, dir;
    long at = -1;
    bool done = false;
};
unplug g_unplug;

void unplug_now(long index, const kd_sys::call &) {
    if (index != g_unplug.at || g_unplug.done) return;
    g_unplug.done = true;
    std::filesystem::remove(g_unplug.link);
    std::filesystem::rename(g_unplug.dir, g_unplug.dir + ".gone");
}

TEST_F(Faults, ADeviceUnpluggedWhileItIsReadIsWholeOrMissing) {
    tree_->use();
    kd_test::take(drv_list());
    const outcome ref = run(list, {});
    ASSERT_FALSE(ref.null) << ref.error;
    const auto ref_records = records_of(list, ref.text);
    // Every PCI shape (i % 4) and every USB shape (i % 3, with or without strings).
    const char *entries[] = {"0000:00:01.0", "0000:00:02.1", "0000:00:03.0", "0000:00:04.1",
                             "0000:00:05.0", "1-1",          "1-2",          "1-1.2",
                             "1-4",          "1-5"};
    int checked = 0;
    for (const char *entry : entries) {
        SCOPED_TRACE(entry);
        const bool usb = std::strchr(entry, ':') == nullptr;
        const std::string link =
            tree_->path(std::string(usb ? "sys/bus/usb/devices/" : "sys/bus/pci/devices/") + entry);
        const std::string dir = std::filesystem::canonical(link).string();
        const std::filesystem::path target = std::filesystem::read_symlink(link);
        std::string whole;
        for (const auto &r : ref_records) {
            if (belongs(r.first, entry)) whole = r.second;
        }
        ASSERT_FALSE(whole.empty());
        std::vector<long> calls;  // the calls of a run without faults that concern the entry
        for (long i = 0; i < static_cast<long>(ref.log.size()); ++i) {
            if (entry_of(ref.log, i) == entry) calls.push_back(i);
        }
        ASSERT_FALSE(calls.empty());
        calls.push_back(calls.back() + 1);  // after its last call
        for (const long at : calls) {
            g_unplug = {entry, link, dir, at};
            const outcome o = run(list, {0, 0, false, unplug_now});
            if (g_unplug.done) {
                std::filesystem::rename(dir + ".gone", dir);
                std::filesystem::create_symlink(target, link);
            }
            SCOPED_TRACE("unplugged before call " + std::to_string(at + 1) + " of " +
                         std::to_string(o.log.size()));
            ASSERT_FALSE(o.null) << o.error;
            EXPECT_TRUE(o.fds_same);
            std::vector<std::pair<std::string, std::string>> others, want_others;
            for (auto &r : records_of(list, o.text)) {
                if (belongs(r.first, entry)) {
                    EXPECT_EQ(r.second, whole) << "half-read";
                } else {
                    others.push_back(r);
                }
            }
            for (const auto &r : ref_records) {
                if (!belongs(r.first, entry)) want_others.push_back(r);
            }
            EXPECT_EQ(others, want_others);
            ++checked;
        }
    }
    std::printf("[ unplugged ] %d runs, each with one device removed at one of its calls\n",
                checked);
}

// The uevent counter moved while the buses were read: the records of that walk are dropped and the
// buses read again, at most three walks in all, the last one standing. Records that the caller's
// inventory held before stay.
std::string g_counter;  // the counter file, rewritten in place as the kernel's changes
int g_walk = 0;
std::vector<int> g_bump_in;  // the walks during which the counter moves

void bump_during_walks(long, const kd_sys::call &c) {
    if (c.k != kd_sys::kind::opendir || std::strstr(c.path, "/pci/") == nullptr) return;
    ++g_walk;
    if (std::find(g_bump_in.begin(), g_bump_in.end(), g_walk) == g_bump_in.end()) return;
    // The same length in place, as the kernel's attribute: the library's descriptor sees it.
    static int value = 4711;
    const std::string text = std::to_string(++value) + "\n";
    FILE *f = std::fopen(g_counter.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

TEST_F(Faults, AWalkTheCounterMovedDuringIsDone) {
    g_counter = tree_->path("sys/kernel/uevent_seqnum");
    tree_->use();
    const std::string still = kd_test::take(drv_list());
    drv_inventory ref;
    drv_inventory_init(&ref);
    ASSERT_EQ(drv_plat_enumerate(&ref), 0);
    struct tcase {
        std::vector<int> bump_in;
        int walks;
    };
    const tcase cases[] = {
        {{}, 1}, {{1}, 2}, {{2}, 1}, {{1, 2}, 3}, {{1, 2, 3}, 3}, {{1, 3}, 2},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE("bumped in " + ::testing::PrintToString(c.bump_in));
        g_bump_in = c.bump_in;
        for (const bool frame : {true, false}) {
            g_walk = 0;
            if (frame) {
                const outcome o = run(list, {0, 0, false, bump_during_walks});
                EXPECT_EQ(o.text, still);
                EXPECT_TRUE(o.fds_same);
                std::map<std::string, int> kinds;
                for (const kd_sys::call &call : o.log) ++kinds[kd_sys::name(call.k)];
                // One open and one read of the counter, then one pread after each walk.
                EXPECT_EQ(kinds["pread"], c.walks);
            } else {
                drv_inventory inv;
                drv_inventory_init(&inv);
                drv_device mine{};
                std::strcpy(mine.id, "caller's own");
                ASSERT_EQ(drv_inventory_push(&inv, &mine), 0);
                kd_sys::arm({0, 0, false, bump_during_walks});
                const int rc = drv_plat_enumerate(&inv);
                kd_sys::disarm();
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(inv.count, ref.count + 1);
                EXPECT_STREQ(inv.items[0].id, "caller's own");
                for (std::size_t i = 0; i < ref.count; ++i) {
                    EXPECT_EQ(std::memcmp(&inv.items[i + 1], &ref.items[i], sizeof ref.items[i]), 0)
                        << ref.items[i].id;
                }
                drv_inventory_free(&inv);
            }
            EXPECT_EQ(g_walk, c.walks);
        }
    }
    drv_inventory_free(&ref);
}

// What stands at /sys/bus.
enum class bus_root {
    directory,
    missing,
    file,
    fifo,
    link_to_file,
    dangling_link,
    link_to_directory,
};

// Replaces the tree's /sys/bus by `root`; the buses of a link to a directory lie in its target.
void make_bus_root(kd_test::tree &t, bus_root root) {
    const std::string at = t.path("sys/bus");
    std::filesystem::remove(at);
    switch (root) {
        case bus_root::directory:
            t.add(kd_test::d("sys/bus"));
            break;
        case bus_root::missing:
            break;
        case bus_root::file:
            t.add(kd_test::f("sys/bus", "pci\n"));
            break;
        case bus_root::fifo:
            ASSERT_EQ(mkfifo(at.c_str(), 0644), 0) << at;
            break;
        case bus_root::link_to_file:
            t.add({kd_test::f("sys/bus.file", "pci\n"), kd_test::l("sys/bus", "bus.file")});
            break;
        case bus_root::dangling_link:
            t.add(kd_test::l("sys/bus", "nowhere"));
            break;
        case bus_root::link_to_directory:
            t.add({kd_test::d("sys/bus.dir"), kd_test::l("sys/bus", "bus.dir")});
            break;
    }
}

// A bus directory that is missing is an empty bus on a mounted sysfs, and no sysfs at all when
// /sys/bus is missing too or no directory (the stat follows a link): a failure, not an empty
// inventory. The question costs one call per request, and only when a bus is missing.
TEST_F(Faults, AMissingBusAsksOnceWhetherSysfsIsMounted) {
    struct tcase {
        const char *name;
        bool pci, usb;
        bus_root root;
        const char *error;
        int stats;  // of /sys/bus
    };
    const tcase cases[] = {
        {"both buses", true, true, bus_root::directory, "", 0},
        {"no PCI bus", false, true, bus_root::directory, "", 1},
        {"no USB bus", true, false, bus_root::directory, "", 1},
        {"no bus at all", false, false, bus_root::directory, "", 1},
        {"no sysfs", false, false, bus_root::missing, msg_unmounted, 1},
        {"/sys/bus a plain file", false, false, bus_root::file, msg_unmounted, 1},
        {"/sys/bus a FIFO", false, false, bus_root::fifo, msg_unmounted, 1},
        {"/sys/bus a link to a file", false, false, bus_root::link_to_file, msg_unmounted, 1},
        {"/sys/bus a dangling link", false, false, bus_root::dangling_link, msg_unmounted, 1},
        {"/sys/bus a link to a directory", false, false, bus_root::link_to_directory, "", 1},
        {"both buses behind a link", true, true, bus_root::link_to_directory, "", 0},
        {"no USB bus behind a link", true, false, bus_root::link_to_directory, "", 1},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        kd_test::tree t;
        make_bus_root(t, c.root);
        if (c.pci) t.add(kd_test::d("sys/bus/pci/devices"));
        if (c.usb) t.add(kd_test::d("sys/bus/usb/devices"));
        t.use();
        for (request req : {list, csv}) {
            const outcome o = run(req, {});
            EXPECT_EQ(o.null, c.error[0] != '\0');
            EXPECT_EQ(o.error, c.error);
            int stats = 0;
            for (const kd_sys::call &call : o.log) {
                if (call.k == kd_sys::kind::fstatat && std::strcmp(call.path, "/sys/bus") == 0) {
                    ++stats;
                }
            }
            EXPECT_EQ(stats, c.stats);
        }
    }
    tree_->use();
}

}  // namespace
