#!/usr/bin/env bash
# The kestrune-drv command: PCI names in the table, the library's messages passed through (an
# "opendir failed" with the bus directory and the reason), and writes to a closed pipe. Runs
# under umockdev's preload (LD_PRELOAD set by ctest).
#   test_cli_output.sh CLI FAIL_REQUEST_SO FAIL_IO_SO FAKE_LIBPCI_SO
# FAIL_REQUEST_SO is the preloadable library that makes one request fail with a given message,
# FAIL_IO_SO one that makes reads fail, FAKE_LIBPCI_SO one that stands in for a failing libpci
# ("-" in a build without libpci's header).
set -u
cli=$1
shim=$2
io_shim=$3
fake_libpci=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

# Two PCI functions, one of each description form ("PCI 8086:2922" from uevent, "PCI
# 0x1234:0x1111" from the vendor and device files), one the database does not know, and a USB
# device, which names never touch.
sys=$tmp/tree/sys
mkdir -p "$sys/bus/pci/devices" "$sys/bus/usb/devices"
pci() {  # pci SLOT FILE=TEXT...
  local dir=$sys/devices/pci0000:00/$1 kv
  mkdir -p "$dir"
  ln -s "../../../devices/pci0000:00/$1" "$sys/bus/pci/devices/$1"
  shift
  for kv in "$@"; do printf '%b' "${kv#*=}" >"$dir/${kv%%=*}"; done
}
pci 0000:00:1f.2 'uevent=DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SLOT_NAME=0000:00:1f.2\n'
pci 0000:00:02.0 'vendor=0x1234\n' 'device=0x1111\n' 'class=0x030000\n'
pci 0000:00:03.0 'uevent=PCI_CLASS=20000\nPCI_ID=8086:FFFE\nPCI_SLOT_NAME=0000:00:03.0\n'
usb=$sys/devices/pci0000:00/usb1/1-1
mkdir -p "$usb"
printf '8086\n' >"$usb/idVendor"
printf 'Hub\n' >"$usb/product"
ln -s ../../../devices/pci0000:00/usb1/1-1 "$sys/bus/usb/devices/1-1"
export UMOCKDEV_DIR=$tmp/tree

# A database of the command's own, in the format of pci.ids.
cat >"$tmp/pci.ids" <<'IDS'
# test database
1234  Test Vendor Q
	1111  Test Display Adapter
8086  Test Vendor I
	2922  Test SATA Controller [AHCI mode]
IDS

# table VENDOR_WIDTH SLOT=VENDOR|DESC...: the expected table, PCI rows in address order.
table() {
  local w=$1 slot kv v
  shift
  printf "%-18s%-25s%-${w}s%-8s%-9s%s\n" ID CLASS VENDOR DRIVER VERSION DESCRIPTION
  for slot in 0000:00:02.0 0000:00:03.0 0000:00:1f.2; do
    for kv in "$@"; do
      [ "${kv%%=*}" = "$slot" ] || continue
      v=${kv#*=}
      case $slot in
        0000:00:1f.2) printf "%-18s%-25s%-${w}s%-8s%-9s%s\n" "pci:$slot" "Mass storage (0x010601)" "${v%%|*}" ahci - "${v#*|}" ;;
        0000:00:02.0) printf "%-18s%-25s%-${w}s%-8s%-9s%s\n" "pci:$slot" "Display (0x030000)" "${v%%|*}" - - "${v#*|}" ;;
        0000:00:03.0) printf "%-18s%-25s%-${w}s%-8s%-9s%s\n" "pci:$slot" "Network (0x020000)" "${v%%|*}" - - "${v#*|}" ;;
      esac
    done
  done
  printf "%-18s%-25s%-${w}s%-8s%-9s%s\n" usb:1-1 USB 0x8086 - - Hub
}
plain=$(table 15 "0000:00:1f.2=Intel (8086)|PCI 8086:2922 [ahci]" \
  "0000:00:02.0=QEMU (0x1234)|PCI 0x1234:0x1111" "0000:00:03.0=Intel (8086)|PCI 8086:FFFE")
named=$(table 24 "0000:00:1f.2=Test Vendor I (8086)|Test SATA Controller [AHCI mode] [ahci]" \
  "0000:00:02.0=Test Vendor Q (0x1234)|Test Display Adapter" \
  "0000:00:03.0=Test Vendor I (8086)|PCI 8086:FFFE")
