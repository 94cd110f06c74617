#!/usr/bin/env bash
# The kestrune-drv command's metrics (Prometheus text format) and JSON Lines, on a small tree of
# hostile strings, on a failed inventory, into files that cannot be written, and on the recorded
# machines. Runs under umockdev's preload (LD_PRELOAD set by ctest).
#   test_cli_metrics.sh CLI FAIL_REQUEST_SO FAIL_IO_SO MACHINES_DIR
# FAIL_REQUEST_SO makes a request of the library fail, FAIL_IO_SO a system call (support/).
# `promtool check metrics` runs on every output when promtool is installed
# (scripts/setup.sh --prometheus), and is skipped when it is not.
set -u
cli=$1
request_shim=$2
io_shim=$3
machines=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

have_promtool=0
if command -v promtool >/dev/null 2>&1; then
  have_promtool=1
else
  echo "SKIP promtool checks: no promtool (scripts/setup.sh --prometheus)"
fi
# promtool_check NAME FILE: the text passes `promtool check metrics`, when promtool is there.
promtool_check() {
  [ "$have_promtool" = 1 ] || return 0
  local out
  if out=$(env -u LD_PRELOAD promtool check metrics <"$2" 2>&1); then
    passes=$((passes + 1))
  else
    fail "promtool $1: $out"
  fi
}

# --- a tree of hostile strings ---
# A PCI function whose driver's name holds a double quote and a backslash, and whose module
# version holds C0 and C1 control characters; a USB device with control characters, an invalid
# byte, a cut sequence and a euro sign; one whose description is 255 bytes of double quotes and
# backslashes; one whose sysfs name holds a line feed, a double quote and a backslash, and whose
# product has brackets that look like a driver.
sys=$tmp/hostile/sys
mkdir -p "$sys/bus/pci/devices" "$sys/bus/usb/devices"
pci=$sys/devices/pci0000:00/0000:00:1f.2
mkdir -p "$pci" "$sys/module/a\"b\\c"
printf 'DRIVER=a"b\\c\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SLOT_NAME=0000:00:1f.2\n' >"$pci/uevent"
printf 'v\001\302\2051\n' >"$sys/module/a\"b\\c/version"
ln -s ../../../devices/pci0000:00/0000:00:1f.2 "$sys/bus/pci/devices/0000:00:1f.2"
usb() {  # usb NAME FILE=TEXT...: a USB device; TEXT as printf's format
  local dir=$sys/devices/usb1/$1 kv
  mkdir -p "$dir"
  ln -s "../../../devices/usb1/$1" "$sys/bus/usb/devices/$1"
  shift
  for kv in "$@"; do
    # shellcheck disable=SC2059 # the text is a format on purpose
    printf "${kv#*=}" >"$dir/${kv%%=*}"
  done
}
quotes=$(printf '%.0s"' $(seq 127))
backslashes=$(printf '%.0s\134\134' $(seq 127))  # as a format: 127 backslashes
usb $'9-1\n"q\\' 'idVendor=046d\n' 'product=Optical Mouse [v2]\n'
usb 1-2 'idVendor=1d6b\n' "manufacturer=$quotes" "product=$backslashes"
usb 1-1 'idVendor=1d6b\n' 'idProduct=0002\n' 'manufacturer=Tab\there\rCR\033[31m\177\n' \
  'product=bad\377 cut\342\202 ok\342\202\254\n' 'uevent=DRIVER=usb\n'
export UMOCKDEV_DIR=$tmp/hostile

