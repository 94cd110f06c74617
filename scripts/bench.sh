#!/usr/bin/env bash
# Benchmarks the library against a baseline build of an earlier revision, the floor programs,
# libudev and lspci on synthetic sysfs trees of 10, 100, 1,000 and 10,000 devices and on this
# machine's own /sys; prints one table and PASS/FAIL for each target. Never fails for a missed
# target. See bench/README.md.
#   scripts/bench.sh                  everything (as root: each tree is served at /sys in a
#                                     private mount namespace)
#   scripts/bench.sh --quick          N = 10, 100, 1000 only, fewer repetitions
#   scripts/bench.sh --baseline REV   the "baseline" row: the library of git revision REV
#                                     (default below), built beside the current one
#   scripts/bench.sh --stdio REV|none the "stdio" row: the library before reads moved from stdio
#                                     to open/read (default below); none leaves it out
#   scripts/bench.sh --variant NAME=DEFINES
#                                     one more row: the current source built again with extra
#                                     compile definitions (DEFINES: KD_A,KD_B=1; -D optional);
#                                     may be given several times; refused (status 2) when the
#                                     library it builds is the plain build's, byte for byte
#                                     (with --build-only: built and compared, nothing run)
#   scripts/bench.sh --preload        serve the trees through the umockdev preload instead (what
#                                     a run without root does; the figures are then distorted);
#                                     the trees are then written to $TMPDIR (1.5 GB at 10,000)
#   scripts/bench.sh --build-only     install what the build needs, configure and build bench/,
#                                     run nothing; fails when the build fails
# Builds in build/bench/ (the preset bench of bench/CMakePresets.json, which
# scripts/check-syscall-budget.sh shares); the results of the last run are in build/bench/results/.
set -euo pipefail

# The baseline: the library as it was before the back-end read sysfs at the floor of its rules.
default_baseline=dd1df40
# The last library that read with stdio, absolute paths and a stat per entry.
default_stdio=5643926

