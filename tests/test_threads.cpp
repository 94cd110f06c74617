// Concurrent requests, and what repeated requests leave behind. Every request builds its own
// inventory and text, so requests on many threads at once must each get exactly the text that
// the same request gets alone; only the process-wide error message is shared. A long run of
// requests must leave the same descriptors open as before it.
//
// KD_THREAD_REQUESTS (default 1000) sets the requests per thread and per kind; only slow
// instrumented runs (ThreadSanitizer, valgrind) lower it.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "mixed_tree.h"
#include "kestrune_drv.h"

namespace {

constexpr int thread_count = 16;

int requests_per_run() {
    const char *text = std::getenv("KD_THREAD_REQUESTS");
    if (text == nullptr || *text == '\0') return 1000;
    const int n = std::atoi(text);
    return n > 0 ? n : 1000;
}

enum kind { list, find, csv, kinds };
const char *const kind_names[kinds] = {"drv_list", "drv_find", "drv_export_csv"};

char *request(kind k) {
    switch (k) {
        case list:
            return drv_list();
        case find:
            return drv_find("intel");
        case csv:
            return drv_export_csv();
        case kinds:
            break;
    }
    return nullptr;
}

class Threads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree_ = new kd_test::tree;
        kd_test::add_mixed_devices(*tree_, 12, 8);
        // Served for the whole suite: UMOCKDEV_DIR is set once, before any thread starts.
        tree_->use();
        for (int k = 0; k < kinds; ++k) ref_[k] = kd_test::take(request(static_cast<kind>(k)));
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }
    void SetUp() override {
        tree_->use();
        const std::vector<kd_test::record> all = kd_test::parse_list(ref_[list].c_str());
        ASSERT_EQ(all.size(), 20u) << "fixture: 12 PCI and 8 USB devices";
        const size_t found = kd_test::parse_list(ref_[find].c_str()).size();
        ASSERT_GT(found, 0u);
        ASSERT_LT(found, all.size());
        ASSERT_EQ(ref_[csv].rfind(kd_test::csv_header, 0), 0u);
    }
    static kd_test::tree *tree_;
    static std::string ref_[kinds];
};
kd_test::tree *Threads::tree_;
std::string Threads::ref_[kinds];

// What one thread saw: requests per kind, and how many of them differed from the reference.
struct tally {
    long done[kinds] = {};
    long wrong[kinds] = {};
    std::string first_wrong;
};

TEST_F(Threads, ConcurrentRequestsGetTheSingleThreadedResults) {
    const int n = requests_per_run();
    std::vector<tally> tallies(thread_count);
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            tally &mine = tallies[static_cast<size_t>(t)];
            start.arrive_and_wait();
            // Each thread rotates through the kinds from its own starting point, so at any
            // moment all three are running.
            for (int i = 0; i < n; ++i) {
                const auto k = static_cast<kind>(static_cast<unsigned>(t + i) % kinds);
                char *s = request(k);
                ++mine.done[k];
                if (s == nullptr || ref_[k] != s) {
                    if (mine.wrong[k]++ == 0 && mine.first_wrong.empty()) {
                        mine.first_wrong = std::string(kind_names[k]) + " on thread " +
                                           std::to_string(t) + ": " + (s ? s : "<null>");
                    }
                }
                drv_free_string(s);
            }
        });
    }
    for (std::thread &th : threads) th.join();

    long total = 0;
    for (int k = 0; k < kinds; ++k) {
        long done = 0, wrong = 0;
        for (const tally &t : tallies) {
            done += t.done[k];
            wrong += t.wrong[k];
        }
        total += done;
        EXPECT_EQ(wrong, 0) << kind_names[k] << ": " << wrong << " of " << done << " differ";
        EXPECT_GT(done, 0);
    }
    for (const tally &t : tallies) {
        if (!t.first_wrong.empty()) ADD_FAILURE() << "first difference: " << t.first_wrong;
    }
    EXPECT_EQ(total, static_cast<long>(thread_count) * n);
    std::printf("[ threads ] %d threads x %d requests = %ld, all identical to one thread\n",
                thread_count, n, total);
    RecordProperty("threads", thread_count);
    RecordProperty("requests_per_thread", n);
}

// Many requests of each kind leave exactly the descriptors that were open before them.
TEST_F(Threads, RepeatedRequestsLeaveNoDescriptorOpen) {
    const int n = requests_per_run();
    const std::map<int, std::string> before = kd_test::open_fds();
    ASSERT_FALSE(before.empty());
    for (int k = 0; k < kinds; ++k) {
        SCOPED_TRACE(kind_names[k]);
        long wrong = 0;
        for (int i = 0; i < n; ++i) {
            if (kd_test::take(request(static_cast<kind>(k))) != ref_[k]) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_STREQ(drv_last_error(), "");
    }
    EXPECT_EQ(kd_test::open_fds(), before);
    std::printf("[ descriptors ] %d requests of each kind: %zu descriptors open before and after\n",
                n, before.size());
}

}  // namespace
