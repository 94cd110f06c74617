/*
 * Lets callers give a plain path and get back only the filled buffers; each call's walk state is
 * dropped on return, so nothing carries over to the next call.
 */
#include "sysfs_paths.h"

#include <array>

#include <fcntl.h>

namespace drv_posix {

int read_file_trim(const char *path, char *dst, std::size_t size) {
    walk_state st;
    return read_file_trim_at(AT_FDCWD, path, dst, size, st);
}

void basename_of_link(const char *path, char (&dst)[driver_size]) {
    walk_state st;
    basename_of_link_at(AT_FDCWD, path, dst, st);
}

void read_module_version(const char *driver, char (&dst)[version_size]) {
    // Emptied first, since a zero length from module_name skips the read below and leaves dst as
    // it is here.
    dst[0] = '\0';
    char module[module_size];
    const std::size_t len = module_name(driver, module);
    walk_state st;
    if (len != 0) read_version_file({module, len}, dst, st);
}

void parse_uevent(const char *path, char (&driver)[driver_size], char *pci_id,
                  std::size_t pci_id_len, char *pci_class, std::size_t pci_class_len, char *slot,
                  std::size_t slot_len) {
    // Filled without gaps: with only pci_class given, PCI_CLASS= lands at index 1 and n ends at 2,
    // so the span leaves out the unset entries.
    std::array<uevent_key, 4> keys;
    std::size_t n = 0;
    keys[n++] = {"DRIVER=", driver, sizeof driver};
    if (pci_id != nullptr) keys[n++] = {"PCI_ID=", pci_id, pci_id_len};
    if (pci_class != nullptr) keys[n++] = {"PCI_CLASS=", pci_class, pci_class_len};
    if (slot != nullptr) keys[n++] = {"PCI_SLOT_NAME=", slot, slot_len};
    walk_state st;
    (void)parse_uevent_at(AT_FDCWD, path, std::span(keys.data(), n), st);
}

}  // namespace drv_posix
