/*
 * Preloaded into the command: one kind of system call fails on the files whose path holds a
 * given text, with a given errno, as a failing disk or a signal would make it fail.
 *   KD_FAIL_CALL     read, write or fsync
 *   KD_FAIL_PATH     a part of the file's path, as /proc/self/fd shows it
 *   KD_FAIL_ERRNO    EIO, ENOSPC, ENOMEM, EAGAIN or EINTR; SLOW: the call succeeds a second late
 * and, apart from those, every open of an unnamed file (O_TMPFILE) fails, as on a file system
 * without them:
 *   KD_FAIL_TMPFILE  EOPNOTSUPP, EISDIR, EINVAL (or one of the above)
 * Every other call goes on to the C library.
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Sets errno to the one named and returns 1; 0 for a name not known. */
static int set_errno(const char *name) {
    static const struct {
        const char *name;
        int value;
    } errnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC},         {"ENOMEM", ENOMEM},
                  {"EAGAIN", EAGAIN}, {"EINTR", EINTR},           {"EISDIR", EISDIR},
                  {"EINVAL", EINVAL}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EACCES", EACCES}};
    for (size_t i = 0; name != NULL && i < sizeof errnos / sizeof errnos[0]; i++) {
        if (strcmp(errnos[i].name, name) == 0) {
            errno = errnos[i].value;
            return 1;
        }
    }
    return 0;
}

static int failing(const char *call, int fd) {
    const char *c = getenv("KD_FAIL_CALL");     /* NOLINT(concurrency-mt-unsafe) */
    const char *part = getenv("KD_FAIL_PATH");  /* NOLINT(concurrency-mt-unsafe) */
    const char *name = getenv("KD_FAIL_ERRNO"); /* NOLINT(concurrency-mt-unsafe) */
    if (c == NULL || part == NULL || name == NULL || strcmp(c, call) != 0) return 0;
    char fd_link[64], target[4096];
    (void)snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(fd_link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    if (strstr(target, part) == NULL) return 0;
    if (strcmp(name, "SLOW") == 0) {
        /* The call goes on, a second late: a slow disk. */
        const struct timespec second = {1, 0};
        (void)nanosleep(&second, NULL);
        return 0;
    }
    return set_errno(name);
}

/* An open of an unnamed file that KD_FAIL_TMPFILE fails. */
static int tmpfile_refused(int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE &&
           set_errno(getenv("KD_FAIL_TMPFILE")); /* NOLINT(concurrency-mt-unsafe) */
}

typedef int (*open_fn)(const char *, int, ...);

/* The mode argument is there when a file may be made. */
static int open_next(const char *which, const char *path, int flags, va_list ap) {
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    if (tmpfile_refused(flags)) return -1;
    open_fn real = (open_fn)dlsym(RTLD_NEXT, which);
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_next("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_next("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

typedef int (*openat_fn)(int, const char *, int, ...);

static int openat_next(const char *which, int dir, const char *path, int flags, va_list ap) {
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    if (tmpfile_refused(flags)) return -1;
    openat_fn real = (openat_fn)dlsym(RTLD_NEXT, which);
    return real(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = openat_next("openat", dir, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = openat_next("openat64", dir, path, flags, ap);
    va_end(ap);
    return fd;
}

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved */
ssize_t read(int fd, void *buf, size_t count) {
    if (failing("read", fd)) return -1;
    ssize_t (*real)(int, void *, size_t) =
        (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    return real(fd, buf, count);
}

/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name) */
ssize_t write(int fd, const void *buf, size_t count) {
    if (failing("write", fd)) return -1;
    ssize_t (*real)(int, const void *, size_t) =
        (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    return real(fd, buf, count);
}

int fsync(int fd) {
    if (failing("fsync", fd)) return -1;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
