// Replacement heap functions for the allocation failure tests; see alloc_fail.h. They forward to
// glibc's allocator through its __libc_* entry points, so blocks of either origin can be released
// by either side. glibc's own internal allocations (opendir's DIR, and strdup's copy too) come
// through these functions: glibc calls malloc through its PLT.
// strdup is replaced all the same, so that its caller is the library. memalign and its
// relatives are left to glibc: the library and its dependencies do not use them, and blocks they
// return are still released correctly by the free below.
#include "alloc_fail.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
}

namespace kd_alloc {
namespace {

// Where a call comes from: the four origins of alloc_fail.h, or code whose calls never count.
enum class source : unsigned char { library, yyjson, libc, other, skip };

struct range {
    std::uintptr_t begin, end;
    source src;
};

constexpr std::size_t max_ranges = 128;
range g_ranges[max_ranges];
std::size_t g_range_count;
bool g_ranges_found;

constexpr std::size_t max_calls = 1 << 16;
call g_log[max_calls];
std::size_t g_calls;  // counted calls, also beyond what the log holds
std::size_t g_skipped;
bool g_overflow;
long g_failed = -1;
long g_matched;
plan g_plan;
bool g_armed;

// Open addressing over block addresses; tombstones are cleared at the next arming.
constexpr std::size_t table_bits = 15;
constexpr std::size_t table_size = std::size_t{1} << table_bits;
const void *const tombstone = reinterpret_cast<const void *>(1);
const void *g_keys[table_size];
std::size_t g_sizes[table_size];
std::size_t g_used;  // slots that are not empty, tombstones included
std::size_t g_live;
std::size_t g_live_bytes;

bool contains(const char *text, const char *part) {
    return std::strstr(text, part) != nullptr;
}

int collect(dl_phdr_info *info, std::size_t, void *) {
    const char *n = info->dlpi_name != nullptr ? info->dlpi_name : "";
    source src = source::other;
    if (contains(n, "libkestrune_drv.so")) {
        src = source::library;
    } else if (contains(n, "libyyjson.so")) {
        src = source::yyjson;
    } else if (contains(n, "/libc.so")) {
        src = source::libc;
    } else if (contains(n, "libumockdev-preload") || contains(n, "/ld-linux")) {
        src = source::skip;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        if (g_range_count == max_ranges) return 1;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        g_ranges[g_range_count++] = {begin, begin + ph.p_memsz, src};
    }
    return 0;
}

source source_of(const void *caller) {
    const auto a = reinterpret_cast<std::uintptr_t>(caller);
    for (std::size_t i = 0; i < g_range_count; ++i) {
        if (a >= g_ranges[i].begin && a < g_ranges[i].end) return g_ranges[i].src;
    }
    return source::other;
}

std::size_t slot_of(const void *p) {
    const auto h = (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - table_bits));
}

void track(const void *p, std::size_t size) {
    std::size_t i = slot_of(p);
    while (g_keys[i] != nullptr && g_keys[i] != tombstone) i = (i + 1) & (table_size - 1);
    if (g_keys[i] == nullptr) {
        if (g_used + 1 >= table_size / 2) {  // far beyond any request; keep probing short
            g_overflow = true;
            return;
        }
        ++g_used;
    }
    g_keys[i] = p;
    g_sizes[i] = size;
    ++g_live;
    g_live_bytes += size;
}

long find(const void *p) {
    if (g_live == 0 || p == nullptr) return -1;
    for (std::size_t i = slot_of(p);; i = (i + 1) & (table_size - 1)) {
        if (g_keys[i] == nullptr) return -1;
        if (g_keys[i] == p) return static_cast<long>(i);
    }
}

bool untrack(const void *p) {
    const long i = find(p);
    if (i < 0) return false;
    g_keys[i] = tombstone;
    --g_live;
    g_live_bytes -= g_sizes[i];
    return true;
}

// Logs a call when it counts; true when it is the one to fail.
bool should_fail(kind k, const void *caller, std::size_t size, bool &counted) {
    counted = false;
    if (!g_armed) return false;
    const source src = source_of(caller);
    if (src == source::skip) {
        ++g_skipped;
        return false;
    }
    counted = true;
    const auto from = static_cast<origin>(src);
    const std::size_t index = g_calls++;
    if (index < max_calls) {
        g_log[index] = {k, from, caller, size};
    } else {
        g_overflow = true;
    }
    if ((g_plan.kinds & bit(k)) == 0 || (g_plan.origins & bit(from)) == 0) return false;
    if (g_plan.in.begin != nullptr && !g_plan.in.holds(caller)) return false;
    if (++g_matched != g_plan.nth) return false;
    g_failed = static_cast<long>(index);
    return true;
}

}  // namespace

