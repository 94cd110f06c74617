// Running out of memory: every allocation that a request makes is failed in turn. Each outcome
// must be a null result with the message of what failed; nothing may stay allocated or open.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "fixture.h"
#include "mixed_tree.h"
#include "kestrune_drv.h"

namespace {

using kd_alloc::bit;
using kd_alloc::kind;
using kd_alloc::origin;
using kd_test::f;

using kd_test::all_messages;
using kd_test::msg_alloc;
using kd_test::msg_csv;
using kd_test::msg_doc;
using kd_test::msg_inventory;
using kd_test::msg_memory;
using kd_test::msg_strdup;
using kd_test::msg_write;

// --- one request under a plan ---

using request = char *(*)();
char *list() {
    return drv_list();
}
char *find_intel() {
    return drv_find("intel");
}
char *csv() {
    return drv_export_csv();
}

struct outcome {
    bool null = true;
    std::string text;
    std::string error;
    long failed = -1;  // index of the failed call in `log`
    std::vector<kd_alloc::call> log;
    long matched = 0;
    std::size_t skipped = 0;
    bool complete = true;
    bool text_is_heap_block = false;  // the result is the one block left by the request
    std::size_t leaked_blocks = 0, leaked_bytes = 0;
    bool fds_same = true;
};

outcome run(request req, kd_alloc::plan plan) {
    const std::map<int, std::string> fds = kd_test::open_fds();
    kd_alloc::arm(plan);
    char *s = req();
    kd_alloc::disarm();
    outcome o;
    o.error = drv_last_error();
    o.failed = kd_alloc::failed_index();
    for (std::size_t i = 0; i < kd_alloc::calls(); ++i) o.log.push_back(kd_alloc::call_at(i));
    o.matched = kd_alloc::matched();
    o.skipped = kd_alloc::skipped();
    o.complete = kd_alloc::complete();
    if (s != nullptr) {
        o.null = false;
        o.text_is_heap_block = kd_alloc::live_blocks() == 1 && kd_alloc::is_live(s);
        o.text = s;
        drv_free_string(s);
    }
    o.leaked_blocks = kd_alloc::live_blocks();
    o.leaked_bytes = kd_alloc::live_bytes();
    o.fds_same = kd_test::open_fds() == fds;
    return o;
}

// Nothing of the request outlives it but the returned text.
void expect_clean(const outcome &o) {
    EXPECT_TRUE(o.complete) << "more calls than the interposer can log";
    if (!o.null) {
        EXPECT_TRUE(o.text_is_heap_block) << "the text is not the one block left";
    }
    EXPECT_EQ(o.leaked_blocks, 0u) << o.leaked_bytes << " bytes left allocated";
    EXPECT_TRUE(o.fds_same) << "open file descriptors changed";
}

// --- reading the texts back ---

// Splits CSV text into records of fields; false when it is not well-formed.
bool parse_csv(const std::string &text, std::vector<std::vector<std::string>> &rows) {
    std::vector<std::string> row(1);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                row.back() += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                row.back() += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && row.back().empty()) {
            quoted = true;
        } else if (c == ',') {
            row.emplace_back();
        } else if (c == '\n') {
            rows.push_back(row);
            row.assign(1, {});
        } else if (c == '"' || c == '\r') {
            return false;
        } else {
            row.back() += c;
        }
    }
    return !quoted && row.size() == 1 && row[0].empty();
}

// The ids of a JSON or CSV text, which must have the right shape.
std::vector<std::string> ids_of(request req, const std::string &text) {
    std::vector<std::string> ids;
    if (req != csv) {
        for (const kd_test::record &r : kd_test::parse_list(text.c_str())) ids.push_back(r.id);
        return ids;
    }
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(parse_csv(text, rows)) << text;
    EXPECT_FALSE(rows.empty()) << text;
    if (rows.empty()) return ids;
    EXPECT_EQ(rows[0],
              std::vector<std::string>(kd_test::field_names.begin(), kd_test::field_names.end()));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), 6u) << "record " << i;
        ids.push_back(rows[i][0]);
    }
    return ids;
}

// --- what a failed call must lead to ---

enum class expect { same_text, message, any_message };

struct verdict {
    expect what;
    const char *message = nullptr;
    const char *group;  // for the report
};

struct functions {
    kd_alloc::function val_pool =
        kd_alloc::function_in("libyyjson.so.0", "unsafe_yyjson_val_pool_grow");
    kd_alloc::function str_pool =
        kd_alloc::function_in("libyyjson.so.0", "unsafe_yyjson_str_pool_grow");
    kd_alloc::function doc_new = kd_alloc::function_in("libyyjson.so.0", "yyjson_mut_doc_new");
};

