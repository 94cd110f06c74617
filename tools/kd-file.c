/*
 * kestrune-drv: a file replaced in one step, as node_exporter's textfile collector needs.
 *
 * Only a regular file is replaced: a device, a FIFO, a socket or a directory in its place is
 * refused and left as it is. A symbolic link is followed when it can be trusted (see
 * trusted_link), and the file it leads to is replaced beside itself (a dangling link's target is
 * created); any other link is refused. The text goes to an unnamed file
 * (O_TMPFILE) of the target's directory, which is synced and then linked in: as the target when
 * there is none, otherwise under a hidden temporary name renamed over it at once. A run killed
 * before the link leaves nothing. The link and the rename are made by a child process with
 * the catchable signals held, so that neither those signals nor a SIGKILL of the command's
 * process stop them halfway; only a SIGKILL of the child itself (of the whole process group or
 * control group) between those two calls can leave the temporary file. Where the file system
 * has no O_TMPFILE, or the unnamed file cannot be linked (no /proc and no CAP_DAC_READ_SEARCH),
 * a named temporary file (O_EXCL) is used instead, with those signals held from its creation
 * to its rename or removal: there a SIGKILL at any time in between leaves it.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kd.h"

enum {
    LINKS_MAX = 40,   /* symbolic links followed, as many as the kernel follows */
    NAME_TRIES = 100, /* temporary names tried before giving up */
    UNSUPPORTED = -1, /* no unnamed file here: the named way instead */
};

static const char temp_name[] = ".kestrune-drv.XXXXXX";

/* Writes all of `len` bytes to `fd`; 0, or -1 with errno. */
static int write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int cannot_write(const char *file, int err) {
    kd_warn("cannot write %s: %s", file, strerror(err));
    return KD_EXIT_LIBRARY;
}

/* A file that is there but is no regular file, named with what it is. */
static int not_regular(const char *file, mode_t mode) {
    if (S_ISDIR(mode)) return cannot_write(file, EISDIR);
    kd_warn("cannot write %s: %s, not a regular file", file, kd_file_kind(mode));
    return KD_EXIT_LIBRARY;
}

/* The length of `path`'s directory part, its last slash included; 0 when it has none. */
static size_t dir_length(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? (size_t)(slash - path) + 1 : 0;
}

/* The directory part of `beside` with `last` after it, as a new string; NULL with errno. */
static char *in_dir_of(const char *beside, const char *last) {
    size_t dir = dir_length(beside), n = strlen(last);
    char *s = malloc(dir + n + 1);
    if (s == NULL) return NULL;
    memcpy(s, beside, dir);
    memcpy(s + dir, last, n + 1);
    return s;
}

/*
 * Whether the link `path` (its lstat in `link`) may be followed: the rule of
 * fs.protected_symlinks, everywhere. It is owned by root or by this user, and no other user can
 * replace it: its directory belongs to root or to this user and only its owner may write it,
 * or it is sticky, so that no other user may rename or remove an entry it does not own.
 */
static int trusted_link(const char *path, const struct stat *link) {
    uid_t me = geteuid();
    if (link->st_uid != 0 && link->st_uid != me) return 0;
    char *dir = in_dir_of(path, ".");
    struct stat sb;
    int ok = dir != NULL && stat(dir, &sb) == 0;
    free(dir);
    return ok && (sb.st_uid == 0 || sb.st_uid == me) &&
           ((sb.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sb.st_mode & S_ISVTX) != 0);
}

/*
 * `file` with the trusted symbolic links of its last part followed, as a new string: the file to
 * replace, which need not be there (the target of a dangling link). NULL with errno, or with
 * `*untrusted` set to a link that may not be followed (a new string too).
 */
