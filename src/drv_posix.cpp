// drv_posix.cpp - the Linux back-end: PCI and USB devices from sysfs.
//
// sysfs is read only, and a walk is necessarily racy: devices come and go while it runs, and
// attributes a driver does not publish are simply absent. None of that is an error. A missing
// directory, file or link leaves a field empty, selects a fallback text or skips the device.
//
// A refused call is another matter: the data is there and the walk could not read it. Every
// failed call of a walk is sorted by sort_errno(): an interruption is retried, a refusal (no
// descriptor, no memory) ends the request with its message, anything else reads as absent. A
// bus listing that fails before its end fails the request too. A device that met an absent
// file or link is looked up once more in its bus directory: when its entry is gone, it vanished
// while it was read, and it is left out rather than reported half-read.
//
// Every text is cut to its buffer silently. A cut never ends inside a UTF-8 character: the bytes
// of a sequence cut short are dropped with it, so that valid text stays valid.
//
// Files are read with open/read/close into stack buffers, relative to the bus directory's
// descriptor: no stdio, no heap use per file, no path walked again from the root. A read gives
// what a first-line fgets would: sysfs and regular files return everything up to the requested
// size at once. Opens never block (a FIFO reads as empty) and are closed on exec. The first open
// of a device also tells whether its entry is a directory; a stat is made only where it failed.
//
// The helpers that the unit tests call directly are declared in drv_posix_internal.h.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drv_posix_internal.h"
#include "kestrune_drv.h"

namespace drv_posix {

constexpr std::size_t path_size = 1024;
constexpr std::size_t line_size = 512;      // uevent lines
constexpr std::size_t id_name_max = 123;    // characters of a sysfs name kept in an `id`
constexpr std::size_t uevent_chunk = 4096;  // one sysfs page
// sysfs serves at most a page per attribute. A longer uevent file is no kernel's, and is read no
// further than this, so that a file without end cannot stall a walk.
constexpr std::size_t uevent_max = std::size_t{1} << 20;
constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Working texts of the PCI walker.
constexpr std::size_t pci_id_size = 64;        // "PCI_ID=" value
constexpr std::size_t pci_class_size = 64;     // "PCI_CLASS=" value
constexpr std::size_t slot_size = 128;         // "PCI_SLOT_NAME=" value
constexpr std::size_t pci_line_size = 64;      // first lines of "vendor", "device" and "class"
constexpr std::size_t device_text_size = 96;   // the ids that a description is made of
constexpr std::size_t vendor_token_size = 16;  // the vendor part of a PCI id
// Working texts of the USB walker.
constexpr std::size_t usb_id_size = 32;       // "idVendor", "idProduct"
constexpr std::size_t usb_string_size = 128;  // "manufacturer", "product"
constexpr std::size_t usb_ids_size = 96;      // vendor and product ids joined

// Distinct modules whose versions one request keeps.
constexpr std::size_t versions_kept = 32;

// An id is the bus's prefix and at most 123 characters of the entry's name: never cut by its field.
static_assert(sizeof "pci:" - 1 + id_name_max < sizeof(drv_device::id));
// A USB vendor text, manufacturer " (0x" id ")", is never cut by its field.
static_assert(usb_string_size - 1 + 4 + usb_id_size - 1 + 1 < vendor_size);

constexpr const char msg_descriptors[] = "too many open files reading sysfs";
constexpr const char msg_memory[] = "out of memory reading sysfs";
constexpr const char msg_readdir[] = "readdir failed";
constexpr const char msg_opendir[] = "opendir failed";
constexpr const char msg_unmounted[] = "sysfs is not mounted";

constexpr const char pci_bus[] = "/sys/bus/pci/devices";
constexpr const char usb_bus[] = "/sys/bus/usb/devices";
// Present on every mounted sysfs, whatever buses the machine has.
constexpr const char sysfs_bus[] = "/sys/bus";
// The kernel's count of uevents: every add, remove, bind, unbind and change of any device.
constexpr const char uevent_seqnum[] = "/sys/kernel/uevent_seqnum";
constexpr std::size_t seqnum_size = 32;  // a 64-bit count in decimal and its line feed fit
// Walks of one request at most; a counter that moved during each of them gives the last.
constexpr int walks_max = 3;

// Runs `call` again while it fails by an interruption; `failed` tells a failed result.
template <typename Call, typename Failed>
auto retried(Call call, Failed failed) {
    for (;;) {
        const auto r = call();
        if (!failed(r) || sort_errno(errno) != fault::interrupted) return r;
    }
}

int walk_state::fail() const noexcept {
    drv_set_error("%s", out_of_memory_ ? msg_memory : msg_descriptors);
    return -1;
}

// Owns a file descriptor, closed when it goes.
class fd_handle {
  public:
    explicit fd_handle(int fd) noexcept : fd_(fd) {}
    ~fd_handle() {
        if (fd_ >= 0) close(fd_);
    }
    fd_handle(const fd_handle &) = delete;
    fd_handle &operator=(const fd_handle &) = delete;
    explicit operator bool() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int get() const noexcept { return fd_; }

