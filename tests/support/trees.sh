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