check plain-table 0 "$plain"$'\n' "" -- table

if "$cli" --help | grep -q 'not available in this build'; then
  # Built without libpci: said once, and the table as it is.
  msg="kestrune-drv: PCI names are unavailable (built without libpci): showing PCI ids"
  check names-unavailable 0 "$plain"$'\n' "$msg" -- --names
  check names-unavailable-ids 0 "$plain"$'\n' "$msg" -- --names --pci-ids "$tmp/pci.ids" table
else
  check names 0 "$named"$'\n' "" -- --names --pci-ids "$tmp/pci.ids" table
  check names-short-options 0 "$named"$'\n' "" -- -n -i "$tmp/pci.ids"
  # A database that cannot be used, for any reason: one line on standard error names the file
  # and the reason, the table shows the ids, status 0. libpci reads a file only after the
  # command has opened it without blocking and found a regular file of a sane size.
  mkfifo "$tmp/fifo.ids"
  : >"$tmp/empty.ids"
  printf 'garbage, not a database\n' >"$tmp/garbage.ids"
  printf '\177ELF\002\001\001\000\000\000binary\n' >"$tmp/binary.ids"
  { cat "$tmp/pci.ids"; printf '8086  Test Vendor I again\n'; } >"$tmp/duplicate.ids"
  { cat "$tmp/pci.ids"; printf '\t\t\t1111  nested too deep\n'; } >"$tmp/tail-garbage.ids"
  truncate -s 64M "$tmp/zeros.ids"
  truncate -s $((64 * 1024 * 1024 + 1)) "$tmp/huge.ids"
  mkdir "$tmp/dir.ids"
  check_prefix=(timeout 60 "$cli")  # a FIFO opened to be read blocks until a writer comes
  while IFS='|' read -r name file reason; do
    check "names-unusable $name" 0 "$plain"$'\n' \
      "kestrune-drv: cannot read the PCI ID database $file: $reason: showing PCI ids" \
      -- --names --pci-ids "$file"
  done <<CASES
missing|$tmp/none.ids|No such file or directory
directory|$tmp/dir.ids|Is a directory
fifo|$tmp/fifo.ids|Not a regular file
device|/dev/zero|Not a regular file
empty|$tmp/empty.ids|Empty file
garbage|$tmp/garbage.ids|Parse error at line 1
binary|$tmp/binary.ids|Line too long at line 1
duplicate|$tmp/duplicate.ids|Duplicate entry at line 6
garbage after names|$tmp/tail-garbage.ids|Parse error at line 6
zeros (64 MiB)|$tmp/zeros.ids|Line too long at line 1
huge|$tmp/huge.ids|Larger than 64 MiB
CASES
  check_prefix=("$cli")
  # libpci's rule for "*.gz": tried without the suffix when it cannot be opened, and the message
  # names the file last tried.
  check names-gz-missing 0 "$plain"$'\n' \
    "kestrune-drv: cannot read the PCI ID database $tmp/none.ids: No such file or directory: showing PCI ids" \
    -- --names --pci-ids "$tmp/none.ids.gz"
  check names-gz-fallback 0 "$named"$'\n' "" -- --names --pci-ids "$tmp/pci.ids.gz"
  gzip -c "$tmp/pci.ids" >"$tmp/packed.ids.gz"
  check names-gz 0 "$named"$'\n' "" -- --names --pci-ids "$tmp/packed.ids.gz"
  # Reads that fail, injected where libpci's zlib reads the file.
  for case in "EIO|Input/output error" "ENOMEM|Cannot allocate memory" \
    "EAGAIN|Resource temporarily unavailable" "EINTR|Interrupted system call"; do
    IFS='|' read -r err reason <<<"$case"
    LD_PRELOAD=$(preload_before_umockdev "$io_shim") KD_FAIL_CALL=read KD_FAIL_PATH=/pci.ids KD_FAIL_ERRNO=$err \
      check "names-read $err" 0 "$plain"$'\n' \
      "kestrune-drv: cannot read the PCI ID database $tmp/pci.ids: I/O error at line 0 ($reason): showing PCI ids" \
      -- --names --pci-ids "$tmp/pci.ids"
  done
  # A file the user may not read (the tests run as root, who may: run as nobody).
  if nobody_prepare names-unreadable "$cli" "$UMOCKDEV_DIR"; then
    cp "$tmp/pci.ids" "$tmp/secret.ids"
    chmod 000 "$tmp/secret.ids"
    check_prefix=("${nobody_cli[@]}")
    check names-unreadable 0 "$plain"$'\n' \
      "kestrune-drv: cannot read the PCI ID database $tmp/secret.ids: Permission denied: showing PCI ids" \
      -- --names --pci-ids "$tmp/secret.ids"
    check_prefix=("$cli")
  fi
  # A libpci that fails where the real one could: pci_alloc returning NULL, the error callback
  # called while loading (out of memory) or looking up. The callback never ends the command.
  if [ "$fake_libpci" != - ]; then
    while IFS='|' read -r mode message; do
      LD_PRELOAD=$(preload_before_umockdev "$fake_libpci") KD_FAKE_LIBPCI=$mode check "names-libpci $mode" 0 \
        "$plain"$'\n' "$message" -- --names --pci-ids "$tmp/pci.ids"
    done <<CASES