r=$'\xef\xbf\xbd'  # U+FFFD
eq=$(printf '%.0s\\"' $(seq 127))    # the 127 double quotes, escaped
eb=$backslashes                    # the 127 backslashes, escaped
families_ok="\
# HELP kestrune_drv_inventory_success 1 when the inventory was taken, 0 when it failed.
# TYPE kestrune_drv_inventory_success gauge
kestrune_drv_inventory_success 1
# HELP kestrune_drv_inventory_timestamp_seconds When the inventory was taken, in seconds since the Unix epoch.
# TYPE kestrune_drv_inventory_timestamp_seconds gauge
kestrune_drv_inventory_timestamp_seconds "
families_failed=${families_ok/$'\n'kestrune_drv_inventory_success 1/$'\n'kestrune_drv_inventory_success 0}
metrics_head="\
# HELP kestrune_drv_device_info A PCI function or USB device and its bound kernel driver: the number of devices with these labels (1 unless ids meet once cut or made valid UTF-8).
# TYPE kestrune_drv_device_info gauge
"
hostile="${metrics_head}\
kestrune_drv_device_info{id=\"pci:0000:00:1f.2\",bus=\"pci\",vendor=\"Intel (8086)\",class=\"Mass storage (0x010601)\",driver=\"a\\\"b\\\\c\",driver_version=\"v${r}${r}1\",desc=\"PCI 8086:2922 [a\\\"b\\\\c]\"} 1
kestrune_drv_device_info{id=\"usb:1-1\",bus=\"usb\",vendor=\"Tab${r}here${r}CR${r}[31m${r} (0x1d6b)\",class=\"USB\",driver=\"usb\",driver_version=\"\",desc=\"Tab${r}here${r}CR${r}[31m${r} bad${r} cut${r}${r} ok€ [usb]\"} 1
kestrune_drv_device_info{id=\"usb:1-2\",bus=\"usb\",vendor=\"${eq} (0x1d6b)\",class=\"USB\",driver=\"\",driver_version=\"\",desc=\"${eq} ${eb}\"} 1
kestrune_drv_device_info{id=\"usb:9-1\\n\\\"q\\\\\",bus=\"usb\",vendor=\"0x046d\",class=\"USB\",driver=\"\",driver_version=\"\",desc=\"Optical Mouse [v2]\"} 1
# HELP kestrune_drv_devices The number of devices in the inventory, per bus.
# TYPE kestrune_drv_devices gauge
kestrune_drv_devices{bus=\"pci\"} 1
kestrune_drv_devices{bus=\"usb\"} 3
${families_ok}"

# metrics_check NAME STATUS WANT_WITHOUT_TIMESTAMP WANT_STDERR [FILE] -- ARGS...: the text (of
# standard output, or of FILE) is WANT followed by a timestamp of this run and a line feed.
metrics_check() {
  local name=$1 want_rc=$2 want=$3 want_err=$4 file=$5 rc text stamp before after
  shift 6
  before=$(date +%s)
  "$cli" "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  after=$(date +%s)
  local quiet=1
  if [ -n "$file" ]; then
    [ -s "$tmp/out" ] && quiet=0
    cp "$file" "$tmp/out"
  fi
  text=$(cat "$tmp/out"; echo .)
  text=${text%.}
  stamp=${text##*timestamp_seconds }
  stamp=${stamp%$'\n'}
  if [ "$rc" = "$want_rc" ] && [ "$quiet" = 1 ] && [ "${text%"$stamp"$'\n'}" = "$want" ] &&
    [[ "$stamp" =~ ^[0-9]+$ ]] && [ "$stamp" -ge "$before" ] && [ "$stamp" -le "$after" ] &&
    [ "$(cat "$tmp/err")" = "$want_err" ]; then
    passes=$((passes + 1))
  else
    fail "$(printf '%s: status %s (want %s)\n  text: %q\n  want: %q\n  stderr: %q' "$name" "$rc" \
      "$want_rc" "$text" "$want" "$(cat "$tmp/err")")"
  fi
  promtool_check "$name" "$tmp/out"
}

metrics_check hostile 0 "$hostile" "" "" -- metrics
# Two runs of an unchanged tree: the same lines but the timestamp.
"$cli" metrics | grep -v '^kestrune_drv_inventory_timestamp_seconds ' >"$tmp/run1"
"$cli" metrics | grep -v '^kestrune_drv_inventory_timestamp_seconds ' >"$tmp/run2"
if cmp -s "$tmp/run1" "$tmp/run2"; then passes=$((passes + 1)); else fail "two runs differ"; fi

# No devices: every count is 0.
mkdir -p "$tmp/empty/sys/bus"
empty="${metrics_head}\
# HELP kestrune_drv_devices The number of devices in the inventory, per bus.
# TYPE kestrune_drv_devices gauge
kestrune_drv_devices{bus=\"pci\"} 0
kestrune_drv_devices{bus=\"usb\"} 0
${families_ok}"
UMOCKDEV_DIR=$tmp/empty metrics_check empty 0 "$empty" "" "" -- metrics

# Devices whose ids meet once cut to the id's field or made valid UTF-8 (support/same_labels.sh):
# one series for them all, its value their number, and every device counted; node_exporter
# would keep one of two series with one label set and drop the other without an error.
# series_sum FILE METRIC: the sum of METRIC's samples.
series_sum() { awk -v m="$2{" 'index($0, m) == 1 { s += $NF } END { print s + 0 }' "$1"; }
# shellcheck source=support/same_labels.sh
source "$(dirname "$0")/support/same_labels.sh"
same_label_trees "$tmp/same"
for name in "${same_label_names[@]}"; do
  read -r bus entries <<<"$(same_label_entries "$name")"
  n=$(wc -w <<<"$entries")
  UMOCKDEV_DIR=$tmp/same/$name "$cli" metrics >"$tmp/same.prom" 2>"$tmp/err"
  rc=$?
  series=$(grep -c '^kestrune_drv_device_info{' "$tmp/same.prom")
  value=$(series_sum "$tmp/same.prom" kestrune_drv_device_info)
  counted=$(grep "^kestrune_drv_devices{bus=\"$bus\"} " "$tmp/same.prom")
  if [ "$rc" = 0 ] && [ ! -s "$tmp/err" ] && [ "$series" = 1 ] && [ "$value" = "$n" ] &&
    [ "$counted" = "kestrune_drv_devices{bus=\"$bus\"} $n" ]; then
    passes=$((passes + 1))
  else
    fail "same labels $name: status $rc, $series series of sum $value for $n devices, $counted"
  fi
  promtool_check "same labels $name" "$tmp/same.prom"
done

# A failed inventory: success 0 and the timestamp, no device or count lines, the message on
# standard error, status 1; into a file as well.
preload=$LD_PRELOAD:$request_shim
for message in "too many open files reading sysfs" "out of memory growing inventory"; do
  LD_PRELOAD=$preload KD_FAIL_REQUEST=drv_plat_enumerate KD_FAIL_MESSAGE=$message \
    metrics_check "failed: $message" 1 "$families_failed" "kestrune-drv: $message" "" -- metrics
  LD_PRELOAD=$preload KD_FAIL_REQUEST=drv_plat_enumerate KD_FAIL_MESSAGE=$message \
    metrics_check "failed, --output: $message" 1 "$families_failed" "kestrune-drv: $message" \
    "$tmp/failed.prom" -- metrics --output "$tmp/failed.prom"
done

# No sysfs at all: the library's own failure, not an empty inventory.
mkdir -p "$tmp/nosys/sys"
UMOCKDEV_DIR=$tmp/nosys metrics_check no-sysfs 1 "$families_failed" \
  "kestrune-drv: sysfs is not mounted" "" -- metrics

# --- --output FILE ---
prom=$tmp/textfile/kestrune_drv.prom
mkdir -p "$tmp/textfile"
metrics_check output 0 "$hostile" "" "$prom" -- metrics --output "$prom"
metrics_check output-short-relative 0 "$hostile" "" "$prom" -- metrics -o "$prom"
mode=$(stat -c %a "$prom")
left=$(ls -A "$tmp/textfile")
if [ "$mode" = 644 ] && [ "$left" = kestrune_drv.prom ]; then
  passes=$((passes + 1))
else
  fail "output file: mode $mode (want 644), files left: $(printf '%q' "$left")"
fi
# The file is replaced, not written in place: a reader of the old one (here a second link to
# it) keeps the whole old text, and the name then leads to a new file with the new text.
printf 'old\n' >"$prom"
ln "$prom" "$tmp/old-link"
inode=$(stat -c %i "$prom")
"$cli" metrics --output "$prom"
if [ "$(cat "$tmp/old-link")" = old ] && [ "$(stat -c %i "$prom")" != "$inode" ] &&
  grep -q '^kestrune_drv_inventory_success 1$' "$prom"; then
  passes=$((passes + 1))
else
  fail "output replaces: old link $(printf '%q' "$(cat "$tmp/old-link")"), inode $inode -> $(stat -c %i "$prom")"
fi
# A relative name, in the current directory.
if (cd "$tmp/textfile" && "$cli" metrics --output rel.prom) && [ -s "$tmp/textfile/rel.prom" ]; then
  passes=$((passes + 1))
else
  fail "output relative: $(ls -A "$tmp/textfile")"
fi
rm -f "$tmp/textfile/rel.prom"

# Files that cannot be written: one line naming the file and the reason, status 1, nothing on
# standard output, the directory as it was.
printf 'x\n' >"$tmp/plain"
mkdir -p "$tmp/adir"
for case in "missing-dir|$tmp/none/k.prom|No such file or directory" \
  "dir-is-a-file|$tmp/plain/k.prom|Not a directory" \
  "file-is-a-dir|$tmp/adir|Is a directory" \
  "trailing-slash|$tmp/adir/|Is a directory"; do
  IFS='|' read -r name file reason <<<"$case"
  before=$(ls -A "$tmp" "$tmp/adir")
  check "output $name" 1 "" "kestrune-drv: cannot write $file: $reason" -- metrics --output "$file"
  if [ "$(ls -A "$tmp" "$tmp/adir")" = "$before" ]; then
    passes=$((passes + 1))
  else
    fail "output $name: files changed: $(ls -A "$tmp" "$tmp/adir")"
  fi
done
# Write and sync failures in the temporary file, unnamed (O_TMPFILE, whose /proc/self/fd link
# names the directory) or named where the file system has no unnamed files (the shim refuses
# O_TMPFILE): the old file stays, the temporary one goes. (The shim goes before umockdev's
# preload: see preload_before_umockdev.)
printf 'old\n' >"$prom"
for tmpfile in "" EOPNOTSUPP; do
  for case in "write ENOSPC No space left on device" "write EIO Input/output error" \
    "fsync EIO Input/output error"; do
    read -r call err reason <<<"$case"
    LD_PRELOAD=$(preload_before_umockdev "$io_shim") KD_FAIL_CALL=$call KD_FAIL_TMPFILE=$tmpfile \
      KD_FAIL_PATH=$tmp/textfile/ KD_FAIL_ERRNO=$err check "output $call $err ${tmpfile:-O_TMPFILE}" \
      1 "" "kestrune-drv: cannot write $prom: $reason" -- metrics --output "$prom"
    if [ "$(cat "$prom")" = old ] && [ "$(ls -A "$tmp/textfile")" = kestrune_drv.prom ]; then
      passes=$((passes + 1))
    else
      fail "output $call $err: file $(printf '%q' "$(cat "$prom")"), left $(ls -A "$tmp/textfile")"
    fi
  done
done
# A directory the user may not write (the tests run as root, who may: run as nobody).
if nobody_prepare "output unwritable dir" "$cli" "$UMOCKDEV_DIR"; then
  mkdir -p "$tmp/readonly"
  chmod 555 "$tmp/readonly"
  check_prefix=("${nobody_cli[@]}")
  check "output unwritable dir" 1 "" \
    "kestrune-drv: cannot write $tmp/readonly/k.prom: Permission denied" \
    -- metrics --output "$tmp/readonly/k.prom"
  check_prefix=("$cli")
  if [ -z "$(ls -A "$tmp/readonly")" ]; then
    passes=$((passes + 1))
  else
    fail "unwritable dir: files left"
  fi
fi

try_help="Try 'kestrune-drv --help' for more information."
check output-list 2 "" "kestrune-drv: --output applies to metrics only, not to 'list'"$'\n'"$try_help" -- list --output x
check output-table 2 "" "*--output applies to metrics only, not to 'table'*" -- --output x
check output-empty-name 2 "" "kestrune-drv: --output needs a file name"$'\n'"$try_help" -- metrics --output ''
check output-no-file 2 "" "kestrune-drv: option needs an argument '--output'"$'\n'"$try_help" -- metrics --output
check metrics-names 2 "" "*--names applies to table only, not to 'metrics'*" -- metrics --names
check metrics-pretty 2 "" "*--pretty applies to list, find and details only, not to 'metrics'*" -- metrics -p
check metrics-extra 2 "" "*unexpected argument 'x'*" -- metrics x

# --- JSON Lines: the objects of the library's JSON, one a line, in its order ---
# lines_check NAME LIST_ARGS... -- LINES_ARGS...: the lines, joined by "," inside
# {"devices":[ and ]}, are the JSON of the other command, byte for byte.
lines_check() {
  local name=$1 a=() b=() joined
  shift
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  "$cli" "${a[@]}" >"$tmp/doc" 2>"$tmp/err-doc"
  local rc_doc=$?
  "$cli" "${b[@]}" >"$tmp/lines" 2>"$tmp/err-lines"
  local rc_lines=$?
  joined=$(
    printf '{"devices":['
    paste -sd, "$tmp/lines"
  )
  joined=${joined%$'\n'}']}'
  [ -s "$tmp/lines" ] || joined='{"devices":[]}'
  if [ "$rc_doc" = 0 ] && [ "$rc_lines" = 0 ] && [ "$joined" = "$(cat "$tmp/doc")" ] &&
    [ ! -s "$tmp/err-lines" ] && { [ ! -s "$tmp/lines" ] || [ "$(tail -c 1 "$tmp/lines" | od -An -c)" = '  \n' ]; }; then
    passes=$((passes + 1))
  else
    fail "$(printf 'lines %s: status %s/%s\n  lines: %q\n  doc: %q' "$name" "$rc_doc" "$rc_lines" \
      "$(cat "$tmp/lines")" "$(cat "$tmp/doc")")"
  fi
}
# The hostile tree without its invalid bytes, which the JSON cannot hold.
cp -a "$tmp/hostile" "$tmp/hostile-json"
printf 'ok\342\202\254 \342\200\256bidi {"x":[1]}\n' >"$tmp/hostile-json/sys/devices/usb1/1-1/product"
export UMOCKDEV_DIR=$tmp/hostile-json
lines_check hostile list -- list --lines
lines_check hostile-find find usb -- find --lines usb
lines_check hostile-find-short find '"' -- -l find '"'
lines_check hostile-find-miss find nothing-like-this -- find nothing-like-this --lines
# One line a device: as many lines as records.
if [ "$("$cli" list --lines | wc -l)" = 4 ]; then
  passes=$((passes + 1))
else
  fail "lines count: $("$cli" list --lines | wc -l)"
fi
UMOCKDEV_DIR=$tmp/empty lines_check empty list -- list --lines
UMOCKDEV_DIR=$tmp/empty check empty-lines 0 "" "" -- list --lines
# Where the JSON cannot be written, neither can its lines.
UMOCKDEV_DIR=$tmp/hostile check lines-invalid-utf8 1 "" "kestrune-drv: yyjson_mut_write failed" -- list --lines
check lines-pretty 2 "" "kestrune-drv: --lines and --pretty exclude each other"$'\n'"$try_help" -- --pretty list --lines
check lines-csv 2 "" "kestrune-drv: --lines applies to list, find, details and diff only, not to 'csv'"$'\n'"$try_help" -- csv --lines
check lines-table 2 "" "*--lines applies to list, find, details and diff only, not to 'table'*" -- -l
check lines-metrics 2 "" "*--lines applies to list, find, details and diff only, not to 'metrics'*" -- metrics --lines

# --- the recorded machines: JSON Lines as list, metrics that promtool accepts, one
# kestrune_drv_device_info of value 1 per record (their ids are all apart) ---
trees=("$machines"/*/sys.tar.xz)
if [ -e "${trees[0]}" ]; then
  for tree in "${trees[@]}"; do
    name=$(basename "$(dirname "$tree")")
    rm -rf "$tmp/machine" && mkdir -p "$tmp/machine"
    env -u LD_PRELOAD tar -xJf "$tree" -C "$tmp/machine"
    export UMOCKDEV_DIR=$tmp/machine
    lines_check "$name" list -- list --lines
    lines_check "$name find pci" find pci -- find --lines pci
    "$cli" metrics >"$tmp/machine.prom"
    records=$("$cli" csv | tail -n +2 | wc -l)
    infos=$(grep -c '^kestrune_drv_device_info{' "$tmp/machine.prom")
    sum=$(series_sum "$tmp/machine.prom" kestrune_drv_device_info)
    if [ "$records" = "$infos" ] && [ "$records" = "$sum" ] && [ "$records" -gt 0 ]; then
      passes=$((passes + 1))
    else
      fail "metrics $name: $infos device lines of sum $sum for $records records"
    fi
    promtool_check "$name" "$tmp/machine.prom"
  done
else
  echo "SKIP recorded machines: none in $machines"
fi

finish
