# Small sysfs trees for the shell tests, which source it: PCI functions and USB devices, each
# under TREE/sys as the kernel lays them out.
pci() {  # pci TREE SLOT ID CLASS [DRIVER VERSION]
  local sys=$1/sys d=$1/sys/devices/pci0000:00/$2
  mkdir -p "$d" "$sys/bus/pci/devices"
  printf 'PCI_ID=%s\nPCI_CLASS=%s\nPCI_SLOT_NAME=%s\n' "$3" "$4" "$2" >"$d/uevent"
  if [ -n "${5:-}" ]; then
    printf 'DRIVER=%s\n' "$5" >>"$d/uevent"
    mkdir -p "$sys/module/$5" && printf '%s\n' "$6" >"$sys/module/$5/version"
  fi
  ln -s "../../../devices/pci0000:00/$2" "$sys/bus/pci/devices/$2"
}
usb() {  # usb TREE NAME VENDOR PRODUCT
  local sys=$1/sys d=$1/sys/devices/usb1/$2
  mkdir -p "$d" "$sys/bus/usb/devices"
  printf '%s\n' "$3" >"$d/idVendor"
  printf '%s\n' "$4" >"$d/product"
  printf 'DRIVER=usb\n' >"$d/uevent"
  ln -s "../../../devices/usb1/$2" "$sys/bus/usb/devices/$2"
}
# before_after TMP: TMP/before and TMP/after, a driver bound between them, a USB device gone and
# another come.
before_after() {
  local t
  for t in before after; do
    pci "$1/$t" 0000:00:1f.3 8086:27DA C0500 i801_smbus 1.1
    usb "$1/$t" 1-10 0781 Cruzer
  done
  pci "$1/before" 0000:00:02.0 8086:2922 10601
  pci "$1/after" 0000:00:02.0 8086:2922 10601 ahci 3.0
  usb "$1/before" 1-2 046d Mouse
  usb "$1/after" 1-1.4 046d 'Keyboard "K120"'
}
# The differences from TMP/before to TMP/after, as diff and the collector print them.
before_after_lines='~ pci:0000:00:02.0 desc: "PCI 8086:2922" -> "PCI 8086:2922 [ahci]", driver_version: "" -> "3.0"
+ usb:1-1.4 "Keyboard \"K120\" [usb]"
- usb:1-2 "Mouse [usb]"
'
# A PCI function at PATH below /sys/devices/pci0000:00 (its parents first), with its link:
# pci_at TREE PATH ID CLASS [CUR_SPEED CUR_WIDTH MAX_SPEED MAX_WIDTH]
pci_at() {
  local sys=$1/sys d=$1/sys/devices/pci0000:00/$2 slot=${2##*/}
  mkdir -p "$d" "$sys/bus/pci/devices"
  printf 'PCI_ID=%s\nPCI_CLASS=%s\nPCI_SLOT_NAME=%s\n' "$3" "$4" "$slot" >"$d/uevent"
  printf '0x%06x\n' "0x$4" >"$d/class"
  printf 'D0\n' >"$d/power_state"
  printf '%s\n' -1 >"$d/numa_node"
  if [ -n "${5:-}" ]; then
    printf '%s\n' "$5" >"$d/current_link_speed"
    printf '%s\n' "$6" >"$d/current_link_width"
    printf '%s\n' "$7" >"$d/max_link_speed"
    printf '%s\n' "$8" >"$d/max_link_width"
  fi
  ln -s "../../../devices/pci0000:00/$2" "$sys/bus/pci/devices/$slot"
}
# details_tree TREE: the places a link is judged in, and what devices carry.
#  00:01.0 root port > 01:00.0 switch upstream port > 02:00.0, 02:01.0 downstream ports,
#    03:00.0 an NVMe drive with its firmware below the first, the second an empty slot;
#  00:02.0 a Gen3 root port (a kernel before 5.7 writes "8 GT/s") > 04:00.0 a Gen4 display
#    controller at 8 GT/s: at its limit;
#  00:03.0 root port > 41:00.0 an SR-IOV physical function at x8 of x16, two virtual
#    functions 41:00.1 and 41:00.2 on, AER counts, NUMA node 1, IOMMU group 23, a net name;
#  usb 2-1 a USB 3 device at high speed (480 Mb/s).
details_tree() {
  local t=$1 sw=00:01.0/0000:01:00.0 nic=0000:00:03.0/0000:41:00.0 d
  pci_at "$t" 0000:00:01.0 1022:1483 60400 '16.0 GT/s PCIe' 16 '16.0 GT/s PCIe' 16
  pci_at "$t" 0000:$sw 1000:c010 60400 '16.0 GT/s PCIe' 16 '16.0 GT/s PCIe' 16
  pci_at "$t" 0000:$sw/0000:02:00.0 1000:c010 60400 '16.0 GT/s PCIe' 16 '16.0 GT/s PCIe' 16
  pci_at "$t" 0000:$sw/0000:02:01.0 1000:c010 60400 '2.5 GT/s PCIe' 0 '16.0 GT/s PCIe' 16
  pci_at "$t" 0000:$sw/0000:02:00.0/0000:03:00.0 144d:a80a 10802 \
    '8.0 GT/s PCIe' 4 '16.0 GT/s PCIe' 4
  d=$t/sys/devices/pci0000:00/0000:$sw/0000:02:00.0/0000:03:00.0
  mkdir -p "$d/nvme/nvme0" && printf 'GDC5902Q\n' >"$d/nvme/nvme0/firmware_rev"
  pci_at "$t" 0000:00:02.0 8086:1901 60400 '8 GT/s' 16 '8 GT/s' 16
  pci_at "$t" 0000:00:02.0/0000:04:00.0 10de:2204 30000 '8.0 GT/s PCIe' 16 '16.0 GT/s PCIe' 16
  d=$t/sys/devices/pci0000:00/0000:00:02.0/0000:04:00.0
  mkdir -p "$d/drm/card0" "$d/drm/renderD128"
  printf '94.02.42.00.A9\n' >"$d/vbios_version"
  pci_at "$t" 0000:00:03.0 1022:1483 60400 '16.0 GT/s PCIe' 16 '16.0 GT/s PCIe' 16
  pci_at "$t" $nic 15b3:101d 20000 '16.0 GT/s PCIe' 8 '16.0 GT/s PCIe' 16
  d=$t/sys/devices/pci0000:00/$nic
  printf '1\n' >"$d/numa_node"
  printf '8\n' >"$d/sriov_totalvfs" && printf '2\n' >"$d/sriov_numvfs"
  printf 'RxErr 3\nBadTLP 1\nTOTAL_ERR_COR 4\n' >"$d/aer_dev_correctable"
  printf 'Undefined 0\nTOTAL_ERR_NONFATAL 0\n' >"$d/aer_dev_nonfatal"
  printf 'Undefined 0\nTOTAL_ERR_FATAL 0\n' >"$d/aer_dev_fatal"
  mkdir -p "$d/net/enp65s0f0np0" "$d/infiniband/mlx5_0" "$t/sys/kernel/iommu_groups/23"
  printf '22.36.1010\n' >"$d/infiniband/mlx5_0/fw_ver"
  ln -s ../../../../kernel/iommu_groups/23 "$d/iommu_group"
  for vf in 1 2; do
    pci_at "$t" 0000:00:03.0/0000:41:00.$vf 15b3:101e 20000 Unknown 0 '16.0 GT/s PCIe' 16
    ln -s ../0000:41:00.0 "$t/sys/devices/pci0000:00/0000:00:03.0/0000:41:00.$vf/physfn"
  done
  usb "$t" 2-1 0781 'Extreme'
  d=$t/sys/devices/usb1/2-1
  printf '480\n' >"$d/speed" && printf ' 3.20\n' >"$d/version"
  printf 'removable\n' >"$d/removable" && printf '1\n' >"$d/authorized"
}
