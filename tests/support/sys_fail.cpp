// Interposed file-system calls for the fault-injection tests; see sys_fail.h. Each forwards to
// the next definition in the lookup order (umockdev's preload under ctest, then libc).
#include "sys_fail.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kd_sys {
namespace {

// Puts its own file-system calls in front of the C library's, so that a test can count those made
// by libkestrune_drv.so and make a chosen one fail. arm() finds the library's code, clears the log
// and stores the plan; after that each wrapper except close hands its return address to
// should_fail, which logs calls coming from that code and decides their fate. Other calls go
// straight on. Because read, pread and readdir get no path, openat and opendir record one for
// them. The wrappers, arm() and disarm() share this state under g_mutex; the result getters take
// no lock, so read them once the calls have stopped.
struct range {
    std::uintptr_t begin, end;
};

constexpr std::size_t max_ranges = 8;
range g_library[max_ranges];  // executable segments of libkestrune_drv.so
std::size_t g_ranges;
// Once 65536 calls are logged, later ones are forwarded without being counted or failed.
constexpr std::size_t max_calls = 1 << 16;
call g_log[max_calls];
std::size_t g_calls;
constexpr int max_fds = 4096;
// An empty string marks a descriptor with no known path; fd_path shows it as "?".
char g_fds[max_fds][sizeof(call::path)];  // the file behind each descriptor the library opened
struct dir_name {
    const DIR *dir;
    char path[sizeof(call::path)];
};
// Slots are handed out until the next arm(); streams after the eighth are not recorded.
dir_name g_dirs[8];
std::size_t g_dir_count;
plan g_plan;
long g_failed = -1;
bool g_armed = false;
// Recursive because the plan's before hook runs with the lock held and may itself call an
// interposed function such as close.
std::recursive_mutex g_mutex;

// Returning 0 makes dl_iterate_phdr go on to the next loaded object.
int collect(dl_phdr_info *info, std::size_t, void *) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libkestrune_drv.so") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        // A return address lies in code, so only executable segments matter.
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        // p_vaddr is relative to where the object was loaded, so the load address is added to
        // compare it with real return addresses.
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (g_ranges < max_ranges) g_library[g_ranges++] = {begin, begin + ph.p_memsz};
    }
    return 0;
}

bool from_library(const void *caller) {
    const auto a = reinterpret_cast<std::uintptr_t>(caller);
    for (std::size_t i = 0; i < g_ranges; ++i) {
        if (a >= g_library[i].begin && a < g_library[i].end) return true;
    }
    return false;
}

void copy_path(char (&dst)[sizeof(call::path)], const char *src) {
    std::strncpy(dst, src != nullptr ? src : "?", sizeof dst - 1);
    // strncpy leaves no terminator when the path fills the buffer; longer paths are cut here.
    dst[sizeof dst - 1] = '\0';
}

const char *fd_path(int fd) {
    return fd >= 0 && fd < max_fds && g_fds[fd][0] != '\0' ? g_fds[fd] : "?";
}

const char *dir_path(const DIR *d) {
    for (std::size_t i = 0; i < g_dir_count; ++i) {
        if (g_dirs[i].dir == d) return g_dirs[i].path;
    }
    return "?";
}

// Logs a call when it counts; true when it is to fail, with errno set.
bool should_fail(const void *caller, kind k, const char *path, bool &counted) {
    // Set before any return, because the wrappers read it after a call that was let through.
    counted = false;
    if (!g_armed || !from_library(caller) || g_calls == max_calls) return false;
    counted = true;
    const long index = static_cast<long>(g_calls);
    g_log[g_calls].k = k;
    copy_path(g_log[g_calls].path, path);
    ++g_calls;
    // nth counts from 1 and index from 0: nth = 3 fails index 2, and with from_there_on also 3, 4
    // and so on. nth = 0 fails nothing, which serves to count a request's calls.
    const bool fail = g_plan.nth > 0 &&
                      (index + 1 == g_plan.nth || (g_plan.from_there_on && index + 1 > g_plan.nth));
    if (!fail) {
        // Runs just before the real call, so a hook can change the tree at that exact point. Calls
        // it makes from outside the library are not logged.
        if (g_plan.before != nullptr) g_plan.before(index, g_log[index]);
        return false;
    }
    // Keeps the first failure when several calls fail.
    if (g_failed < 0) g_failed = index;
    errno = g_plan.err;
    return true;
}

