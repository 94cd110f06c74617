// System-call failure injection: the test executable that links sys_fail.cpp interposes the
// file-system calls that the library makes (openat, read, pread, readlinkat, fstatat, opendir,
// readdir)
// and, while armed, logs each call made from the library and fails a chosen one with a chosen
// errno: that call alone, or that call and every later one. Calls from anywhere else (the test,
// umockdev's preload, libc itself) pass through uncounted. close is passed through and never
// failed; it only keeps the table that names the file behind a descriptor. Nothing here
// allocates, so that an allocation count taken around a request sees the library's alone.
#pragma once

#include <cstddef>

namespace kd_sys {

enum class kind : unsigned char { openat, read, pread, readlinkat, fstatat, opendir, readdir };

// One counted call, with the path it concerns: the argument of openat, readlinkat and fstatat
// (relative to the bus directory), the bus of opendir and readdir, the file opened for read and
// pread.
struct call {
    kind k;
    char path[128];  // cut to 127 bytes
};

struct plan {
    long nth = 0;  // from 1; 0 fails none
    int err = 0;   // errno of the failed call
    bool from_there_on = false;
    // Called before each counted call is made (index from 0), to change the tree under it.
    void (*before)(long index, const call &c) = nullptr;
};

// Starts counting with an empty log; stop with disarm().
void arm(plan p = {});
void disarm();

std::size_t calls();
const call &call_at(std::size_t i);
// Index in the log of the first failed call, or -1 when none failed.
long failed_index();

const char *name(kind k);

}  // namespace kd_sys
