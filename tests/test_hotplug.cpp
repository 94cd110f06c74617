// A tree that changes while requests run. A writer unplugs devices and plugs them back as the
// kernel does (bus entry removed before the device directory goes, added after it comes back),
// rebinds drivers by swapping links, and replaces attribute files by rename, while readers run
// drv_list and drv_export_csv. Every record returned must be the whole record of a device as it
// stood before or after a change. Where a device stays unplugged until every request that saw it
// go has ended, no record may be half-read. Where the writer plugs it back at once, a device can
// come back during its own reading: without a uevent counter how often that shows is reported,
// not judged; with the counter, which the writer moves after every step as the kernel does, no
// record may be half-read as long as the counter stands still for a whole walk now and then. So
// that it does, the writer makes its changes in short bursts, each after every reader has
// finished a request begun after the last burst: a request sees at most one burst, and a walk
// after it stands. The same pacing without the counter shows what the counter saves.
//
// KD_HOTPLUG_SECONDS sets the time of each phase (default 1).

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrune_drv.h"
#include "mixed_tree.h"
#include "texts.h"

namespace fs = std::filesystem;

namespace {

constexpr int pci_count = 40;
constexpr int usb_count = 24;
constexpr int reader_count = 4;
// Changes the writer makes back to back before it waits for the readers, when it waits for them.
constexpr long burst = 16;

double phase_seconds() {
    const char *text = std::getenv("KD_HOTPLUG_SECONDS");
    const double s = text != nullptr ? std::atof(text) : 0.0;
    return s > 0 ? s : 1.0;
}

// A device the writer can unplug: its bus entry, the entry's target, its directory.
struct device {
    std::string link;
    fs::path target;
    std::string dir;
    std::string driver_link;  // empty when the driver is not named by a link
    std::string driver_target, alt_target;
    std::string product;  // an attribute file replaced by rename, empty when it has none
};

// The records of a JSON or CSV text, each as its exact text, keyed by id; false when the text is
// not well-formed.
bool split(bool csv, const char *text, std::vector<std::pair<std::string, std::string>> &out) {
    if (text == nullptr) return false;
    if (!csv) {
        const int before =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        for (const kd_test::record &r : kd_test::parse_list(text)) {
            out.emplace_back(r.id, kd_test::json_object(r));
        }
        return ::testing::UnitTest::GetInstance()
                   ->current_test_info()
                   ->result()
                   ->total_part_count() == before;
    }
    std::string_view rest(text);
    if (rest.substr(0, kd_test::csv_header.size()) != kd_test::csv_header) return false;
    rest.remove_prefix(kd_test::csv_header.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return false;
        const std::string_view line = rest.substr(0, end);
        out.emplace_back(std::string(line.substr(0, line.find(','))), std::string(line));
        rest.remove_prefix(end + 1);
    }
    return true;
}

class Hotplug : public ::testing::Test {
  protected:
    void SetUp() override {
        kd_test::add_mixed_devices(tree_, pci_count, usb_count);
        tree_.add({kd_test::d("sys/bus/pci/drivers/vfio-pci"),
                   kd_test::d("sys/bus/usb/drivers/usbfs"),
                   kd_test::f("sys/module/vfio_pci/version", "0.2\n")});
        tree_.use();
        for (const bool usb : {false, true}) {
            const std::string bus = usb ? "sys/bus/usb/devices" : "sys/bus/pci/devices";
            for (const std::string &name : kd_test::dir_order(tree_.path(bus))) {
                // Root hubs and interfaces stay: the walker skips them by name.
                if (usb && (name.find(':') != std::string::npos || name.rfind("usb", 0) == 0)) {
                    continue;
                }
                device dv;
                dv.link = tree_.path(bus) + "/" + name;
                dv.target = fs::read_symlink(dv.link);
                dv.dir = fs::canonical(dv.link).string();
                const fs::path driver = dv.dir + "/driver";
                std::error_code ec;
                if (fs::is_symlink(fs::symlink_status(driver, ec))) {
                    dv.driver_link = driver.string();
                    dv.driver_target = fs::read_symlink(driver).string();
                    dv.alt_target = dv.driver_target.substr(0, dv.driver_target.rfind('/') + 1) +
                                    (usb ? "usbfs" : "vfio-pci");
                }
                if (fs::exists(dv.dir + "/product")) dv.product = dv.dir + "/product";
                devices_.push_back(dv);
            }
        }
        // The whole records of every device, with its driver link as made and swapped.
        for (int state = 0; state < 2; ++state) {
            if (state == 1) swap_all();
            for (const bool csv : {false, true}) {
                char *text = csv ? drv_export_csv() : drv_list();
                std::vector<std::pair<std::string, std::string>> recs;
                ASSERT_TRUE(split(csv, text, recs));
                drv_free_string(text);
                ASSERT_EQ(recs.size(), static_cast<std::size_t>(pci_count + usb_count));
                for (auto &[id, rec] : recs) whole_[csv][id].insert(rec);
            }
            if (state == 1) swap_all();
        }
    }

