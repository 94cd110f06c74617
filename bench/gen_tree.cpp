// gen_tree - writes a synthetic sysfs tree with N devices below OUT/sys.
//
//   gen_tree OUT N
//
// About 70% of the N devices are PCI functions (a host bridge and PCIe root ports per domain,
// sixteen endpoint functions behind each port, xHCI controllers among them) and 30% are USB
// devices below the root hubs of those controllers, each with its interfaces. The files look like
// a kernel's: uevent files with the keys a kernel writes, attribute files with a line each, a
// binary PCI config space, power/ directories, driver and subsystem links, /sys/bus/*/devices
// links, /sys/bus/*/drivers directories and /sys/module/<module>/ with a version file for some
// modules (driver names with '-' have modules with '_').
//
// Every tenth endpoint function is bound to the driver "zorbanet" and every tenth USB device is
// made by "Zorbatek Ltd", so a query "zorba" matches about a tenth of the devices. About one
// endpoint in seven has no driver, and a few USB devices have none.
//
// The tree depends on N alone. OUT/sys must not hold an older tree.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_root;  // OUT, every path below is relative to it

// Reads errno for the message, so call it straight after the call that failed. Whatever was
// already written below OUT stays there.
[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "gen_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void make_dir(const std::string &rel) {
    const std::string p = g_root + "/" + rel;
    // An existing directory is accepted because make_dirs asks for shared prefixes such as "sys"
    // and "sys/bus" once for each path it is given.
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + p);
}

// mkdir -p for a path relative to OUT.
void make_dirs(const std::string &rel) {
    // Makes the prefix that ends before each slash, shortest first: for "sys/bus/pci" that is
    // "sys", then "sys/bus". The full path is made after the loop.
    for (std::size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) {
        make_dir(rel.substr(0, i));
    }
    make_dir(rel);
}

void put(const std::string &rel, const void *data, std::size_t n) {
    const std::string p = g_root + "/" + rel;
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + p);
    // A short write ends the run instead of being continued. With n == 0 the file is still created
    // and left empty, which the driver uevent files rely on.
    if (n > 0 && write(fd, data, n) != static_cast<ssize_t>(n)) die("write " + p);
    close(fd);
}

// Writes the text without a terminating NUL and adds no newline, so callers supply the "\n"
// themselves.
void put(const std::string &rel, const std::string &text) {
    put(rel, text.data(), text.size());
}

// A symbolic link at `at` (relative to OUT) to `to` (also relative to OUT), written relative
// to the link's directory as the kernel writes them.
void link_to(const std::string &at, const std::string &to) {
    // Both start with "sys/": the link climbs to sys/ and descends from there.
    std::size_t up = 0;
    // Counts the slashes in the link's own path. For "sys/bus/pci/devices/0000:00:00.0" that is 4,
    // and the loop below, starting at 1, adds three "../" to climb from devices/ to sys/.
    for (char c : at) up += c == '/' ? 1 : 0;
    std::string target;
    for (std::size_t i = 1; i < up; ++i) target += "../";
    // Cuts off the leading "sys/", so the example continues as
    // "../../../devices/pci0000:00/0000:00:00.0".
    target += to.substr(4);
    const std::string p = g_root + "/" + at;
    // symlink does not look at the target, so a link may be written before the directory it points
    // to. An existing name makes it fail, so two devices may not share a bus entry and a second
    // run over the same tree stops.
    if (symlink(target.c_str(), p.c_str()) != 0) die("symlink " + p);
}

// The format attribute lets the compiler check the arguments against the format string. It sits on
// a separate declaration because GCC does not take it in this position on a definition.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    // Text beyond 511 characters is cut off without an error, so longer file contents are put
    // together from several calls.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// splitmix64: the same tree for the same N.
