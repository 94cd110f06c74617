#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz/ (preset fuzz) and runs each one on a copy of its seed
# corpus (tests/fuzz/corpus/<target>/) and its kept regression inputs.
#   scripts/fuzz.sh [--ci] [--target NAME]... [--parallel] [--jobs N] [--preload] [SECONDS]
# SECONDS per target: 60 by default and with --ci. --target runs only the targets named (default
# all four); --parallel runs them at the same time, one process each, instead of one after the
# other; --jobs N runs N processes of each target on its shared corpus (1 by default; --ci: the
# number of cores, at most 16). fuzz_tree and fuzz_query read /sys: as root (with the right to make
# a mount namespace) each process serves its trees from a tmpfs over /sys in a private mount
# namespace of its own, otherwise, and with --preload, through umockdev's preload.
# Prints per target: how /sys was served, processes, executions, executions per second, coverage
# (edges and features) and corpus size. Fails when a target crashes, leaks or hangs, and keeps the
# inputs and the logs in build/fuzz/fuzz-artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(fuzz_tree fuzz_render fuzz_query fuzz_inventory)
usage() {
    echo "usage: scripts/fuzz.sh [--ci] [--target NAME]... [--parallel] [--jobs N] [--preload] [SECONDS]" >&2
    echo "  targets: ${all_targets[*]}" >&2
    exit 2
}
# is_count WORD: WORD is a whole number from 1 up.
is_count() { [[ "$1" =~ ^[1-9][0-9]*$ ]]; }
secs=""
ci=0
parallel=0
jobs=""
force_preload=0
targets=()
while [ "$#" -gt 0 ]; do
    case "$1" in
        --ci) ci=1 ;;
        --parallel) parallel=1 ;;
        --preload) force_preload=1 ;;
        --jobs)
            if [ "$#" -lt 2 ] || ! is_count "$2"; then usage; fi
            jobs=$2
            shift
            ;;
        --target)
            if [ "$#" -lt 2 ] || [[ " ${all_targets[*]} " != *" $2 "* ]]; then usage; fi
            [[ " ${targets[*]} " == *" $2 "* ]] || targets+=("$2")
            shift
            ;;
        *)
            is_count "$1" || usage
            secs=$1
            ;;
    esac
    shift
done
if [ -z "$secs" ]; then
    secs=60
elif [ "$ci" -eq 1 ] && [ "$secs" -ne 60 ]; then
    echo "fuzz: --ci runs 60 seconds per target" >&2
    exit 2
fi
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")
if [ -z "$jobs" ]; then
    jobs=1
    if [ "$ci" -eq 1 ]; then
        jobs=$(nproc)
        [ "$jobs" -le 16 ] || jobs=16
    fi
fi

[ "$ci" -eq 0 ] || export CI=true  # scripts/setup.sh: sudo never asks for a password
bash scripts/setup.sh --test --fuzz
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# clang must build a trivial fuzz target with its fuzzer and sanitizer runtimes.
probe_dir=$(mktemp -d)
work=""
declare -A live=()  # the processes started and not yet waited for
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    local p
    for p in "${!live[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$probe_dir" ${work:+"$work"}
}
trap cleanup EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$probe_dir/probe" >/dev/null 2>&1 ||
    { echo "fuzz: clang cannot build a libFuzzer target" >&2; exit 1; }

dir=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

# How the tree targets see their trees at /sys. The targets make the namespace themselves
# (tests/fuzz/fuzz_tree_util.h); this probe only decides whether they may.
sys_mode=preload
if [ "$force_preload" -eq 0 ] && kd_private_ns; then
    sys_mode=tmpfs
fi
preload=""
[ "$sys_mode" = tmpfs ] || preload=$(kd_umockdev_preload)

work=$(mktemp -d)
mkdir -p "$work/tmp"
failed=0
declare -A max_len=([fuzz_tree]=8192 [fuzz_render]=8192 [fuzz_query]=512 [fuzz_inventory]=65536)
declare -A target_pids=()