  private:
    int fd_;
};

struct dir_closer {
    void operator()(DIR *d) const noexcept { closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// The flags are a constant: a fortified build then calls openat itself rather than its checking
// variant, which is what interposers such as umockdev's preload expect.
int open_at(int dirfd, const char *path, walk_state &st) {
    const int fd =
        retried([&] { return openat(dirfd, path, open_flags); }, [](int r) { return r < 0; });
    if (fd < 0) st.failed(errno);
    return fd;
}

// One read; 0 at end of file and on error.
std::size_t read_some(int fd, char *buf, std::size_t n, walk_state &st) {
    const ssize_t got = retried([&] { return read(fd, buf, n); }, [](ssize_t r) { return r < 0; });
    if (got < 0) st.failed(errno);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// How many continuation bytes a lead byte announces; 0 for anything that leads no sequence.
std::size_t continuations(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

// The length of the first `n` bytes of `s` once a UTF-8 sequence cut short at their end is
// dropped. Used only where a longer text was cut to `n` bytes.
std::size_t utf8_cut(const char *s, std::size_t n) {
    std::size_t i = n;
    std::size_t tail = 0;
    while (i > 0 && tail < 3 && is_continuation(static_cast<unsigned char>(s[i - 1]))) {
        --i;
        ++tail;
    }
    if (i == 0) return n;
    return continuations(static_cast<unsigned char>(s[i - 1])) > tail ? i - 1 : n;
}

// Copies the first `n` bytes of `src` (n <= its length), cut to size - 1 bytes and terminated;
// returns the bytes copied. A null `dst` or size 0 writes nothing.
std::size_t copy_prefix(char *dst, std::size_t size, const char *src, std::size_t n) {
    if (dst == nullptr || size == 0) return 0;
    if (n >= size) n = utf8_cut(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

// Copies at most size - 1 bytes of `src` and terminates `dst`. A null `dst` or size 0 writes
// nothing; a null `src` gives the empty text.
void copy_str(char *dst, std::size_t size, const char *src) {
    copy_prefix(dst, size, src != nullptr ? src : "", src != nullptr ? std::strlen(src) : 0);
}

bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Reads the first line of `path` (relative to `dirfd`), at most size - 1 bytes of it, without
// its trailing white space. Returns 0 when that leaves a non-empty text; otherwise -1, `dst` empty.
int read_file_trim_at(int dirfd, const char *path, char *dst, std::size_t size, walk_state &st) {
    if (size == 0) return -1;
    dst[0] = '\0';
    const fd_handle fd(open_at(dirfd, path, st));
    if (!fd) return -1;
    // The line's room, plus one byte that tells whether the line goes on beyond it.
    const std::size_t got = read_some(fd.get(), dst, size, st);
    const std::size_t room = std::min(got, size - 1);
    const auto *nl = static_cast<const char *>(std::memchr(dst, '\n', room));
    std::size_t n = strnlen(dst, nl != nullptr ? static_cast<std::size_t>(nl - dst) : room);
    if (nl == nullptr && n == size - 1 && got == size && dst[n] != '\n') n = utf8_cut(dst, n);
    while (n > 0 && std::isspace(static_cast<unsigned char>(dst[n - 1])) != 0) --n;
    dst[n] = '\0';
    return n > 0 ? 0 : -1;
}

// The last component of the target of the link at `path` (relative to `dirfd`); empty when it
// is no link.
void basename_of_link_at(int dirfd, const char *path, char (&dst)[driver_size], walk_state &st) {
    dst[0] = '\0';
    // At most 1023 bytes of the target count; the one more read tells whether it was cut.
    char target[path_size + 1];
    const ssize_t got = retried([&] { return readlinkat(dirfd, path, target, path_size); },
                                [](ssize_t r) { return r < 0; });
    if (got < 0) {
        st.failed(errno);
        return;
    }
    auto n = static_cast<std::size_t>(got);
    if (n == path_size) n = utf8_cut(target, path_size - 1);
    target[n] = '\0';
    const char *slash = std::strrchr(target, '/');
    copy_str(dst, driver_size, slash != nullptr ? slash + 1 : target);
}

// The module name of a driver, '_' where the driver name has '-', and its length. 0 for a name
// that could lead a path out of /sys/module, and for one too long for a module name, which cut
// would name another module.
std::size_t module_name(const char *driver, char (&module)[module_size]) {
    const std::string_view name(driver);
    if (name.empty() || name.size() >= module_size || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos) {
        return 0;
    }
    std::ranges::replace_copy(name, module, '-', '_');
    module[name.size()] = '\0';
    return name.size();
}

// The first line of /sys/module/<module>/version into the 64-byte `dst`.
void read_version_file(std::string_view module, char (&dst)[version_size], walk_state &st) {
    char path[path_size];
    text_builder(path).add("/sys/module/").add(module).add("/version");
    (void)read_file_trim_at(AT_FDCWD, path, dst, sizeof dst, st);
}

// The module versions of one request, each read once. A module loaded or unloaded while the
// request runs shows here as it was at its first lookup: the same race as reading its file for
// every device, only settled once per request.
class version_table {
  public:
    // Entries are kept by driver name: two drivers that differ only by '-' and '_' share a module
    // and have an entry each.
    void lookup(const char *driver, char (&dst)[version_size], walk_state &st) {
        const std::string_view name(driver);
        if (const entry *hit = find(name)) {
            std::memcpy(dst, hit->version, sizeof dst);
            return;
        }
        dst[0] = '\0';
        char module[module_size];
        const std::size_t len = module_name(driver, module);
        if (len == 0) return;
        const unsigned long failures = st.failures();
        read_version_file({module, len}, dst, st);
        // A version, or no version file, is kept; a read that failed is tried again next time.
        const unsigned long failed = st.failures() - failures;
        if (failed == 0 || (failed == 1 && st.last() == fault::missing)) keep(name, dst);
    }

  private:
    struct entry {
        std::size_t len;
        char driver[module_size];
        char version[version_size];
    };

    // Devices of one driver tend to follow each other: the last one found is tried first.
    const entry *find(std::string_view name) {
        auto same = [name](const entry &e) {
            return e.len == name.size() && std::memcmp(e.driver, name.data(), name.size()) == 0;
        };
        if (used_ == 0) return nullptr;
        if (same(entries_[last_])) return &entries_[last_];
        for (std::size_t i = 0; i < used_; ++i) {
            if (same(entries_[i])) {
                last_ = i;
                return &entries_[i];
            }
        }
        return nullptr;
    }

    void keep(std::string_view name, const char *version) {
        last_ = next_;
        entry &e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        used_ = std::max(used_, next_ == 0 ? entries_.size() : next_);
        e.len = name.size();
        std::memcpy(e.driver, name.data(), name.size());
        std::memcpy(e.version, version, version_size);
    }

    std::array<entry, versions_kept> entries_{};
    std::size_t used_ = 0;
    std::size_t next_ = 0;
    std::size_t last_ = 0;
};

// dst = prefix + text, then " [driver]" when a driver is named and there is room for at least
// one of its characters within 255.
void make_desc(char (&dst)[desc_size], const char *prefix, const char *text, const char *driver) {
    constexpr std::size_t max_len = desc_size - 1;
    constexpr std::size_t max_with_driver = max_len - 4;  // " [", one character, "]"
    copy_str(dst, desc_size, prefix != nullptr ? prefix : "");
    const std::size_t lp = std::strlen(dst);
    if (prefix != nullptr && std::strlen(prefix) > lp) return;  // the prefix alone was cut
    copy_str(dst + lp, desc_size - lp, text);
    const std::size_t len = lp + std::strlen(dst + lp);
    if (lp + std::strlen(text) > max_len || driver[0] == '\0' || len > max_with_driver) return;
    dst[len] = ' ';
    dst[len + 1] = '[';
    copy_str(dst + len + 2, max_len - len - 2, driver);
    const std::size_t kept = std::strlen(dst + len + 2);
    if (kept == 0) {
        dst[len] = '\0';
        return;
    }
    dst[len + 2 + kept] = ']';
    dst[len + 3 + kept] = '\0';
}

// Hands out a file's lines as fgets into a buffer of `size` bytes would: at most size - 1 bytes
// at a time, so a longer line comes in pieces. A piece that lies whole in the read buffer is
// handed out in place; only one that straddles two reads is gathered into `scratch`.
class line_reader {
  public:
    // cppcheck-suppress uninitMemberVar ; the buffer is filled before it is read
    line_reader(int fd, walk_state &st) noexcept : fd_(fd), st_(st) {}

    // Whether a NUL byte was read so far; a file without one needs no search for it.
    [[nodiscard]] bool nul_seen() const noexcept { return nul_; }

    template <std::size_t size>
    bool next(std::string_view &piece, char (&scratch)[size]) {
        constexpr std::size_t most = size - 1;
        if (pos_ == end_ && !fill()) return false;
        std::size_t n = take(piece, most);
        if (n == most || piece.back() == '\n' || pos_ < end_) return true;
        // The piece runs to the end of the buffer: gather it with what the next read brings.
        std::memcpy(scratch, piece.data(), n);
        while (n < most && fill()) {
            std::string_view more;
            const std::size_t got = take(more, most - n);
            std::memcpy(scratch + n, more.data(), got);
            n += got;
            if (scratch[n - 1] == '\n' || pos_ < end_) break;
        }
        piece = std::string_view(scratch, n);
        return true;
    }

  private:
    // The next piece of at most `most` bytes of the buffer, up to and with a line feed.
    std::size_t take(std::string_view &piece, std::size_t most) {
        const std::size_t room = std::min(end_ - pos_, most);
        const char *from = buf_ + pos_;
        const auto *nl = static_cast<const char *>(std::memchr(from, '\n', room));
        const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - from) + 1 : room;
        piece = std::string_view(from, n);
        pos_ += n;
        return n;
    }

    // A short read is the end: files and sysfs attributes return all they hold up to the size
    // asked for, so the read that would return 0 is saved.
    bool fill() {
        if (done_ || total_ >= uevent_max) return false;
        const std::size_t want = std::min(sizeof buf_, uevent_max - total_);
        end_ = read_some(fd_, buf_, want, st_);
        pos_ = 0;
        total_ += end_;
        done_ = end_ < want;
        nul_ = nul_ || std::memchr(buf_, '\0', end_) != nullptr;
        return end_ > 0;
    }

    int fd_;
    walk_state &st_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::size_t total_ = 0;
    bool done_ = false;
    bool nul_ = false;
    char buf_[uevent_chunk];
};

// Reads a uevent file (relative to `dirfd`): every key of `keys` that occurs sets its
// destination, the last occurrence winning; every destination is emptied first. False when the
// file could not be opened.
bool parse_uevent_at(int dirfd, const char *path, std::span<const uevent_key> keys,
                     walk_state &st) {
    for (const uevent_key &k : keys) k.dst[0] = '\0';
    const fd_handle fd(open_at(dirfd, path, st));
    if (!fd) return false;
    line_reader lines(fd.get(), st);
    char scratch[line_size];
    std::string_view text;
    while (lines.next(text, scratch)) {
        // A line's text ends at a NUL, as a C string read by fgets would.
        if (const auto nul = lines.nul_seen() ? text.find('\0') : std::string_view::npos;
            nul != std::string_view::npos) {
            text.remove_suffix(text.size() - nul);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        // Every key ends in its one '=': a line holds a key when the text up to its first '='
        // is that key.
        const std::string_view key(text.data(), text.find('=') + 1);
        const auto k = std::ranges::find(keys, key, &uevent_key::key);
        if (k != keys.end()) {
            copy_prefix(k->dst, k->size, text.data() + k->key.size(), text.size() - k->key.size());
        }
    }
    return true;
}

struct vendor_name {
    unsigned long id;
    const char *name;  // cppcheck-suppress unusedStructMember
};

constexpr std::array<vendor_name, 8> vendor_names = {{
    {0x1002, "AMD"},
    {0x10DE, "NVIDIA"},
    {0x1234, "QEMU"},
    {0x14E4, "Broadcom"},
    {0x15AD, "VMware"},
    {0x1AF4, "Red Hat (virtio)"},
    {0x1B36, "QEMU"},
    {0x8086, "Intel"},
}};

constexpr bool ids_rise() {
    for (std::size_t i = 1; i < vendor_names.size(); ++i) {
        if (vendor_names[i - 1].id >= vendor_names[i].id) return false;
    }
    return true;
}
static_assert(ids_rise(), "vendor ids must rise strictly");

const char *vendor_lookup(unsigned long id) {
    const auto *v = std::ranges::find(vendor_names, id, &vendor_name::id);
    return v != vendor_names.end() ? v->name : nullptr;
}

// The vendor text of a vendor id such as "8086" or "0x8086": "Intel (8086)", or the id alone.
void format_vendor(const char *text, char (&dst)[vendor_size]) {
    char token[32];
    copy_prefix(token, sizeof token, text, std::strcspn(text, ":"));
    if (token[0] == '\0') {
        dst[0] = '\0';
        return;
    }
    const bool prefixed = token[0] == '0' && token[1] == 'x' && token[2] != '\0';
    const char *name = vendor_lookup(std::strtoul(prefixed ? token + 2 : token, nullptr, 16));
    if (name == nullptr) {
        copy_str(dst, sizeof dst, token);
        return;
    }
    text_builder(dst).add(name).add(" (").add(token).add(")");
}

// Base-class names, indexed by base class 0x00 to 0x13; 0xFF is "Vendor-specific".
constexpr std::array<const char *, 0x14> class_names = {
    "Unclassified",
    "Mass storage",
    "Network",
    "Display",
    "Multimedia",
    "Memory",
    "Bridge",
    "Communication",
    "System peripheral",
    "Input",
    "Docking",
    "Processor",
    "Serial bus",
    "Wireless",
    "Intelligent I/O",
    "Satellite",
    "Encryption",
    "Signal processing",
    "Processing accelerators",
    "Non-essential instrumentation",
};

// "Bridge (0x060400)": the base class's name and the low 24 bits; "PCI" for code 0.
void format_class(unsigned long code, char (&dst)[class_size]) {
    if (code == 0) {
        copy_str(dst, sizeof dst, "PCI");
        return;
    }
    const unsigned long base = (code >> 16) & 0xFF;
    const char *name = base < class_names.size() ? class_names[base]
                       : base == 0xFF            ? "Vendor-specific"
                                                 : "PCI";
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, " (0x%06lx)", code & 0xFFFFFF);
    text_builder(dst).add(name).add(suffix);
}

// Every PCI bus entry but "." and ".." may be a device.
bool is_pci_entry_name(const char *name) {
    return name[0] != '.' || (name[1] != '\0' && (name[1] != '.' || name[2] != '\0'));
}

// One bus entry and its device directory. Attribute paths are "<entry>/<attribute>", relative
// to the bus directory's descriptor; every call reports to the walk's state.
class device_dir {
  public:
    device_dir(int busfd, const char *name, walk_state &st, version_table &versions)
        : busfd_(busfd), name_(name), st_(st), versions_(versions) {
        base_ = text_builder(path_).add(name).add("/").length();
        (void)st_.take_absent();
    }

    int read(const char *attr, char *dst, std::size_t size) {
        return read_file_trim_at(busfd_, at(attr), dst, size, st_);
    }

    bool uevent(std::span<const uevent_key> keys) {
        return parse_uevent_at(busfd_, at("uevent"), keys, st_);
    }

    // Without a DRIVER= line, the driver is the "driver" link's last component.
    void driver_from_link(char (&driver)[driver_size]) {
        if (driver[0] == '\0') basename_of_link_at(busfd_, at("driver"), driver, st_);
    }

    void module_version(const char *driver, char (&dst)[version_size]) {
        versions_.lookup(driver, dst, st_);
    }

    // For an entry whose first file could not be opened: whether it is a directory (the stat
    // follows the link; a dangling link, a loop or a plain file is no device).
    bool is_directory() {
        (void)st_.take_absent();
        return stands();
    }

    // True when the device met an absent file or link and its entry is gone from the bus
    // directory since: it was unplugged while it was read. Costs a call only after an absence.
    bool vanished() { return st_.take_absent() && !stands(); }

  private:
    const char *at(const char *attr) {
        copy_str(path_ + base_, sizeof path_ - base_, attr);
        return path_;
    }

    bool stands() {
        struct stat sb {};
        const int r =
            retried([&] { return fstatat(busfd_, name_, &sb, 0); }, [](int rc) { return rc != 0; });
        if (r != 0) {
            st_.failed(errno);
            return false;
        }
        return S_ISDIR(sb.st_mode);
    }

    int busfd_;
    const char *name_;
    walk_state &st_;
    version_table &versions_;
    char path_[path_size];
    std::size_t base_;
};

// `id`: the bus's prefix and at most 123 characters of the name.
void set_id(drv_device &rec, const char *prefix, const char *name) {
    const std::size_t n = copy_prefix(rec.id, sizeof rec.id, prefix, std::strlen(prefix));
    copy_str(rec.id + n, id_name_max + 1, name);
}

// Sets `desc` and `vendor` of a PCI function without a PCI id: the "vendor" and "device" files
// stand in for it.
void describe_by_files(drv_device &rec, device_dir &dev, const char *name, const char *driver) {
    char vendor_line[pci_line_size];
    char device_line[pci_line_size];
    (void)dev.read("vendor", vendor_line, sizeof vendor_line);
    (void)dev.read("device", device_line, sizeof device_line);
    char device_text[device_text_size];
    if (vendor_line[0] != '\0' && device_line[0] != '\0') {
        text_builder(device_text).add(vendor_line).add(":").add(device_line);
    } else {
        copy_str(device_text, sizeof device_text, name);
    }
    make_desc(rec.desc, "PCI ", device_text, driver);
    if (vendor_line[0] != '\0') format_vendor(vendor_line, rec.vendor);
}

// A PCI address as the kernel names a function: DDDD:BB:DD.F, hexadecimal digits.
bool is_pci_address(const char *s) {
    // The domain is printed with %04x of an int: four to eight digits.
    std::size_t domain = 0;
    while (domain < 8 && std::isxdigit(static_cast<unsigned char>(s[domain])) != 0) ++domain;
    if (domain < 4) return false;
    constexpr std::string_view shape = ":xx:xx.x";
    const char *rest = s + domain;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'x' ? std::isxdigit(static_cast<unsigned char>(rest[i])) != 0
                                        : rest[i] == shape[i];
        if (!ok) return false;
    }
    return rest[shape.size()] == '\0';
}

// Fills `rec` for the PCI function of the bus entry `name`; false when the entry is no device,
// or no longer one.
bool fill_pci_record(drv_device &rec, device_dir &dev, const char *name) {
    char driver[driver_size];
    char pci_id[pci_id_size];
    char pci_class[pci_class_size];
    char slot[slot_size];
    const std::array<uevent_key, 4> keys = {{
        {"DRIVER=", driver, sizeof driver},
        {"PCI_ID=", pci_id, sizeof pci_id},
        {"PCI_CLASS=", pci_class, sizeof pci_class},
        {"PCI_SLOT_NAME=", slot, sizeof slot},
    }};
    if (!dev.uevent(keys) && !dev.is_directory()) return false;
    dev.driver_from_link(driver);

    // The slot name is the address that names the entry, unless a driver renamed the device
    // (dev_set_name): then the entry's name, which stays the address. A slot name equal to the
    // entry's, as nearly always, needs no look at its shape.
    const bool slot_names_it = std::strcmp(slot, name) == 0 || is_pci_address(slot);
    set_id(rec, "pci:", slot_names_it ? slot : name);
    copy_str(rec.driver, sizeof rec.driver, driver);

    if (pci_id[0] != '\0') {
        make_desc(rec.desc, "PCI ", pci_id, driver);
        char token[vendor_token_size];
        copy_prefix(token, sizeof token, pci_id, std::strcspn(pci_id, ":"));
        if (token[0] != '\0') format_vendor(token, rec.vendor);
    } else {
        describe_by_files(rec, dev, name, driver);
    }

    // uevent writes the class in hex without prefix; the "class" file with "0x", hence base 0.
    unsigned long code = 0;
    if (pci_class[0] != '\0') {
        code = std::strtoul(pci_class, nullptr, 16);
    } else {
        char class_line[pci_line_size];
        if (dev.read("class", class_line, sizeof class_line) == 0) {
            code = std::strtoul(class_line, nullptr, 0);
        }
    }
    format_class(code, rec.class_);
    if (dev.vanished()) return false;
    dev.module_version(driver, rec.driver_version);
    return true;
}

// "usb" followed by one or more decimal digits names a root hub.
bool is_root_hub(std::string_view name) {
    return name.size() > 3 && has_prefix(name, "usb") &&
           name.find_first_not_of("0123456789", 3) == std::string_view::npos;
}

// Root hubs, interfaces ("1-1:1.0") and names without a port path ("-") are no devices.
bool is_usb_entry_name(const char *entry) {
    const std::string_view name(entry);
    return !is_root_hub(name) && name.find(':') == std::string_view::npos &&
           name.find('-') != std::string_view::npos;
}

// Fills `rec` for the USB device of the bus entry `name`; false when the entry is no device, or
// no longer one. A device without a vendor id gets no record, so its first read also tells an
// entry that is no directory.
bool fill_usb_record(drv_device &rec, device_dir &dev, const char *name) {
    char vendor_id[usb_id_size];
    char product_id[usb_id_size];
    if (dev.read("idVendor", vendor_id, sizeof vendor_id) != 0) return false;
    (void)dev.read("idProduct", product_id, sizeof product_id);
    char driver[driver_size];
    const std::array<uevent_key, 1> keys = {{{"DRIVER=", driver, sizeof driver}}};
    (void)dev.uevent(keys);
    dev.driver_from_link(driver);
    char manufacturer[usb_string_size];
    char product[usb_string_size];
    (void)dev.read("manufacturer", manufacturer, sizeof manufacturer);
    (void)dev.read("product", product, sizeof product);

    set_id(rec, "usb:", name);
    copy_str(rec.driver, sizeof rec.driver, driver);

    if (product[0] != '\0') {
        char work[desc_size];
        text_builder text(work);
        if (manufacturer[0] != '\0') text.add(manufacturer).add(" ");
        text.add(product);
        make_desc(rec.desc, nullptr, work, driver);
    } else {
        char ids[usb_ids_size];
        text_builder(ids).add(vendor_id).add(":").add(product_id[0] != '\0' ? product_id : "????");
        make_desc(rec.desc, "USB ", ids, driver);
    }

    // At most 127 + 4 + 31 + 1 characters: the field never cuts the vendor text.
    if (manufacturer[0] != '\0') {
        text_builder(rec.vendor).add(manufacturer).add(" (0x").add(vendor_id).add(")");
    } else {
        text_builder(rec.vendor).add("0x").add(vendor_id);
    }
    copy_str(rec.class_, sizeof rec.class_, "USB");
    if (dev.vanished()) return false;
    dev.module_version(driver, rec.driver_version);
    return true;
}

// The next entry of the bus listing; null at its end, and null with `failed` set when the listing
// broke off.
const dirent *next_entry(DIR *dir, walk_state &st, bool &failed) {
    const dirent *e = retried(
        [dir] {
            errno = 0;
            return readdir(dir);
        },
        [](const dirent *r) { return r == nullptr && errno != 0; });
    failed = e == nullptr && errno != 0;
    if (failed) st.failed(errno);
    return e;
}

// How a walker tells devices: by the entry's name alone, then by what its files hold.
struct bus_rules {
    const char *path;
    bool (*named)(const char *name);
    bool (*fill)(drv_device &rec, device_dir &dev, const char *name);
};

constexpr bus_rules pci_rules = {pci_bus, is_pci_entry_name, fill_pci_record};
constexpr bus_rules usb_rules = {usb_bus, is_usb_entry_name, fill_usb_record};

// What the walks of one request share: the module versions read so far, and whether /sys/bus
// was found, which is asked only when a bus directory is missing.
struct request_state {
    version_table versions;
    bool sysfs_found = false;
};

// Why a bus directory could not be opened: 0 for a machine without that bus (its directory is
// missing on a mounted sysfs), -1 with the message set otherwise. A /sys/bus that is missing or
// no directory (the stat follows a link) is no sysfs.
[[nodiscard]] int unopened_bus(walk_state &st, request_state &req) {
    if (st.refused()) return st.fail();
    if (st.last() != fault::missing) {
        drv_set_error("%s", msg_opendir);
        return -1;
    }
    if (req.sysfs_found) return 0;
    struct stat sb {};
    const int r = retried([&sb] { return fstatat(AT_FDCWD, sysfs_bus, &sb, 0); },
                          [](int rc) { return rc != 0; });
    if (r != 0) {
        st.failed(errno);
        if (st.refused()) return st.fail();
    }
    if ((r != 0 && st.last() == fault::missing) || (r == 0 && !S_ISDIR(sb.st_mode))) {
        drv_set_error("%s", msg_unmounted);
        return -1;
    }
    req.sysfs_found = true;
    return 0;
}

// Walks one bus directory: every entry whose name may be a device is read, and its record
// pushed unless it turns out to be none. 0 when the listing ended, also when the machine has no
// such bus; -1 with the message set otherwise.
[[nodiscard]] int walk_bus(const bus_rules &bus, drv_inventory *inv, request_state &req) {
    walk_state st;
    const dir_handle dir(
        retried([&bus] { return opendir(bus.path); }, [](const DIR *d) { return d == nullptr; }));
    if (!dir) {
        st.failed(errno);
        return unopened_bus(st, req);
    }
    const int busfd = dirfd(dir.get());
    bool failed = false;
    while (const dirent *e = next_entry(dir.get(), st, failed)) {
        if (!bus.named(e->d_name)) continue;
        device_dir dev(busfd, e->d_name, st, req.versions);
        drv_device rec{};
        const bool keep = bus.fill(rec, dev, e->d_name);
        if (st.refused()) return st.fail();
        if (keep && drv_inventory_push(inv, &rec) != 0) return -1;
    }
    if (st.refused()) return st.fail();
    if (failed) {
        drv_set_error("%s", msg_readdir);
        return -1;
    }
    return 0;
}

[[nodiscard]] int enumerate_pci(drv_inventory *inv, request_state &req) {
    return walk_bus(pci_rules, inv, req);
}

[[nodiscard]] int enumerate_usb(drv_inventory *inv, request_state &req) {
    return walk_bus(usb_rules, inv, req);
}

// The uevent counter, read when the object is made and again by moved(): one descriptor, the
// later readings by pread at offset 0, as sysfs serves an attribute afresh there. Without a
// readable counter (a fake tree, an old kernel) nothing is compared and nothing has moved; a
// refused open or read is kept, as in a walk.
class event_counter {
  public:
    event_counter() noexcept : fd_(open_at(AT_FDCWD, uevent_seqnum, st_)) {
        if (fd_) len_ = read_some(fd_.get(), value_, sizeof value_, st_);
    }

    [[nodiscard]] bool refused() const noexcept { return st_.refused(); }
    [[nodiscard]] int fail() const noexcept { return st_.fail(); }

    // Whether the counter changed since the last reading; the new value is kept for the next.
    bool moved() {
        if (len_ == 0) return false;
        char now[seqnum_size]{};
        const ssize_t got = retried([&] { return pread(fd_.get(), now, sizeof now, 0); },
                                    [](ssize_t r) { return r < 0; });
        if (got <= 0) {
            if (got < 0) st_.failed(errno);
            len_ = 0;
            return false;
        }
        const auto n = static_cast<std::size_t>(got);
        const bool same = n == len_ && std::memcmp(now, value_, n) == 0;
        std::memcpy(value_, now, n);
        len_ = n;
        return !same;
    }

  private:
    walk_state st_;  // made before fd_, whose open reports to it
    fd_handle fd_;
    char value_[seqnum_size]{};
    std::size_t len_ = 0;  // 0: no counter to compare
};

}  // namespace drv_posix

extern "C" {

const char *drv_plat_name(void) {
    return "linux";
}

// The walk is vouched for by the uevent counter: when it moved while the buses were read, some
// device may have been read across a change, and the records of this call are dropped and the
// buses read again, at most walks_max times in all; the last walk stands.
int drv_plat_enumerate(drv_inventory *inv) {
    drv_posix::event_counter counter;
    if (counter.refused()) return counter.fail();
    const std::size_t held = inv->count;
    drv_posix::request_state req;
    for (int walk = 1;; ++walk) {
        if (drv_posix::enumerate_pci(inv, req) != 0 || drv_posix::enumerate_usb(inv, req) != 0)
            return -1;
        const bool moved = counter.moved();
        if (counter.refused()) return counter.fail();
        if (!moved || walk == drv_posix::walks_max) return 0;
        inv->count = held;
        // A module loaded or unloaded since is read again.
        req.versions = drv_posix::version_table{};
    }
}

}  // extern "C"
