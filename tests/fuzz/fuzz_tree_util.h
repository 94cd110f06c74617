// A scratch sysfs tree for the fuzz targets: one temporary directory for the process, served at
// /sys by umockdev's preload (UMOCKDEV_DIR). The bus, device and module folders stay; what an
// input adds below them is recorded and removed again by clear().
//
// The tree is written with raw system calls relative to the root's descriptor, so that the
// preload, which wraps the C library's file functions, is not paid for on every write.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kd_fuzz {

class scratch_tree {
  public:
    scratch_tree() {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kestrune-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        root_ = tmpl;
        rootfd_ = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootfd_ < 0) {
            std::perror("open scratch tree");
            std::abort();
        }
        skeleton();
        setenv("UMOCKDEV_DIR", root_.c_str(), 1);
    }
    ~scratch_tree() {
        close(rootfd_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    scratch_tree(const scratch_tree &) = delete;
    scratch_tree &operator=(const scratch_tree &) = delete;

    // Removes everything added since the last clear; the folders of the skeleton stay.
    void clear() {
        bool clean = true;
        for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
            const int flags = it->is_dir ? AT_REMOVEDIR : 0;
            if (syscall(SYS_unlinkat, rootfd_, it->path.c_str(), flags) != 0 && errno != ENOENT)
                clean = false;
        }
        added_.clear();
        if (!clean) {
            // Something unrecorded is left: start again from an empty tree.
            std::error_code ec;
            std::filesystem::remove_all(root_ + "/sys", ec);
            skeleton();
        }
    }

    // `rel` is relative to the root; parents are made as needed. Failures are ignored: a name
    // the file system refuses simply leaves that item out.
    void dir(const std::string &rel) { (void)make_dir(rel); }

    void file(const std::string &rel, std::string_view bytes) {
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
        int fd = static_cast<int>(syscall(SYS_openat, rootfd_, rel.c_str(), flags, 0644));
        if (fd < 0 && errno == ENOENT && make_parent(rel))
            fd = static_cast<int>(syscall(SYS_openat, rootfd_, rel.c_str(), flags, 0644));
        if (fd < 0) return;
        added_.push_back({rel, false});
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
        long rc = syscall(SYS_symlinkat, target.c_str(), rootfd_, rel.c_str());
        if (rc != 0 && errno == ENOENT && make_parent(rel))
            rc = syscall(SYS_symlinkat, target.c_str(), rootfd_, rel.c_str());
        if (rc == 0) added_.push_back({rel, false});
    }

  private:
    struct item {
        std::string path;
        bool is_dir;
    };

    void skeleton() {
        for (const char *d :
             {"sys", "sys/bus", "sys/bus/pci", "sys/bus/pci/devices", "sys/bus/usb",
              "sys/bus/usb/devices", "sys/devices", "sys/devices/f", "sys/module"}) {
            (void)syscall(SYS_mkdirat, rootfd_, d, 0755);
        }
    }

    bool make_parent(const std::string &rel) {
        const std::size_t slash = rel.rfind('/');
        return slash != std::string::npos && make_dir(rel.substr(0, slash));
    }

    bool make_dir(const std::string &rel) {
        if (syscall(SYS_mkdirat, rootfd_, rel.c_str(), 0755) == 0) {
            added_.push_back({rel, true});
            return true;
        }
        if (errno == EEXIST) return true;
        if (errno != ENOENT || !make_parent(rel)) return false;
        if (syscall(SYS_mkdirat, rootfd_, rel.c_str(), 0755) != 0) return errno == EEXIST;
        added_.push_back({rel, true});
        return true;
    }

    std::string root_;
    int rootfd_ = -1;
    std::vector<item> added_;
};

}  // namespace kd_fuzz
