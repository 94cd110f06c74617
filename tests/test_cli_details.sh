#!/usr/bin/env bash
# kestrune-drv details and the details in the table: the JSON on the tree of
# support/trees.sh (details_tree) in its three forms, joined to list by id, the same bytes as
# root and as nobody, the columns of table --details, and usage errors. Runs under umockdev's
# preload (LD_PRELOAD set by ctest).
#   test_cli_details.sh CLI MACHINES
set -u
cli=$1 machines=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"
# shellcheck source=support/trees.sh
source "$(dirname "$0")/support/trees.sh"
details_tree "$tmp/t"
export UMOCKDEV_DIR=$tmp/t

usb='{"id":"usb:2-1","usb":{"speed_mbps":480,"version":"3.20","removable":"removable","authorized":true},"firmware":[],"names":[]}'
check "details: the USB device last, in the table's order" 0 "*,$usb]}"$'\n*' "" -- details
lines=$("$cli" details --lines)
check "details --lines: the last line" 0 "*}"$'\n'"$usb"$'\n*' "" -- details --lines
[ "$(printf '%s\n' "$lines" | wc -l)" = 12 ] || fail "details --lines: $(printf '%s\n' "$lines" | wc -l) lines, not 12"
# The three forms carry one document.
compact=$("$cli" details) pretty=$("$cli" details --pretty)
listed=$("$cli" list)
# Python without the tests' preload, which holds the sanitizer's runtime in a sanitizer build.
env -u LD_PRELOAD python3 - "$compact" "$pretty" "$lines" "$listed" <<'PY' || fail "details: the three forms differ, or ids differ from list's"
import json, sys
c, p, l = json.loads(sys.argv[1]), json.loads(sys.argv[2]), [json.loads(x) for x in sys.argv[3].splitlines()]
assert c == p == {"devices": l}, "forms"
listed = json.loads(sys.argv[4])["devices"]
assert sorted(d["id"] for d in listed) == sorted(d["id"] for d in l), "ids"
PY
[[ $pretty == $'{\n  "devices": [\n    {\n      "id": "pci:0000:00:01.0",\n'* ]] ||
  fail "details --pretty: not indented by two spaces: ${pretty:0:80}"

check "details: no operand" 2 "" "kestrune-drv: unexpected argument 'x'
Try 'kestrune-drv --help' for more information." -- details x
check "details: not both forms" 2 "" "kestrune-drv: --lines and --pretty exclude each other
Try 'kestrune-drv --help' for more information." -- --lines --pretty details

# The table with the details: the link below its limit shows the limit, VFs on/offered.
check "table --details" 0 "$(cat <<'TABLE'
ID                CLASS                    VENDOR         DRIVER  VERSION  NUMA  LINK                    VFS  FIRMWARE        DESCRIPTION
pci:0000:00:01.0  Bridge (0x060400)        1022           -       -        -     16GT/s x16              -    -               PCI 1022:1483
pci:0000:00:02.0  Bridge (0x060400)        Intel (8086)   -       -        -     8GT/s x16               -    -               PCI 8086:1901
pci:0000:00:03.0  Bridge (0x060400)        1022           -       -        -     16GT/s x16              -    -               PCI 1022:1483
pci:0000:01:00.0  Bridge (0x060400)        1000           -       -        -     16GT/s x16              -    -               PCI 1000:c010
pci:0000:02:00.0  Bridge (0x060400)        1000           -       -        -     16GT/s x16              -    -               PCI 1000:c010
pci:0000:02:01.0  Bridge (0x060400)        1000           -       -        -     2.5GT/s                 -    -               PCI 1000:c010
pci:0000:03:00.0  Mass storage (0x010802)  144d           -       -        -     8GT/s x4 < 16GT/s x4    -    GDC5902Q        PCI 144d:a80a
pci:0000:04:00.0  Display (0x030000)       NVIDIA (10de)  -       -        -     8GT/s x16               -    94.02.42.00.A9  PCI 10de:2204
pci:0000:41:00.0  Network (0x020000)       15b3           -       -        1     16GT/s x8 < 16GT/s x16  2/8  22.36.1010      PCI 15b3:101d
pci:0000:41:00.1  Network (0x020000)       15b3           -       -        -     -                       -    -               PCI 15b3:101e
pci:0000:41:00.2  Network (0x020000)       15b3           -       -        -     -                       -    -               PCI 15b3:101e
usb:2-1           USB                      0x0781         usb     -        -     480Mb/s                 -    -               Extreme [usb]
TABLE
)"$'\n' "" -- --details table
check "--details: the table's only" 2 "" "kestrune-drv: --details applies to table only, not to 'metrics'
Try 'kestrune-drv --help' for more information." -- --details metrics

