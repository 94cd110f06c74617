#!/usr/bin/env bash
# kestrune-drv --names: the names lspci shows, from the system's PCI ID database first and
# udev's hwdb for the ids it does not know; --pci-ids FILE asks FILE alone. In a private mount
# namespace a small database is bound over the system's and a hwdb.bin (tests/hwdb_bin.py) over
# the first place libudev looks for one. Runs under umockdev's preload (LD_PRELOAD set by ctest).
# Status 77 without libpci in the build, or without a namespace to mount in.
#   test_cli_names_hwdb.sh CLI SOURCE_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --inner ]; then
  cli=$2 tmp=$3 ids=$4 preload=$5
  # The first of libudev's places whose folder exists gets ours; none before it can hold one.
  for dir in /etc/systemd/hwdb /etc/udev /usr/lib/systemd/hwdb /lib/systemd/hwdb /lib/udev; do
    if [ -d "$dir" ]; then
      mount --bind "$tmp/hwdb" "$dir" || exit 1
      break
    fi
  done
  mount --bind "$tmp/pci.ids" "$ids" || exit 1
  check_prefix=(env "LD_PRELOAD=$preload" "$cli")
  # shellcheck source=support/check.sh
  source "$here/support/check.sh"
  export UMOCKDEV_DIR=$tmp/tree
  # 02.0: vendor and device in the file (which hwdb names otherwise), 03.0: the device in hwdb
  # only, 04.0: vendor and device in hwdb only, 05.0: in neither.
  check names-file-then-hwdb 0 "\
ID                CLASS               VENDOR                  DRIVER  VERSION  DESCRIPTION
pci:0000:00:02.0  Network (0x020000)  File Vendor (FFF0)      -       -        File Device
pci:0000:00:03.0  Network (0x020000)  File Vendor (FFF0)      -       -        Hwdb Only Device
pci:0000:00:04.0  Network (0x020000)  Hwdb Vendor \"Ω\" (FFF1)  -       -        Hwdb Device
pci:0000:00:05.0  Network (0x020000)  FFF2                    -       -        PCI FFF2:0001
" "" -- --names
  check names-given-file-alone 0 "\
ID                CLASS               VENDOR              DRIVER  VERSION  DESCRIPTION
pci:0000:00:02.0  Network (0x020000)  File Vendor (FFF0)  -       -        File Device
pci:0000:00:03.0  Network (0x020000)  File Vendor (FFF0)  -       -        PCI FFF0:0002
pci:0000:00:04.0  Network (0x020000)  FFF1                -       -        PCI FFF1:0001
pci:0000:00:05.0  Network (0x020000)  FFF2                -       -        PCI FFF2:0001
" "" -- --names --pci-ids "$tmp/pci.ids"
  # lspci on the same tree and databases, where it is installed, with umockdev's preload alone
  # (not a sanitizer's runtime, meant for the command).
  if command -v lspci >/dev/null; then
    umockdev=$(IFS=:; for p in $preload; do [[ "$p" != *umockdev* ]] || echo "$p"; done)
    got=$(LD_PRELOAD=$umockdev lspci -vmm -D 2>/dev/null | awk -F '\t' '/^(Vendor|Device):/ { printf "%s|", $2 }')
    want='File Vendor|File Device|File Vendor|Hwdb Only Device|Hwdb Vendor "Ω"|Hwdb Device|Vendor fff2|Device 0001|'
    if [ "$got" = "$want" ]; then passes=$((passes + 1)); else fail "lspci: $got"; fi
  fi
  finish
  exit
fi

cli=$1 src=$2
# shellcheck source=scripts/lib.sh
source "$src/scripts/lib.sh"
help=$("$cli" --help)
if [[ "$help" == *'not available in this build'* ]]; then
  echo "SKIP: kestrune-drv is built without libpci"
  exit 77
fi
ids=$(printf '%s\n' "$help" | sed -n 's/.*(\(\/[^)]*pci\.ids\)).*/\1/p' | head -n 1)
if [ -z "$ids" ] || [ ! -f "$ids" ]; then
  echo "SKIP: no PCI ID database at ${ids:-the path --help names} to stand in for"
  exit 77
fi
if ! kd_private_ns_or_user; then
  echo "SKIP: no private mount namespace here"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# pci TREE SLOT VENDOR DEVICE: a function with the attribute files that lspci reads too.
pci() {
  local d=$1/sys/devices/pci0000:00/$2
  mkdir -p "$d" "$1/sys/bus/pci/devices"
  printf 'PCI_ID=%s:%s\nPCI_CLASS=20000\nPCI_SLOT_NAME=%s\n' "$3" "$4" "$2" >"$d/uevent"
  printf '0x%s\n' "${3,,}" >"$d/vendor"
  printf '0x%s\n' "${4,,}" >"$d/device"
  printf '0x020000\n' >"$d/class"
  ln -s "../../../devices/pci0000:00/$2" "$1/sys/bus/pci/devices/$2"
}
pci "$tmp/tree" 0000:00:02.0 FFF0 0001
pci "$tmp/tree" 0000:00:03.0 FFF0 0002
pci "$tmp/tree" 0000:00:04.0 FFF1 0001
pci "$tmp/tree" 0000:00:05.0 FFF2 0001
printf 'fff0  File Vendor\n\t0001  File Device\n' >"$tmp/pci.ids"
mkdir "$tmp/hwdb"
env -u LD_PRELOAD python3 "$here/hwdb_bin.py" "$tmp/hwdb/hwdb.bin" \
  'pci:v0000FFF0* ID_VENDOR_FROM_DATABASE=Hwdb Name Of File Vendor' \
  'pci:v0000FFF0d00000001* ID_MODEL_FROM_DATABASE=Hwdb Name Of File Device' \
  'pci:v0000FFF0d00000002* ID_MODEL_FROM_DATABASE=Hwdb Only Device' \
  'pci:v0000FFF1* ID_VENDOR_FROM_DATABASE=Hwdb Vendor "Ω"' \
  'pci:v0000FFF1d00000001* ID_MODEL_FROM_DATABASE=Hwdb Device' || exit 1
# The namespace's shell without the preload (a sanitizer's runtime would report the shell's own
# leaks): the command gets it back.
env -u LD_PRELOAD "${kd_ns[@]}" bash "$0" --inner "$cli" "$tmp" "$ids" "${LD_PRELOAD:-}"