alloc-null|kestrune-drv: libpci could not start (pci_alloc failed): showing PCI ids
load-error|kestrune-drv: cannot read the PCI ID database $tmp/pci.ids: Out of memory (allocation of 4096 bytes failed): showing PCI ids
lookup-error|kestrune-drv: cannot read the PCI ID database $tmp/pci.ids: Internal error in $tmp/pci.ids: showing PCI ids
CASES
  else
    echo "SKIP names-libpci: no stand-in libpci in this build"
  fi
  # The system's database, when there is one, names the Intel function as lspci does.
  if [ -r /usr/share/misc/pci.ids ]; then
    out=$("$cli" --names 2>"$tmp/err")
    if [[ "$out" == *"Intel Corporation (8086)"* ]] && [ ! -s "$tmp/err" ]; then
      passes=$((passes + 1))
    else
      fail "names-system-database: $(printf '%q %q' "$out" "$(cat "$tmp/err")")"
    fi
  fi
fi
try_help="Try 'kestrune-drv --help' for more information."
check names-list 2 "" "kestrune-drv: --names applies to table only, not to 'list'"$'\n'"$try_help" -- --names list
check names-csv 2 "" "kestrune-drv: --names applies to table only, not to 'csv'"$'\n'"$try_help" -- csv -n
check ids-without-names 2 "" "kestrune-drv: --pci-ids applies with --names only"$'\n'"$try_help" -- --pci-ids x
check ids-without-file 2 "" "kestrune-drv: option needs an argument '--pci-ids'"$'\n'"$try_help" -- --names --pci-ids

# --- the library's message, whatever it is, as the reason of status 1 ---
preload=$LD_PRELOAD:$shim
for message in "too many open files reading sysfs" "out of memory reading sysfs" "readdir failed" \
  "opendir failed" "sysfs is not mounted" "out of memory growing inventory" "strdup failed"; do
  for req in "drv_list list" "drv_list --pretty list" "drv_list list --lines" "drv_find find x" \
    "drv_find find --lines x" "drv_export_csv csv" \
    "drv_plat_enumerate table" "drv_plat_enumerate" "drv_plat_enumerate --names"; do
    read -r function args <<<"$req"
    # shellcheck disable=SC2086 # the words of $args are the arguments
    LD_PRELOAD=$preload KD_FAIL_REQUEST=$function KD_FAIL_MESSAGE=$message \
      check "$function ${args:-(none)}: $message" 1 "" "kestrune-drv: $message" -- $args
  done
done
# An empty message still says which request failed.
LD_PRELOAD=$preload KD_FAIL_REQUEST=drv_list KD_FAIL_MESSAGE='' \
  check empty-message 1 "" "kestrune-drv: drv_list failed" -- list

