// The back-end's helpers by path, relative to the working directory, for the unit tests: each is
// the descriptor form of drv_posix_internal.h at AT_FDCWD with a walk state of its own.
#ifndef KD_TEST_SYSFS_PATHS_H
#define KD_TEST_SYSFS_PATHS_H

#include <cstddef>

#include "drv_posix_internal.h"

namespace drv_posix {

int read_file_trim(const char *path, char *dst, std::size_t size);
void basename_of_link(const char *path, char (&dst)[driver_size]);
// The version of the driver's module; empty when there is none.
void read_module_version(const char *driver, char (&dst)[version_size]);
// The driver and, for each PCI destination that is given, its value.
void parse_uevent(const char *path, char (&driver)[driver_size], char *pci_id,
                  std::size_t pci_id_len, char *pci_class, std::size_t pci_class_len, char *slot,
                  std::size_t slot_len);

}  // namespace drv_posix

#endif
