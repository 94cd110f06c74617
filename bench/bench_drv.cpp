// bench_drv - in-process timings of one request of each kind against the sysfs tree at /sys.
//
//   bench_drv --lib PATH [--also NAME=PATH]... [--query TEXT] [google benchmark flags]
//
// Benchmarks: drv_list, drv_find(TEXT), drv_export_csv of the library at PATH; drv_list of each
// other build given with --also, as "NAME:drv_list"; the floor program's gather as the rules
// read (floor), with the fewest files (floor_min) and reading every file (naive_floor); and the
// libudev enumeration of the same facts. Each reports the counters `records` (devices in the
// result) and `allocs` (heap allocations of one request, counted outside the timed loop). Every
// benchmark uses real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "alloc_count.h"
#include "floor.h"
#include "kdlib.h"
#include "udev_gather.h"

namespace {

// One request: its result's device count, or -1 when it failed.
using request = long (*)(void *ctx);

struct job {
    std::string name;
    request run;
    void *ctx;
};

struct lib_ctx {
    kd_lib lib;
    std::string query;
};

long run_list(void *ctx) {
    auto *c = static_cast<lib_ctx *>(ctx);
    char *s = c->lib.list();
    if (s == nullptr) return -1;
    const long n = static_cast<long>(kd_count_json(s));
    c->lib.free_string(s);
    return n;
}

long run_find(void *ctx) {
    auto *c = static_cast<lib_ctx *>(ctx);
    char *s = c->lib.find(c->query.c_str());
    if (s == nullptr) return -1;
    const long n = static_cast<long>(kd_count_json(s));
    c->lib.free_string(s);
    return n;
}

long run_csv(void *ctx) {
    auto *c = static_cast<lib_ctx *>(ctx);
    char *s = c->lib.export_csv();
    if (s == nullptr) return -1;
    const long n = static_cast<long>(kd_count_csv(s));
    c->lib.free_string(s);
    return n;
}

// The floor's context points to its floor_mode.
long run_floor(void *ctx) {
    floor_totals t{};
    floor_gather(*static_cast<floor_mode *>(ctx), &t, nullptr, nullptr);
    benchmark::DoNotOptimize(t.checksum);
    return static_cast<long>(t.pci + t.usb);
}

long run_udev(void *) {
    udev_totals t{};
    if (udev_gather(&t) != 0) return -1;
    benchmark::DoNotOptimize(t.checksum);
    return static_cast<long>(t.pci + t.usb);
}

// The list the timed runs are checked against: the library's, read once at start.
long g_expected = -1;

void run_job(benchmark::State &state, const job *j) {
    alloc_count_start();
    const long records = j->run(j->ctx);
    const unsigned long allocs = alloc_count_stop();
    if (records < 0) {
        state.SkipWithError("the request failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(j->run(j->ctx));
    state.counters["records"] = static_cast<double>(records);
    state.counters["allocs"] = static_cast<double>(allocs);
}

double min_of(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}

double max_of(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

// Where the texts of one request of two builds part: "same bytes", or the first byte that
// differs; a failed request compares as a null text.
std::string compare_text(char *a, char *b, const kd_lib &la, const kd_lib &lb) {
    std::string verdict;
    if (a == nullptr || b == nullptr) {
        verdict = a == b ? "same bytes (both failed)" : "one failed, the other did not";
    } else {
        std::size_t i = 0;
        while (a[i] != '\0' && a[i] == b[i]) ++i;
        verdict = a[i] == b[i] ? "same bytes" : "differ from byte " + std::to_string(i);
    }
    if (a != nullptr) la.free_string(a);
    if (b != nullptr) lb.free_string(b);
    return verdict;
}

// drv_list, drv_find and drv_export_csv of another build against the current one's.
std::string compare_builds(const lib_ctx &cur, const lib_ctx &other) {
    const kd_lib &a = cur.lib;
    const kd_lib &b = other.lib;
    return "drv_list " + compare_text(a.list(), b.list(), a, b) + ", drv_find " +
           compare_text(a.find(cur.query.c_str()), b.find(cur.query.c_str()), a, b) +
           ", drv_export_csv " + compare_text(a.export_csv(), b.export_csv(), a, b);
}

bool open_lib(lib_ctx &c, const char *path) {
    if (kd_lib_open(&c.lib, path) != 0) {
        std::fprintf(stderr, "bench_drv: cannot load %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *lib_path = nullptr;
    std::vector<std::pair<std::string, std::string>> also;  // name, path
    std::string query = "zorba";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--lib" && i + 1 < argc) {
            lib_path = argv[++i];
        } else if (a == "--also" && next.find('=') != std::string::npos && next[0] != '=') {
            also.emplace_back(next.substr(0, next.find('=')), next.substr(next.find('=') + 1));
            ++i;
        } else if (a == "--query" && i + 1 < argc) {
            query = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_drv --lib PATH [--also NAME=PATH]... [--query TEXT] "
                         "[benchmark flags]\n");
            return 2;
        }
    }
    if (lib_path == nullptr) {
        std::fprintf(stderr, "bench_drv: --lib is required\n");
        return 2;
    }
    static lib_ctx current;
    current.query = query;
    if (!open_lib(current, lib_path)) return 1;
    // Each build is a library of its own name on disk, loaded RTLD_LOCAL beside the others.
    static std::vector<lib_ctx> others(also.size());
    for (std::size_t k = 0; k < also.size(); ++k) {
        if (!open_lib(others[k], also[k].second.c_str())) return 1;
    }

    if (udev_accept_any_sys() != 0) {
        benchmark::AddCustomContext("libudev", "/sys is no sysfs: SYSTEMD_DEVICE_VERIFY_SYSFS=0");
    }
    static floor_mode modes[] = {FLOOR_RULES, FLOOR_MIN, FLOOR_NAIVE};
    static std::vector<job> jobs;
    jobs.push_back({"floor", run_floor, &modes[0]});
    jobs.push_back({"floor_min", run_floor, &modes[1]});
    jobs.push_back({"naive_floor", run_floor, &modes[2]});
    jobs.push_back({"drv_list", run_list, &current});
    jobs.push_back({"drv_find", run_find, &current});
    jobs.push_back({"drv_export_csv", run_csv, &current});
    for (std::size_t k = 0; k < also.size(); ++k) {
        jobs.push_back({also[k].first + ":drv_list", run_list, &others[k]});
    }
    jobs.push_back({"libudev", run_udev, nullptr});

    // Every tool must see the devices the library lists; say so when one does not.
    g_expected = run_list(&current);
    for (const job &j : jobs) {
        if (j.run == run_find) continue;
        const long got = j.run(j.ctx);
        if (got != g_expected) {
            std::fprintf(stderr, "bench_drv: %s found %ld devices, drv_list %ld%s\n",
                         j.name.c_str(), got, g_expected,
                         j.run == run_udev ? " (libudev does not take this tree as sysfs)" : "");
        }
    }
    benchmark::AddCustomContext("devices", std::to_string(g_expected));
    for (std::size_t k = 0; k < also.size(); ++k) {
        benchmark::AddCustomContext("output:" + also[k].first, compare_builds(current, others[k]));
    }
    for (const job &j : jobs) {
        benchmark::RegisterBenchmark(j.name.c_str(), run_job, &j)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", min_of)
            ->ComputeStatistics("max", max_of);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