# --- "opendir failed" with the bus directory and the reason ---
# The command opens the bus directories again, in the walkers' order, and names the first that
# still fails (above, where both open, the message stays as it is). A bus directory that loops
# (a link to a link back to it), and one that the user may not read (run as nobody: the tests
# run as root, who may); with both broken the PCI one is named.
# bus_tree NAME PCI USB: a tree whose bus directories are "ok", "loop" or "closed" (mode 000).
bus_tree() {
  local bus shape at
  for bus in pci usb; do
    shape=$2
    [ "$bus" = pci ] || shape=$3
    at=$tmp/$1/sys/bus/$bus
    mkdir -p "$at"
    case $shape in
      ok) mkdir "$at/devices" ;;
      loop) ln -s devices~ "$at/devices" && ln -s devices "$at/devices~" ;;
      closed) mkdir -m 000 "$at/devices" ;;
    esac
  done
}
bus_tree usb-loop ok loop
bus_tree pci-loop loop ok
bus_tree pci-closed closed ok
bus_tree both-broken closed loop
# As nobody, from a copy of the command that nobody can reach; the closed directories stay closed.
nobody=0
if nobody_prepare "opendir failed as nobody" "$cli"; then nobody=1; fi
loop="Too many levels of symbolic links"
for case in "usb-loop|root|usb|$loop" "pci-loop|root|pci|$loop" \
  "pci-closed|nobody|pci|Permission denied" "both-broken|nobody|pci|Permission denied"; do
  IFS='|' read -r tree user bus reason <<<"$case"
  [ "$user" = root ] || [ "$nobody" = 1 ] || continue
  check_prefix=("$cli")
  [ "$user" = root ] || check_prefix=("${nobody_cli[@]}")
  want="kestrune-drv: opendir failed: /sys/bus/$bus/devices: $reason"
  for args in list "find x" csv table metrics; do
    out=""
    [ "$args" != metrics ] || out="*kestrune_drv_inventory_success 0*"
    # shellcheck disable=SC2086 # the words of $args are the arguments
    UMOCKDEV_DIR=$tmp/$tree check "opendir $tree $args" 1 "$out" "$want" -- $args
  done
done
check_prefix=("$cli")

# --- a closed pipe ---
# With SIGPIPE ignored every write fails with EPIPE: status 3 and the same reason for every
# command. With the default disposition the signal ends the command.
if command -v python3 >/dev/null 2>&1; then
  closed_pipe() {  # closed_pipe ignore|default ARGS...: prints "status stderr"
    env -u LD_PRELOAD python3 - "$LD_PRELOAD" "$cli" "$@" <<'PY'
import os, signal, subprocess, sys
preload, cli, mode, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
r, w = os.pipe()
os.close(r)  # every write to w fails
signal.signal(signal.SIGPIPE, signal.SIG_IGN if mode == "ignore" else signal.SIG_DFL)
env = dict(os.environ, LD_PRELOAD=preload)
p = subprocess.run([cli] + args, stdout=w, stderr=subprocess.PIPE, env=env,
                   restore_signals=False)
lines = p.stderr.decode(errors="replace").splitlines()
print(p.returncode, lines[-1] if lines else "")  # after the note on names, if any
PY
  }
  # Output larger than stdio's buffer, so that writes fail before the last flush.
  big=$tmp/big/sys
  mkdir -p "$big/bus/pci/devices"
  for i in $(seq 10 99); do
    mkdir -p "$big/devices/pci0000:00/0000:00:$i.0"
    printf 'PCI_ID=8086:2922\nPCI_CLASS=10601\nPCI_SLOT_NAME=0000:00:%s.0\n' "$i" \
      >"$big/devices/pci0000:00/0000:00:$i.0/uevent"
    ln -s "../../../devices/pci0000:00/0000:00:$i.0" "$big/bus/pci/devices/0000:00:$i.0"
  done
  export UMOCKDEV_DIR=$tmp/big
  [ "$("$cli" --pretty list | wc -c)" -gt 8192 ] || fail "the pipe test's output is too small"
  for args in list "--pretty list" "find intel" csv table "" --names --help --version; do
    # shellcheck disable=SC2086 # the words of $args are the arguments
    got=$(closed_pipe ignore $args)
    if [ "$got" = "3 kestrune-drv: cannot write standard output: Broken pipe" ]; then
      passes=$((passes + 1))
    else
      fail "closed pipe, SIGPIPE ignored, '${args}': $got"
    fi
    # shellcheck disable=SC2086
    got=$(closed_pipe default $args)
    if [ "${got%% *}" = -13 ]; then
      passes=$((passes + 1))
    else
      fail "closed pipe, default SIGPIPE, '${args}': $got"
    fi
  done
else
  echo "SKIP closed pipe: no python3"
fi

finish
