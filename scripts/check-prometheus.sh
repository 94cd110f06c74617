#!/usr/bin/env bash
# The command's metrics through Debian's own prometheus-node-exporter and prometheus: every
# recorded machine of tests/machines (its tree served at /sys by umockdev's preload), a tree of
# hostile strings, five trees whose devices share one label set (tests/support/same_labels.sh)
# and two trees whose inventory fails each write their metrics with
# `kestrune-drv metrics --output` into a textfile directory of their own; `promtool check
# metrics` reads each file, `promtool test rules` tests the alert rules; one node_exporter per
# directory (the textfile collector alone) and one Prometheus scraping them all every second,
# each on a free port of 127.0.0.1, run as nobody from a temporary directory that holds copies
# of all they read (the checkout may be out of nobody's reach). A collector that keeps its
# history (metrics --state) runs on a tree that changes once Prometheus has its first counts,
# and runs again. Prometheus's HTTP API is asked which rules it loaded (every group of
# docs/prometheus/kestrune_drv.rules.yml must be there), then until the device counts, in all
# and by driver, the success flags, the textfile collector's errors, the history's counts and
# the alerts of that file are what the library's records say (bounded in time); no
# node_exporter may have dropped a series as "collected before", and on the five trees each
# node_exporter's own page has as many devices in kestrune_drv_device_info as in
# kestrune_drv_devices.
#   scripts/check-prometheus.sh
# Both kinds of server are stopped by their process ids on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
[ "$#" -eq 0 ] || { echo "usage: scripts/check-prometheus.sh" >&2; exit 2; }
bash scripts/setup.sh --prometheus

timeout_s=90  # for the servers to start and for Prometheus's answers to settle
build=$src/build/notests
cmake --preset notests >/dev/null
cmake --build --preset notests -j "$(nproc)" --target kestrune-drv >/dev/null
cli=$build/tools/kestrune-drv
preload=$(kd_umockdev_preload)
node_exporter=$(command -v prometheus-node-exporter)
prometheus=$(command -v prometheus)