if [ "${1:-}" = "--inner" ]; then
  # One tree, inside the private mount namespace (or, with KD_PRELOAD naming umockdev's preload
  # library, outside it). The tree is N devices of gen_tree, or "real" for this machine's /sys as
  # it is.
  tree=$2 dir=$3
  # shellcheck disable=SC1091
  source "$KD_BUILD/paths.env"
  if [ "$tree" = real ]; then
    unset LD_PRELOAD UMOCKDEV_DIR
  elif [ -n "${KD_PRELOAD:-}" ]; then
    tmp=${TMPDIR:-/tmp}/kd-bench-tree-$tree
    rm -rf "$tmp" && mkdir -p "$tmp"
    trap 'rm -rf "$tmp"' EXIT
    "$KD_BUILD/gen_tree" "$tmp" "$tree" >"$dir/tree.txt"
    export UMOCKDEV_DIR=$tmp LD_PRELOAD=$KD_PRELOAD
  else
    # shellcheck source=scripts/lib.sh
    source "$KD_ROOT/scripts/lib.sh"
    kd_serve_sys
    "$KD_BUILD/gen_tree" / "$tree" >"$dir/tree.txt"
  fi
  # The devices each bus holds, as the reading rules count them.
  "$KD_BUILD/floor" >"$dir/counts.txt" 2>&1 || true
  # Other library builds: "name=path" words.
  read -r -a also <<<"${KD_ALSO:-}"
  keys=(floor floor_min naive list find csv udev)
  for a in "${also[@]}"; do keys+=("lib-${a%%=*}"); done
  keys+=(lspci)
  command_of() {  # the command line measured for a key
    case $1 in
      floor) echo "$KD_BUILD/one_request floor" ;;
      floor_min) echo "$KD_BUILD/one_request min" ;;
      naive) echo "$KD_BUILD/one_request naive" ;;
      udev) echo "$KD_BUILD/one_request udev" ;;
      list | csv) echo "$KD_BUILD/one_request --lib $KD_LIB $1" ;;
      find) echo "$KD_BUILD/one_request --lib $KD_LIB find zorba" ;;
      lspci) echo "lspci -k -mm -n" ;;
      lib-*)
        for a in "${also[@]}"; do
          [ "lib-${a%%=*}" = "$1" ] && echo "$KD_BUILD/one_request --lib ${a#*=} list"
        done
        ;;
    esac
  }
  if [ "$tree" != 0 ]; then
    bargs=(--lib "$KD_LIB" --query zorba --benchmark_repetitions="$KD_REPS"
      --benchmark_min_time="$KD_MIN_TIME" --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true --benchmark_out="$dir/gbench.json"
      --benchmark_out_format=json)
    for a in "${also[@]}"; do bargs+=(--also "$a"); done
    "$KD_BUILD/bench_drv" "${bargs[@]}" >"$dir/gbench.txt" 2>"$dir/gbench.err" ||
      echo "bench: bench_drv failed at N=$tree (see $dir/gbench.err)" >&2
  fi
  for k in "${keys[@]}"; do
    # shellcheck disable=SC2046
    set -- $(command_of "$k")
    [ "$k" = lspci ] && ! command -v lspci >/dev/null && continue
    if command -v strace >/dev/null; then
      strace -f -qq -o "$dir/trace.txt" "$@" >/dev/null 2>&1 || true
      python3 "$KD_ROOT/bench/syscalls.py" "$dir/trace.txt" >"$dir/strace-$k.json" || true
      rm -f "$dir/trace.txt"
    fi
    if command -v valgrind >/dev/null &&
      { [ "$k" != udev ] || [ "$tree" = real ] || [ "$tree" -le "$KD_UDEV_CG_MAX" ]; }; then
      # A request alone; lspci as a whole process.
      toggle=(--toggle-collect=kd_bench_request)
      [ "$k" = lspci ] && toggle=()
      valgrind --tool=callgrind "${toggle[@]}" --callgrind-out-file="$dir/cg-$k.out" "$@" \
        >/dev/null 2>&1 || true
      [ -f "$dir/cg-$k.out" ] && sed -n 's/^totals: *//p' "$dir/cg-$k.out" >"$dir/ir-$k.txt"
      rm -f "$dir/cg-$k.out"
    fi
  done
  # The command's details beside its list, whole processes.
  if command -v strace >/dev/null; then
    for job in list details; do
      strace -f -qq -o "$dir/trace.txt" "$KD_CLI" "$job" >/dev/null 2>&1 || true
      python3 "$KD_ROOT/bench/syscalls.py" "$dir/trace.txt" >"$dir/strace-cli-$job.json" || true
      rm -f "$dir/trace.txt"
    done
  fi
  if [ "$tree" != 0 ] && command -v hyperfine >/dev/null; then
    hf=(-n "kestrune-drv list" "$KD_CLI list")
    [ -n "${KD_BASE_CLI:-}" ] && hf+=(-n "kestrune-drv list, baseline" "$KD_BASE_CLI list")
    command -v lspci >/dev/null && hf+=(-n "lspci -k -mm -n" "lspci -k -mm -n")
    hf+=(-n "floor" "$KD_BUILD/floor" -n "floor-min" "$KD_BUILD/floor --min")
    # The command's other jobs, against its list.
    [ "$tree" = real ] || for job in details facts table metrics; do
      hf+=(-n "kestrune-drv $job" "$KD_CLI $job")
    done
    runs=(--warmup 3 --min-runs "$KD_HF_RUNS") rounds=1
    # A run on this machine's /sys takes about a millisecond: a fixed number of runs, in rounds
    # that each start with another command, so that a drift of the machine's load favours none
    # of them (hyperfine runs its commands one after the other).
    [ "$tree" = real ] && runs=(--warmup 5 --runs 50) rounds=$((4 * ${#hf[@]} / 3))
    "$KD_CLI" list >"$dir/list.json" 2>/dev/null || true
    for ((r = 0; r < rounds; ++r)); do
      hyperfine -N --style none "${runs[@]}" --export-json "$dir/hyperfine-$r.json" "${hf[@]}" \
        >>"$dir/hyperfine.txt" 2>&1 || true
      hf=("${hf[@]:3}" "${hf[@]:0:3}")  # -n NAME COMMAND
    done
  fi
  exit 0
fi

started=$(date +%s)
self=$(realpath "$0")
cd "$(dirname "$self")/.."
root=$PWD
build=$root/build/bench
out=$build/results
sizes=(10 100 1000 10000)
reps=10 min_time=0.2 hf_runs=15 udev_cg_max=1000
preload="" build_only="" baseline=$default_baseline stdio=$default_stdio
variants=()
usage() {
  echo "usage: scripts/bench.sh [--quick] [--preload] [--baseline REV] [--stdio REV|none]" \
    "[--variant NAME=DEFINES]... [--build-only]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --quick) sizes=(10 100 1000) reps=5 min_time=0.05 hf_runs=10 ;;
    --preload) preload=1 ;;
    --build-only) build_only=1 ;;
    --baseline | --stdio | --variant)
      [ $# -ge 2 ] || usage
      case $1 in
        --baseline) baseline=$2 ;;
        --stdio) stdio=$2 ;;
        --variant) variants+=("$2") ;;
      esac
      shift
      ;;
    --baseline=*) baseline=${1#*=} ;;
    --stdio=*) stdio=${1#*=} ;;
    --variant=*) variants+=("${1#*=}") ;;
    *) usage ;;
  esac
  shift
