#!/usr/bin/env bash
# Benchmarks the library against the floor program, libudev and lspci on synthetic sysfs trees
# of 10, 100, 1,000 and 10,000 devices, and on this machine's own /sys; prints one table and
# PASS/FAIL for each target. Never fails for a missed target. See bench/README.md.
#   scripts/bench.sh            everything (as root: each tree is served at /sys in a private
#                               mount namespace)
#   scripts/bench.sh --quick    N = 10, 100, 1000 only, fewer repetitions
#   scripts/bench.sh --preload  serve the trees through the umockdev preload instead (what a
#                               run without root does; the figures are then distorted); the
#                               trees are then written to $TMPDIR (1.5 GB for 10,000 devices)
# Builds in build-bench/; the results of the last run are in build-bench/results/.
set -euo pipefail

if [ "${1:-}" = "--inner" ]; then
  # One tree, inside the private mount namespace (or, with KD_PRELOAD naming umockdev's preload
  # library, outside it).
  n=$2 dir=$3
  # shellcheck disable=SC1091
  source "$KD_BUILD/paths.env"
  if [ -n "${KD_PRELOAD:-}" ]; then
    tree=${TMPDIR:-/tmp}/kd-bench-tree-$n
    rm -rf "$tree" && mkdir -p "$tree"
    trap 'rm -rf "$tree"' EXIT
    "$KD_BUILD/gen_tree" "$tree" "$n" >"$dir/tree.txt"
    export UMOCKDEV_DIR=$tree LD_PRELOAD=$KD_PRELOAD
  else
    mount -t tmpfs -o mode=755 kd-bench /sys
    "$KD_BUILD/gen_tree" / "$n" >"$dir/tree.txt"
  fi
  run=("$KD_BUILD/one_request")
  modes=(floor naive list find csv udev)
  [ -n "${KD_STDIO_LIB:-}" ] && modes+=(stdio)
  request() {  # one_request's arguments for a mode
    case $1 in
      floor | naive | udev) echo "$1" ;;
      list | csv) echo "--lib $KD_LIB $1" ;;
      find) echo "--lib $KD_LIB find zorba" ;;
      stdio) echo "--lib $KD_STDIO_LIB list" ;;
    esac
  }
  if [ "$n" -gt 0 ]; then
    bargs=(--lib "$KD_LIB" --query zorba --benchmark_repetitions="$KD_REPS"
      --benchmark_min_time="$KD_MIN_TIME" --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true --benchmark_out="$dir/gbench.json"
      --benchmark_out_format=json)
    [ -n "${KD_STDIO_LIB:-}" ] && bargs+=(--baseline "$KD_STDIO_LIB")
    "$KD_BUILD/bench_drv" "${bargs[@]}" >"$dir/gbench.txt" 2>"$dir/gbench.err" ||
      echo "bench: bench_drv failed at N=$n (see $dir/gbench.err)" >&2
  fi
  for m in "${modes[@]}"; do
    # shellcheck disable=SC2046
    if command -v strace >/dev/null; then
      strace -f -c -o "$dir/strace-$m.txt" "${run[@]}" $(request "$m") >/dev/null 2>&1 || true
    fi
    if command -v valgrind >/dev/null && { [ "$m" != udev ] || [ "$n" -le "$KD_UDEV_CG_MAX" ]; }; then
      # shellcheck disable=SC2046
      valgrind --tool=callgrind --toggle-collect=kd_bench_request \
        --callgrind-out-file="$dir/cg-$m.out" "${run[@]}" $(request "$m") >/dev/null 2>&1 || true
      [ -f "$dir/cg-$m.out" ] && sed -n 's/^totals: *//p' "$dir/cg-$m.out" >"$dir/ir-$m.txt"
      rm -f "$dir/cg-$m.out"
    fi
  done
  if [ "$n" -gt 0 ] && command -v hyperfine >/dev/null; then
    hyperfine -N --style none --warmup 3 --min-runs "$KD_HF_RUNS" --export-json "$dir/hyperfine.json" \
      -n "kestrune-drv list" "$KD_CLI list" -n "lspci -k -mm -n" "lspci -k -mm -n" \
      -n "floor" "$KD_BUILD/floor" >"$dir/hyperfine.txt" 2>&1 || true
  fi
  exit 0