// The library grows its two blocks (records, CSV text) with realloc; an optimising compiler may
// turn a realloc of a null block into malloc.
bool is_block_growth(const kd_alloc::call &c) {
    return c.from == origin::library && (c.k == kind::realloc || c.k == kind::malloc);
}

// `growths`: how many times the record block grows for the reference inventory; the library's
// reallocations up to that many are the inventory's, later ones the CSV text's.
verdict judge(const outcome &o, const functions &fn, std::size_t growths) {
    const kd_alloc::call &c = o.log[static_cast<std::size_t>(o.failed)];
    if (c.k == kind::strdup) return {expect::message, msg_strdup, "copy of the JSON text"};
    if (is_block_growth(c)) {
        std::size_t ordinal = 0;
        for (long i = 0; i <= o.failed; ++i) {
            ordinal += is_block_growth(o.log[static_cast<std::size_t>(i)]) ? 1 : 0;
        }
        if (ordinal <= growths) return {expect::message, msg_inventory, "record block"};
        return {expect::message, msg_csv, "CSV text"};
    }
    if (c.from == origin::yyjson) {
        if (fn.doc_new.holds(c.caller)) return {expect::message, msg_doc, "JSON document"};
        if (fn.val_pool.holds(c.caller) || fn.str_pool.holds(c.caller)) {
            return {expect::message, msg_alloc, "JSON values"};
        }
        return {expect::message, msg_write, "JSON writer"};
    }
    if (c.from == origin::libc) {
        // A directory stream that cannot be allocated is a refusal, not a missing bus: the
        // request fails rather than pass for complete.
        return {expect::message, msg_memory, "directory stream"};
    }
    return {expect::any_message, nullptr, "other"};
}

std::size_t growths_for(std::size_t records) {
    std::size_t cap = 0, growths = 0;
    for (std::size_t i = 0; i < records; ++i) {
        if (i == cap) {
            cap = cap == 0 ? 16 : cap * 2;
            ++growths;
        }
    }
    return growths;
}

std::string describe(const outcome &o) {
    if (o.failed < 0) return "no call failed";
    const kd_alloc::call &c = o.log[static_cast<std::size_t>(o.failed)];
    return std::string("failed ") + kd_alloc::name(c.k) + " of " + std::to_string(c.size) +
           " bytes from " + kd_alloc::name(c.from) + ", call " + std::to_string(o.failed + 1) +
           " of " + std::to_string(o.log.size());
}

// --- the sweep ---

class Oom : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        big_ = new kd_test::tree;
        kd_test::add_mixed_devices(*big_, 28, 16);
        seventeen_ = new kd_test::tree;
        kd_test::add_mixed_devices(*seventeen_, 9, 8);
        bad_utf8_ = new kd_test::tree;
        kd_test::add_mixed_devices(*bad_utf8_, 1, 1);
        // The first node of a device is its directory.
        bad_utf8_->add(f(kd_test::usb_device_nodes(0)[0].path + "/product", "Cam \xff\xfe\n"));
    }
    static void TearDownTestSuite() {
        delete big_;
        delete seventeen_;
        delete bad_utf8_;
    }
    static kd_test::tree *big_, *seventeen_, *bad_utf8_;
};
kd_test::tree *Oom::big_, *Oom::seventeen_, *Oom::bad_utf8_;