    void swap_all() {
        for (device &dv : devices_) {
            if (!dv.driver_link.empty()) swap_driver(dv);
        }
    }

    // Rebinds the device: a new link renamed over the old one, so that the link never goes.
    static void swap_driver(device &dv) {
        const std::string tmp = dv.driver_link + ".new";
        fs::create_symlink(dv.alt_target, tmp);
        fs::rename(tmp, dv.driver_link);
        std::swap(dv.driver_target, dv.alt_target);
    }

    // The uevent counter, kept while `counter_fd_` is open: rewritten in place at a fixed width,
    // as the kernel's attribute changes under an open descriptor.
    void start_counter() {
        const std::string path = tree_.path("sys/kernel/uevent_seqnum");
        fs::create_directories(fs::path(path).parent_path());
        counter_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(counter_fd_, 0);
        bump();
    }
    void stop_counter() {
        close(counter_fd_);
        counter_fd_ = -1;
        fs::remove(tree_.path("sys/kernel/uevent_seqnum"));
    }
    void bump() {
        if (counter_fd_ < 0) return;
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%020" PRIu64 "\n", ++events_);
        ASSERT_EQ(pwrite(counter_fd_, text, static_cast<std::size_t>(n), 0), n);
    }

    static void replace_product(const device &dv) {
        std::string bytes;
        {
            std::ifstream in(dv.product, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string tmp = dv.product + ".new";
        std::ofstream(tmp, std::ios::binary) << bytes;
        fs::rename(tmp, dv.product);
    }

    void unplug(const device &dv) {
        fs::remove(dv.link);
        bump();
        fs::rename(dv.dir, dv.dir + ".gone");
        bump();
    }

    void plug(const device &dv) {
        fs::rename(dv.dir + ".gone", dv.dir);
        bump();
        fs::create_symlink(dv.target, dv.link);
        bump();
    }

    struct figures {
        long requests = 0, records = 0, half_read = 0, malformed = 0, failed = 0, changes = 0;
        std::string first_half_read;
    };

    // How the writer paces itself: `wait_out`, an unplugged device comes back only after every
    // request that was running when it went has ended; `bursts`, after `burst` changes the next
    // waits until every reader has finished a request begun after them.
    enum class pace { wait_out, at_once, bursts };

    // Runs the readers against the writer for `seconds`.
    figures run(double seconds, pace how) {
        figures fig;
        std::atomic<bool> stop{false};
        std::atomic<long> started[reader_count] = {};
        std::atomic<long> finished[reader_count] = {};
        std::vector<figures> per(reader_count);
        std::vector<std::thread> readers;
        for (int r = 0; r < reader_count; ++r) {
            readers.emplace_back([&, r] {
                figures &mine = per[static_cast<std::size_t>(r)];
                for (long i = 0; !stop.load(); ++i) {
                    const bool csv = (i + r) % 2 == 1;
                    started[r].fetch_add(1);
                    char *text = csv ? drv_export_csv() : drv_list();
                    finished[r].fetch_add(1);
                    ++mine.requests;
                    std::vector<std::pair<std::string, std::string>> recs;
                    if (text == nullptr) {
                        ++mine.failed;
                    } else if (!split(csv, text, recs)) {
                        ++mine.malformed;
                    }
                    drv_free_string(text);
                    for (const auto &[id, rec] : recs) {
                        ++mine.records;
                        const auto &known = whole_[csv];
                        const auto it = known.find(id);
                        if (it == known.end() || it->second.count(rec) == 0) {
                            if (mine.half_read++ == 0) mine.first_half_read = rec;
                        }
                    }
                }
            });
        }
        std::mt19937 rng(12345);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            device &dv = devices_[rng() % devices_.size()];
            switch (rng() % 3) {
                case 0: {
                    long seen[reader_count];
                    unplug(dv);
                    for (int r = 0; r < reader_count; ++r) seen[r] = started[r].load();
                    for (int r = 0; how == pace::wait_out && r < reader_count; ++r) {
                        while (finished[r].load() < seen[r]) std::this_thread::yield();
                    }
                    plug(dv);
                    break;
                }
                case 1:
                    if (!dv.driver_link.empty()) {
                        swap_driver(dv);
                        bump();
                    }
                    break;
                default:
                    if (!dv.product.empty()) {
                        replace_product(dv);
                        bump();
                    }
                    break;
            }
            ++fig.changes;
            if (how == pace::bursts && fig.changes % burst == 0) {
                long begun[reader_count];
                for (int r = 0; r < reader_count; ++r) begun[r] = started[r].load();
                for (int r = 0; r < reader_count; ++r) {
                    while (finished[r].load() <= begun[r]) std::this_thread::yield();
                }
            }
        }
        stop = true;
        for (std::thread &t : readers) t.join();
        for (const figures &p : per) {
            fig.requests += p.requests;
            fig.records += p.records;
            fig.half_read += p.half_read;
            fig.malformed += p.malformed;
            fig.failed += p.failed;
            if (fig.first_half_read.empty()) fig.first_half_read = p.first_half_read;
        }
        return fig;
    }

    kd_test::tree tree_;
    int counter_fd_ = -1;
    std::uint64_t events_ = 0;
    std::vector<device> devices_;
    std::map<std::string, std::set<std::string>> whole_[2];  // [csv][id]: the whole records
};

TEST_F(Hotplug, RecordsAreWholeWhileDevicesComeAndGo) {
    const auto fds_before = kd_test::open_fds();
    const double seconds = phase_seconds();
    struct phase {
        const char *name;
        pace how;
        bool counter;
        bool judged;  // whether a half-read record fails the test
    };
    for (const phase p : {
             phase{"unplugged for longer than a request", pace::wait_out, false, true},
             phase{"plugged back at once", pace::at_once, false, false},
             phase{"plugged back at once, in bursts", pace::bursts, false, false},
             phase{"plugged back at once, in bursts, uevent counter kept", pace::bursts, true,
                   true},
             // The counter never stands still for a walk: the third walk is returned as it is.
             phase{"plugged back at once, uevent counter kept", pace::at_once, true, false},
         }) {
        SCOPED_TRACE(p.name);
        if (p.counter) start_counter();
        const figures fig = run(seconds, p.how);
        if (p.counter) stop_counter();
        EXPECT_GT(fig.requests, 0);
        EXPECT_EQ(fig.failed, 0);
        EXPECT_EQ(fig.malformed, 0);
        if (p.judged) {
            EXPECT_EQ(fig.half_read, 0) << fig.first_half_read;
        }
        std::printf("[ hotplug ] %s: %ld changes, %ld requests, %ld records, %ld half-read%s%s\n",
                    p.name, fig.changes, fig.requests, fig.records, fig.half_read,
                    fig.half_read != 0 ? ", e.g. " : "", fig.first_half_read.c_str());
    }
    EXPECT_EQ(kd_test::open_fds(), fds_before);
}

}  // namespace
