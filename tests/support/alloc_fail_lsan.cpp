// The allocator under alloc_fail.cpp for a run under LeakSanitizer. alloc_fail.cpp forwards to
// glibc's __libc_* entry points, which no sanitizer intercepts, so a leak sanitizer would never
// see the blocks. Built with __libc_malloc=kd_next_malloc (and likewise calloc, realloc, free),
// the interposer forwards here instead, and these functions call the next malloc in the lookup
// order after the executable: the sanitizer runtime when it is preloaded (so it tracks every
// block and reports leaks at exit), glibc's malloc otherwise.
//
// Looking up the next functions can allocate before they are known; such early requests are
// served from a small static arena whose blocks are never released.
#include <dlfcn.h>

#include "alloc_fail.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using malloc_fn = void *(*)(std::size_t);
using calloc_fn = void *(*)(std::size_t, std::size_t);
using realloc_fn = void *(*)(void *, std::size_t);
using free_fn = void (*)(void *);

malloc_fn g_malloc;
calloc_fn g_calloc;
realloc_fn g_realloc;
free_fn g_free;
bool g_resolving;

// Early blocks: a size word, then the data, 16-byte aligned.
alignas(16) unsigned char g_arena[64 * 1024];
std::size_t g_arena_used;

bool in_arena(const void *p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto b = reinterpret_cast<std::uintptr_t>(g_arena);
    return a >= b && a < b + sizeof g_arena;
}

void *arena_alloc(std::size_t size) {
    const std::size_t need = 16 + ((size + 15) & ~std::size_t{15});
    if (need > sizeof g_arena - g_arena_used) return nullptr;
    unsigned char *block = g_arena + g_arena_used;
    g_arena_used += need;
    std::memcpy(block, &size, sizeof size);
    return block + 16;
}

std::size_t arena_size(const void *p) {
    std::size_t size;
    std::memcpy(&size, static_cast<const unsigned char *>(p) - 16, sizeof size);
    return size;
}

template <class F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool resolve() {
    if (g_free != nullptr) return true;
    if (g_resolving) return false;
    g_resolving = true;
    g_malloc = next<malloc_fn>("malloc");
    g_calloc = next<calloc_fn>("calloc");
    g_realloc = next<realloc_fn>("realloc");
    const free_fn f = next<free_fn>("free");
    g_resolving = false;
    if (g_malloc == nullptr || g_calloc == nullptr || g_realloc == nullptr || f == nullptr) {
        std::abort();
    }
    g_free = f;
    return true;
}

// The interposer's table of live blocks still holds the last armed window's blocks at exit, and
// those pointers would make a leak of that window look reachable. The leak check runs from an
// exit handler that the sanitizer runtime registered before this object was constructed, so
// this destructor runs first and empties the table (arming clears it).
struct forget_live_blocks {
    ~forget_live_blocks() {
        kd_alloc::arm();
        kd_alloc::disarm();
    }
} g_forget;

}  // namespace

extern "C" {

void *kd_next_malloc(std::size_t size) {
    return resolve() ? g_malloc(size) : arena_alloc(size);
}

void *kd_next_calloc(std::size_t count, std::size_t size) {
    if (resolve()) return g_calloc(count, size);
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return arena_alloc(count * size);  // the arena is zero and never reused
}

void *kd_next_realloc(void *p, std::size_t size) {
    if (!in_arena(p)) return resolve() ? g_realloc(p, size) : arena_alloc(size);
    void *q = kd_next_malloc(size);
    if (q != nullptr) {
        const std::size_t old = arena_size(p);
        std::memcpy(q, p, old < size ? old : size);
    }
    return q;
}

void kd_next_free(void *p) {
    if (p == nullptr || in_arena(p)) return;
    if (resolve()) g_free(p);
}

}  // extern "C"