TEST_F(Oom, EveryAllocationOfARequestFailsCleanly) {
    struct sweep {
        const char *name;
        request req;
    };
    const sweep sweeps[] = {{"drv_list", list}, {"drv_find", find_intel}, {"drv_export_csv", csv}};
    const functions fn;
    ASSERT_NE(fn.val_pool.begin, nullptr);
    big_->use();
    for (const sweep &s : sweeps) {
        SCOPED_TRACE(s.name);
        kd_test::take(s.req());  // warm-up: lazy bindings and the preload's libc lookups
        const outcome ref = run(s.req, {});
        ASSERT_FALSE(ref.null) << ref.error;
        expect_clean(ref);
        const std::vector<std::string> ref_ids = ids_of(s.req, ref.text);
        if (s.req == find_intel) {
            EXPECT_GT(ref_ids.size(), 0u);
            EXPECT_LT(ref_ids.size(), 44u);
        } else {
            ASSERT_EQ(ref_ids.size(), 44u) << "fixture: 28 PCI and 16 USB devices";
        }
        const std::size_t growths = growths_for(44);

        std::map<std::string, int> groups;
        long points = 0;
        int bad_points = 0;
        for (long n = 1; bad_points < 10; ++n) {
            const outcome o = run(s.req, {n});
            if (o.failed < 0) {  // every call of the request has failed once
                EXPECT_FALSE(o.null) << o.error;
                EXPECT_EQ(o.text, ref.text);
                expect_clean(o);
                break;
            }
            ++points;
            const bool had_failure = HasFailure();
            SCOPED_TRACE(describe(o));
            const verdict v = judge(o, fn, growths);
            ++groups[v.group];
            expect_clean(o);
            switch (v.what) {
                case expect::message:
                    EXPECT_TRUE(o.null) << "text despite the failure: " << o.text;
                    EXPECT_EQ(o.error, v.message);
                    break;
                case expect::any_message:
                    if (o.null) {
                        EXPECT_NE(std::find(all_messages.begin(), all_messages.end(), o.error),
                                  all_messages.end())
                            << o.error;
                        break;
                    }
                    [[fallthrough]];
                case expect::same_text:
                    if (o.null) {
                        ADD_FAILURE() << "null with \"" << o.error << "\"";
                        break;
                    }
                    EXPECT_EQ(o.error, "");
                    EXPECT_EQ(o.text, ref.text);
                    break;
            }
            if (!had_failure && HasFailure()) ++bad_points;
        }
        std::string summary;
        for (const auto &[group, count] : groups) {
            summary += (summary.empty() ? "" : ", ") + group + " " + std::to_string(count);
        }
        std::printf("[ failure points ] %s: %ld (%s); preload calls skipped: %zu\n", s.name, points,
                    summary.c_str(), ref.skipped);
        RecordProperty(std::string(s.name) + "_failure_points", static_cast<int>(points));
    }
}

// Chosen failures with their exact messages. A negative nth counts from the last call that
// the filters select in a run without failure (-1: the last).
TEST_F(Oom, EachFailureHasItsMessage) {
    const functions fn;
    const unsigned lib_realloc_k = bit(kind::realloc) | bit(kind::malloc);  // see is_block_growth
    const unsigned lib_o = bit(origin::library);
    const unsigned yy_o = bit(origin::yyjson);
    struct chosen {
        const char *name;
        kd_test::tree *tree;
        request req;
        kd_alloc::plan plan;
        const char *message;
    };
    const chosen cases[] = {
        {"record block, first growth", seventeen_, list, {1, lib_realloc_k, lib_o}, msg_inventory},
        {"record block, growth at the 17th device",
         seventeen_,
         list,
         {2, lib_realloc_k, lib_o},
         msg_inventory},
        {"record block, growth at the 17th device, CSV",
         seventeen_,
         csv,
         {2, lib_realloc_k, lib_o},
         msg_inventory},
        {"CSV text, header", seventeen_, csv, {3, lib_realloc_k, lib_o}, msg_csv},
        {"CSV text, its first growth", seventeen_, csv, {4, lib_realloc_k, lib_o}, msg_csv},
        {"document", seventeen_, list, {1, kd_alloc::any, yy_o}, msg_doc},
        {"root object", seventeen_, find_intel, {2, kd_alloc::any, yy_o}, msg_alloc},
        {"values of a later device: no partial list",
         seventeen_,
         list,
         {-1, kd_alloc::any, yy_o, fn.val_pool},
         msg_alloc},
        {"copy of a later member's text: no partial list",
         seventeen_,
         list,
         {-1, kd_alloc::any, yy_o, fn.str_pool},
         msg_alloc},
        {"writer", seventeen_, list, {-1, kd_alloc::any, yy_o}, msg_write},
        {"writer, filtered", seventeen_, find_intel, {-1, kd_alloc::any, yy_o}, msg_write},
        {"copy of the written text",
         seventeen_,
         list,
         {1, bit(kind::strdup), kd_alloc::any},
         msg_strdup},
        {"ill-formed UTF-8 with memory to spare", bad_utf8_, list, {}, msg_write},
    };
    for (const chosen &c : cases) {
        SCOPED_TRACE(c.name);
        c.tree->use();
        kd_test::take(c.req());  // warm-up
        kd_alloc::plan plan = c.plan;
        if (plan.nth < 0) {
            kd_alloc::plan count = plan;
            count.nth = 0;
            const outcome ref = run(c.req, count);
            ASSERT_FALSE(ref.null) << ref.error;
            // The chosen call must not be the first one selected, or the case shows nothing.
            ASSERT_GE(ref.matched, 1 - plan.nth) << "too few selected calls";
            plan.nth += ref.matched + 1;
        }
        const outcome o = run(c.req, plan);
        EXPECT_TRUE(c.plan.nth == 0 || o.failed >= 0) << "no call failed";
        EXPECT_TRUE(o.null) << o.text;
        EXPECT_EQ(o.error, c.message) << describe(o);
        expect_clean(o);
    }
}

}  // namespace
