#!/usr/bin/env bash
# kestrune-drv diff: two inventories of a small tree in every form the command writes them,
# standard input, this machine's inventory now (the tree served at /sys), files that are no
# inventory, usage and write errors, and the recorded machines against each other. Runs under
# umockdev's preload (LD_PRELOAD set by ctest).
#   test_cli_diff.sh CLI MACHINES_DIR
set -u
cli=$1
machines=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

# --- a tree before and after: a driver bound, a USB device gone and another come ---
# shellcheck source=support/trees.sh
source "$(dirname "$0")/support/trees.sh"
before_after "$tmp"

# Each inventory in the three forms.
for t in before after; do
  UMOCKDEV_DIR=$tmp/$t "$cli" list >"$tmp/$t.json"
  UMOCKDEV_DIR=$tmp/$t "$cli" --pretty list >"$tmp/$t.pretty"
  UMOCKDEV_DIR=$tmp/$t "$cli" list --lines >"$tmp/$t.lines"
done

human=$before_after_lines
dev() {  # dev ID DESC VENDOR VERSION CLASS: a device object as the library writes it
  printf '{"id":"%s","desc":"%s","vendor":"%s","driver_version":"%s","driver_date":"","class":"%s"}' \
    "$@"
}
storage='Mass storage (0x010601)'
lines="\
{\"kind\":\"changed\",\"id\":\"pci:0000:00:02.0\",\"members\":[\"desc\",\"driver_version\"],\
\"old\":$(dev pci:0000:00:02.0 'PCI 8086:2922' 'Intel (8086)' '' "$storage"),\
\"new\":$(dev pci:0000:00:02.0 'PCI 8086:2922 [ahci]' 'Intel (8086)' 3.0 "$storage")}
{\"kind\":\"added\",\"id\":\"usb:1-1.4\",\
\"new\":$(dev usb:1-1.4 'Keyboard \"K120\" [usb]' 0x046d '' USB)}
{\"kind\":\"removed\",\"id\":\"usb:1-2\",\"old\":$(dev usb:1-2 'Mouse [usb]' 0x046d '' USB)}
"

export UMOCKDEV_DIR=$tmp/after
for a in json pretty lines; do
  for b in json pretty lines; do
    check "before.$a after.$b" 1 "$human" "" -- diff "$tmp/before.$a" "$tmp/after.$b"
    check "--lines before.$a after.$b" 1 "$lines" "" -- --lines diff "$tmp/before.$a" "$tmp/after.$b"
    check "after.$a after.$b" 0 "" "" -- diff "$tmp/after.$a" "$tmp/after.$b"
  done
  # Without NEW: this machine's inventory now, the tree "after".
  check "before.$a now" 1 "$human" "" -- diff "$tmp/before.$a"
  check "after.$a now" 0 "" "" -- diff -l "$tmp/after.$a"
done
# The other way round, and standard input on either side.
check reversed 1 '~ pci:0000:00:02.0 desc: "PCI 8086:2922 [ahci]" -> "PCI 8086:2922", driver_version: "3.0" -> ""
- usb:1-1.4 "Keyboard \"K120\" [usb]"
+ usb:1-2 "Mouse [usb]"
' "" -- diff "$tmp/after.lines" "$tmp/before.pretty"
check stdin-old 1 "$human" "" -- diff - "$tmp/after.json" <"$tmp/before.lines"
check stdin-new 1 "$human" "" -- diff "$tmp/before.json" - <"$tmp/after.pretty"
check stdin-now 1 "$human" "" -- diff - <"$tmp/before.json"
check pipe 1 "$human" "" -- diff <(cat "$tmp/before.json") "$tmp/after.json"
# No device is an empty document, as list writes it; an empty file or stream is refused (a
# command that failed before it wrote anything), standard input too.
printf '{"devices":[]}\n' >"$tmp/none.json"
check none-to-after 1 "$(printf '+ pci:0000:00:02.0 "PCI 8086:2922 [ahci]"
+ pci:0000:00:1f.3 "PCI 8086:27DA [i801_smbus]"
+ usb:1-1.4 "Keyboard \\"K120\\" [usb]"
+ usb:1-10 "Cruzer [usb]"')"$'\n' "" -- diff "$tmp/none.json" "$tmp/after.json"
check none-none 0 "" "" -- diff "$tmp/none.json" "$tmp/none.json"
check empty-pipe 2 "" "*: not an inventory: empty*" -- diff "$tmp/after.json" <(false)
check empty-stdin 2 "" "kestrune-drv: standard input: not an inventory: empty" -- diff - </dev/null

# --- files that are no inventory: one line naming the file and what is wrong, status 2 ---
bad=$tmp/bad
mkdir -p "$bad/dir"
head -c 100 "$tmp/before.json" >"$bad/cut"
UMOCKDEV_DIR=$tmp/before "$cli" csv >"$bad/csv"
UMOCKDEV_DIR=$tmp/before "$cli" >"$bad/table"
cat "$tmp/before.lines" "$tmp/before.lines" >"$bad/twice"
sed 's/,"class":"[^"]*"//' "$tmp/before.lines" >"$bad/no-class"
sed 's/"driver_date":""/"driver_date":null/' "$tmp/before.json" >"$bad/null"
sed 's/}$/,"driver":"ahci"}/' "$tmp/before.lines" >"$bad/extra"
printf '%s\n\n' "$(head -n 1 "$tmp/before.lines")" >"$bad/blank-line"
printf '{"devices":[]}\n{"devices":[]}\n' >"$bad/two-documents"
printf '{"devices":[{"id":"\xff"}]}' >"$bad/not-utf8"
: >"$bad/empty"
printf '{}\n' >"$bad/no-devices"
truncate -s 65M "$bad/huge"
for case in \
  "missing|$bad/missing|No such file or directory" \
  "dir|$bad/dir|Is a directory" \
  "cut|$bad/cut|cut short at line 1, column 101" \
  "csv|$bad/csv|not JSON: unexpected character, expected a JSON value at line 1, column 1" \
  "table|$bad/table|not JSON: unexpected character, expected a JSON value at line 1, column 1" \
  "twice|$bad/twice|not an inventory: id \"pci:0000:00:02.0\" twice" \
  "no-class|$bad/no-class|not an inventory: line 1: member \"class\" missing" \
  "null|$bad/null|not an inventory: device 1: member \"driver_date\" is not a string" \
  "extra|$bad/extra|not an inventory: line 1: unknown member \"driver\"" \
  "blank-line|$bad/blank-line|not an inventory: line 2: empty" \
  "two-documents|$bad/two-documents|not JSON: unexpected content after document at line 2, column 1" \
  "not-utf8|$bad/not-utf8|not JSON: invalid UTF-8 encoding in string at line 1, column 20" \
  "empty|$bad/empty|not an inventory: empty" \
  "no-devices|$bad/no-devices|not an inventory: member \"devices\" missing" \
  "huge|$bad/huge|larger than 64 MiB, not an inventory"; do
  IFS='|' read -r name file reason <<<"$case"
  check "bad old $name" 2 "" "kestrune-drv: $file: $reason" -- diff "$file" "$tmp/after.json"
  check "bad new $name" 2 "" "kestrune-drv: $file: $reason" -- --lines diff "$tmp/after.json" "$file"
done
check bad-stdin 2 "" "kestrune-drv: standard input: cut short at line 1, column 101" -- diff - <"$bad/cut"
check bad-now 2 "" "kestrune-drv: $bad/table: not JSON: unexpected character, expected a JSON value at line 1, column 1" \
  -- diff "$bad/table"
# The first file that is no inventory is the one named.
check bad-both 2 "" "kestrune-drv: $bad/cut: *" -- diff "$bad/cut" "$bad/twice"

# --- this machine's inventory cannot be taken: the library's message ---
mkdir -p "$tmp/nosys/sys"
UMOCKDEV_DIR=$tmp/nosys check now-no-sysfs 2 "" "kestrune-drv: sysfs is not mounted" -- diff "$tmp/before.json"
cp -a "$tmp/after" "$tmp/not-utf8"
printf 'bad\377\n' >"$tmp/not-utf8/sys/devices/usb1/1-10/product"
# A text that is not UTF-8 is made valid as the collector keeps it (U+FFFD), so that diff
# compares this machine with the collector's state wherever the collector runs.
r=$'\xef\xbf\xbd'
UMOCKDEV_DIR=$tmp/not-utf8 check now-not-utf8 1 "*~ usb:1-10 desc: \"Cruzer [usb]\" -> \"bad$r [usb]\""$'\n*' \
  "" -- diff "$tmp/before.json"
mkdir -p "$tmp/state"
UMOCKDEV_DIR=$tmp/not-utf8 "$cli" metrics --output "$tmp/k.prom" --state "$tmp/state" >/dev/null
UMOCKDEV_DIR=$tmp/not-utf8 check now-state 0 "" "" -- diff "$tmp/state/inventory.json"

# --- usage and write errors ---
try_help="Try 'kestrune-drv --help' for more information."
check no-old 2 "" "kestrune-drv: diff needs OLD"$'\n'"$try_help" -- diff
check three 2 "" "kestrune-drv: unexpected argument 'c'"$'\n'"$try_help" -- diff a b c
check stdin-twice 2 "" "kestrune-drv: only one of OLD and NEW can be standard input"$'\n'"$try_help" \
  -- diff - -
check diff-pretty 2 "" "kestrune-drv: --pretty applies to list, find and details only, not to 'diff'"$'\n'"$try_help" \
  -- --pretty diff a b
check diff-names 2 "" "*--names applies to table only, not to 'diff'*" -- diff -n a b
check diff-output 2 "" "*--output applies to metrics only, not to 'diff'*" -- diff -o x a b
check diff-state 2 "" "*--state applies to metrics only, not to 'diff'*" -- diff --state x a b
check lines-csv 2 "" "kestrune-drv: --lines applies to list, find, details and diff only, not to 'csv'"$'\n'"$try_help" \
  -- csv --lines
# shellcheck disable=SC2016 # the inner shell expands them
check_prefix=(bash -c '"$0" "$@" >/dev/full' "$cli")
check full-stdout 3 "" "kestrune-drv: cannot write standard output: No space left on device" \
  -- diff "$tmp/before.json" "$tmp/after.json"
check full-stdout-same 0 "" "" -- diff "$tmp/after.json" "$tmp/after.lines"
check_prefix=("$cli")

# --- the recorded machines against each other ---
# Every ordered pair, in both line forms and against the second machine's tree served as this
# machine's; each difference is checked by machines_diff.py against the two inventories.
trees=("$machines"/*/sys.tar.xz)
if ! command -v python3 >/dev/null 2>&1; then
  echo "SKIP recorded machines: no python3"
elif [ -e "${trees[0]}" ]; then
  names=()
  for tree in "${trees[@]}"; do
    name=$(basename "$(dirname "$tree")")
    names+=("$name")
    mkdir -p "$tmp/m/$name"
    env -u LD_PRELOAD tar -xJf "$tree" -C "$tmp/m/$name"
    UMOCKDEV_DIR=$tmp/m/$name "$cli" list >"$tmp/m/$name.json"
    UMOCKDEV_DIR=$tmp/m/$name "$cli" list --lines >"$tmp/m/$name.lines"
    UMOCKDEV_DIR=$tmp/m/$name "$cli" table | tail -n +2 | cut -d ' ' -f 1 >"$tmp/m/$name.order"
  done
  mkdir -p "$tmp/pairs"
  for a in "${names[@]}"; do
    for b in "${names[@]}"; do
      p=$tmp/pairs/$a+$b
      "$cli" diff "$tmp/m/$a.json" "$tmp/m/$b.lines" >"$p.human" 2>"$p.err"
      echo $? >"$p.status"
      "$cli" --lines diff "$tmp/m/$a.lines" "$tmp/m/$b.json" >"$p.json" 2>>"$p.err"
      echo $? >>"$p.status"
      UMOCKDEV_DIR=$tmp/m/$b "$cli" diff "$tmp/m/$a.json" >"$p.now" 2>>"$p.err"
      echo $? >>"$p.status"
    done
  done
  # Not under the preload, which may hold a sanitizer runtime.
  if out=$(env -u LD_PRELOAD python3 "$(dirname "$0")/machines_diff.py" "$tmp/m" "$tmp/pairs" \
    "${names[@]}"); then
    passes=$((passes + 1))
    echo "$out"
  else
    fail "recorded machines: $out"
  fi
else
  echo "SKIP recorded machines: none in $machines"
fi

finish
