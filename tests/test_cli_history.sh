#!/usr/bin/env bash
# kestrune-drv metrics --state DIR, the collector's history, as the service runs it: runs on a
# tree that changes between them, the lines of each change, the counts in the metrics, the
# state file, and states that cannot be read or written, missing or failed inventories. Runs
# under umockdev's preload (LD_PRELOAD set by ctest).
#   test_cli_history.sh CLI FAIL_REQUEST_SO FAIL_IO_SO
set -u
cli=$1
request_shim=$2
io_shim=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"
# shellcheck source=support/trees.sh
source "$(dirname "$0")/support/trees.sh"
before_after "$tmp"

state=$tmp/state
prom=$tmp/textfile/kestrune_drv.prom
mkdir -p "$state" "$tmp/textfile"
collect=(metrics --output "$prom" --state "$state")

# counts_are NAME ADDED REMOVED CHANGED START LAST: the history's lines of the metrics file, START
# and LAST a number, "now" (the inventory's own timestamp) or "*" (any).
counts_are() {
  local name=$1 stamp want got
  stamp=$(sed -n 's/^kestrune_drv_inventory_timestamp_seconds //p' "$prom")
  want="\
# HELP kestrune_drv_changes_total Devices added, removed and changed since the history began, by kind.
# TYPE kestrune_drv_changes_total counter
kestrune_drv_changes_total{kind=\"added\"} $2
kestrune_drv_changes_total{kind=\"removed\"} $3
kestrune_drv_changes_total{kind=\"changed\"} $4
# HELP kestrune_drv_history_start_timestamp_seconds When the history of changes began, in seconds since the Unix epoch.
# TYPE kestrune_drv_history_start_timestamp_seconds gauge
kestrune_drv_history_start_timestamp_seconds ${5/now/$stamp}
# HELP kestrune_drv_last_change_timestamp_seconds When a change was last seen (the history's start until then), in seconds since the Unix epoch.
# TYPE kestrune_drv_last_change_timestamp_seconds gauge
kestrune_drv_last_change_timestamp_seconds ${6/now/$stamp}"
  # The history's families come after the inventory's.
  got=$(sed -n '/^# HELP kestrune_drv_changes_total /,$p' "$prom")
  # shellcheck disable=SC2053 # a pattern: "*" stands for any time
  if [[ "$got" == $want ]] && [ -n "$stamp" ]; then
    passes=$((passes + 1))
  else
    fail "$(printf '%s: history in the metrics:\n%s\n  want:\n%s' "$name" "$got" "$want")"
  fi
}
# state_is NAME TREE: the state file is the inventory of TREE to diff, and nothing else is left.
state_is() {
  local out rc
  out=$(UMOCKDEV_DIR=$2 "$cli" diff "$state/inventory.json" 2>&1)
  rc=$?
  if [ "$rc" = 0 ] && [ -z "$out" ] && [ "$(ls -A "$state")" = inventory.json ] &&
    [ "$(stat -c %a "$state/inventory.json")" = 644 ]; then
    passes=$((passes + 1))
  else
    fail "$name: state: diff status $rc: $out; files $(ls -A "$state")"
  fi
}
stamp_of() { sed -n "s/^kestrune_drv_$1_timestamp_seconds //p" "$prom"; }

# --- runs on a tree that changes ---
export UMOCKDEV_DIR=$tmp/before
check first 0 "* new history: 4 devices"$'\n' "" -- "${collect[@]}"
counts_are first 0 0 0 now now
state_is first "$tmp/before"
start=$(stamp_of history_start)
check unchanged 0 "" "" -- "${collect[@]}"
counts_are unchanged 0 0 0 "$start" "$start"
# The lines are diff's, in the same order.
export UMOCKDEV_DIR=$tmp/after
check changed 0 "$before_after_lines" "" -- "${collect[@]}"
counts_are changed 1 1 1 "$start" now
state_is changed "$tmp/after"
last=$(stamp_of last_change)
if command -v promtool >/dev/null 2>&1; then
  if out=$(env -u LD_PRELOAD promtool check metrics <"$prom" 2>&1); then
    passes=$((passes + 1))
  else
    fail "promtool check metrics: $out"
  fi
else
  echo "SKIP promtool check metrics: no promtool (scripts/setup.sh --prometheus)"
fi
check changed-again 0 "" "" -- "${collect[@]}"
counts_are changed-again 1 1 1 "$start" "$last"
export UMOCKDEV_DIR=$tmp/before
check back 0 '~ pci:0000:00:02.0 desc: "PCI 8086:2922 [ahci]" -> "PCI 8086:2922", driver_version: "3.0" -> ""
- usb:1-1.4 "Keyboard \"K120\" [usb]"
+ usb:1-2 "Mouse [usb]"
' "" -- "${collect[@]}"
counts_are back 2 2 2 "$start" now

# Texts that are not UTF-8 are kept as U+FFFD: the state stays JSON that diff reads, and the
# next run sees no change.
cp -a "$tmp/before" "$tmp/not-utf8"
printf 'Bad\377 \342\202\n' >"$tmp/not-utf8/sys/devices/usb1/1-10/product"
export UMOCKDEV_DIR=$tmp/not-utf8
r=$'\xef\xbf\xbd'  # U+FFFD
check not-utf8 0 "~ usb:1-10 desc: \"Cruzer [usb]\" -> \"Bad$r $r$r [usb]\""$'\n' "" \
  -- "${collect[@]}"
check not-utf8-again 0 "" "" -- "${collect[@]}"
counts_are not-utf8 2 2 3 "$start" "*"
if "$cli" diff "$state/inventory.json" "$state/inventory.json" 2>&1; then
  passes=$((passes + 1))
else
  fail "not-utf8: diff does not read the state"
fi

# --- the order of writes: a change reaches standard output before the state moves on ---
# Standard output that fails (status 3) leaves the state as it was: the next run tells the
# change again. A state that cannot be replaced (its sync fails) counts the change, keeps
# last_change, and tells it again too.
export UMOCKDEV_DIR=$tmp/before
"$cli" "${collect[@]}" >/dev/null
# A history begun and last changed at 1000, so that a moved last_change shows.
sed -i 's/"started":[0-9]*/"started":1000/; s/"last_change":[0-9]*/"last_change":1000/' \
  "$state/inventory.json"
cp "$state/inventory.json" "$tmp/kept"
export UMOCKDEV_DIR=$tmp/after
check_prefix=(sh -c '"$@" >/dev/full' sh "$cli")
check stdout-full 3 "" "kestrune-drv: cannot write standard output: No space left on device" \
  -- "${collect[@]}"
check_prefix=("$cli")
if cmp -s "$state/inventory.json" "$tmp/kept"; then passes=$((passes + 1)); else
  fail "stdout-full: the state moved on"; fi
for run in 1 2; do
  LD_PRELOAD=$LD_PRELOAD:$io_shim KD_FAIL_CALL=fsync KD_FAIL_PATH=$state KD_FAIL_ERRNO=EIO \
    check "state unsyncable $run" 0 "$before_after_lines" \
    "kestrune-drv: cannot write $state/inventory.json: Input/output error" -- "${collect[@]}"
  counts_are "state unsyncable $run" 3 3 5 1000 1000
done
if cmp -s "$state/inventory.json" "$tmp/kept"; then passes=$((passes + 1)); else
  fail "state unsyncable: the state moved on"; fi
check told-again 0 "$before_after_lines" "" -- "${collect[@]}"
counts_are told-again 3 3 5 1000 now

# An unchanged machine leaves the state file alone: not rewritten, not relinked.
touch -d @1 "$state/inventory.json"
inode=$(stat -c %i:%Y "$state/inventory.json")
check unchanged-again 0 "" "" -- "${collect[@]}"
if [ "$(stat -c %i:%Y "$state/inventory.json")" = "$inode" ]; then passes=$((passes + 1)); else
  fail "unchanged-again: the state file was replaced"; fi

# --- the state is never read or written through a link, nor as anything but a regular file ---
# Each is reported, left out of the history, and replaced by a regular file of the state
# directory; what a link leads to stays as it was, and a dangling link's target is not made.
printf 'outside\n' >"$tmp/outside"
for case in "file|ln -s $tmp/outside" "dangling|ln -s $tmp/nowhere" \
  "loop|ln -s inventory.json" "fifo|mkfifo"; do
  IFS='|' read -r name make <<<"$case"
  rm -f "$state/inventory.json"
  $make "$state/inventory.json"
  kind="a symbolic link"
  [ "$name" != fifo ] || kind="a FIFO"
  check "state $name" 0 "* new history: 4 devices"$'\n' \
    "kestrune-drv: $state/inventory.json: $kind, not a regular file; a new history begins" \
    -- "${collect[@]}"
  if [ -f "$state/inventory.json" ] && [ ! -L "$state/inventory.json" ] &&
    [ "$(cat "$tmp/outside")" = outside ] && [ ! -e "$tmp/nowhere" ]; then
    passes=$((passes + 1))
  else
    fail "state $name: $(ls -l "$state" "$tmp/outside" 2>&1)"
  fi
  state_is "state $name" "$tmp/after"
done

# --- two runs forced to overlap: the first one's metrics file synced a second late ---
# The lock covers the whole run: the second run waits, so the metrics file ends with the counts
# and devices of the state, never older ones.
export UMOCKDEV_DIR=$tmp/before
"$cli" "${collect[@]}" >/dev/null
UMOCKDEV_DIR=$tmp/after LD_PRELOAD=$LD_PRELOAD:$io_shim KD_FAIL_CALL=fsync \
  KD_FAIL_PATH=$tmp/textfile KD_FAIL_ERRNO=SLOW "$cli" "${collect[@]}" >"$tmp/first" 2>&1 &
first=$!
sleep 0.5
"$cli" "${collect[@]}" >"$tmp/second" 2>&1
wait "$first"
state_counts=$(grep -o '"added":[0-9]*,"removed":[0-9]*,"changed":[0-9]*' "$state/inventory.json")
prom_counts=$(sed -n 's/^kestrune_drv_changes_total{kind="\(.*\)"} \(.*\)/"\1":\2/p' "$prom" | paste -sd,)
if [ "$state_counts" = "$prom_counts" ] && grep -q 'id="usb:1-2"' "$prom" &&
  ! grep -q 'id="usb:1-1.4"' "$prom"; then
  passes=$((passes + 1))
else
  fail "overlap: state $state_counts, metrics $prom_counts; first: $(cat "$tmp/first"); second: $(cat "$tmp/second")"
fi
state_is overlap "$tmp/before"

# --- a failed inventory: status 1, no history in the metrics, the state as it was ---
cp "$state/inventory.json" "$tmp/kept"
LD_PRELOAD=$LD_PRELOAD:$request_shim KD_FAIL_REQUEST=drv_plat_enumerate \
  KD_FAIL_MESSAGE="out of memory reading sysfs" \
  check failed 1 "" "kestrune-drv: out of memory reading sysfs" -- "${collect[@]}"
if cmp -s "$state/inventory.json" "$tmp/kept" && ! grep -q changes_total "$prom" &&
  grep -q '^kestrune_drv_inventory_success 0$' "$prom"; then
  passes=$((passes + 1))
else
  fail "failed: state changed, or history in the metrics"
fi

# --- states that cannot be read start a new history; the metrics and status are the same ---
export UMOCKDEV_DIR=$tmp/before
"$cli" "${collect[@]}" >/dev/null
head -c 60 "$state/inventory.json" >"$tmp/cut"
"$cli" list >"$tmp/list.json"
for case in \
  "garbage|printf 'x\\n'|not JSON: unexpected character, expected a JSON value at line 1, column 1" \
  "cut|cp $tmp/cut|cut short at line 1, column 61" \
  "empty|:|not an inventory: empty" \
  "list|cp $tmp/list.json|not an inventory: member \"history\" missing (not a state file)"; do
  IFS='|' read -r name make reason <<<"$case"
  if [[ $make == cp* ]]; then cp "${make#cp }" "$state/inventory.json"; else eval "$make" >"$state/inventory.json"; fi
  check "state $name" 0 "* new history: 4 devices"$'\n' \
    "kestrune-drv: $state/inventory.json: $reason; a new history begins" -- "${collect[@]}"
  counts_are "state $name" 0 0 0 now now
  state_is "state $name" "$tmp/before"
done
# A directory where the file goes: it can be neither read nor replaced.
rm -f "$state/inventory.json" && mkdir "$state/inventory.json"
check "state dir" 0 "* new history: 4 devices"$'\n' \
  "kestrune-drv: $state/inventory.json: Is a directory; a new history begins"$'\n'"kestrune-drv: cannot write $state/inventory.json: *" \
  -- "${collect[@]}"
counts_are "state dir" 0 0 0 now now
rmdir "$state/inventory.json"

# No state directory, or a file instead: no history, the metrics as without --state.
check no-dir 0 "" "kestrune-drv: $tmp/none: No such file or directory; no history is kept" \
  -- metrics --output "$prom" --state "$tmp/none"
"$cli" metrics | grep -v _timestamp_seconds >"$tmp/plain.prom"
if [ "$(grep -v _timestamp_seconds "$prom")" = "$(cat "$tmp/plain.prom")" ]; then
  passes=$((passes + 1))
else
  fail "no-dir: the metrics differ from those without --state"
fi
check not-a-dir 0 "" "kestrune-drv: $tmp/list.json: Not a directory; no history is kept" \
  -- metrics --output "$prom" --state "$tmp/list.json"

# A state directory the collector may read and not write (as nobody): the changes are told,
# and told again next time, and the counts say the same each time; last_change stays.
if nobody_prepare "unwritable state" "$cli"; then
  export UMOCKDEV_DIR=$tmp/before
  "$cli" "${collect[@]}" >/dev/null
  start=$(stamp_of history_start)
  chmod 755 "$tmp" "$tmp/after" && chmod 777 "$tmp/textfile"
  export UMOCKDEV_DIR=$tmp/after
  check_prefix=("${nobody_cli[@]}")
  for run in 1 2; do
    check "unwritable state $run" 0 "$before_after_lines" \
      "kestrune-drv: cannot write $state/inventory.json: Permission denied" -- "${collect[@]}"
    counts_are "unwritable state $run" 1 1 1 "$start" "$start"
  done
  check_prefix=("$cli")
fi

# --- usage ---
try_help="Try 'kestrune-drv --help' for more information."
for output in none -; do
  args=(metrics --state "$state")
  [ "$output" = none ] || args+=(--output "$output")
  check "state-output-$output" 2 "" \
    "kestrune-drv: --state needs --output FILE: the changes go to standard output"$'\n'"$try_help" \
    -- "${args[@]}"
done
check state-empty 2 "" "kestrune-drv: --state needs a directory name"$'\n'"$try_help" \
  -- metrics -o "$prom" -s ''
check state-list 2 "" "kestrune-drv: --state applies to metrics only, not to 'list'"$'\n'"$try_help" \
  -- list --state "$state"
check state-no-dir 2 "" "kestrune-drv: option needs an argument '--state'"$'\n'"$try_help" \
  -- metrics -o "$prom" --state

finish
