#!/usr/bin/env bash
# The kestrune-drv command: output streams, exit statuses and usage, on small fake trees.
# Runs under umockdev's preload (LD_PRELOAD set by ctest); $1 is the command, $2 the project version.
set -u
cli=$1
version=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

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
# A usage error is its reason and one line pointing to --help, not the whole usage.
try_help="Try 'kestrune-drv --help' for more information."
check unknown 2 "" "kestrune-drv: unknown command 'frobnicate'"$'\n'"$try_help" -- frobnicate
check find-without-query 2 "" "kestrune-drv: find needs a QUERY"$'\n'"$try_help" -- find
check extra-argument 2 "" "kestrune-drv: unexpected argument 'extra'"$'\n'"$try_help" -- list extra

# A USB product that is not UTF-8 cannot be written as JSON: the library's message, status 1.
bad=$tmp/bad/sys
mkdir -p "$bad/devices/usb1/1-1" "$bad/bus/usb/devices"
printf '046d\n' >"$bad/devices/usb1/1-1/idVendor"
printf 'Bad \xff name\n' >"$bad/devices/usb1/1-1/product"
ln -s ../../../devices/usb1/1-1 "$bad/bus/usb/devices/1-1"
export UMOCKDEV_DIR=$tmp/bad
check list-fails 1 "" "kestrune-drv: yyjson_mut_write failed" -- list
check csv-still-works 0 $'id,desc,vendor,driver_version,driver_date,class\nusb:1-1,Bad \xff name,0x046d,,,USB\n' "" -- csv


# --- the friendlier forms, on the one-device tree ---
export UMOCKDEV_DIR=$tmp/good
pretty='{
  "devices": [
    {
      "id": "pci:0000:00:02.0",
      "desc": "PCI 8086:2922",
      "vendor": "Intel (8086)",
      "driver_version": "",
      "driver_date": "",
      "class": "Mass storage (0x010601)"
    }
  ]
}
'
head='ID                CLASS                    VENDOR        DRIVER  VERSION  DESCRIPTION'
row1='pci:0000:00:02.0  Mass storage (0x010601)  Intel (8086)  -       -        PCI 8086:2922'
check pretty-list 0 "$pretty" "" -- --pretty list
check pretty-after-command 0 "$pretty" "" -- list -p
check pretty-find 0 "$pretty" "" -- find --pretty 8086:2922
check pretty-find-miss 0 $'{\n  "devices": []\n}\n' "" -- --pretty find nothing-like-this
check query-after-dashes 0 '{"devices":[]}'$'\n' "" -- find -- -x
check table 0 "$head"$'\n'"$row1"$'\n' "" -- table
check no-command-is-table 0 "$head"$'\n'"$row1"$'\n' "" --
check version 0 "kestrune-drv ${version:-*}"${version:+$'\n'} "" -- --version
check version-short 0 "kestrune-drv ${version:-*}"${version:+$'\n'} "" -- -V list
check help-exit-statuses 0 "*3  standard output could not be written*" "" -- --help
check help-table 0 "*ID CLASS VENDOR DRIVER VERSION DESCRIPTION*" "" -- -h
check unknown-names-it 2 "" "*kestrune-drv: unknown command 'frobnicate'*" -- frobnicate
check pretty-csv 2 "" "kestrune-drv: --pretty applies to list, find and details only, not to 'csv'"$'\n'"$try_help" -- --pretty csv
check pretty-table 2 "" "*--pretty applies to list, find and details only, not to 'table'*" -- table --pretty
check unknown-long-option 2 "" "*unknown option '--frob'*" -- --frob list
check unknown-short-option 2 "" "*unknown option '-x'*" -- -x list
check option-argument 2 "" "*option takes no argument '--pretty=yes'*" -- --pretty=yes list
check find-two-queries 2 "" "*unexpected argument 'b'*" -- find a b
check table-extra 2 "" "kestrune-drv: unexpected argument 'extra'"$'\n'"$try_help" -- table extra