void arm(plan p) {
    if (!g_ranges_found) {
        dl_iterate_phdr(collect, nullptr);
        g_ranges_found = true;
    }
    std::memset(g_keys, 0, sizeof g_keys);
    g_used = 0;
    g_overflow = false;
    g_live = 0;
    g_live_bytes = 0;
    g_calls = 0;
    g_skipped = 0;
    g_failed = -1;
    g_matched = 0;
    g_plan = p;
    g_armed = true;
}

void disarm() {
    g_armed = false;
}

std::size_t calls() {
    return g_calls < max_calls ? g_calls : max_calls;
}
const call &call_at(std::size_t i) {
    return g_log[i < max_calls ? i : max_calls - 1];
}
long failed_index() {
    return g_failed;
}
long matched() {
    return g_matched;
}
std::size_t skipped() {
    return g_skipped;
}
bool complete() {
    return !g_overflow;
}
std::size_t live_blocks() {
    return g_live;
}
std::size_t live_bytes() {
    return g_live_bytes;
}
bool is_live(const void *p) {
    return find(p) >= 0;
}

bool function::holds(const void *address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto b = reinterpret_cast<std::uintptr_t>(begin);
    return begin != nullptr && a >= b && a < b + size;
}

function function_in(const char *object, const char *symbol) {
    void *handle = dlopen(object, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return {};
    function fn;
    void *address = dlsym(handle, symbol);
    Dl_info info;
    void *entry = nullptr;
    if (address != nullptr && dladdr1(address, &info, &entry, RTLD_DL_SYMENT) != 0 &&
        entry != nullptr) {
        fn = {address, static_cast<const ElfW(Sym) *>(entry)->st_size};
    }
    dlclose(handle);
    return fn;
}

const char *name(kind k) {
    switch (k) {
        case kind::malloc:
            return "malloc";
        case kind::calloc:
            return "calloc";
        case kind::realloc:
            return "realloc";
        case kind::strdup:
            return "strdup";
    }
    return "?";
}

const char *name(origin o) {
    switch (o) {
        case origin::library:
            return "library";
        case origin::yyjson:
            return "yyjson";
        case origin::libc:
            return "libc";
        case origin::other:
            return "other";
    }
    return "?";
}

}  // namespace kd_alloc

using kd_alloc::kind;

extern "C" {

void *malloc(std::size_t size) noexcept {
    bool counted;
    if (kd_alloc::should_fail(kind::malloc, __builtin_return_address(0), size, counted)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    if (counted && p != nullptr) kd_alloc::track(p, size);
    return p;
}

void *calloc(std::size_t count, std::size_t size) noexcept {
    const std::size_t total = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
    bool counted;
    if (kd_alloc::should_fail(kind::calloc, __builtin_return_address(0), total, counted)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(count, size);
    if (counted && p != nullptr) kd_alloc::track(p, total);
    return p;
}

void *realloc(void *old, std::size_t size) noexcept {
    bool counted;
    if (kd_alloc::should_fail(kind::realloc, __builtin_return_address(0), size, counted)) {
        errno = ENOMEM;  // the old block stays as it was
        return nullptr;
    }
    const bool was_live = kd_alloc::is_live(old);
    void *p = __libc_realloc(old, size);
    if (p == nullptr) {
        if (size == 0 && was_live) kd_alloc::untrack(old);  // realloc(p, 0) released it
        return nullptr;
    }
    if (was_live) kd_alloc::untrack(old);
    if (was_live || counted) kd_alloc::track(p, size);
    return p;
}

void free(void *p) noexcept {
    kd_alloc::untrack(p);
    __libc_free(p);
}

// Counted as a call of its own, so that a failed copy is told apart from the library's other
// allocations; the copy itself comes straight from glibc's allocator.
char *strdup(const char *s) noexcept {
    const std::size_t size = std::strlen(s) + 1;
    bool counted;
    if (kd_alloc::should_fail(kind::strdup, __builtin_return_address(0), size, counted)) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *p = static_cast<char *>(__libc_malloc(size));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, size);
    if (counted) kd_alloc::track(p, size);
    return p;
}

}  // extern "C"
