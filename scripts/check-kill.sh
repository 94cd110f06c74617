#!/usr/bin/env bash
# Runs of `kestrune-drv metrics --output` killed at random moments leave no temporary file. On a
# tree of 3,000 devices (bench/gen_tree.cpp) each run is killed at a random moment within twice
# the time of a whole run, RUNS times (default 500) for each of:
#   O_TMPFILE  SIGKILL, SIGTERM   the command as it runs on ext4, tmpfs, xfs, btrfs...
#   named      SIGKILL, SIGTERM   O_TMPFILE refused (tests/support/fail_io.c), as on a file
#                                 system without it, where a named temporary file is made
# into a textfile directory on the disk (in the build directory). After every run the target is
# whole (the old text or a new one); after all runs of a kind its directory must hold the target
# alone, but for named SIGKILL, where the named file can be left (counted, not failed: SIGKILL
# cannot be held). Then runs of `metrics --state`, one at a time, each after a change of the tree
# and killed (SIGKILL, SIGKILL of its process group, SIGTERM) at a random moment within twice
# the time of a whole run, KD_KILL_HISTORY_RUNS times each (default 300; 0: none): every change
# the state counted must have been printed.
# Prints a table of the figures.
#   scripts/check-kill.sh [RUNS]
# KD_KILL_CLI names another command to measure instead of this tree's (its figures are printed,
# nothing fails); KD_KILL_LANES how many runs go at once (default 5); KD_KILL_ONLY_HISTORY=1 runs
# the history's part alone; KD_KILL_KEEP=1 keeps the work directory. Builds the command in
# build/notests/ (the preset notests), its helpers in build/kill/. As root the tree is served at
# /sys from a tmpfs in a private mount namespace, otherwise through umockdev's preload.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

