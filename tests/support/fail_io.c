/*
 * Preloaded into the command: one kind of system call fails on the files whose path holds a
 * given text, with a given errno, as a failing disk or a signal would make it fail.
 *   KD_FAIL_CALL   read, write or fsync
 *   KD_FAIL_PATH   a part of the file's path, as /proc/self/fd shows it
 *   KD_FAIL_ERRNO  EIO, ENOSPC, ENOMEM, EAGAIN or EINTR
 * Every other call goes on to the C library.
 */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    static const struct {
        const char *name;
        int value;
    } errnos[] = {
        {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR}};
    for (size_t i = 0; i < sizeof errnos / sizeof errnos[0]; i++) {
        if (strcmp(errnos[i].name, name) == 0) {
            errno = errnos[i].value;
            return 1;
        }
    }
    return 0;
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
