// A scratch sysfs tree for the fuzz targets, seen by the library at /sys, served one of two ways:
//  - under umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0): a temporary directory that
//    the preload serves at /sys (UMOCKDEV_DIR); every path under /sys pays for its redirection;
//  - without it: a tmpfs mounted over /sys in a private mount namespace of the calling thread
//    (root, or CAP_SYS_ADMIN), so that the library's calls reach a real file system directly.
//    The mounts are made private before the tmpfs is mounted, so nothing propagates to the host's
//    namespace, and the host's /sys is never written: every write is relative to the tmpfs.
// Without the preload and without the right to mount, the first use aborts with a message.
//
// The bus, device and module folders stay; what an input adds below them is recorded and
// removed again by clear(). Paths start with "sys/" and are written with raw system calls
// relative to the directory seen at /sys, so that the preload is not paid for on every write.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kd_fuzz {

// umockdev's preload is among the loaded objects.
inline bool umockdev_preload_loaded() {
    return dl_iterate_phdr(
               [](dl_phdr_info *info, std::size_t, void *) {
                   return info->dlpi_name != nullptr &&
                                  std::strstr(info->dlpi_name, "libumockdev-preload") != nullptr
                              ? 1
                              : 0;
               },
               nullptr) != 0;
}

class scratch_tree {
  public:
    scratch_tree() {
        if (umockdev_preload_loaded()) {
            temp_dir();
        } else {
            private_sys();
        }
        skeleton();
    }
    ~scratch_tree() {
        close(sysfd_);
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }
    scratch_tree(const scratch_tree &) = delete;
    scratch_tree &operator=(const scratch_tree &) = delete;