done
jobs=${KD_BENCH_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}

# A variant is NAME=DEFINES; its compile flags are one -D per definition.
variant_flags() {
  local defs=${1#*=} flags="" d
  for d in ${defs//,/ }; do
    d=${d#-D}
    [[ $d =~ ^[A-Za-z_][A-Za-z0-9_]*(=[^[:space:]]*)?$ ]] || return 1
    flags+=" -D$d"
  done
  [ -n "$flags" ] || return 1
  echo "${flags# }"
}
for v in "${variants[@]}"; do
  if ! [[ $v == *=* && ${v%%=*} =~ ^[A-Za-z0-9_-]+$ ]] || ! variant_flags "$v" >/dev/null; then
    echo "bench: --variant wants NAME=DEFINES (NAME of letters, digits, - and _), not '$v'" >&2
    exit 2
  fi
done

bash scripts/setup.sh --bench
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

mkdir -p "$build"

# Builds the library, and with tools=1 its command, from SRC into BLD with extra compile FLAGS;
# prints the library's path. Quiet unless the build fails.
build_lib() {
  local src=$1 bld=$2 flags=$3 tools=$4
  cmake -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_DRV_BUILD_TESTS=OFF \
    -DKESTRUNE_DRV_BUILD_TOOLS="$([ "$tools" = 1 ] && echo ON || echo OFF)" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$bld.log" 2>&1 &&
    cmake --build "$bld" -j "$jobs" >>"$bld.log" 2>&1 || return 1
  find "$bld" -maxdepth 2 -name libkestrune_drv.so -print -quit
}

# The library's code and data: a copy of the built .so without its symbol tables, debug
# information and build id (those name the build directory, or hash what does), so that two builds
# of the same code in different directories compare equal byte for byte.
code_of() {
  objcopy --strip-all --remove-section=.note.gnu.build-id "$1" "$2"
}

# The variants first, before anything slow: each is built, and compared with a plain build made
# the same way (build_lib, no extra flags); a variant whose library is the plain one's is
# refused, since its row would measure the same code.
variant_also=() variant_meta=()
if [ "${#variants[@]}" -gt 0 ]; then
  if ! plain_lib=$(build_lib "$root" "$build/plain" "" 0) || [ -z "$plain_lib" ]; then
    echo "bench: the plain library does not build (see build/bench/plain.log)" >&2
    exit 1
  fi
  code_of "$plain_lib" "$build/plain.code"
fi
for v in "${variants[@]}"; do
  name=${v%%=*} flags=$(variant_flags "$v")
  if lib=$(build_lib "$root" "$build/variant-$name" "$flags" 0) && [ -n "$lib" ]; then
    code_of "$lib" "$build/variant-$name.code"
    if cmp -s "$build/plain.code" "$build/variant-$name.code"; then
      echo "bench: variant $name refused: $flags leaves the library byte for byte the plain" \
        "build's (code and data, compared without symbols, debug information and build id)," \
        "so its row would measure the plain build again" >&2
      exit 2
    fi
    variant_also+=("variant-$name=$lib")
    variant_meta+=("also.variant-$name=drv_list, variant $name ($flags)")
    echo "bench: variant $name = the current source with $flags"
  else
    echo "bench: no variant $name: it does not build (see build/bench/variant-$name.log)" >&2
  fi
done

echo "bench: building in build/bench/"
if [ -n "$build_only" ]; then
  cmake -S bench --preset bench
  (cd bench && cmake --build --preset bench -j "$jobs")
  echo "bench: built (nothing run)"
  exit 0
fi
# A run is not stopped by a warning in the benchmark programs (--build-only, as CI runs it, is).
cmake -S bench --preset bench -DKD_BENCH_WERROR=OFF >/dev/null
(cd bench && cmake --build --preset bench -j "$jobs") >/dev/null

# The library of git revision REV, exported into build/bench/NAME-src and built beside the
# current one; prints its path, or nothing (with a word on standard error) when it cannot.
build_rev() {
  local name=$1 rev=$2 tools=$3 hash
  if ! hash=$(git rev-parse -q --verify "$rev^{commit}" 2>/dev/null); then
    echo "bench: no $name row: revision $rev is not in this repository" >&2
    return 0
  fi
  local src=$build/$name-src bld=$build/$name-build
  if [ "$(cat "$src/.rev" 2>/dev/null)" != "$hash" ]; then
    rm -rf "$src" "$bld" && mkdir -p "$src"
    git archive "$hash" | tar -x -C "$src"
    echo "$hash" >"$src/.rev"
  fi
  build_lib "$src" "$bld" "" "$tools" ||
    echo "bench: no $name row: revision $rev does not build (see ${bld#"$root"/}.log)" >&2
}

also=() meta_also=() base_cli="" baseline_hash="" stdio_hash=""
if base_lib=$(build_rev baseline "$baseline" 1) && [ -n "$base_lib" ]; then
  baseline_hash=$(git rev-parse --short "$baseline^{commit}")
  also+=("baseline=$base_lib")
  meta_also+=("also.baseline=drv_list, baseline ($baseline_hash)")
  base_cli=$(find "$build/baseline-build" -maxdepth 3 -name kestrune-drv -type f -perm -u+x -print -quit)
  echo "bench: baseline = library of revision $baseline ($baseline_hash)"
fi
if [ "$stdio" != none ] && stdio_lib=$(build_rev stdio "$stdio" 0) && [ -n "$stdio_lib" ]; then
  stdio_hash=$(git rev-parse --short "$stdio^{commit}")
  also+=("stdio=$stdio_lib")
  meta_also+=("also.stdio=drv_list, stdio ($stdio_hash)")
  echo "bench: stdio row = library of revision $stdio ($stdio_hash)"
fi
also+=("${variant_also[@]}")
meta_also+=("${variant_meta[@]}")

# Serving the trees: a private mount namespace with a tmpfs over /sys, or the umockdev preload.
if [ -z "$preload" ] && ! kd_private_ns; then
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
  echo "baseline=$baseline_hash"
  echo "stdio=$stdio_hash"
  echo "commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- src include 2>/dev/null || echo ' with uncommitted changes to src/ or include/')"
  echo "reps=$reps"
  for m in "${meta_also[@]}"; do echo "$m"; done
} >"$out/meta.env"
export KD_ROOT=$root KD_BUILD=$build KD_REPS=$reps KD_MIN_TIME=$min_time KD_HF_RUNS=$hf_runs
export KD_UDEV_CG_MAX=$udev_cg_max KD_PRELOAD=$preload KD_ALSO="${also[*]}" KD_BASE_CLI=$base_cli
for n in 0 "${sizes[@]}"; do
  echo "bench: N=$n"
  mkdir -p "$out/$n"
  if [ -n "$preload" ]; then
    bash "$self" --inner "$n" "$out/$n"
  else
    kd_inner "$self" "$n" "$out/$n"
  fi
done
echo "bench: this machine's /sys"
mkdir -p "$out/real"
bash "$self" --inner real "$out/real"

# diff of two inventories of 100,000 devices against a plain Python dict diff of the same files:
# the time of each (hyperfine) and its largest resident set (/usr/bin/time, the most of 3 runs).
echo "bench: diff of two inventories of 100,000 devices"
mkdir -p "$out/diff"
python3 bench/gen_inventories.py "$out/diff" 100000
(
  # shellcheck disable=SC1091
  source "$build/paths.env"
  d=$out/diff
  cmds=(-n "kestrune-drv diff" "$KD_CLI diff $d/a.json $d/b.json"
    -n "python3 dict diff" "python3 $d/dict_diff.py $d/a.json $d/b.json")
  hyperfine -N --style none --warmup 2 --min-runs "$hf_runs" -i --export-json "$d/hyperfine.json" \
    "${cmds[@]}" >"$d/hyperfine.txt" 2>&1 || true
  for key in kd py; do
    for _ in 1 2 3; do
      if [ "$key" = kd ]; then
        /usr/bin/time -f %M -a -o "$d/rss-$key.txt" "$KD_CLI" diff "$d/a.json" "$d/b.json" \
          >/dev/null 2>&1 || true
      else
        /usr/bin/time -f %M -a -o "$d/rss-$key.txt" python3 "$d/dict_diff.py" "$d/a.json" \
          "$d/b.json" >/dev/null 2>&1 || true
      fi
    done
  done
  rm -f "$d/a.json" "$d/b.json"
)

echo "elapsed=$(($(date +%s) - started))" >>"$out/meta.env"
python3 bench/report.py "$out" | tee "$out/report.txt"
