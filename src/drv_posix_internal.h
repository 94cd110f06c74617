// drv_posix_internal.h - the Linux back-end's sysfs helpers, shared by drv_posix.cpp and its
// unit tests. Nothing here is exported: the library's symbols are hidden, and only the twelve
// functions of kestrune_drv.h leave it.
#ifndef KESTRUNE_DRV_POSIX_INTERNAL_H
#define KESTRUNE_DRV_POSIX_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "kestrune_drv.h"

namespace drv_posix {

// Every text written into a record field is cut to that field's own width.
inline constexpr std::size_t desc_size = sizeof(drv_device::desc);
inline constexpr std::size_t vendor_size = sizeof(drv_device::vendor);
inline constexpr std::size_t version_size = sizeof(drv_device::driver_version);
inline constexpr std::size_t class_size = sizeof(drv_device::class_);
inline constexpr std::size_t driver_size = sizeof(drv_device::driver);
inline constexpr std::size_t module_size = 128;  // module names

// How a failed call counts. `missing` and `absent` both read as missing data: the first says
// that nothing is there (ENOENT, ENOTDIR), the second that something could not be read.
enum class fault : unsigned char { interrupted, missing, absent, no_descriptors, no_memory };

// The one place where an errno is judged: every file-system call of the walkers comes here.
constexpr fault sort_errno(int err) noexcept {
    switch (err) {
        case EINTR:
            return fault::interrupted;
        case ENOENT:
        case ENOTDIR:
            return fault::missing;
        case EMFILE:
        case ENFILE:
            return fault::no_descriptors;
        case ENOMEM:
            return fault::no_memory;
        default:
            return fault::absent;
    }
}

// What the calls of one walk met: the first refusal, which ends the walk; whether the device
// being read met an absent file or link; the kind of the last failure.
class walk_state {
  public:
    void failed(int err) noexcept {
        last_ = sort_errno(err);
        ++failures_;
        if (last_ == fault::no_descriptors || last_ == fault::no_memory) {
            if (!refused_) out_of_memory_ = last_ == fault::no_memory;
            refused_ = true;
        } else {
            absent_ = true;
        }
    }
    [[nodiscard]] bool refused() const noexcept { return refused_; }
    // Sets the message of the refusal; the walk then returns -1.
    [[nodiscard]] int fail() const noexcept;
    // Whether an absent file or link was met since the last call, which clears it.
    bool take_absent() noexcept { return std::exchange(absent_, false); }
    [[nodiscard]] unsigned long failures() const noexcept { return failures_; }
    [[nodiscard]] fault last() const noexcept { return last_; }

  private:
    fault last_ = fault::missing;
    unsigned long failures_ = 0;
    bool refused_ = false;
    bool out_of_memory_ = false;  // the first refusal's kind
    bool absent_ = false;
};

// Copies the first `n` bytes of `src` (n <= its length), cut to size - 1 bytes and terminated;
// returns the bytes copied. A null `dst` or size 0 writes nothing.
std::size_t copy_prefix(char *dst, std::size_t size, const char *src, std::size_t n);

// Copies at most size - 1 bytes of `src` and terminates `dst`. A null `dst` or size 0 writes
// nothing; a null `src` gives the empty text.
void copy_str(char *dst, std::size_t size, const char *src);

// A text built in a fixed buffer from pieces, each cut to the room the earlier ones left; once a
// piece was cut, the later ones add nothing. The text is terminated after every piece.
class text_builder {
  public:
    template <std::size_t size>
    explicit text_builder(char (&dst)[size]) noexcept : dst_(dst), size_(size) {
        dst_[0] = '\0';
    }

    text_builder &add(std::string_view piece) noexcept {
        if (full_) return *this;
        const std::size_t n = copy_prefix(dst_ + len_, size_ - len_, piece.data(), piece.size());
        len_ += n;
        full_ = n < piece.size();
        return *this;
    }
    [[nodiscard]] std::size_t length() const noexcept { return len_; }

  private:
    char *dst_;
    std::size_t size_;
    std::size_t len_ = 0;
    bool full_ = false;
};

// Reads the first line of `path` (relative to `dirfd`), at most size - 1 bytes of it, without
// its trailing white space. Returns 0 when that leaves a non-empty text; otherwise -1, `dst` empty.
int read_file_trim_at(int dirfd, const char *path, char *dst, std::size_t size, walk_state &st);

// The last component of the target of the link at `path` (relative to `dirfd`); empty when it
// is no link.
void basename_of_link_at(int dirfd, const char *path, char (&dst)[driver_size], walk_state &st);

// The module name of a driver, '_' where the driver name has '-', and its length. 0 for a name
// that could lead a path out of /sys/module, and for one too long for a module name, which cut
// would name another module.
std::size_t module_name(const char *driver, char (&module)[module_size]);

// The first line of /sys/module/<module>/version into the 64-byte `dst`.
void read_version_file(std::string_view module, char (&dst)[version_size], walk_state &st);

// One "KEY=value" line kind of a uevent file and where its value goes.
struct uevent_key {
    std::string_view key;
    char *dst;
    std::size_t size;  // cppcheck-suppress unusedStructMember
};

// Reads a uevent file (relative to `dirfd`): every key of `keys` that occurs sets its
// destination, the last occurrence winning; every destination is emptied first. False when the
// file could not be opened.
bool parse_uevent_at(int dirfd, const char *path, std::span<const uevent_key> keys, walk_state &st);

// dst = prefix + text, then " [driver]" when a driver is named and there is room for at least
// one of its characters within 255.
void make_desc(char (&dst)[desc_size], const char *prefix, const char *text, const char *driver);

// The vendor text of a vendor id such as "8086" or "0x8086": "Intel (8086)", or the id alone.
void format_vendor(const char *text, char (&dst)[vendor_size]);

}  // namespace drv_posix

#endif