# Starts the processes of target $1 in the background, all on one corpus folder.
start_target() {
    local t=$1 k env
    mkdir -p "$work/$t/corpus" "$work/$t/regressions" "$work/$t/artifacts"
    cp tests/fuzz/corpus/"$t"/* "$work/$t/corpus/"
    if [ -d "tests/fuzz/regressions/$t" ]; then cp tests/fuzz/regressions/"$t"/* "$work/$t/regressions/"; fi
    env=(TMPDIR="$work/tmp")
    # fuzz_tree and fuzz_query read /sys; fuzz_render runs on the stand-in back-end and
    # fuzz_inventory on files alone.
    if [[ "$t" != fuzz_render && "$t" != fuzz_inventory ]] && [ "$sys_mode" = preload ]; then
        env+=(LD_PRELOAD="$preload")
    fi
    target_pids[$t]=""
    for ((k = 1; k <= jobs; k++)); do
        env "${env[@]}" "$dir/tests/$t" -max_total_time="$secs" -print_final_stats=1 -timeout=10 \
            -rss_limit_mb=2048 -max_len="${max_len[$t]}" -dict="tests/fuzz/$t.dict" \
            -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" "$work/$t/regressions" \
            >"$work/$t/log.$k" 2>&1 &
        live[$!]=1
        target_pids[$t]+=" $!"
    done
}

# Waits for the processes of target $1, prints its line and keeps what a failure left.
finish_target() {
    local t=$1 p k=0 rc bad=() execs=0 cov=0 ft=0 corp_n=0 corp_b=- log n line c f mode tp
    read -ra tp <<<"${target_pids[$t]}"
    for p in "${tp[@]}"; do
        k=$((k + 1))
        rc=0
        wait "$p" || rc=$?
        unset "live[$p]"
        log="$work/$t/log.$k"
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        execs=$((execs + ${n:-0}))
        line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
        c=$(sed -E -n 's/.* cov: ([0-9]+) .*/\1/p' <<<"$line")
        f=$(sed -E -n 's/.* ft: ([0-9]+) .*/\1/p' <<<"$line")
        [ "${c:-0}" -le "$cov" ] || cov=$c
        [ "${f:-0}" -le "$ft" ] || ft=$f
        n=$(sed -E -n 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$line")
        if [ "${n:-0}" -gt "$corp_n" ]; then
            corp_n=$n
            corp_b=$(sed -E -n 's/.* corp: [0-9]+\/([0-9a-zA-Z]+) .*/\1/p' <<<"$line")
        fi
        [ "$rc" -eq 0 ] || bad+=("$k:$rc")
    done
    mode=$sys_mode
    [ "$t" != fuzz_render ] || mode=stand-in
    [ "$t" != fuzz_inventory ] || mode=none
    printf '%-12s %-8s %4s %7s %11s %8s %6s %6s %7s %8s\n' "$t" "$mode" "$jobs" "$secs" "$execs" \
        "$((execs / secs))" "$cov" "$ft" "$corp_n" "$corp_b"
    if [ "${#bad[@]}" -gt 0 ]; then
        failed=1
        local keep="$dir/fuzz-artifacts/$t" b
        rm -rf "$keep"
        mkdir -p "$keep"
        cp "$work/$t/artifacts/"* "$keep/" 2>/dev/null || true
        for b in "${bad[@]}"; do
            cp "$work/$t/log.${b%%:*}" "$keep/log.${b%%:*}"
            echo "fuzz: $t process ${b%%:*} failed (exit ${b#*:}); inputs and logs kept in $keep:" >&2
            grep -E 'ERROR|fuzz check failed|SUMMARY|runtime error|^fuzz:' "$work/$t/log.${b%%:*}" |
                head -n 20 >&2 || true
            if [ "$ci" -eq 1 ]; then tail -n 60 "$work/$t/log.${b%%:*}" >&2; fi
        done
        ls "$keep" >&2
    fi
}

echo "fuzz: /sys of fuzz_tree and fuzz_query: $sys_mode; $jobs process(es) per target"
header() {
    printf '\n%-12s %-8s %4s %7s %11s %8s %6s %6s %7s %8s\n' target sys procs seconds executions \
        exec/s cov ft corpus bytes
}
if [ "$parallel" -eq 1 ]; then
    for t in "${targets[@]}"; do start_target "$t"; done
    header
    for t in "${targets[@]}"; do finish_target "$t"; done
else
    header
    for t in "${targets[@]}"; do
        start_target "$t"
        finish_target "$t"
    done
fi
exit "$failed"