if [ "${1:-}" = --inner ]; then
  # Inside the namespace (or not, with KD_PRELOAD): the tree, then the runs.
  shift
  runs=$1 build=$2 cli=$3 shim=$4 work=$5
  lanes=${KD_KILL_LANES:-5}
  cli_path=$(readlink -f "$cli")
  if [ -n "${KD_PRELOAD:-}" ]; then
    mkdir -p "$work/tree"
    "$build/gen_tree" "$work/tree" 3000 >/dev/null
    export UMOCKDEV_DIR=$work/tree LD_PRELOAD=$KD_PRELOAD
  else
    # shellcheck source=scripts/lib.sh
    source "$src/scripts/lib.sh"
    kd_serve_sys
    "$build/gen_tree" / 3000 >/dev/null
  fi
  # lane DIR SIGNAL RUNS: RUNS runs into DIR, each killed by SIGNAL within twice the time of a
  # whole run; prints how many were killed before they ended and how many left a target that is
  # not whole: not the text of a whole run (the tree does not change) but for its timestamp.
  lane() {
    local dir=$1 sig=$2 n=$3 i pid rc delay killed=0 broken=0 t0 t1 span
    local stamp='^kestrune_drv_inventory_timestamp_seconds '
    mkdir -p "$dir"
    t0=$(date +%s%N)
    "$cli" metrics --output "$dir/kestrune_drv.prom"
    t1=$(date +%s%N)
    span=$(((t1 - t0) * 2 / 1000000 + 1))
    grep -v "$stamp" "$dir/kestrune_drv.prom" >"$dir.whole"
    for ((i = 0; i < n; i++)); do
      "$cli" metrics --output "$dir/kestrune_drv.prom" 2>/dev/null &
      pid=$!
      delay=$((RANDOM * 32768 + RANDOM))
      printf -v delay '%d.%03d' $((delay % span / 1000)) $((delay % span % 1000))
      sleep "$delay"
      kill -s "$sig" "$pid" 2>/dev/null || true
      rc=0
      { wait "$pid"; } 2>/dev/null || rc=$?  # no "Killed" line from the shell
      [ "$rc" -le 128 ] || killed=$((killed + 1))
      if ! grep -q "${stamp}[0-9]*$" "$dir/kestrune_drv.prom" ||
        ! grep -v "$stamp" "$dir/kestrune_drv.prom" | cmp -s - "$dir.whole"; then
        broken=$((broken + 1))
      fi
    done
    echo "$killed $broken"
  }
  # running: true while a process of the command is alive (its children included).
  running() {
    local exe
    for exe in /proc/[0-9]*/exe; do
      [ "$(readlink "$exe" 2>/dev/null)" != "$cli_path" ] || return 0
    done
    return 1
  }
  # history SIGNAL HOW RUNS: RUNS runs of metrics --state, each after a change of one device's
  # PCI id and killed by SIGNAL (HOW: "pid" the process, "group" its process group). After each
  # run the change that the state counted, if any, must be among the lines printed so far.
  # Prints how many were killed, counted, never printed and printed more than once.
  history() {
    local sig=$1 how=$2 n=$3 i pid rc delay killed=0 counted=0 lost=0 twice=0
    local dir=$work/history-$sig-$how entry uevent prev=0 cur count prev_count=0 lines
    mkdir -p "$dir/state" "$dir/timed"
    : >"$dir/out"
    entry=$(find "${UMOCKDEV_DIR:-}/sys/bus/pci/devices/" -mindepth 1 -maxdepth 1 | sort | sed -n 1p)
    uevent=$entry/uevent
    # A run whole, timed: each run is killed within twice as long.
    local t0 t1 span
    t0=$(date +%s%N)
    "$cli" metrics --state "$dir/timed" --output "$dir/timed.prom" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    span=$(((t1 - t0) * 2 / 1000000 + 1))
    for ((i = 1; i <= n; i++)); do
      printf -v cur '%04X' "$i"
      sed -i "s/^PCI_ID=.*/PCI_ID=8086:$cur/" "$uevent"
      if [ "$how" = group ]; then
        setsid "$cli" metrics --state "$dir/state" --output "$dir/kestrune_drv.prom" \
          >>"$dir/out" 2>/dev/null &
      else
        "$cli" metrics --state "$dir/state" --output "$dir/kestrune_drv.prom" >>"$dir/out" 2>/dev/null &
      fi
      pid=$!
      delay=$((RANDOM * 32768 + RANDOM))
      printf -v delay '%d.%03d' $((delay % span / 1000)) $((delay % span % 1000))
      sleep "$delay"
      if [ "$how" = group ]; then
        kill -s "$sig" -- "-$pid" 2>/dev/null || true
      else
        kill -s "$sig" "$pid" 2>/dev/null || true
      fi
      rc=0
      { wait "$pid"; } 2>/dev/null || rc=$?
      [ "$rc" -le 128 ] || killed=$((killed + 1))
      while running; do sleep 0.01; done
      [ -f "$dir/state/inventory.json" ] || continue
      count=$(grep -o -m 1 '"changed":[0-9]*' "$dir/state/inventory.json" | cut -d: -f2)
      cur=$(grep -o -m 1 '"desc":"PCI 8086:[0-9A-F]\{4\}' "$dir/state/inventory.json" | sed -n '1s/.*://p')
      if [ "$count" -gt "$prev_count" ] && [ "$prev" != 0 ]; then
        counted=$((counted + 1))
        lines=$(grep -F "desc: \"PCI 8086:$prev" "$dir/out" | grep -cF -- "-> \"PCI 8086:$cur" || true)
        [ "$lines" -gt 0 ] || lost=$((lost + 1))
        [ "$lines" -le 1 ] || twice=$((twice + 1))
      fi
      prev=$cur prev_count=$count
    done
    echo "$killed $counted $lost $twice"
  }
  history_runs=${KD_KILL_HISTORY_RUNS:-300}
  if [ "$history_runs" -gt 0 ]; then
    printf '  %-18s %5s %7s %8s %14s %13s\n' "history, signal" runs killed counted "never printed" "printed twice"
    for kind in KILL:pid KILL:group TERM:pid; do
      read -r k c lost t < <(history "${kind%%:*}" "${kind#*:}" "$history_runs")
      printf '  %-18s %5d %7d %8d %14d %13d\n' "SIG${kind%%:*} (${kind#*:})" "$history_runs" "$k" "$c" "$lost" "$t"
      echo "history ${kind/:/-} $lost 0" >>"$work/figures"
    done
  fi
  [ -z "${KD_KILL_ONLY_HISTORY:-}" ] || exit 0
  printf '  %-10s %-7s %5s %7s %15s %13s %14s\n' way signal runs killed "files left" "full-size" "target broken"
  for way in O_TMPFILE named; do
    for sig in KILL TERM; do
      dir=$work/$way-$sig
      mkdir -p "$dir"
      (
        [ "$way" = O_TMPFILE ] || export LD_PRELOAD=$shim${LD_PRELOAD:+:$LD_PRELOAD} KD_FAIL_TMPFILE=EOPNOTSUPP
        for ((l = 0; l < lanes; l++)); do
          lane "$dir/lane$l" "$sig" $(((runs + l) / lanes)) >"$dir/lane$l.out" &
        done
        wait
      )
      # A run killed while its child links the file in is gone, the child not yet: wait for
      # every process of the command to end before counting.
      for ((i = 0; i < 1000; i++)); do
        running || break
        sleep 0.01
      done
      killed=0 broken=0 left=0 full=0
      for ((l = 0; l < lanes; l++)); do
        read -r k b <"$dir/lane$l.out"
        killed=$((killed + k)) broken=$((broken + b))
        size=$(stat -c %s "$dir/lane$l/kestrune_drv.prom")
        while IFS= read -r -d '' file; do
          left=$((left + 1))
          [ "$(stat -c %s "$file")" != "$size" ] || full=$((full + 1))
        done < <(find "$dir/lane$l" -mindepth 1 ! -name kestrune_drv.prom -print0)
      done
      printf '  %-10s %-7s %5d %7d %15d %13d %14d\n' "$way" "SIG$sig" "$runs" "$killed" "$left" "$full" "$broken"
      echo "$way $sig $left $broken" >>"$work/figures"
    done
  done
  exit 0