static char *followed(const char *file, char **untrusted) {
    char *path = strdup(file);
    *untrusted = NULL;
    for (int hops = 0; path != NULL; hops++) {
        struct stat sb;
        if (lstat(path, &sb) != 0) {
            if (errno == ENOENT) return path;
            break;
        }
        if (!S_ISLNK(sb.st_mode)) return path;
        if (!trusted_link(path, &sb)) {
            *untrusted = path;
            return NULL;
        }
        char target[PATH_MAX];
        ssize_t n = hops < LINKS_MAX ? readlink(path, target, sizeof target) : -1;
        if (hops >= LINKS_MAX) errno = ELOOP;
        if (n >= (ssize_t)sizeof target) errno = ENAMETOOLONG;
        if (n < 0 || n >= (ssize_t)sizeof target) break;
        target[n] = '\0';
        char *next = target[0] == '/' ? strdup(target) : in_dir_of(path, target);
        free(path);
        path = next;
    }
    int err = errno;
    free(path);
    errno = err;
    return NULL;
}

/* The signals that end the command and can be held: they wait while a temporary name exists. */
static void hold_signals(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    static const int held[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (size_t i = 0; i < sizeof held / sizeof held[0]; i++) sigaddset(&set, held[i]);
    (void)sigprocmask(SIG_BLOCK, &set, old);
}

/* A fresh random end for a name from temp_name ("XXXXXX" replaced). */
static void random_end(char *name) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char r[6];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
        /* No entropy yet: the clock and the process; a name that is taken is tried again. */
        struct timespec t;
        (void)clock_gettime(CLOCK_MONOTONIC, &t);
        unsigned long long v = (unsigned long long)t.tv_nsec * 6364136223846793005ULL ^
                               (unsigned long long)getpid() << 24;
        for (size_t i = 0; i < sizeof r; i++) r[i] = (unsigned char)(v >> (8 * i + 16));
    }
    char *end = name + strlen(name) - sizeof r;
    for (size_t i = 0; i < sizeof r; i++) end[i] = chars[r[i] % (sizeof chars - 1)];
}