# The metrics: one series per value that exists, none for what does not apply (the virtual
# functions' unknown speed, SR-IOV of other functions, a NUMA node of -1).
metrics=$("$cli" metrics)
nic_series=$(grep -v '^#' <<<"$metrics" | grep -v '^kestrune_drv_device_info' | grep -F 'id="pci:0000:41:00.0"')
want='kestrune_drv_pci_current_link_transfers_per_second{id="pci:0000:41:00.0"} 16000000000
kestrune_drv_pci_current_link_width{id="pci:0000:41:00.0"} 8
kestrune_drv_pci_max_link_transfers_per_second{id="pci:0000:41:00.0"} 16000000000
kestrune_drv_pci_max_link_width{id="pci:0000:41:00.0"} 16
kestrune_drv_pci_link_limit_transfers_per_second{id="pci:0000:41:00.0"} 16000000000
kestrune_drv_pci_link_limit_width{id="pci:0000:41:00.0"} 16
kestrune_drv_pci_numa_node{id="pci:0000:41:00.0"} 1
kestrune_drv_pci_sriov_totalvfs{id="pci:0000:41:00.0"} 8
kestrune_drv_pci_sriov_numvfs{id="pci:0000:41:00.0"} 2
kestrune_drv_pci_aer_errors_total{id="pci:0000:41:00.0",severity="correctable"} 4
kestrune_drv_pci_aer_errors_total{id="pci:0000:41:00.0",severity="nonfatal"} 0
kestrune_drv_pci_aer_errors_total{id="pci:0000:41:00.0",severity="fatal"} 0
kestrune_drv_device_firmware_info{id="pci:0000:41:00.0",source="infiniband",version="22.36.1010"} 1
kestrune_drv_device_name_info{id="pci:0000:41:00.0",subsystem="net",name="enp65s0f0np0"} 1
kestrune_drv_device_name_info{id="pci:0000:41:00.0",subsystem="infiniband",name="mlx5_0"} 1'
[ "$nic_series" = "$want" ] || fail "metrics: the physical function's series: $nic_series"
grep -q '^kestrune_drv_usb_speed_bytes_per_second{id="usb:2-1"} 60000000$' <<<"$metrics" ||
  fail "metrics: no USB speed of 480 Mb/s in bytes per second"
if grep -E ' -1$|^kestrune_drv_pci_(current|sriov|numa).*41:00\.1' <<<"$metrics"; then
  fail "metrics: a -1, or a series of what a virtual function does not have"
fi
[ "$(grep -c '^# TYPE kestrune_drv_pci_link_limit_width gauge$' <<<"$metrics")" = 1 ] ||
  fail "metrics: the family of the link's limit not once"

# A tree recorded by capture-sysfs.sh gives the same details.
"$cli" details >"$tmp/direct.json"
if env -u LD_PRELOAD "$(dirname "$0")/../tools/capture-sysfs.sh" --sys "$tmp/t/sys" "$tmp/captured" >/dev/null 2>"$tmp/capture.err"; then
  mkdir -p "$tmp/recorded" && tar -xJf "$tmp/captured/sys.tar.xz" -C "$tmp/recorded"
  UMOCKDEV_DIR=$tmp/recorded check "details of the recorded tree" 0 "$(cat "$tmp/direct.json")"$'\n' "" -- details
else
  fail "capture-sysfs.sh: $(cat "$tmp/capture.err")"
fi