# No devices at all: an empty list and a table of headings alone.
mkdir -p "$tmp/empty/sys/bus"
export UMOCKDEV_DIR=$tmp/empty
check empty-list 0 '{"devices":[]}'$'\n' "" -- list
check empty-table 0 $'ID  CLASS  VENDOR  DRIVER  VERSION  DESCRIPTION\n' "" -- table

# No sysfs at all (a container without /sys): a failure, not an empty inventory.
mkdir -p "$tmp/nosysfs/sys"
export UMOCKDEV_DIR=$tmp/nosysfs
for cmd in list csv table; do
  check "unmounted-$cmd" 1 "" "kestrune-drv: sysfs is not mounted" -- "$cmd"
done
# A /sys/bus that is no directory is no sysfs either.
mkdir -p "$tmp/busfile/sys"
printf 'pci\n' >"$tmp/busfile/sys/bus"
export UMOCKDEV_DIR=$tmp/busfile
check unmounted-bus-file 1 "" "kestrune-drv: sysfs is not mounted" -- list

# A driver with a module version, and a USB device whose texts hold UTF-8 and a control
# character: columns are as wide as their longest text in characters, not bytes.
rich=$tmp/rich/sys
mkdir -p "$rich/bus/pci/devices" "$rich/devices/pci0000:00/0000:00:1f.2" "$rich/module/ahci" \
  "$rich/bus/usb/devices" "$rich/devices/pci0000:00/usb1/1-2"
printf 'DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SLOT_NAME=0000:00:1f.2\n' \
  >"$rich/devices/pci0000:00/0000:00:1f.2/uevent"
