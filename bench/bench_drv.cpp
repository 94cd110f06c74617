// bench_drv - in-process timings of one request of each kind against the sysfs tree at /sys.
//
//   bench_drv --lib PATH [--baseline PATH] [--query TEXT] [google benchmark flags]
//
// Benchmarks: drv_list, drv_find(TEXT), drv_export_csv of the library at PATH; drv_list of the
// library at --baseline, as "stdio_baseline:drv_list"; the floor program's gather, with
// (naive_floor) and without (floor) reading every file; and the libudev enumeration of the
// same facts. Each reports the counters `records` (devices in the result) and `allocs` (heap
// allocations of one request, counted outside the timed loop). Every benchmark uses real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The floor's context is null, or points to 1 for the naive floor.
long run_floor(void *ctx) {
    floor_totals t{};
    floor_gather(ctx != nullptr ? *static_cast<int *>(ctx) : 0, &t, nullptr, nullptr);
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
    const char *baseline_path = nullptr;
    std::string query = "zorba";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) {
            lib_path = argv[++i];
        } else if (a == "--baseline" && i + 1 < argc) {
            baseline_path = argv[++i];
        } else if (a == "--query" && i + 1 < argc) {
            query = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_drv --lib PATH [--baseline PATH] [--query TEXT] "
                         "[benchmark flags]\n");
            return 2;
        }
    }
    if (lib_path == nullptr) {
        std::fprintf(stderr, "bench_drv: --lib is required\n");
        return 2;
    }
    static lib_ctx current;
    static lib_ctx baseline;
    current.query = query;
    if (!open_lib(current, lib_path)) return 1;
    if (baseline_path != nullptr && !open_lib(baseline, baseline_path)) return 1;

    if (udev_accept_any_sys() != 0) {
        benchmark::AddCustomContext("libudev", "/sys is no sysfs: SYSTEMD_DEVICE_VERIFY_SYSFS=0");
    }
    static int naive = 1;
    static std::vector<job> jobs;
    jobs.push_back({"floor", run_floor, nullptr});
    jobs.push_back({"naive_floor", run_floor, &naive});
    jobs.push_back({"drv_list", run_list, &current});
    jobs.push_back({"drv_find", run_find, &current});
    jobs.push_back({"drv_export_csv", run_csv, &current});
    if (baseline_path != nullptr) jobs.push_back({"stdio_baseline:drv_list", run_list, &baseline});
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