fi

started=$(date +%s)
self=$(realpath "$0")
cd "$(dirname "$self")/.."
root=$PWD
build=$root/build-bench
out=$build/results
sizes=(10 100 1000 10000)
reps=10 min_time=0.2 hf_runs=15 udev_cg_max=1000
preload=""
for arg in "$@"; do
  case $arg in
    --quick) sizes=(10 100 1000) reps=5 min_time=0.05 hf_runs=10 ;;
    --preload) preload=1 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--preload]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh --bench
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

echo "bench: building in build-bench/"
cmake -S bench -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# The library as it was before reading moved from stdio and absolute paths to open/read relative
# to the bus directory: the "stdio baseline" row. Needs the commit in the history.
stdio_lib=""
tuned=$(git log --format=%H -n1 --grep='^Back-end reads with open/read relative to the bus directory' 2>/dev/null || true)
if [ -n "$tuned" ] && git rev-parse -q --verify "$tuned^" >/dev/null; then
  prev=$(git rev-parse --short "$tuned^")
  rm -rf "$build/stdio-src" && mkdir -p "$build/stdio-src"
  git archive "$tuned^" | tar -x -C "$build/stdio-src"
  cmake -S "$build/stdio-src" -B "$build/stdio-build" -DKESTRUNE_DRV_BUILD_TESTS=OFF \
    -DKESTRUNE_DRV_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build/stdio-build" -j "$(nproc)" --target kestrune_drv >/dev/null
  stdio_lib=$build/stdio-build/libkestrune_drv.so
  echo "bench: stdio baseline = library of commit $prev"
else
  prev=""
  echo "bench: no stdio baseline (the commit before the open/read change is not in this history)"
fi

# Serving the trees: a private mount namespace with a tmpfs over /sys, or the umockdev preload.
if [ -z "$preload" ] && ! { [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; }; then
  preload=1
  echo "bench: no private mount namespace here (needs root); falling back to the umockdev preload"
fi
if [ -n "$preload" ]; then
  preload=$(kd_umockdev_preload)
  how="umockdev preload (LD_PRELOAD=libumockdev-preload.so.0): every path is rewritten per call, the figures are DISTORTED"
else
  how="private mount namespace, tmpfs at /sys (no preload)"
fi

rm -rf "$out" && mkdir -p "$out"
{
  echo "how=$how"
  echo "nproc=$(nproc)"
  echo "kernel=$(uname -r)"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
  echo "baseline=$prev"
  echo "commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- src include 2>/dev/null || echo ' with uncommitted changes to src/ or include/')"
  echo "reps=$reps"
} >"$out/meta.env"
export KD_BUILD=$build KD_REPS=$reps KD_MIN_TIME=$min_time KD_HF_RUNS=$hf_runs
export KD_UDEV_CG_MAX=$udev_cg_max KD_STDIO_LIB=$stdio_lib KD_PRELOAD=$preload
for n in 0 "${sizes[@]}"; do
  echo "bench: N=$n"
  mkdir -p "$out/$n"
  if [ -n "$preload" ]; then
    bash "$self" --inner "$n" "$out/$n"
  else
    unshare -m --propagation private bash "$self" --inner "$n" "$out/$n"
  fi
done

# The machine's own /sys, as whole processes.
if command -v hyperfine >/dev/null; then
  echo "bench: this machine's /sys"
  mkdir -p "$out/real"
  # shellcheck disable=SC1091
  source "$build/paths.env"
  "$KD_CLI" list >"$out/real/list.json" || true
  hyperfine -N --style none --warmup 5 --min-runs 30 --export-json "$out/real/hyperfine.json" \
    -n "kestrune-drv list" "$KD_CLI list" -n "lspci -k -mm -n" "lspci -k -mm -n" \
    -n "floor" "$build/floor" >"$out/real/hyperfine.txt" 2>&1 || true
fi

echo "elapsed=$(($(date +%s) - started))" >>"$out/meta.env"
python3 bench/report.py "$out" | tee "$out/report.txt"