tmp=$(mktemp -d)
# Searchable by nobody, not listable; what the servers read gets its own modes below.
chmod 711 "$tmp"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
# check_stopped: every server's process is gone (run after cleanup, on success).
check_stopped() {
  local pid left=()
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then left+=("$pid"); fi
  done
  [ "${#left[@]}" -eq 0 ] || { echo "check-prometheus: servers still running: ${left[*]}" >&2; exit 1; }
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
step() { printf '\n--> %s\n' "$*"; }
# The servers run as nobody, with no group (kd_nobody), in $tmp: they need no privilege, and
# read only copies in $tmp (nobody may not reach the checkout, e.g. one under a 0700 directory).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- the trees ---
trees=$tmp/trees
mkdir -p "$trees"
kd_unpack_machines tests/machines "$trees"
names=("${kd_machines[@]}")

# hostile: texts the format must escape or replace, in every labelled field that comes from
# sysfs: control characters, bytes that are not UTF-8 (lone, overlong, a surrogate, a sequence
# cut short), quotes, backslashes, carriage returns, 255 bytes, and longer texts that the
# library cuts; driver names (directory names) and module versions of the same kinds.
h=$trees/hostile/sys
mkdir -p "$h/bus/pci/devices" "$h/bus/usb/devices" "$h/module"
pci_dev() {  # pci_dev SLOT VENDOR DEVICE CLASS DRIVER VERSION
  local d=$h/devices/pci0000:00/$1
  mkdir -p "$d" "$h/bus/pci/drivers/$5" "$h/module/${5//-/_}"
  printf '%s\n' "0x$2" >"$d/vendor"
  printf '%s\n' "0x$3" >"$d/device"
  printf '%s\n' "0x$4" >"$d/class"
  ln -s "../../../bus/pci/drivers/$5" "$d/driver"
  printf '%s\n' "$6" >"$h/module/${5//-/_}/version"
  ln -s "../../../devices/pci0000:00/$1" "$h/bus/pci/devices/$1"
}
usb_dev() {  # usb_dev NAME VENDOR PRODUCT MANUFACTURER PRODUCT_TEXT DRIVER
  local d=$h/devices/pci0000:00/0000:00:14.0/usb1/$1
  mkdir -p "$d"
  printf '%s\n' "$2" >"$d/idVendor"
  printf '%s\n' "$3" >"$d/idProduct"
  printf '%s\n' "$4" >"$d/manufacturer"
  printf '%s\n' "$5" >"$d/product"
  if [ -n "$6" ]; then
    mkdir -p "$h/bus/usb/drivers/$6"
    ln -s "../../../../../bus/usb/drivers/$6" "$d/driver"
  fi
  ln -s "../../../devices/pci0000:00/0000:00:14.0/usb1/$1" "$h/bus/usb/devices/$1"
}
long=$(printf 'x%.0s' {1..255})
euros=$(printf '\xe2\x82\xac%.0s' {1..100})
pci_dev 0000:00:01.0 8086 2922 010601 $'dr"iver\\name' $'1.0 "quoted" \\back\x01\x1b[0m'
pci_dev 0000:00:02.0 10de 1eb8 030000 $'bad\xffdrv' $'v\xc3\x28\xe2\x82'
pci_dev 0000:00:03.0 1af4 1041 020000 virtio-pci "$long"
usb_dev 1-1 046d c52b $'Ctl \x01\x02\x07\x08\x0b\x0c\x1b[31m\x7f end' $'Quote " and \\ back\\\\slash\ttab\rreturn' usb
usb_dev 1-2 0bda 5411 $'bad \xff\xfe lone \x80 overlong \xc0\xaf surrogate \xed\xa0\x80 cut \xe2\x82' $'C1 \xc2\x85 \xc2\x9b end' $'q"uo\\te'
usb_dev 1-3 1d6b 0003 "$long" "$euros" ""
usb_dev 1-4 abcd 1234 $'cut at the end \xf0\x9f\x98' $'\xe2\x82\xac\xe2\x82' usb
names+=(hostile)

# Devices whose ids meet once cut or made valid UTF-8: one series of value N, not N series of
# which node_exporter would keep one.
# shellcheck source=tests/support/same_labels.sh
source tests/support/same_labels.sh
same_label_trees "$trees"
names+=("${same_label_names[@]}")

# failing: vm-k's tree read with no descriptor to spare (the library needs two at once), which
# fails the inventory ("too many open files reading sysfs"); the command writes its file after.
kd_unpack_machine tests/machines vm-k "$trees/failing"
names+=(failing)
# no-sysfs: a root without /sys/bus, as in a container without sysfs ("sysfs is not mounted").
mkdir -p "$trees/no-sysfs/sys"
names+=(no-sysfs)
# history: laptop-a's tree, whose collector keeps its history in a state directory; the tree
# changes later, between two of its runs.
kd_unpack_machine tests/machines laptop-a "$trees/history"
cp -a "$trees/history" "$tmp/history-before"
names+=(history)
state=$tmp/state
mkdir -p "$state"
# collect NAME: the collector's run on NAME's tree, its lines on standard output.
collect() {
  local args=()
  [ "$1" != history ] || args=(--state "$state")
  UMOCKDEV_DIR=$trees/$1 LD_PRELOAD=$preload exec "$cli" metrics \
    --output "$tmp/textfile/$1/kestrune_drv.prom" "${args[@]}"
}

# details: the tree of tests/support/trees.sh with a switch, SR-IOV and firmware; the network
# card's link is at x16 16 GT/s in the first run and narrows to x8 8 GT/s before the second.
# shellcheck source=tests/support/trees.sh
source tests/support/trees.sh
details_tree "$trees/details"
nic=$trees/details/sys/devices/pci0000:00/0000:00:03.0/0000:41:00.0
printf '16\n' >"$nic/current_link_width"
names+=(details)

# --- the metrics, and promtool on each ---
step "kestrune-drv metrics --output, and promtool check metrics"
problems=0
install -d -m 755 "$tmp/textfile"
for name in "${names[@]}"; do
  install -d -m 755 "$tmp/textfile/$name"
  status=0 want=0 files=1024
  [ "$name" != failing ] || want=1 files=4
  [ "$name" != no-sysfs ] || want=1
  (
    ulimit -n "$files"
    collect "$name"
  ) >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "check-prometheus: $name: kestrune-drv metrics exited $status, not $want: $(cat "$tmp/$name.err")" >&2
    problems=1
  fi
  lint=$(promtool check metrics <"$tmp/textfile/$name/kestrune_drv.prom" 2>&1) || {
    echo "check-prometheus: $name: promtool check metrics fails" >&2
    problems=1
  }
  printf '  %-12s exit %d, %4d lines, promtool: %s\n' "$name" "$status" \
    "$(wc -l <"$tmp/textfile/$name/kestrune_drv.prom")" "${lint:-no problems}"
  [ ! -s "$tmp/$name.err" ] || sed 's/^/              stderr: /' "$tmp/$name.err"
  [ ! -s "$tmp/$name.out" ] || sed 's/^/              stdout: /' "$tmp/$name.out"
done
[ "$problems" -eq 0 ] || exit 1
promtool test rules docs/prometheus/*.test.yml | sed 's/^/  /'

# --- the servers ---
step "node_exporter (textfile collector only) per tree, and Prometheus"
rules_src=docs/prometheus/kestrune_drv.rules.yml
rules=$tmp/rules/kestrune_drv.rules.yml
install -d -m 755 "$tmp/rules"
# The device-state alerts wait for 30 minutes to 6 hours and look back 15 minutes (their
# promtool tests hold that): here they fire at once and look back 3 seconds, so that the
# narrowed link shows within the test's time.
awk '/^  - name: kestrune_drv_devices$/ { devices = 1 }
  devices && /^        for: / { print "        for: 0s"; next }
  devices { gsub(/\[15m\]/, "[3s]") } { print }' "$rules_src" >"$rules"
chmod 644 "$rules"
config=$tmp/prometheus.yml
{
  echo "global: {scrape_interval: 1s, scrape_timeout: 900ms, evaluation_interval: 1s}"
  echo "rule_files: ['$rules']"
  echo "scrape_configs:"
  echo "  - job_name: node"
  echo "    static_configs:"
} >"$config"
chmod 644 "$config"
declare -A ports=()
for name in "${names[@]}"; do
  port=$(free_port)
  ports[$name]=$port
  (cd "$tmp" && exec "${kd_nobody[@]}" "$node_exporter" --web.listen-address="127.0.0.1:$port" \
    --collector.disable-defaults --collector.textfile --collector.textfile.directory="$tmp/textfile/$name") \
    >"$tmp/node-$name.log" 2>&1 &
  pids+=("$!")
  echo "      - {targets: ['127.0.0.1:$port'], labels: {instance: $name}}" >>"$config"
  echo "  node_exporter for $name: pid $!, 127.0.0.1:$port"
done
promtool check rules "$rules" | sed 's/^/  /'
promtool check config "$config" | sed 's/^/  /'
mkdir -m 755 "$tmp/tsdb"
chown 65534:65534 "$tmp/tsdb"
port=$(free_port)
(cd "$tmp" && exec "${kd_nobody[@]}" "$prometheus" --config.file="$config" \
  --storage.tsdb.path="$tmp/tsdb" --web.listen-address="127.0.0.1:$port") >"$tmp/prometheus.log" 2>&1 &
pids+=("$!")
url=http://127.0.0.1:$port
echo "  prometheus: pid $!, $url"

# rule_files are patterns: a file behind a directory that Prometheus may not search matches
# nothing, which is no error to it; it evaluates no rule, and only the answers about alerts
# would differ. So the rules it loaded are checked first.
step "the rules Prometheus loaded ($url/api/v1/rules)"
python3 tests/prometheus_check.py rules "$url" "$rules" "$rules_src" "$timeout_s" || {
  tail -n 20 "$tmp/prometheus.log"
  echo "check-prometheus: Prometheus did not load the rule groups of $rules_src" >&2
  exit 1
}

# show_logs: the servers' last words, when an answer is not the one wanted.
show_logs() {
  tail -n 20 "$tmp/prometheus.log"
  for name in "${names[@]}"; do tail -n 5 "$tmp/node-$name.log"; done
}

step "the history: Prometheus has the counts of the first run"
printf '{"history": {"changes": {"added": 0, "removed": 0, "changed": 0}}}\n' >"$tmp/first.json"
python3 tests/prometheus_check.py query "$url" "$tmp/first.json" "$timeout_s" history || {
  show_logs
  echo "check-prometheus: Prometheus has not the history's first counts" >&2
  exit 1
}

step "the history: a USB device gone, a PCI function's driver unbound, one more function"
h=$trees/history/sys
rm "$h/bus/usb/devices/5-1"
rm "$h/devices/pci0000:00/0000:00:1f.2/driver"
sed -i '/^DRIVER=/d' "$h/devices/pci0000:00/0000:00:1f.2/uevent"
mkdir -p "$h/devices/pci0000:00/0000:00:1f.6"
printf 'PCI_CLASS=118000\nPCI_ID=8086:27DC\nPCI_SLOT_NAME=0000:00:1f.6\n' \
  >"$h/devices/pci0000:00/0000:00:1f.6/uevent"
ln -s ../../../devices/pci0000:00/0000:00:1f.6 "$h/bus/pci/devices/0000:00:1f.6"
(collect history) >"$tmp/history.out" 2>"$tmp/history.err" || {
  cat "$tmp/history.err" >&2
  echo "check-prometheus: the history's second run failed" >&2
  exit 1
}
echo "  kestrune-drv metrics --state $state: standard output, as the journal keeps it:"
sed 's/^/    /' "$tmp/history.out"
for mark in + - '~'; do
  [ "$(grep -c "^$mark " "$tmp/history.out")" = 1 ] || {
    echo "check-prometheus: the second run's lines are not one of each kind" >&2
    exit 1
  }
done

step "details: the network card's link narrows to x8 8 GT/s, two alerts fire"
python3 tests/prometheus_check.py query "$url" <(printf '{"details": {"link": "x16"}}\n') \
  "$timeout_s" details || {
  show_logs
  echo "check-prometheus: Prometheus has not the details tree's first link" >&2
  exit 1
}
printf '8\n' >"$nic/current_link_width"
printf '8.0 GT/s PCIe\n' >"$nic/current_link_speed"
(collect details) >"$tmp/details.out" 2>"$tmp/details.err" || {
  cat "$tmp/details.err" >&2
  echo "check-prometheus: the details tree's second run failed" >&2
  exit 1
}
grep '^kestrune_drv_pci_current_link_[a-z_]*{id="pci:0000:41:00.0"}' \
  "$tmp/textfile/details/kestrune_drv.prom" | sed 's/^/  /'
python3 tests/prometheus_check.py query "$url" <(printf '{"details": {"link": "x8"}}\n') \
  "$timeout_s" details || {
  show_logs
  echo "check-prometheus: the narrowed link's alerts do not fire" >&2
  exit 1
}

# --- what the library's records say ---
step "the library's records (the Python binding's Device records)"
pairs=()
for name in "${names[@]}"; do
  case $name in failing | no-sysfs) ;; *) pairs+=("$name=$trees/$name") ;; esac
done
LD_PRELOAD=$preload KESTRUNE_DRV_LIBRARY=$build/libkestrune_drv.so.0 \
  python3 tests/prometheus_check.py expect "$tmp/expected.json" "${pairs[@]}"
python3 - "$tmp/expected.json" <<'PY'
import json, sys
e = json.load(open(sys.argv[1]))
for failed in ("failing", "no-sysfs"):
    e[failed] = {"count": 0, "drivers": {}, "success": 0}
json.dump(e, open(sys.argv[1], "w"), indent=1, sort_keys=True)
for name, v in sorted(e.items()):
    print("  %-12s %3d devices; by driver: %s" % (name, v["count"], ", ".join(
        "%s %d" % (d or '""', n) for d, n in sorted(v["drivers"].items()))))
PY
LD_PRELOAD=$preload KESTRUNE_DRV_LIBRARY=$build/libkestrune_drv.so.0 \
  python3 tests/prometheus_check.py changes "$tmp/expected.json" history \
  "$tmp/history-before" "$trees/history"

step "Prometheus's answers ($url/api/v1/query)"
python3 tests/prometheus_check.py query "$url" "$tmp/expected.json" "$timeout_s" || {
  show_logs
  echo "check-prometheus: Prometheus's answers differ from the library's records" >&2
  exit 1
}

step "node_exporter's own pages and logs"
# series_sum FILE METRIC: the sum of METRIC's samples.
series_sum() { awk -v m="$2{" 'index($0, m) == 1 { s += $NF } END { print s + 0 }' "$1"; }
for name in "${same_label_names[@]}"; do
  python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
    "http://127.0.0.1:${ports[$name]}/metrics" >"$tmp/page-$name.txt"
  info=$(series_sum "$tmp/page-$name.txt" kestrune_drv_device_info)
  devices=$(series_sum "$tmp/page-$name.txt" kestrune_drv_devices)
  printf '  %-12s %d kestrune_drv_device_info series of sum %d, kestrune_drv_devices sum %d, %s\n' \
    "$name" "$(grep -c '^kestrune_drv_device_info{' "$tmp/page-$name.txt")" "$info" "$devices" \
    "$(grep '^node_textfile_scrape_error ' "$tmp/page-$name.txt")"
  [ "$info" = "$devices" ] && [ "$info" -gt 0 ] || problems=1
done
for name in "${names[@]}"; do
  if grep -q 'collected before' "$tmp/node-$name.log"; then
    echo "check-prometheus: node_exporter of $name dropped a series:" >&2
    grep -m 3 'collected before' "$tmp/node-$name.log" >&2
    problems=1
  fi
done
echo "  \"collected before\" in the logs of node_exporter: $(cat "$tmp"/node-*.log | grep -c 'collected before')"
[ "$problems" -eq 0 ] || { echo "check-prometheus: node_exporter's pages or logs are wrong" >&2; exit 1; }
trap - EXIT
cleanup
check_stopped
echo "check-prometheus: OK (${#pids[@]} servers started and stopped)"
