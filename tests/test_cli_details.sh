#!/usr/bin/env bash
# kestrune-drv details and the details in the table: the JSON on the tree of
# support/trees.sh (details_tree) in its three forms, joined to list by id, the same bytes as
# root and as nobody, the columns of table --details, and usage errors. Runs under umockdev's
# preload (LD_PRELOAD set by ctest).
#   test_cli_details.sh CLI
set -u
cli=$1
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
python3 - "$compact" "$pretty" "$lines" "$cli" <<'PY' || fail "details: the three forms differ, or ids differ from list's"
import json, subprocess, sys
c, p, l = json.loads(sys.argv[1]), json.loads(sys.argv[2]), [json.loads(x) for x in sys.argv[3].splitlines()]
assert c == p == {"devices": l}, "forms"
listed = json.loads(subprocess.run([sys.argv[4], "list"], capture_output=True,
                                   check=True).stdout)["devices"]
assert sorted(d["id"] for d in listed) == sorted(d["id"] for d in l), "ids"
PY
[[ $pretty == $'{\n  "devices": [\n    {\n      "id": "pci:0000:00:01.0",\n'* ]] ||
  fail "details --pretty: not indented by two spaces: ${pretty:0:80}"

check "details: no operand" 2 "" "kestrune-drv: unexpected argument 'x'
Try 'kestrune-drv --help' for more information." -- details x
check "details: not both forms" 2 "" "kestrune-drv: --lines and --pretty exclude each other
Try 'kestrune-drv --help' for more information." -- --lines --pretty details

# The same bytes as root and as nobody: only world-readable files count (sriov_numvfs is
# root's alone here, as a hand-made mode could leave it).
chmod 600 "$tmp/t/sys/devices/pci0000:00/0000:00:03.0/0000:41:00.0/sriov_numvfs"
as_root=$("$cli" details)
[[ $as_root == *'"sriov":{"totalvfs":8,"numvfs":null}'* ]] || fail "details: a file only root may read was read"
if nobody_prepare "details as nobody" "$cli" "$tmp/t"; then
  chmod 600 "$tmp/t/sys/devices/pci0000:00/0000:00:03.0/0000:41:00.0/sriov_numvfs"
  check_prefix=("${nobody_cli[@]}")
  check "details: as nobody, the bytes root reads" 0 "$as_root"$'\n' "" -- details
  check_prefix=("$cli")
fi

finish
