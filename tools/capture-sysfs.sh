#!/usr/bin/env bash
# capture-sysfs.sh [--sys DIR] FOLDER: records this machine's PCI and USB devices as the
# library reads them into FOLDER (made if missing), in the layout of tests/machines/<name>/:
#
#   sys.tar.xz  the bus links of sys/bus/pci/devices and sys/bus/usb/devices with their targets;
#               per PCI function uevent, vendor, device, class and the driver link; per USB entry
#               idVendor, idProduct, manufacturer, product, uevent and the driver link; the
#               (empty) driver directories the links point at; sys/module/*/version; and what
#               details reads: per PCI function numa_node, power_state, revision,
#               subsystem_vendor, subsystem_device, power/runtime_status, the link files (not
#               of a runtime-suspended function, which reading them would wake), sriov_*,
#               aer_dev_*, vbios_version, the physfn and iommu_group links, the net, nvme, drm,
#               infiniband and mei children (empty but nvme's firmware_rev and fw_ver) and a
#               virtio function's virtio*/net and virtio*/block children (empty); per
#               USB entry speed, version, removable and authorized. Nothing else. Owners 0/0,
#               every mtime 2000-01-01, members sorted by name.
#   lspci.txt   lspci -D -n -k -mm -vmm on the same tree
#   usb.tsv     a line per USB bus entry: name, kind, the first line of idVendor, idProduct,
#               manufacturer and product, the uevent's DRIVER, the driver link's last component
#               ("-" where absent)
#   SOURCE.md   where the tree came from, to be completed by hand
#
# --sys DIR reads DIR instead of /sys (a tree unpacked elsewhere). Needs tar, xz and, for
# lspci.txt, pciutils. Reads only; run as any user.
set -euo pipefail

usage() {
  echo "usage: $0 [--sys DIR] FOLDER" >&2
  exit 2
}

sys=/sys
while [ $# -gt 0 ]; do
  case $1 in
    --sys) [ $# -ge 2 ] || usage; sys=$2; shift 2 ;;
    -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
out=$1
sys=$(cd "$sys" && pwd -P)
[ -d "$sys/bus" ] || { echo "$0: $sys has no bus/ directory" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd -P)

stage=$(mktemp -d "${TMPDIR:-/tmp}/capture-sysfs.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# copy_file SRC DEST: the bytes of a sysfs attribute (unreadable ones are left out).
copy_file() {
  mkdir -p "$(dirname "$2")"
  if cat "$1" >"$2" 2>/dev/null; then
    chmod --reference="$1" "$2" 2>/dev/null || chmod 0444 "$2"
  else
    rm -f "$2"
  fi
}

# copy_link SRC DEST: a link with the same target.
copy_link() {
  mkdir -p "$(dirname "$2")"
  ln -s "$(readlink "$1")" "$2"
}

# rel PATH: PATH below the sysfs root, as sys/...
rel() {
  echo "sys/${1#"$sys"/}"
}

# driver LINK: the driver link itself and the driver directory it leads to.
driver() {
  local link=$1 target
  [ -L "$link" ] || return 0
  copy_link "$link" "$stage/$(rel "$link")"
  target=$(realpath -e "$link" 2>/dev/null) || return 0
  case $target in "$sys"/*) mkdir -p "$stage/$(rel "$target")" ;; esac
}

# bus BUS FILES...: the bus entries of BUS, their device directories and the named files.
bus() {
  local bus=$1 entry dev file
  shift
  [ -d "$sys/bus/$bus/devices" ] || return 0
  mkdir -p "$stage/sys/bus/$bus/devices"
  for entry in "$sys/bus/$bus/devices"/*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    if [ -L "$entry" ]; then
      copy_link "$entry" "$stage/$(rel "$entry")"
      dev=$(realpath -e "$entry" 2>/dev/null) || continue
    else
      dev=$entry
    fi
    case $dev in "$sys"/*) ;; *) continue ;; esac
    [ -d "$dev" ] || continue
    mkdir -p "$stage/$(rel "$dev")"
    for file in "$@"; do
      if [ -f "$dev/$file" ]; then copy_file "$dev/$file" "$stage/$(rel "$dev")/$file"; fi
    done
    driver "$dev/driver"
  done
}

bus pci uevent vendor device class numa_node power_state revision subsystem_vendor \
  subsystem_device power/runtime_status sriov_totalvfs sriov_numvfs aer_dev_correctable \
  aer_dev_nonfatal aer_dev_fatal vbios_version
bus usb uevent idVendor idProduct manufacturer product speed version removable authorized

# details DEV: the links and children of a PCI function that details reads.
details() {
  local dev=$1 to file child sub
  to=$stage/$(rel "$dev")
  if [ "$(cat "$dev/power/runtime_status" 2>/dev/null)" != suspended ]; then
    for file in current_link_speed current_link_width max_link_speed max_link_width; do
      if [ -f "$dev/$file" ]; then copy_file "$dev/$file" "$to/$file"; fi
    done
  fi
  for file in physfn iommu_group; do
    if [ -L "$dev/$file" ]; then copy_link "$dev/$file" "$to/$file"; fi
  done
  for sub in net nvme drm infiniband mei; do
    if [ ! -d "$dev/$sub" ] || [ -L "$dev/$sub" ]; then continue; fi
    for child in "$dev/$sub"/*; do
      if [ ! -d "$child" ] || [ -L "$child" ]; then continue; fi
      mkdir -p "$to/$sub/${child##*/}"
      for file in firmware_rev fw_ver; do
        if [ -f "$child/$file" ]; then copy_file "$child/$file" "$to/$sub/${child##*/}/$file"; fi
      done
    done
  done
  # A virtio function's interface and disk, one level down: virtioN/net/*, virtioN/block/*.
  for child in "$dev"/virtio[0-9]*/net/* "$dev"/virtio[0-9]*/block/*; do
    if [ ! -d "$child" ] || [ -L "$child" ] || [ -L "${child%/*}" ] || [ -L "${child%/*/*}" ]; then
      continue
    fi
    mkdir -p "$to/${child#"$dev"/}"
  done
}
if [ -d "$stage/sys/bus/pci/devices" ]; then
  for entry in "$sys/bus/pci/devices"/*; do
    dev=$(realpath -e "$entry" 2>/dev/null) || continue
    case $dev in "$sys"/*) [ -d "$dev" ] && details "$dev" ;; esac
  done
fi
for version in "$sys"/module/*/version; do
  if [ -f "$version" ]; then copy_file "$version" "$stage/$(rel "$version")"; fi