std::uint64_t g_seed = 0x6b657374726e6521ULL;
// Each call moves g_seed on by a fixed step, so a result depends on how many draws came before it.
// Adding, dropping or reordering a draw changes the choices that follow, first for the endpoints
// and then for the USB devices.
std::uint64_t next_random() {
    std::uint64_t z = (g_seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The name becomes a directory below sys/module, so it is spelled with '_' even where the driver's
// name has '-'.
struct module_info {
    const char *name;
    const char *version;  // null: the module directory has no version file
};

// Modules of the drivers below; drivers not listed are built in and have no directory.
const module_info modules[] = {
    {"e1000e", "3.2.6-k"},    {"igb", "5.15.0-k"},
    {"ahci", "3.0"},          {"nvme", "1.0"},
    {"virtio_pci", "1"},      {"vfio_pci", "0.2"},
    {"mlx5_core", "5.0-0"},   {"zorbanet", "2.4.1"},
    {"amdgpu", nullptr},      {"snd_hda_intel", nullptr},
    {"bochs_drm", nullptr},   {"xhci_hcd", nullptr},
    {"xhci_pci", nullptr},    {"r8169", nullptr},
    {"i801_smbus", nullptr},  {"usbhid", nullptr},
    {"usb_storage", nullptr}, {"uas", nullptr},
    {"btusb", "0.8"},         {"usbip_host", "1.0.0"},
};

// cls holds three bytes, from high to low base class, subclass and interface: 0x0c0330 is 0c, 03
// and 30. Driver and module are kept apart because their names can differ. A weight of 0 marks a
// profile that main assigns itself instead of drawing it.
struct pci_profile {
    unsigned vendor, device, cls, sub_vendor, sub_device, revision;
    const char *driver;  // null: unbound
    const char *module;  // null: built in
    unsigned weight;
};

// write_pci_function recognises the host bridge by the address of this object, so a copy with the
// same values would not be treated as one.
const pci_profile host_bridge = {0x8086, 0x0d57,  0x060000, 0x8086, 0x7270,
                                 0x01,   nullptr, nullptr,  0};
const pci_profile root_port = {0x8086, 0xa110,     0x060400, 0x17aa, 0x2292,
                               0xf1,   "pcieport", nullptr,  0};
// The driver and its module have different names here: the driver's module link leads to xhci_pci,
// while a lookup by driver name ends at the separate xhci_hcd directory. Neither has a version
// file.
const pci_profile xhci = {0x8086, 0xa36d,     0x0c0330,   0x17aa, 0x2292,
                          0x10,   "xhci_hcd", "xhci_pci", 0};
const pci_profile zorbanet = {0x1d99, 0x0100,     0x020000,   0x1d99, 0x0001,
                              0x02,   "zorbanet", "zorbanet", 0};

// The weights add up to 82, and the unbound rows hold 12 of them, which gives the one in seven.
// Changing a weight shifts that share and also the mapping of every draw.
const pci_profile endpoints[] = {
    {0x8086, 0x15bb, 0x020000, 0x17aa, 0x2292, 0x10, "e1000e", "e1000e", 8},
    {0x8086, 0x1533, 0x020000, 0x15d9, 0x1533, 0x03, "igb", "igb", 6},
    {0x8086, 0xa352, 0x010601, 0x17aa, 0x2292, 0x10, "ahci", "ahci", 6},
    {0x144d, 0xa808, 0x010802, 0x144d, 0xa801, 0x00, "nvme", "nvme", 10},
    {0x1af4, 0x1041, 0x020000, 0x1af4, 0x1100, 0x01, "virtio-pci", "virtio_pci", 10},
    {0x1af4, 0x1042, 0x010000, 0x1af4, 0x1100, 0x01, "virtio-pci", "virtio_pci", 8},
    {0x8086, 0x2922, 0x010601, 0x1af4, 0x1100, 0x02, "vfio-pci", "vfio_pci", 3},
    {0x15b3, 0x1017, 0x020000, 0x15b3, 0x0020, 0x00, "mlx5_core", "mlx5_core", 4},
    {0x1002, 0x73bf, 0x030000, 0x1002, 0x0e3a, 0xc1, "amdgpu", "amdgpu", 3},
    {0x8086, 0xa348, 0x040300, 0x17aa, 0x2292, 0x10, "snd_hda_intel", "snd_hda_intel", 4},
    {0x1234, 0x1111, 0x030000, 0x1af4, 0x1100, 0x02, "bochs-drm", "bochs_drm", 2},
    {0x10ec, 0x8168, 0x020000, 0x10ec, 0x0123, 0x15, "r8169", "r8169", 3},
    {0x8086, 0xa323, 0x0c0500, 0x17aa, 0x2292, 0x10, "i801_smbus", "i801_smbus", 3},
    // Unbound functions, about one in seven.
    {0x10de, 0x1eb8, 0x030200, 0x10de, 0x12a2, 0xa1, nullptr, nullptr, 5},
    {0x8086, 0xa324, 0x0c8000, 0x17aa, 0x2292, 0x10, nullptr, nullptr, 3},
    {0x14e4, 0x165f, 0x020000, 0x1028, 0x1f5b, 0x00, nullptr, nullptr, 2},
    {0x1b36, 0x0001, 0x060400, 0x0000, 0x0000, 0x00, nullptr, nullptr, 2},
};

// A row of a profile table, drawn with the rows' weights.
template <typename T, std::size_t N>
const T &pick_weighted(const T (&table)[N]) {
    // The sum must not be zero, since the draw is taken modulo it. That is why the profiles of
    // weight 0 stay outside the tables.
    unsigned total = 0;
    for (const T &p : table) total += p.weight;
    unsigned r = static_cast<unsigned>(next_random() % total);
    for (const T &p : table) {
        // Each row covers as many values of r as its weight. In endpoints, r = 10 passes the first
        // row (weight 8), becomes 2, and lands in the second (weight 6).
        if (r < p.weight) return p;
        r -= p.weight;
    }
    // Not reached, because r starts below the sum of the weights; it gives the function a value on
    // every path.
    return table[0];
}

const pci_profile &pick_endpoint() {
    return pick_weighted(endpoints);
}

// iface_driver binds the interfaces only. The driver of the device itself is an argument of
// write_usb_device, so a device can be unbound while its interfaces are bound.
struct usb_profile {
    unsigned vendor, product, bcd, dev_class;
    const char *manufacturer;  // null: no file
    const char *product_name;  // null: no file
    const char *iface_driver;  // null: interfaces unbound
    unsigned iface_class, iface_sub, iface_proto, interfaces, weight;
};

// Device class 9 is what write_usb_device tests to give a device the hub values in TYPE,
// bDeviceProtocol and maxchild.
const usb_profile usb_hub = {0x05e3, 0x0608, 0x8537, 9, nullptr, "USB2.0 Hub",
                             "hub",  9,      0,      1, 1,       0};
const usb_profile zorba_usb = {
    0x1d99, 0x0100, 0x0210, 0, "Zorbatek Ltd", "Zorba Sensor", "usbhid", 3, 0, 0, 1, 0};

// The weights add up to 43. Rows with a null manufacturer or product name produce devices that
// lack that file, so readers also meet missing attributes.
const usb_profile usb_devices[] = {
    {0x046d, 0xc52b, 0x1211, 0, "Logitech", "USB Receiver", "usbhid", 3, 1, 2, 2, 10},
    {0x0bda, 0x0129, 0x3960, 0, "Generic", "USB2.0-CRW", nullptr, 0xff, 0xff, 0xff, 1, 6},
    {0x8087, 0x0029, 0x0001, 0xe0, nullptr, nullptr, "btusb", 0xe0, 1, 1, 2, 6},
    {0x0781, 0x5583, 0x0100, 0, "SanDisk", "Ultra Fit", "usb-storage", 8, 6, 0x50, 1, 6},
    {0x1050, 0x0407, 0x0526, 0, "Yubico", "YubiKey OTP+FIDO+CCID", "usbhid", 3, 1, 1, 2, 4},
    {0x0951, 0x1666, 0x0110, 0, "Kingston", "DataTraveler 3.0", "uas", 8, 6, 0x62, 1, 4},
    {0x413c, 0x2113, 0x0110, 0, nullptr, "Dell KB216 Wired Keyboard", "usbhid", 3, 1, 1, 1, 4},
    {0x04f2, 0xb604, 0x5419, 0xef, "Chicony Electronics Co.,Ltd.", nullptr, nullptr, 0x0e, 1, 0, 2,
     3},
};

const usb_profile &pick_usb() {
    return pick_weighted(usb_devices);
}

// Little-endian stores into a config space image.
void store16(unsigned char *cfg, std::size_t at, unsigned v) {
    // The low byte goes first: 0x8086 is stored as 86 80.
    cfg[at] = static_cast<unsigned char>(v & 0xff);
    cfg[at + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

// For an endpoint, profile stays null until main's second pass fills it in; that null is also how
// the pass tells endpoints from bridges and ports. It must be set before write_pci_function, which
// dereferences it.
struct pci_fn {
    unsigned domain, bus, dev, fn;
    std::string dir;  // relative to OUT
    const pci_profile *profile;
    unsigned secondary;  // root ports: the bus behind them
};

// All parts are hexadecimal: domain 0, bus 1, device 3, function 2 gives "0000:01:03.2". The
// result names both the device directory and its bus link, so it must be unique in the tree.
std::string slot_name(const pci_fn &f) {
    return fmt("%04x:%02x:%02x.%x", f.domain, f.bus, f.dev, f.fn);
}

void write_power(const std::string &dir) {
    make_dir(dir + "/power");
    put(dir + "/power/control", "auto\n");
    put(dir + "/power/runtime_status", "active\n");
    put(dir + "/power/runtime_usage", "0\n");
    put(dir + "/power/runtime_enabled", "enabled\n");
    put(dir + "/power/async", "enabled\n");
    put(dir + "/power/runtime_active_kids", "0\n");
}

// Expects the parent directory to exist, except for a host bridge, whose parent it makes itself.
// Callers therefore write a port before the endpoints behind it. The irq number also picks the
// memory range in the resource file.
void write_pci_function(const pci_fn &f, unsigned irq) {
    const pci_profile &p = *f.profile;
    const std::string d = f.dir;
    const std::string slot = slot_name(f);
    if (f.profile == &host_bridge) make_dir(d.substr(0, d.rfind('/')));  // the domain's root
    make_dir(d);
    std::string ue;
    // An unbound function gets neither this line nor the driver link further down; the two
    // conditions have to stay the same.
    if (p.driver != nullptr) ue += fmt("DRIVER=%s\n", p.driver);
    // PCI_CLASS has no leading zero, so 0x0c0330 is written as C0330, while the class file below
    // pads it to 0x0c0330.
    ue += fmt("PCI_CLASS=%X\nPCI_ID=%04X:%04X\nPCI_SUBSYS_ID=%04X:%04X\nPCI_SLOT_NAME=%s\n", p.cls,
              p.vendor, p.device, p.sub_vendor, p.sub_device, slot.c_str());
    // The class is split into its three bytes: 0x0c0330 ends the string with bc0Csc03i30.
    const std::string modalias =
        fmt("pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", p.vendor, p.device, p.sub_vendor,
            p.sub_device, p.cls >> 16, (p.cls >> 8) & 0xff, p.cls & 0xff);
    ue += "MODALIAS=" + modalias + "\n";
    put(d + "/uevent", ue);
    put(d + "/vendor", fmt("0x%04x\n", p.vendor));
    put(d + "/device", fmt("0x%04x\n", p.device));
    put(d + "/class", fmt("0x%06x\n", p.cls));
    put(d + "/subsystem_vendor", fmt("0x%04x\n", p.sub_vendor));
    put(d + "/subsystem_device", fmt("0x%04x\n", p.sub_device));
    put(d + "/revision", fmt("0x%02x\n", p.revision));
    put(d + "/irq", fmt("%u\n", irq));
    put(d + "/numa_node", "-1\n");
    put(d + "/local_cpus", "ffff\n");
    put(d + "/local_cpulist", "0-15\n");
    put(d + "/enable", "1\n");
    put(d + "/d3cold_allowed", "1\n");
    put(d + "/msi_bus", "1\n");
    put(d + "/broken_parity_status", "0\n");
    put(d + "/consistent_dma_mask_bits", "64\n");
    put(d + "/dma_mask_bits", "64\n");
    put(d + "/driver_override", "(null)\n");
    put(d + "/ari_enabled", "0\n");
    put(d + "/power_state", "D0\n");
    put(d + "/modalias", modalias + "\n");
    // Ranges start 64 KiB apart and span 16 KiB, so they do not overlap: irq 16 gives 0xfe100000
    // to 0xfe103fff. The sum needs 64 bits, since irq 512 already reaches 0x100000000.
    const unsigned long long bar = 0xfe000000ULL + (static_cast<unsigned long long>(irq) << 16);
    std::string res = fmt("0x%016llx 0x%016llx 0x0000000000040200\n", bar, bar + 0x3fff);
    // Twelve empty ranges follow the first one, so the file has 13 lines.
    for (int i = 1; i < 13; ++i)
        res += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    put(d + "/resource", res);

    unsigned char cfg[256] = {};
    store16(cfg, 0x00, p.vendor);
    store16(cfg, 0x02, p.device);
    store16(cfg, 0x04, 0x0406);
    store16(cfg, 0x06, 0x0010);
    cfg[0x08] = static_cast<unsigned char>(p.revision);
    // The class is stored from its lowest byte upwards: 0x0c0330 becomes 30 03 0c.
    cfg[0x09] = static_cast<unsigned char>(p.cls & 0xff);
    cfg[0x0a] = static_cast<unsigned char>((p.cls >> 8) & 0xff);
    cfg[0x0b] = static_cast<unsigned char>(p.cls >> 16);
    // Ignores the interface byte: a root port's 0x060400 gives 0x0604 and counts as a bridge,
    // while the host bridge's 0x060000 gives 0x0600 and gets the ordinary header.
    const bool bridge = (p.cls >> 8) == 0x0604;
    cfg[0x0e] = bridge ? 1 : 0;
    if (bridge) {
        // Primary, secondary and subordinate bus. The last two are equal because no further bus
        // lies behind a port's own.
        cfg[0x18] = static_cast<unsigned char>(f.bus);
        cfg[0x19] = static_cast<unsigned char>(f.secondary);
        cfg[0x1a] = static_cast<unsigned char>(f.secondary);
    } else {
        // Written for ordinary headers only, as a bridge header uses these offsets for something
        // else.
        store16(cfg, 0x2c, p.sub_vendor);
        store16(cfg, 0x2e, p.sub_device);
    }
    // The field is one byte wide, so irq 272 is stored as 0x10 while the irq file keeps the full
    // number.
    cfg[0x3c] = static_cast<unsigned char>(irq & 0xff);
    cfg[0x3d] = 1;
    put(d + "/config", cfg, sizeof cfg);
    write_power(d);

    link_to(d + "/subsystem", "sys/bus/pci");
    if (p.driver != nullptr) link_to(d + "/driver", std::string("sys/bus/pci/drivers/") + p.driver);
    link_to("sys/bus/pci/devices/" + slot, d);
}

// The last device number given out, by bus number modulo 512. Bus 513 carries on from where bus 1
// stopped, and numbers within one bus still differ.
struct usb_state {
    unsigned devnum[512] = {};
};

void write_usb_interface(const std::string &dev_dir, const std::string &iface, const usb_profile &p,
                         unsigned number) {
    const std::string d = dev_dir + "/" + iface;
    make_dir(d);
    const std::string modalias =
        fmt("usb:v%04Xp%04Xd%04Xdc%02Xdsc00dp00ic%02Xisc%02Xip%02Xin%02X", p.vendor, p.product,
            p.bcd, p.dev_class, p.iface_class, p.iface_sub, p.iface_proto, number);
    std::string ue = "DEVTYPE=usb_interface\n";
    if (p.iface_driver != nullptr) ue += fmt("DRIVER=%s\n", p.iface_driver);
    ue +=
        fmt("PRODUCT=%x/%x/%x\nTYPE=%u/0/0\nINTERFACE=%u/%u/%u\nMODALIAS=%s\n", p.vendor, p.product,
            p.bcd, p.dev_class, p.iface_class, p.iface_sub, p.iface_proto, modalias.c_str());
    put(d + "/uevent", ue);
    put(d + "/bInterfaceClass", fmt("%02x\n", p.iface_class));
    put(d + "/bInterfaceSubClass", fmt("%02x\n", p.iface_sub));
    put(d + "/bInterfaceProtocol", fmt("%02x\n", p.iface_proto));
    put(d + "/bInterfaceNumber", fmt("%02x\n", number));
    put(d + "/bAlternateSetting", " 0\n");
    put(d + "/bNumEndpoints", "01\n");
    put(d + "/authorized", "1\n");
    put(d + "/supports_autosuspend", "1\n");
    put(d + "/modalias", modalias + "\n");
    write_power(d);
    link_to(d + "/subsystem", "sys/bus/usb");
    if (p.iface_driver != nullptr) {
        link_to(d + "/driver", std::string("sys/bus/usb/drivers/") + p.iface_driver);
    }
    // Interfaces are listed in the same bus directory as devices; the ':' in the name is what lets
    // a reader such as floor.c skip them.
    link_to("sys/bus/usb/devices/" + iface, d);
}

// A USB device (or root hub) named `name` in the directory `parent`.
void write_usb_device(usb_state &st, const std::string &parent, const std::string &name,
                      unsigned busnum, const usb_profile &p, const char *driver,
                      const char *serial) {
    const std::string d = parent + "/" + name;
    make_dir(d);
    // Counting starts at 1, and main writes the root hub first, so on bus 1 the hub is device 1
    // and the devices follow from 2.
    const unsigned devnum = ++st.devnum[busnum % 512];
    // The minor number reserves 128 values for each bus: device 3 on bus 2 gets 1 * 128 + 3 - 1 =
    // 130.
    std::string ue = fmt("MAJOR=189\nMINOR=%u\nDEVNAME=bus/usb/%03u/%03u\nDEVTYPE=usb_device\n",
                         (busnum - 1) * 128 + devnum - 1, busnum, devnum);
    if (driver != nullptr) ue += fmt("DRIVER=%s\n", driver);
    ue += fmt("PRODUCT=%x/%x/%x\nTYPE=%u/0/%u\nBUSNUM=%03u\nDEVNUM=%03u\n", p.vendor, p.product,
              p.bcd, p.dev_class, p.dev_class == 9 ? 1U : 0U, busnum, devnum);
    put(d + "/uevent", ue);
    put(d + "/idVendor", fmt("%04x\n", p.vendor));
    put(d + "/idProduct", fmt("%04x\n", p.product));
    // A null name leaves the file out altogether instead of writing an empty one.
    if (p.manufacturer != nullptr) put(d + "/manufacturer", std::string(p.manufacturer) + "\n");
    if (p.product_name != nullptr) put(d + "/product", std::string(p.product_name) + "\n");
    if (serial != nullptr) put(d + "/serial", std::string(serial) + "\n");
    put(d + "/bcdDevice", fmt("%04x\n", p.bcd));
    put(d + "/bDeviceClass", fmt("%02x\n", p.dev_class));
    put(d + "/bDeviceSubClass", "00\n");
    put(d + "/bDeviceProtocol", p.dev_class == 9 ? "01\n" : "00\n");
    put(d + "/bMaxPacketSize0", "64\n");
    put(d + "/bNumConfigurations", "1\n");
    put(d + "/bNumInterfaces", fmt("%2u\n", p.interfaces));
    put(d + "/bConfigurationValue", "1\n");
    put(d + "/bmAttributes", "a0\n");
    put(d + "/bMaxPower", "100mA\n");
    put(d + "/speed", "480\n");
    put(d + "/version", " 2.00\n");
    put(d + "/busnum", fmt("%u\n", busnum));
    put(d + "/devnum", fmt("%u\n", devnum));
    put(d + "/maxchild", p.dev_class == 9 ? "4\n" : "0\n");
    put(d + "/authorized", "1\n");
    put(d + "/removable", "removable\n");
    put(d + "/quirks", "0x0\n");
    const unsigned char desc[18] = {18,
                                    1,
                                    0,
                                    2,
                                    static_cast<unsigned char>(p.dev_class),
                                    0,
                                    0,
                                    64,
                                    static_cast<unsigned char>(p.vendor & 0xff),
                                    static_cast<unsigned char>(p.vendor >> 8),
                                    static_cast<unsigned char>(p.product & 0xff),
                                    static_cast<unsigned char>(p.product >> 8),
                                    0,
                                    1,
                                    1,
                                    2,
                                    0,
                                    1};
    put(d + "/descriptors", desc, sizeof desc);
    write_power(d);
    link_to(d + "/subsystem", "sys/bus/usb");
    if (driver != nullptr) link_to(d + "/driver", std::string("sys/bus/usb/drivers/") + driver);
    link_to("sys/bus/usb/devices/" + name, d);
    // Interfaces: "<device>:1.<n>"; a root hub's device part is "<bus>-0".
    const bool root = name.compare(0, 3, "usb") == 0;
    // "usb3" gives the stem "3-0" and the interface "3-0:1.0"; a device "3-2" keeps its name and
    // gives "3-2:1.0".
    const std::string stem = root ? fmt("%u-0", busnum) : name;
    for (unsigned i = 0; i < p.interfaces; ++i) {
        write_usb_interface(d, fmt("%s:1.%u", stem.c_str(), i), p, i);
    }
}

}  // namespace

// Plans the PCI functions in memory first, then gives each endpoint a profile, and only then
// writes them. The USB part comes last, since its root hubs live inside the controller directories
// made by the PCI part.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_tree OUT N\n");
        return 2;
    }
    g_root = argv[1];
    const long n_arg = std::strtol(argv[2], nullptr, 10);
    if (n_arg < 0 || n_arg > 200000) {
        std::fprintf(stderr, "gen_tree: N must be 0 to 200000\n");
        return 2;
    }
    const unsigned n = static_cast<unsigned>(n_arg);
    // Three tenths of N, rounded to the nearest whole: N = 100 gives 30 USB and 70 PCI, N = 5
    // gives 2 and 3. N = 0 leaves a tree with modules and USB drivers but no devices.
    const unsigned usb_count = static_cast<unsigned>((n * 3 + 5) / 10);
    const unsigned pci_count = n - usb_count;
    // A controller has two root hubs of fifteen devices each.
    const unsigned controllers = (usb_count + 29) / 30;

    for (const char *d : {"sys/devices", "sys/bus/pci/devices", "sys/bus/pci/drivers",
                          "sys/bus/usb/devices", "sys/bus/usb/drivers", "sys/module"}) {
        make_dirs(d);
    }

    // PCI topology: per domain a host bridge and up to 248 root ports, sixteen endpoint
    // functions behind each port.
    std::vector<pci_fn> fns;
    unsigned endpoints_total = 0;
    // Bridges and ports count towards pci_count too, so the loops may stop in the middle of a
    // domain or port. A full domain holds 1 + 248 * 17 = 4217 functions.
    for (unsigned domain = 0; fns.size() < pci_count; ++domain) {
        const std::string root = fmt("sys/devices/pci%04x:00", domain);
        fns.push_back({domain, 0, 0, 0, root + fmt("/%04x:00:00.0", domain), &host_bridge, 0});
        for (unsigned port = 0; port < 248 && fns.size() < pci_count; ++port) {
            const unsigned secondary = port + 1;
            // Device 0 belongs to the host bridge, so ports run from 01.0 (port 0) to 1f.7 (port
            // 247), which is why 248 is the limit. Bus 0 is the root, so the bus behind port 0 is
            // 1.
            pci_fn rp{domain, 0, 1 + port / 8, port % 8, "", &root_port, secondary};
            rp.dir = root + "/" + slot_name(rp);
            fns.push_back(rp);
            for (unsigned j = 0; j < 16 && fns.size() < pci_count; ++j) {
                // Four devices of four functions each: j = 6 becomes device 1, function 2. The
                // path is filled in afterwards because slot_name needs the other fields.
                pci_fn ep{domain, secondary, j / 4, j % 4, "", nullptr, 0};
                ep.dir = rp.dir + "/" + slot_name(ep);
                fns.push_back(ep);
                ++endpoints_total;
            }
        }
    }
    // Each controller takes the place of one endpoint. N = 2 and N = 3 stop here: they ask for one
    // USB device, but their PCI share is used up by the bridge and port.
    if (endpoints_total < controllers) {
        std::fprintf(stderr, "gen_tree: N too small for its USB devices\n");
        return 2;
    }
    // At least 1 when there are controllers, thanks to the check above. For N = 100 there are 64
    // endpoints and one controller, so the stride is 64 and endpoint 32 becomes the controller.
    const unsigned stride = controllers > 0 ? endpoints_total / controllers : 0;
    std::vector<std::string> controller_dirs;
    unsigned e = 0;
    for (pci_fn &f : fns) {
        if (f.profile != nullptr) continue;
        // The size test must come first: without controllers the stride is 0, and the modulo must
        // not be evaluated. Each full stride contains one match, so the pass finds all the
        // controllers it needs.
        if (controller_dirs.size() < controllers && e % stride == stride / 2) {
            f.profile = &xhci;
            controller_dirs.push_back(f.dir);
        } else if (e % 10 == 3) {
            f.profile = &zorbanet;
        } else {
            // Only endpoints that reach this branch use up a random draw.
            f.profile = &pick_endpoint();
        }
        // Counts endpoints only, so bridges and ports do not disturb the every-tenth pattern.
        ++e;
    }

    // Drivers and modules.
    for (const module_info &m : modules) {
        const std::string d = std::string("sys/module/") + m.name;
        make_dir(d);
        put(d + "/initstate", "live\n");
        put(d + "/refcnt", "1\n");
        if (m.version != nullptr) put(d + "/version", std::string(m.version) + "\n");
    }
    auto add_driver = [](const char *bus, const char *driver, const char *module) {
        const std::string d = std::string("sys/bus/") + bus + "/drivers/" + driver;
        make_dir(d);
        put(d + "/uevent", "");
        if (module != nullptr) link_to(d + "/module", std::string("sys/module/") + module);
    };
    auto has_driver = [](const std::vector<std::string> &seen, const char *d) {
        for (const std::string &s : seen) {
            if (s == d) return true;
        }
        return false;
    };
    std::vector<std::string> pci_drivers;
    for (const pci_fn &f : fns) {
        // Each driver is added once: a second add_driver for the same name would fail on its
        // existing module link and end the run.
        if (f.profile->driver != nullptr && !has_driver(pci_drivers, f.profile->driver)) {
            pci_drivers.emplace_back(f.profile->driver);
            add_driver("pci", f.profile->driver, f.profile->module);
        }
    }
    const char *usb_drivers[][2] = {{"usb", nullptr},
                                    {"hub", nullptr},
                                    {"usbhid", "usbhid"},
                                    {"usb-storage", "usb_storage"},
                                    {"uas", "uas"},
                                    {"btusb", "btusb"},
                                    {"usbip-host", "usbip_host"}};
    // These are written whether or not a device uses them, unlike the PCI drivers, which are
    // collected from the planned functions.
    for (const auto &d : usb_drivers) add_driver("usb", d[0], d[1]);

    unsigned irq = 16;
    // fns lists each bridge before its ports and each port before its endpoints, so every parent
    // directory exists when its children are written.
    for (const pci_fn &f : fns) write_pci_function(f, irq++);

    // USB: root hubs 2c+1 (USB 2) and 2c+2 (USB 3) on controller c, fifteen devices a bus:
    // ports 1 to 11, and when the bus is full a hub on port 1 with four more behind it.
    usb_state st;
    const usb_profile root_hub2 = {
        0x1d6b, 0x0002, 0x0601, 9, "Linux 6.1.0 xhci-hcd", "xHCI Host Controller", "hub", 9,
        0,      0,      1,      0};
    usb_profile root_hub3 = root_hub2;
    root_hub3.product = 0x0003;
    unsigned made = 0;
    for (unsigned c = 0; c < controllers; ++c) {
        for (unsigned h = 0; h < 2 && made < usb_count; ++h) {
            const unsigned busnum = 2 * c + 1 + h;
            const std::string hub = fmt("usb%u", busnum);
            // The root hub's serial is the PCI address of its controller, the last part of the
            // directory path.
            const std::string serial = controller_dirs[c].substr(controller_dirs[c].rfind('/') + 1);
            // Root hubs are not added to made, so they come on top of the N devices.
            write_usb_device(st, controller_dirs[c], hub, busnum, h == 0 ? root_hub2 : root_hub3,
                             "usb", serial.c_str());
            const std::string hub_dir = controller_dirs[c] + "/" + hub;
            // Buses are filled in turn: 20 devices give 15 on the first bus and 5 on the second.
            const unsigned on_bus = std::min(15U, usb_count - made);
            for (unsigned k = 0; k < on_bus; ++k, ++made) {
                // Indexes 11 to 14 become ports 1 to 4 of the hub, such as "1-1.1" to "1-1.4" on
                // bus 1. Their parent directory is the device made at k = 0, so the hub has to be
                // written first.
                const bool nested = k >= 11;
                const std::string name =
                    nested ? fmt("%u-1.%u", busnum, k - 10) : fmt("%u-%u", busnum, k + 1);
                const std::string parent = nested ? hub_dir + fmt("/%u-1", busnum) : hub_dir;
                const usb_profile *p = nullptr;
                // A hub is needed only when the bus has nested devices. It never displaces a Zorba
                // device, because made is a multiple of 15 at k = 0 and so ends in 0 or 5.
                if (k == 0 && on_bus > 11) {
                    p = &usb_hub;
                } else if (made % 10 == 3) {
                    p = &zorba_usb;
                } else {
                    p = &pick_usb();
                }
                // Drawn for every device, whatever its profile. Values 0 to 2 leave it unbound, 3
                // to 7 bind it to usbip-host and the rest to usb; an even value also gives it a
                // serial.
                const std::uint64_t r = next_random() % 100;
                const char *driver = r < 3 ? nullptr : r < 8 ? "usbip-host" : "usb";
                // The product wraps at 32 bits, and since the factor is odd, different values of
                // made still give different serials.
                const std::string serial_text =
                    fmt("%08X", static_cast<unsigned>(made * 2654435761U));
                write_usb_device(st, parent, name, busnum, *p, driver,
                                 r % 2 == 0 ? serial_text.c_str() : nullptr);
            }
        }
    }
    std::printf("gen_tree: %u PCI functions, %u USB devices on %u buses below %s/sys\n",
                static_cast<unsigned>(fns.size()), made, made > 0 ? (made + 14) / 15 : 0,
                g_root.c_str());
    return 0;
}
