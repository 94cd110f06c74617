#!/usr/bin/env bash
# The system-call budget: counts the library's system calls for one drv_list and one
# drv_export_csv on the benchmark's generated trees (N = 10, also with the kernel's uevent
# counter file, and 1,000) and on two recorded
# machines (tests/machines/laptop-a, both buses and module versions; vm-k, no USB bus), and fails
# when a figure exceeds its budget in bench/syscall-budget.tsv; likewise the command's details
# beside its list, whole processes. The count is the benchmark's:
# one_request under `strace -f`, counted by bench/syscalls.py between one_request's marks, each
# tree served at /sys in a private mount namespace (see bench/README.md, "System-call budget").
#   scripts/check-syscall-budget.sh            check (exit 1 on a figure over its budget)
#   scripts/check-syscall-budget.sh --update   write the measured figures into the budget table
# Needs root or unprivileged user namespaces (for the mount namespace). Builds in build/bench/
# (the preset bench of bench/CMakePresets.json, scripts/bench.sh's); the figures of the last run
# are in build/bench/budget/.
set -euo pipefail

# The trees: gen-N for gen_tree's N devices (gen-0, the empty tree, is the fixed cost that the
# per-device figures leave out; gen_tree writes no /sys/kernel/uevent_seqnum), gen-N-counter for
# the same with that file, as a real sysfs has it, or the name of a folder of tests/machines.
trees=(gen-0 gen-10 gen-10-counter gen-1000 laptop-a vm-k)

if [ "${1:-}" = "--inner" ]; then
  # One tree, inside the private mount namespace: served at /sys, counted, written to DIR.
  tree=$2 dir=$3
  # shellcheck source=scripts/lib.sh
  source "$KD_ROOT/scripts/lib.sh"
  kd_serve_sys
  case $tree in
    gen-*)
      n=${tree#gen-}
      "$KD_BUILD/gen_tree" / "${n%-counter}" >"$dir/tree.txt"
      if [ "$n" != "${n%-counter}" ]; then
        mkdir -p /sys/kernel && echo 4242 >/sys/kernel/uevent_seqnum
      fi
      ;;
    *) kd_unpack_machine "$KD_ROOT/tests/machines" "$tree" / ;;
  esac
  "$KD_BUILD/floor" >"$dir/counts.txt"
  for req in list csv; do
    strace -f -qq -o "$dir/trace-$req.txt" "$KD_BUILD/one_request" --lib "$KD_LIB" "$req" \
      >"$dir/$req.out"
    python3 "$KD_ROOT/bench/syscalls.py" "$dir/trace-$req.txt" >"$dir/$req.json"
  done
  # The command's details and its list, whole processes: details beyond list is what reading
  # the details costs.
  for req in list details; do
    strace -f -qq -o "$dir/trace-cli-$req.txt" "$KD_CLI" "$req" >"$dir/cli-$req.out"
    python3 "$KD_ROOT/bench/syscalls.py" "$dir/trace-cli-$req.txt" >"$dir/cli-$req.json"
  done
  exit 0
fi

update=()
case "${1:-}" in
  "") ;;
  --update) update=(--update) ;;
  *) echo "usage: scripts/check-syscall-budget.sh [--update]" >&2; exit 2 ;;
esac

self=$(realpath "$0")
cd "$(dirname "$self")/.."
root=$PWD
build=$root/build/bench
out=$build/budget
budget=bench/syscall-budget.tsv

bash scripts/setup.sh --bench
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
mkdir -p "$build"
jobs=$(($(nproc) < 6 ? $(nproc) : 6))
if ! { cmake -S bench --preset bench &&
  (cd bench && cmake --build --preset bench -j "$jobs" --target kestrune_drv kestrune-drv gen_tree floor \
    one_request); } \
  >"$build/budget.log" 2>&1; then
  cat "$build/budget.log" >&2
  echo "check-syscall-budget: the build failed (build/bench/budget.log)" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$build/paths.env"

# A private mount namespace: as root directly, otherwise in a user namespace of its own.
if ! kd_private_ns_or_user; then
  echo "check-syscall-budget: cannot make a private mount namespace here (run as root)" >&2
  exit 1
fi

rm -rf "$out" && mkdir -p "$out"
echo "${trees[*]}" >"$out/trees.txt"
export KD_ROOT=$root KD_BUILD=$build KD_LIB KD_CLI
for t in "${trees[@]}"; do
  mkdir -p "$out/$t"
  kd_inner "$self" "$t" "$out/$t"
done
python3 bench/budget.py "$out" "$budget" "${update[@]}"