# The collector's history: a stable detail that changes is a change line that counts; the
# counters of AER errors and the speed now are no change.
nic=$tmp/t/sys/devices/pci0000:00/0000:00:03.0/0000:41:00.0
mkdir -p "$tmp/state" "$tmp/textfile"
collect=(metrics --output "$tmp/textfile/kd.prom" --state "$tmp/state")
check "history: the first run" 0 $'* new history: 12 devices\n' "" -- "${collect[@]}"
"$cli" details >"$tmp/before.json"
cp "$tmp/state/inventory.json" "$tmp/state-before.json"
printf '16\n' >"$nic/current_link_width"
printf '4\n' >"$nic/sriov_numvfs"
printf 'TOTAL_ERR_FATAL 3\n' >"$nic/aer_dev_fatal"
printf '8.0 GT/s PCIe\n' >"$nic/current_link_speed"
printf 'GDC7102Q\n' >"$tmp/t/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/0000:02:00.0/0000:03:00.0/nvme/nvme0/firmware_rev"
changes='~ pci:0000:03:00.0 firmware: [{"source":"nvme","name":"nvme0","version":"GDC5902Q"}] -> [{"source":"nvme","name":"nvme0","version":"GDC7102Q"}]
~ pci:0000:41:00.0 sriov_numvfs: 2 -> 4, link_width: 8 -> 16'
check "history: the stable details that changed" 0 "$changes"$'\n' "" -- "${collect[@]}"
grep -q '^kestrune_drv_changes_total{kind="changed"} 2$' "$tmp/textfile/kd.prom" ||
  fail "history: two changed devices not counted"
check "history: no change since" 0 "" "" -- "${collect[@]}"
"$cli" details >"$tmp/after.json"
# diff: between two documents of details, two states, and a document against an inventory.
check "diff: two documents of details" 1 "$changes"$'\n' "" -- diff "$tmp/before.json" "$tmp/after.json"
check "diff: two documents of details, now" 1 "$changes"$'\n' "" -- diff "$tmp/before.json"
check "diff --lines: the details" 1 '*{"kind":"changed","id":"pci:0000:41:00.0","details":{"sriov_numvfs":{"old":2,"new":4},"link_width":{"old":8,"new":16}}}'$'\n*' "" \
  -- --lines diff "$tmp/before.json" "$tmp/after.json"
check "diff: two states" 1 "$changes"$'\n' "" -- diff "$tmp/state-before.json" "$tmp/state/inventory.json"
"$cli" list >"$tmp/list.json"
check "diff: details against an inventory" 2 "" "kestrune-drv: $tmp/list.json: not a document of details, as the other input is" \
  -- diff "$tmp/before.json" "$tmp/list.json"
check "diff: an inventory against the state, no details" 0 "" "" -- diff "$tmp/list.json" "$tmp/state/inventory.json"

# The recorded machines that carry the detail files: their details as stored (details.json).
for stored in "$machines"/*/details.json; do
  [ -f "$stored" ] || continue
  name=$(basename "$(dirname "$stored")")
  kd_unpack_machine "$machines" "$name" "$tmp/m/$name"
  UMOCKDEV_DIR=$tmp/m/$name check "details: recorded machine $name" 0 "$(cat "$stored")"$'\n' "" -- details
done

# The same bytes as root and as nobody: only world-readable files count (sriov_numvfs is
# root's alone here, as a hand-made mode could leave it).
chmod 600 "$tmp/t/sys/devices/pci0000:00/0000:00:03.0/0000:41:00.0/sriov_numvfs"
as_root=$("$cli" details)
[[ $as_root == *'"sriov":{"totalvfs":8,"numvfs":null}'* ]] || fail "details: a file only root may read was read"
if nobody_prepare "details as nobody" "$cli" "$tmp/t"; then
  chmod 600 "$tmp/t/sys/devices/pci0000:00/0000:00:03.0/0000:41:00.0/sriov_numvfs"
  # shellcheck disable=SC2034 # read by check
  check_prefix=("${nobody_cli[@]}")
  check "details: as nobody, the bytes root reads" 0 "$as_root"$'\n' "" -- details
fi

finish