template <typename F>
F next(const char *symbol) {
    // RTLD_NEXT skips the wrappers here; looking the name up in the normal order could find the
    // wrapper again and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

void arm(plan p) {
    const std::lock_guard lock(g_mutex);
    // The library must be loaded by now. Its ranges are kept for later arm() calls; if none were
    // found, the next arm() searches again.
    if (g_ranges == 0) dl_iterate_phdr(collect, nullptr);
    g_calls = 0;
    std::memset(g_fds, 0, sizeof g_fds);
    g_dir_count = 0;
    g_plan = p;
    g_failed = -1;
    g_armed = true;
}

void disarm() {
    const std::lock_guard lock(g_mutex);
    // The log and the failed index stay readable until the next arm().
    g_armed = false;
}

std::size_t calls() {
    return g_calls;
}
const call &call_at(std::size_t i) {
    // An index past the end gives entry 0 rather than reading outside the log.
    return g_log[i < g_calls ? i : 0];
}
// Zero-based, as for call_at; -1 when no call was made to fail.
long failed_index() {
    return g_failed;
}

const char *name(kind k) {
    switch (k) {
        case kind::openat:
            return "openat";
        case kind::read:
            return "read";
        case kind::pread:
            return "pread";
        case kind::readlinkat:
            return "readlinkat";
        case kind::fstatat:
            return "fstatat";
        case kind::opendir:
            return "opendir";
        case kind::readdir:
            return "readdir";
    }
    return "?";
}

}  // namespace kd_sys

using kd_sys::kind;

extern "C" {

int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    static const auto real = kd_sys::next<int (*)(int, const char *, int, ...)>("openat");
    // This has to be taken in the wrapper itself: inside should_fail it would give an address in
    // this code, and no call would count as the library's.
    const void *caller = __builtin_return_address(0);
    // Held across the real call, so the descriptor's path is recorded before another thread's
    // wrapper can look it up or clear it.
    const std::lock_guard lock(kd_sys::g_mutex);
    bool counted;
    if (kd_sys::should_fail(caller, kind::openat, path, counted)) return -1;
    const int fd = real(dirfd, path, flags, mode);
    // The path is kept as passed, so it may be relative to dirfd.
    if (counted && fd >= 0 && fd < kd_sys::max_fds) kd_sys::copy_path(kd_sys::g_fds[fd], path);
    return fd;
}

ssize_t read(int fd, void *buf, size_t n) {
    static const auto real = kd_sys::next<ssize_t (*)(int, void *, size_t)>("read");
    const void *caller = __builtin_return_address(0);
    std::unique_lock lock(kd_sys::g_mutex);
    if (kd_sys::g_armed) {
        bool counted;
        if (kd_sys::should_fail(caller, kind::read, kd_sys::fd_path(fd), counted)) return -1;
    }
    // Released before the real read, which may block and would hold up the other wrappers.
    lock.unlock();
    return real(fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
    static const auto real = kd_sys::next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    const void *caller = __builtin_return_address(0);
    {
        const std::lock_guard lock(kd_sys::g_mutex);
        bool counted;
        if (kd_sys::should_fail(caller, kind::pread, kd_sys::fd_path(fd), counted)) return -1;
    }
    return real(fd, buf, n, offset);
}

int close(int fd) {
    static const auto real = kd_sys::next<int (*)(int)>("close");
    {
        const std::lock_guard lock(kd_sys::g_mutex);
        // Cleared before the real close: afterwards another thread could be given the same number,
        // and its new path would be wiped.
        if (fd >= 0 && fd < kd_sys::max_fds) kd_sys::g_fds[fd][0] = '\0';
    }
    return real(fd);
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t n) {
    static const auto real =
        kd_sys::next<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat");
    const void *caller = __builtin_return_address(0);
    {
        const std::lock_guard lock(kd_sys::g_mutex);
        bool counted;
        // On a planned failure the real call is not made, so buf is left untouched.
        if (kd_sys::should_fail(caller, kind::readlinkat, path, counted)) return -1;
    }
    return real(dirfd, path, buf, n);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    static const auto real =
        kd_sys::next<int (*)(int, const char *, struct stat *, int)>("fstatat");
    const void *caller = __builtin_return_address(0);
    {
        const std::lock_guard lock(kd_sys::g_mutex);
        bool counted;
        if (kd_sys::should_fail(caller, kind::fstatat, path, counted)) return -1;
    }
    return real(dirfd, path, st, flags);
}

DIR *opendir(const char *path) {
    static const auto real = kd_sys::next<DIR *(*)(const char *)>("opendir");
    const void *caller = __builtin_return_address(0);
    const std::lock_guard lock(kd_sys::g_mutex);
    bool counted;
    if (kd_sys::should_fail(caller, kind::opendir, path, counted)) return nullptr;
    DIR *d = real(path);
    // Only streams opened by the library while armed are recorded; dir_path gives "?" for a stream
    // it does not find.
    if (counted && d != nullptr && kd_sys::g_dir_count < std::size(kd_sys::g_dirs)) {
        kd_sys::dir_name &n = kd_sys::g_dirs[kd_sys::g_dir_count++];
        n.dir = d;
        kd_sys::copy_path(n.path, path);
    }
    return d;
}

struct dirent *readdir(DIR *d) {
    static const auto real = kd_sys::next<struct dirent *(*)(DIR *)>("readdir");
    const void *caller = __builtin_return_address(0);
    {
        const std::lock_guard lock(kd_sys::g_mutex);
        if (kd_sys::g_armed) {
            bool counted;
            if (kd_sys::should_fail(caller, kind::readdir, kd_sys::dir_path(d), counted)) {
                // readdir also returns null at the end of a directory; the errno set by
                // should_fail is what tells the caller this is an error.
                return nullptr;
            }
        }
    }
    return real(d);
}

}  // extern "C"