    // Removes everything added since the last clear; the folders of the skeleton stay.
    void clear() {
        bool clean = true;
        for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
            const int flags = it->is_dir ? AT_REMOVEDIR : 0;
            if (syscall(SYS_unlinkat, sysfd_, it->path.c_str(), flags) != 0 && errno != ENOENT)
                clean = false;
        }
        added_.clear();
        if (!clean) {
            // Something unrecorded is left: start again from an empty tree.
            empty(sysfd_);
            skeleton();
        }
    }

    // `rel` starts with "sys/"; parents are made as needed. Failures are ignored: a name the
    // file system refuses simply leaves that item out.
    void dir(const std::string &rel) { (void)make_dir(below(rel)); }

    void file(const std::string &rel, std::string_view bytes) {
        const std::string path = below(rel);
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
        int fd = static_cast<int>(syscall(SYS_openat, sysfd_, path.c_str(), flags, 0644));
        if (fd < 0 && errno == ENOENT && make_parent(path))
            fd = static_cast<int>(syscall(SYS_openat, sysfd_, path.c_str(), flags, 0644));
        if (fd < 0) return;
        added_.push_back({path, false});
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long n = syscall(SYS_write, fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        syscall(SYS_close, fd);
    }

    void link(const std::string &rel, const std::string &target) {
        const std::string path = below(rel);
        long rc = syscall(SYS_symlinkat, target.c_str(), sysfd_, path.c_str());
        if (rc != 0 && errno == ENOENT && make_parent(path))
            rc = syscall(SYS_symlinkat, target.c_str(), sysfd_, path.c_str());
        if (rc == 0) added_.push_back({path, false});
    }

  private:
    struct item {
        std::string path;  // relative to sysfd_
        bool is_dir;
    };

    [[noreturn]] static void die(const char *what) {
        std::fprintf(stderr, "fuzz: %s: %s\n", what, std::strerror(errno));
        std::abort();
    }

    // A temporary directory holding sys/, served at /sys by the preload.
    void temp_dir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kestrune-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
        root_ = tmpl;
        const std::string sys = root_ + "/sys";
        if (mkdir(sys.c_str(), 0755) != 0) die("mkdir scratch tree");
        open_sys(sys.c_str());
        setenv("UMOCKDEV_DIR", root_.c_str(), 1);
    }

    // A tmpfs over /sys in a mount namespace of this thread's own, with every mount private.
    void private_sys() {
        struct stat host {};
        if (stat("/sys", &host) != 0) die("stat /sys");
        if (unshare(CLONE_NEWNS) != 0) {
            std::fprintf(stderr,
                         "fuzz: the tree needs a private mount namespace (run as root) or "
                         "umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0)\n");
            die("unshare(CLONE_NEWNS)");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            die("making the mounts private");
        // Nothing may be shared with another namespace before /sys is covered.
        std::ifstream info("/proc/thread-self/mountinfo");
        for (std::string line; std::getline(info, line);) {
            if (line.find(" shared:") != std::string::npos) {
                errno = EPERM;
                die(("a mount is still shared: " + line).c_str());
            }
        }
        if (mount("kestrune-fuzz", "/sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME,
                  "mode=0755,size=64m") != 0)
            die("mount tmpfs on /sys");
        open_sys("/sys");
        struct stat st {};
        struct statfs fs {};
        if (fstat(sysfd_, &st) != 0 || fstatfs(sysfd_, &fs) != 0) die("stat the tmpfs");
        if (fs.f_type != TMPFS_MAGIC || st.st_dev == host.st_dev) {
            errno = EXDEV;
            die("/sys is not the new tmpfs");
        }
    }

    // Removes everything below the directory `fd`, through descriptors only.
    static void empty(int fd) {
        alignas(8) char buf[4096];
        bool removed = true;
        while (removed) {  // a listing read while removing may miss entries: list again
            removed = false;
            (void)syscall(SYS_lseek, fd, 0, SEEK_SET);
            long n = 0;
            while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
                for (long off = 0; off < n;) {
                    const auto *d = reinterpret_cast<const dirent64 *>(buf + off);
                    off += d->d_reclen;
                    const std::string_view name(d->d_name);
                    if (name == "." || name == "..") continue;
                    if (syscall(SYS_unlinkat, fd, d->d_name, 0) == 0) {
                        removed = true;
                        continue;
                    }
                    const int sub =
                        static_cast<int>(syscall(SYS_openat, fd, d->d_name,
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (sub < 0) continue;
                    empty(sub);
                    syscall(SYS_close, sub);
                    if (syscall(SYS_unlinkat, fd, d->d_name, AT_REMOVEDIR) == 0) removed = true;
                }
            }
        }
    }

    void open_sys(const char *path) {
        sysfd_ = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (sysfd_ < 0) die("open scratch tree");
    }

    // `rel` without its leading "sys/"; any other path is a fault of the target.
    static std::string below(const std::string &rel) {
        if (rel.rfind("sys/", 0) != 0 || rel.size() == 4) {
            std::fprintf(stderr, "fuzz: path outside the tree: %s\n", rel.c_str());
            std::abort();
        }
        return rel.substr(4);
    }

    void skeleton() {
        for (const char *d : {"bus", "bus/pci", "bus/pci/devices", "bus/usb", "bus/usb/devices",
                              "devices", "devices/f", "module"}) {
            (void)syscall(SYS_mkdirat, sysfd_, d, 0755);
        }
    }

    bool make_parent(const std::string &path) {
        const std::size_t slash = path.rfind('/');
        return slash != std::string::npos && make_dir(path.substr(0, slash));
    }

    bool make_dir(const std::string &path) {
        if (syscall(SYS_mkdirat, sysfd_, path.c_str(), 0755) == 0) {
            added_.push_back({path, true});
            return true;
        }
        if (errno == EEXIST) return true;
        if (errno != ENOENT || !make_parent(path)) return false;
        if (syscall(SYS_mkdirat, sysfd_, path.c_str(), 0755) != 0) return errno == EEXIST;
        added_.push_back({path, true});
        return true;
    }

    std::string root_;  // the temporary directory under the preload; empty on the tmpfs
    int sysfd_ = -1;
    std::vector<item> added_;
};

}  // namespace kd_fuzz