printf '3.0\n' >"$rich/module/ahci/version"
ln -s ../../../devices/pci0000:00/0000:00:1f.2 "$rich/bus/pci/devices/0000:00:1f.2"
usb=$rich/devices/pci0000:00/usb1/1-2
printf '0bda\n' >"$usb/idVendor"
printf '0129\n' >"$usb/idProduct"
printf 'G\xc3\xa9n\xc3\xa9rique\n' >"$usb/manufacturer"
printf 'Lecteur\033[31m\n' >"$usb/product"
printf 'DRIVER=usb\n' >"$usb/uevent"
ln -s ../../../devices/pci0000:00/usb1/1-2 "$rich/bus/usb/devices/1-2"
export UMOCKDEV_DIR=$tmp/rich
check rich-table 0 "\
ID                CLASS                    VENDOR              DRIVER  VERSION  DESCRIPTION
pci:0000:00:1f.2  Mass storage (0x010601)  Intel (8086)        ahci    3.0      PCI 8086:2922 [ahci]
usb:1-2           USB                      Générique (0x0bda)  usb     -        Générique Lecteur?[31m [usb]
" "" -- table
# The indented JSON is the same document, with UTF-8 kept and the control character escaped.
check rich-pretty-utf8 0 '*"vendor": "Générique (0x0bda)",*' "" -- --pretty find usb:1-2
check rich-pretty-escape 0 '*"desc": "Générique Lecteur\u001B[31m [usb]",*' "" -- --pretty find usb:1-2
if command -v python3 >/dev/null 2>&1; then
  if "$cli" list >"$tmp/compact.json" && "$cli" --pretty list >"$tmp/pretty.json" &&
    env -u LD_PRELOAD python3 -c '
import json, sys
compact, pretty = (json.load(open(p, encoding="utf-8")) for p in sys.argv[1:])
sys.exit(compact != pretty or len(compact["devices"]) != 2)' "$tmp/compact.json" "$tmp/pretty.json"; then
    passes=$((passes + 1))
  else
    fail "rich-pretty-same-document: the indented JSON differs from the compact one"
  fi
else
  echo "SKIP rich-pretty-same-document: no python3"
fi

# Where the JSON cannot be written, the table still shows the device, the bad byte as '?'.
export UMOCKDEV_DIR=$tmp/bad
check bad-pretty-fails 1 "" "kestrune-drv: yyjson_mut_write failed" -- --pretty list
check bad-find-fails 1 "" "kestrune-drv: yyjson_mut_write failed" -- find bad
check bad-table 0 "\
ID       CLASS  VENDOR  DRIVER  VERSION  DESCRIPTION
usb:1-1  USB    0x046d  -       -        Bad ? name
" "" -- table

# A full standard output: status 3 and the reason on standard error, for every command.
export UMOCKDEV_DIR=$tmp/good
for args in list "--pretty list" "list --lines" "find intel" csv table metrics --help --version; do
  # shellcheck disable=SC2086 # the words of $args are the arguments
  "$cli" $args >/dev/full 2>"$tmp/err"
  rc=$? err=$(cat "$tmp/err")
  if [ "$rc" = 3 ] && [ "$err" = "kestrune-drv: cannot write standard output: No space left on device" ]; then
    passes=$((passes + 1))
  else
    fail "$(printf 'full-stdout %s: status %s (want 3), stderr %q' "$args" "$rc" "$err")"
  fi
done

# --- the table's order: PCI by domain, bus, device and function, then USB by bus number and port
# path number by number; ids without that form after their bus's others in byte order, equal ids
# in the library's order. `list` and `csv` keep the library's (directory) order.
order=$tmp/order/sys
mkdir -p "$order/bus/pci/devices" "$order/bus/usb/devices"
order_pci() {  # order_pci ENTRY SLOT|- VENDOR:DEVICE ("-": no slot, the id is the entry's name)
  local dir=$order/devices/pci0000:00/$1
  mkdir -p "$dir"
  printf 'PCI_ID=%s\nPCI_CLASS=20000\n' "$3" >"$dir/uevent"
  [ "$2" = - ] || printf 'PCI_SLOT_NAME=%s\n' "$2" >>"$dir/uevent"
  ln -s "../../../devices/pci0000:00/$1" "$order/bus/pci/devices/$1"
}
order_usb() {  # order_usb ENTRY
  mkdir -p "$order/devices/usb/$1"
  printf '1d6b\n' >"$order/devices/usb/$1/idVendor"
  ln -s "../../../devices/usb/$1" "$order/bus/usb/devices/$1"
}
while read -r entry slot ids; do
  order_pci "$entry" "$slot" "$ids"
done <<'TREE'
0000:00:1f.2 0000:00:1f.2 8086:0001
0000:0a:00.0 0000:0a:00.0 8086:0002
0001:00:00.0 0001:00:00.0 8086:0003
0000:00:02.1 0000:00:02.1 8086:0004
0000:00:02.0 0000:00:02.0 8086:0005
0000:00:10.0 0000:00:10.0 8086:0006
10000:00:01.0 10000:00:01.0 8086:0007
zz-fallback - 8086:0008
0000:00:1f.2-twin 0000:00:1f.2 8086:0009
0000:00:1F.3 0000:00:1F.3 8086:000a
0000:0:1.0 0000:0:1.0 8086:000b
a-fallback - 8086:000c
TREE
for e in 1-10 1-2 1-1.4 1-1 2-1 10-1 1-1.10 1-1.4.1 1-1.9 1-x 01-3 a-1; do order_usb "$e"; done
export UMOCKDEV_DIR=$tmp/order
order_ids=(pci:0000:00:02.0 pci:0000:00:02.1 pci:0000:00:10.0 pci:0000:00:1f.2 pci:0000:00:1f.2
  pci:0000:00:1F.3 pci:0000:0a:00.0 pci:0001:00:00.0 pci:10000:00:01.0
  pci:0000:0:1.0 pci:a-fallback pci:zz-fallback
  usb:1-1 usb:1-1.4 usb:1-1.4.1 usb:1-1.9 usb:1-1.10 usb:1-2 usb:01-3 usb:1-10 usb:2-1 usb:10-1
  usb:1-x usb:a-1)
want_order=$(printf '%s\n' "${order_ids[@]}")
got_order=$("$cli" table | tail -n +2 | cut -d' ' -f1)
if [ "$got_order" = "$want_order" ]; then
  passes=$((passes + 1))
else
  fail "$(printf 'table-order:\n  got  %s\n  want %s' "${got_order//$'\n'/ }" "${want_order//$'\n'/ }")"
fi
# The two functions that give the slot 0000:00:1f.2: in the library's order.
library_twins=$("$cli" csv | grep '^pci:0000:00:1f.2,' | cut -d, -f2)
table_twins=$("$cli" table | grep '^pci:0000:00:1f.2 ' | sed 's/.* PCI /PCI /')
if [ "$table_twins" = "$library_twins" ]; then
  passes=$((passes + 1))
else
  fail "table-order-ties: $(printf '%q, library order %q' "$table_twins" "$library_twins")"
fi
# list and csv keep the library's order, which here is not the table's.
library_ids=$("$cli" csv | tail -n +2 | cut -d, -f1)
if [ "$("$cli" list | grep -o '"id":"[^"]*"' | cut -d'"' -f4)" = "$library_ids" ] &&
  [ "$library_ids" != "$want_order" ]; then
  passes=$((passes + 1))
else
  fail "list-keeps-library-order: $(printf '%q' "$library_ids")"
fi

# --- what the table shows of a text, and how wide: a USB manufacturer (in VENDOR, a padded
# column, and in DESCRIPTION) of each kind. Control, format (bidi, zero-width, ...) and
# non-printable characters and bad bytes are "?"; widths are terminal columns (wcwidth in
# C.UTF-8, whatever the user's locale).
width=$tmp/width/sys
mkdir -p "$width/bus/usb/devices" "$width/devices/usb1/1-1"
ln -s ../../../devices/usb1/1-1 "$width/bus/usb/devices/1-1"
printf '1d6b\n' >"$width/devices/usb1/1-1/idVendor"
printf 'x\n' >"$width/devices/usb1/1-1/product"
export UMOCKDEV_DIR=$tmp/width
# name | manufacturer (printf format) | shown (printf format) | columns
while IFS='|' read -r name text shown columns; do
  printf '%b\n' "$text" >"$width/devices/usb1/1-1/manufacturer"
  shown=$(printf '%b' "$shown")
  vendor="$shown (0x1d6b)"
  w=$((columns + 9))
  [ "$w" -ge 6 ] || w=6
  pad=$(printf '%*s' $((w + 2 - columns - 9)) '')
  want="ID       CLASS  VENDOR$(printf '%*s' $((w + 2 - 6)) '')DRIVER  VERSION  DESCRIPTION
usb:1-1  USB    $vendor${pad}-       -        $shown x
"
  for locale in C C.UTF-8 POSIX; do
    LC_ALL=$locale check "table-width $name ($locale)" 0 "$want" "" -- table
  done
done <<'CASES'
ascii|abc|abc|3
latin|G\303\251n|G\303\251n|3
wide CJK|\344\270\255\346\226\207|\344\270\255\346\226\207|4
fullwidth|\357\274\241|\357\274\241|2
combining mark|e\314\201|e\314\201|1
escape|a\033[31m|a?[31m|6
C1 control|a\302\205b|a?b|3
DEL|a\177b|a?b|3
right-to-left override|a\342\200\256b|a?b|3
left-to-right isolate|a\342\201\246b|a?b|3
pop directional isolate|a\342\201\251b|a?b|3
zero-width space|a\342\200\213b|a?b|3
zero-width joiner|a\342\200\215b|a?b|3
left-to-right mark|a\342\200\216b|a?b|3
word joiner|a\342\201\240b|a?b|3
byte order mark|a\357\273\277b|a?b|3
soft hyphen|a\302\255b|a?b|3
Arabic number sign|a\330\200b|a?b|3
tag letter|a\363\240\201\201b|a?b|3
noncharacter|a\357\277\276b|a?b|3
unassigned|a\315\270b|a?b|3
invalid byte|a\377b|a?b|3
cut sequence|a\342\202b|a??b|4
CASES

finish