/* Links the unnamed file `fd` in as `name` of the directory `dir`; 0, or -1 with errno. */
static int link_in(int fd, int dir, const char *name) {
    /* The descriptor itself, the shorter call, where CAP_DAC_READ_SEARCH allows it. */
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    char proc[32];
    (void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

/*
 * The unnamed file `fd` linked in as `name` of `dir`: directly when there is no `name`,
 * otherwise under a temporary name renamed over it (whatever it is: a link is replaced, not
 * followed). 0, an errno, or UNSUPPORTED when it cannot be linked. The old file is held open
 * across the rename, so that the rename does not free its blocks: that is done after, at the
 * close, and the temporary name lives for two quick calls.
 */
static int link_over(int fd, int dir, const char *name) {
    if (link_in(fd, dir, name) == 0) return 0;
    if (errno != EEXIST) return errno == ENOENT || errno == EPERM ? UNSUPPORTED : errno;
    char *tmp = in_dir_of(name, temp_name);
    if (tmp == NULL) return ENOMEM;
    int old = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int err = EEXIST;
    for (int i = 0; i < NAME_TRIES && err == EEXIST; i++) {
        random_end(tmp);
        err = link_in(fd, dir, tmp) == 0 ? 0 : errno;
    }
    if (err == 0 && renameat(dir, tmp, dir, name) != 0) {
        err = errno;
        (void)unlinkat(dir, tmp, 0);
    }
    if (old >= 0) (void)close(old);
    free(tmp);
    return err;
}

/*
 * link_over in a child process that this one waits for, so that a SIGKILL of this process
 * cannot stop it between the link and the rename; here when there can be no child. The child
 * sends its answer through a pipe, not its exit status, which a tool around the command
 * (valgrind's --error-exitcode, say) may change.
 */
static int link_over_apart(int fd, int dir, const char *name) {
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return link_over(fd, dir, name);
    pid_t pid = fork();
    if (pid < 0) {
        (void)close(answer[0]);
        (void)close(answer[1]);
        return link_over(fd, dir, name);
    }
    if (pid == 0) {
        (void)close(answer[0]);
        int err = link_over(fd, dir, name);
        _exit(write(answer[1], &err, sizeof err) == (ssize_t)sizeof err ? 0 : 1);
    }
    (void)close(answer[1]);
    int err = 0;
    ssize_t n;
    do n = read(answer[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    (void)close(answer[0]);
    pid_t done;
    do done = waitpid(pid, NULL, 0);
    while (done < 0 && errno == EINTR);
    return n == (ssize_t)sizeof err ? err : EINTR; /* no answer: the child was killed */
}

/* Replaces `name` of `dir` through an unnamed file there; 0, an errno, or UNSUPPORTED. */
static int replace_unnamed(int dir, const char *name, const char *data, size_t len) {
    char *here = in_dir_of(name, ".");
    if (here == NULL) return ENOMEM;
    int fd = openat(dir, here, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : 0;
    free(here);
    if (fd < 0) return err == EOPNOTSUPP || err == EISDIR || err == EINVAL ? UNSUPPORTED : err;
    if (fchmod(fd, 0644) != 0 || write_all(fd, data, len) != 0 || fsync(fd) != 0) err = errno;
    if (err == 0) {
        sigset_t old;
        hold_signals(&old);
        err = link_over_apart(fd, dir, name);
        (void)sigprocmask(SIG_SETMASK, &old, NULL);
    }
    (void)close(fd); /* synced: what close could report, fsync has */
    return err;
}

/* Replaces `name` of `dir` through a named temporary file there; 0 or an errno. */
static int replace_named(int dir, const char *name, const char *data, size_t len) {
    char *tmp = in_dir_of(name, temp_name);
    if (tmp == NULL) return ENOMEM;
    sigset_t old;
    hold_signals(&old);
    int err = EEXIST, fd = -1;
    for (int i = 0; i < NAME_TRIES && err == EEXIST; i++) {
        random_end(tmp);
        fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        err = fd < 0 ? errno : 0;
    }
    if (fd >= 0) {
        if (fchmod(fd, 0644) != 0 || write_all(fd, data, len) != 0 || fsync(fd) != 0) err = errno;
        if (close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && renameat(dir, tmp, dir, name) != 0) err = errno;
        if (err != 0) (void)unlinkat(dir, tmp, 0);
    }
    (void)sigprocmask(SIG_SETMASK, &old, NULL);
    free(tmp);
    return err;
}

/*
 * Replaces `name` of the directory `dir` in one step; 0 or an errno. `name` may hold a
 * directory part (then `dir` is AT_FDCWD): the temporary files go beside its last part.
 */
static int replace_in(int dir, const char *name, const char *data, size_t len) {
    int err = replace_unnamed(dir, name, data, len);
    return err == UNSUPPORTED ? replace_named(dir, name, data, len) : err;
}

const char *kd_file_kind(unsigned mode) {
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "something else";
}

int kd_replace_entry(int dir, const char *name, const char *shown, const char *data, size_t len) {
    int err = replace_in(dir, name, data, len);
    return err != 0 ? cannot_write(shown, err) : 0;
}

int kd_replace_file(const char *file, const char *data, size_t len) {
    /* stat follows what no readlink shows as a path (/dev/stdout to a pipe) to what it is. */
    struct stat sb;
    if (stat(file, &sb) == 0) {
        if (!S_ISREG(sb.st_mode)) return not_regular(file, sb.st_mode);
    } else if (errno != ENOENT) {
        return cannot_write(file, errno);
    }
    if (file[dir_length(file)] == '\0') return cannot_write(file, EISDIR);
    char *untrusted = NULL;
    char *path = followed(file, &untrusted);
    if (untrusted != NULL) {
        kd_warn(
            "cannot write %s: the symbolic link %s is not followed: another user owns it or "
            "can write its directory",
            file, untrusted);
        free(untrusted);
        return KD_EXIT_LIBRARY;
    }
    if (path == NULL) return cannot_write(file, errno);
    int err = 0;
    if (lstat(path, &sb) == 0) {
        if (!S_ISREG(sb.st_mode)) {
            free(path);
            return not_regular(file, sb.st_mode);
        }
    } else if (errno != ENOENT) {
        err = errno;
    }
    /* The links were followed above: what is there now is replaced, not followed again. */
    if (err == 0) err = replace_in(AT_FDCWD, path, data, len);
    free(path);
    return err != 0 ? cannot_write(file, err) : 0;
}
