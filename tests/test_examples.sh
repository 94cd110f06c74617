#!/usr/bin/env bash
# The programs of examples/ on a small fake tree (umockdev's preload, LD_PRELOAD set by ctest):
# their output, and the error handling of errors.c with each documented message forced.
#   test_examples.sh BUS_TABLE ERRORS LIST_CPP FAIL_REQUEST_SO
set -u
bus_table=$1 errors=$2 list_cpp=$3 shim=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=()
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

sys=$tmp/tree/sys
dev=$sys/devices/pci0000:00/0000:00:1f.2
mkdir -p "$dev" "$sys/bus/pci/devices" "$sys/module/ahci" "$sys/bus/usb/devices"
printf 'DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SLOT_NAME=0000:00:1f.2\n' >"$dev/uevent"
printf '3.0\n' >"$sys/module/ahci/version"
ln -s ../../../devices/pci0000:00/0000:00:1f.2 "$sys/bus/pci/devices/0000:00:1f.2"
usb=$sys/devices/pci0000:00/usb1/1-1
mkdir -p "$usb"
printf '046d\n' >"$usb/idVendor"
printf 'Receiver\n' >"$usb/product"
printf 'DRIVER=usb\n' >"$usb/uevent"
ln -s ../../../devices/pci0000:00/usb1/1-1 "$sys/bus/usb/devices/1-1"
export UMOCKDEV_DIR=$tmp/tree
ahci='{"id":"pci:0000:00:1f.2","desc":"PCI 8086:2922 [ahci]","vendor":"Intel (8086)","driver_version":"3.0","driver_date":"","class":"Mass storage (0x010601)"}'
csv='id,desc,vendor,driver_version,driver_date,class
pci:0000:00:1f.2,PCI 8086:2922 [ahci],Intel (8086),3.0,,Mass storage (0x010601)
usb:1-1,Receiver [usb],0x046d,,,USB'

check bus-table-pci 0 "\
ID            DRIVER  VERSION  CLASS                    DESCRIPTION
0000:00:1f.2  ahci    3.0      Mass storage (0x010601)  PCI 8086:2922 [ahci]
1 pci device of 2
" "" -- "$bus_table"
check bus-table-usb 0 "\
ID   DRIVER  VERSION  CLASS  DESCRIPTION
1-1  usb     -        USB    Receiver [usb]
1 usb device of 2
" "" -- "$bus_table" usb
check bus-table-usage 2 "" "usage: $bus_table [pci|usb]" -- "$bus_table" isa
check errors-success 0 "{\"devices\":[$ahci]}"$'\n' "" -- "$errors" ahci
check list-cpp 0 "pci:0000:00:1f.2     PCI 8086:2922 [ahci]
usb:1-1              Receiver [usb]
2 devices
" "" -- "$list_cpp"

# errors.c with each message forced on drv_find (and on drv_export_csv, for its way out).
fail_with() {  # fail_with REQUEST MESSAGE COMMAND...
  local req=$1 msg=$2
  shift 2
  LD_PRELOAD=$LD_PRELOAD:$shim KD_FAIL_REQUEST=$req KD_FAIL_MESSAGE=$msg "$@"
}
for msg in "out of memory growing inventory" "out of memory reading sysfs" "yyjson_mut_doc_new failed" \
  "yyjson alloc failed" "strdup failed" "out of memory building CSV" "opendir failed" \
  "sysfs is not mounted"; do
  check "errors: $msg" 1 "" "drv_find: $msg: $(case $msg in
      *growing*) echo "the device list could not grow" ;;
      *reading*) echo "memory ran out while reading sysfs" ;;
      opendir*) echo "a sysfs bus directory could not be opened (permissions?)" ;;
      sysfs*) echo "there is no sysfs at /sys (mount -t sysfs sysfs /sys)" ;;
      strdup*) echo "memory ran out copying the JSON" ;;
      *CSV) echo "memory ran out building the CSV" ;;
      *) echo "memory ran out building the JSON" ;;
    esac)" -- fail_with drv_find "$msg" "$errors" x
done
for msg in "too many open files reading sysfs" "readdir failed"; do
  line="drv_find: $msg: $(case $msg in
      too*) echo "the process has too many open files (ulimit -n); close some and try again" ;;
      *) echo "a sysfs directory could not be read to its end" ;;
    esac)"
  check "errors: $msg, tried three times" 1 "" "$line"$'\n'"$line"$'\n'"$line" -- fail_with drv_find "$msg" "$errors" x
done
check "errors: yyjson_mut_write failed, the CSV instead" 0 "$csv"$'\n' \
  "drv_find: yyjson_mut_write failed: a device text is not valid UTF-8 (or memory ran out)
drv_find: printing every device as CSV instead" -- fail_with drv_find "yyjson_mut_write failed" "$errors" x
check "errors: an unknown message" 1 "" "drv_find: something new" -- fail_with drv_find "something new" "$errors"

finish