fi

runs=${1:-500}
if ! [[ "$runs" =~ ^[0-9]+$ ]] || [ "$#" -gt 1 ]; then
  echo "usage: scripts/check-kill.sh [RUNS]" >&2
  exit 2
fi
bash scripts/setup.sh --test
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
cmake --preset notests >/dev/null
cmake --build --preset notests -j "$(nproc)" --target kestrune-drv >/dev/null
build=$src/build/kill
mkdir -p "$build"
c++ -std=c++20 -O2 -o "$build/gen_tree" bench/gen_tree.cpp
cc -O2 -shared -fPIC -o "$build/libkd_fail_io.so" tests/support/fail_io.c -ldl
cli=${KD_KILL_CLI:-$src/build/notests/tools/kestrune-drv}
work=$(mktemp -d "$build/kill.XXXXXX")
trap '[ -n "${KD_KILL_KEEP:-}" ] || rm -rf "$work"' EXIT

echo "check-kill: $runs runs of each kind, each killed within twice the time of a whole run, on 3,000 devices: $cli"
start=$SECONDS
if kd_private_ns; then
  kd_inner "$0" "$runs" "$build" "$cli" "$build/libkd_fail_io.so" "$work"
else
  KD_PRELOAD=$(kd_umockdev_preload) bash "$0" --inner "$runs" "$build" "$cli" \
    "$build/libkd_fail_io.so" "$work"
fi
echo "check-kill: $((SECONDS - start)) s"
[ -z "${KD_KILL_CLI:-}" ] || exit 0
problems=0
while read -r way sig left broken; do
  if [ "$way" = history ]; then
    [ "$left" -eq 0 ] || { echo "check-kill: history, SIG$sig: $left counted changes never printed" >&2; problems=1; }
    continue
  fi
  if [ "$broken" -ne 0 ] || { [ "$left" -ne 0 ] && [ "$way-$sig" != named-KILL ]; }; then
    echo "check-kill: $way SIG$sig: $left temporary files left, $broken targets not whole" >&2
    problems=1
  fi
done <"$work/figures"
[ "$problems" -eq 0 ] && echo "check-kill: OK"
