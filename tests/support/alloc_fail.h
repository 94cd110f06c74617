// Allocation failure injection: the test executable that links alloc_fail.cpp replaces malloc,
// calloc, realloc, free and strdup with versions that sit on glibc's own allocator and, while
// armed, log every call, fail a chosen one and keep a table of the blocks still live.
//
// Only allocations made on the library's behalf count. Arming brackets one request, so the
// test's own allocations never count; within that window a call is skipped (passed through, not
// logged, never failed, not tracked) when its caller is umockdev's preload or the dynamic loader:
// the preload serves /sys to the library and, like the loader's lazy lookups, is no part of it.
// On the paths the library uses (opendir, readdir, open, openat, read, close, fstatat, readlinkat
// under /sys) the preload allocates nothing of its own once its lazy libc lookups are done, which
// a warm-up request does before any arming; skipped() reports what the filter dropped anyway.
// The caller is __builtin_return_address(0), matched against the executable segments of every
// loaded object, collected once with dl_iterate_phdr before the first arming.
#pragma once

#include <cstddef>

namespace kd_alloc {

enum class kind : unsigned char { malloc, calloc, realloc, strdup };

// The loaded object that made the call.
enum class origin : unsigned char { library, yyjson, libc, other };

// One counted call.
struct call {
    kind k;
    origin from;
    const void *caller;  // return address in the calling code
    std::size_t size;    // bytes asked for (calloc: count times size; strdup: length plus one)
};

// The code of one function, as found in a loaded object's dynamic symbol table.
struct function {
    const void *begin = nullptr;
    std::size_t size = 0;
    bool holds(const void *address) const;
};
// Looks `symbol` up in the loaded object `object` (such as "libc.so.6"); empty when not found.
// Uses the dynamic loader, so not to be called while armed.
function function_in(const char *object, const char *symbol);

// Which call fails: the nth (from 1) of the counted calls whose kind and origin are in the masks
// and, when `in` is not empty, whose caller lies in that function; 0 fails none.
constexpr unsigned any = ~0u;
constexpr unsigned bit(kind k) {
    return 1u << static_cast<unsigned>(k);
}
constexpr unsigned bit(origin o) {
    return 1u << static_cast<unsigned>(o);
}
struct plan {
    long nth = 0;
    unsigned kinds = any;
    unsigned origins = any;
    function in{};
};

// Starts counting (and empties the log and the live table); stop with disarm().
void arm(plan p = {});
void disarm();

// The log of the last armed window.
std::size_t calls();
const call &call_at(std::size_t i);
// Index in the log of the call that was made to fail, or -1 when none was.
long failed_index();
// Counted calls that the plan's filters selected, failed or not.
long matched();
// Calls that the caller filter left out during the last window.
std::size_t skipped();
// False when the last window made more calls than the log or the live table can hold.
bool complete();

// Blocks from counted calls that are not released yet (also after disarm()).
std::size_t live_blocks();
std::size_t live_bytes();
bool is_live(const void *p);

const char *name(kind k);
const char *name(origin o);

}  // namespace kd_alloc
