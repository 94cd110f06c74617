#!/usr/bin/env bash
# The kestrune-drv command: output streams, exit statuses and usage, on a small fake tree.
# Runs under umockdev's preload (LD_PRELOAD set by ctest); $1 is the command.
set -u
cli=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0 passes=0

# An expected text ending in '*' is a prefix; any other must match exactly.
same() { if [[ "$2" == *'*' ]]; then [[ "$1" == "${2%'*'}"* ]]; else [[ "$1" == "$2" ]]; fi; }

check() {  # check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR -- ARGS...
  local name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 5
  local out err rc
  out=$("$cli" "$@" 2>"$tmp/err"; echo "rc=$?")
  rc=${out##*rc=}
  out=${out%rc=*}
  err=$(cat "$tmp/err")
  if [ "$rc" = "$want_rc" ] && same "$out" "$want_out" && same "$err" "$want_err"; then
    passes=$((passes + 1))
  else
    fails=$((fails + 1))
    printf 'FAIL %s: status %s (want %s)\n  stdout: %q\n  stderr: %q\n' "$name" "$rc" "$want_rc" "$out" "$err"
  fi
}

sys=$tmp/good/sys
mkdir -p "$sys/bus/pci/devices" "$sys/devices/pci0000:00/0000:00:02.0" "$sys/bus/usb/devices"
printf 'PCI_ID=8086:2922\nPCI_CLASS=10601\nPCI_SLOT_NAME=0000:00:02.0\n' >"$sys/devices/pci0000:00/0000:00:02.0/uevent"
ln -s ../../../devices/pci0000:00/0000:00:02.0 "$sys/bus/pci/devices/0000:00:02.0"
json='{"devices":[{"id":"pci:0000:00:02.0","desc":"PCI 8086:2922","vendor":"Intel (8086)","driver_version":"","driver_date":"","class":"Mass storage (0x010601)"}]}'

export UMOCKDEV_DIR=$tmp/good
check list 0 "$json"$'\n' "" -- list
check find-hit 0 "$json"$'\n' "" -- find "mass STORAGE"
check find-miss 0 '{"devices":[]}'$'\n' "" -- find nothing-like-this
check csv 0 $'id,desc,vendor,driver_version,driver_date,class\npci:0000:00:02.0,PCI 8086:2922,Intel (8086),,,Mass storage (0x010601)\n' "" -- csv
check help 0 "usage: kestrune-drv*" "" -- --help
check no-command 2 "" "usage: kestrune-drv*" --
check unknown 2 "" "usage: kestrune-drv*" -- frobnicate
check find-without-query 2 "" "usage: kestrune-drv*" -- find
check extra-argument 2 "" "usage: kestrune-drv*" -- list extra

# A USB product that is not UTF-8 cannot be written as JSON: the library's message, status 1.
bad=$tmp/bad/sys
mkdir -p "$bad/devices/usb1/1-1" "$bad/bus/usb/devices"
printf '046d\n' >"$bad/devices/usb1/1-1/idVendor"
printf 'Bad \xff name\n' >"$bad/devices/usb1/1-1/product"
ln -s ../../../devices/usb1/1-1 "$bad/bus/usb/devices/1-1"
export UMOCKDEV_DIR=$tmp/bad
check list-fails 1 "" "kestrune-drv: yyjson_mut_write failed" -- list
check csv-still-works 0 $'id,desc,vendor,driver_version,driver_date,class\nusb:1-1,Bad \xff name,0x046d,,,USB\n' "" -- csv

echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]