done

tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime=2000-01-01 \
  -cJf "$out/sys.tar.xz" sys

# The USB listing, from the recorded copy (the same bytes as the source).
first_line() {
  if [ -f "$1" ]; then
    local line
    IFS= read -r line <"$1" || true
    printf '%s' "$line"
  else
    printf '%s' -
  fi
}
{
  printf '# entry\tkind\tidVendor\tidProduct\tmanufacturer\tproduct\tuevent_DRIVER\tdriver_link\n'
  if [ -d "$stage/sys/bus/usb/devices" ]; then
    find "$stage/sys/bus/usb/devices" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort |
      while IFS= read -r name; do
        dev=$stage/sys/bus/usb/devices/$name
        case $name in
          *:*) kind=interface ;;
          usb*) if [[ ${name#usb} =~ ^[0-9]+$ ]]; then kind=root_hub; else kind=device; fi ;;
          *) kind=device ;;
        esac
        uevent=-
        if [ -f "$dev/uevent" ]; then
          uevent=$(sed -n 's/^DRIVER=//p' "$dev/uevent" | tail -n 1)
          [ -n "$uevent" ] || uevent=-
        fi
        link=-
        if [ -L "$dev/driver" ]; then link=$(basename "$(readlink "$dev/driver")"); fi
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$kind" "$(first_line "$dev/idVendor")" \
          "$(first_line "$dev/idProduct")" "$(first_line "$dev/manufacturer")" \
          "$(first_line "$dev/product")" "$uevent" "$link"
      done
  fi
} >"$out/usb.tsv"

if command -v lspci >/dev/null; then
  if [ "$sys" = /sys ]; then
    lspci -D -n -k -mm -vmm >"$out/lspci.txt" 2>/dev/null || true
  else
    lspci -A linux-sysfs -O "sysfs.path=$sys/bus/pci" -D -n -k -mm -vmm >"$out/lspci.txt" \
      2>/dev/null || true
  fi
else
  echo "$0: lspci not found (package pciutils): no lspci.txt" >&2
fi

if [ ! -e "$out/SOURCE.md" ]; then
  cat >"$out/SOURCE.md" <<EOF
# $(basename "$out")

## Where it came from

- Captured with tools/capture-sysfs.sh on $(date -u +%Y-%m-%d) from $sys of: (the machine, its
  vendor and model, the distribution)
- Kernel: $(uname -r)
- Licence: facts read from a running kernel; there is no licence to follow.

## What it holds

$(printf -- '- %s PCI functions, %s USB bus entries, %s module version files.' \
    "$(find "$stage/sys/bus/pci/devices" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)" \
    "$(find "$stage/sys/bus/usb/devices" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)" \
    "$(find "$stage/sys/module" -name version 2>/dev/null | wc -l)")

## Odd things

- (what is unusual about this tree, or which record looks wrong)
EOF
fi
echo "recorded $sys into $out"
