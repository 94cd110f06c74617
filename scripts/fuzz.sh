#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one on a copy of its seed
# corpus (tests/fuzz/corpus/<target>/) and its kept regression inputs.
#   scripts/fuzz.sh [--ci] [SECONDS]
# SECONDS per target: 60 by default and with --ci. Prints executions and corpus size per target;
# fails when a target crashes, leaks or hangs, and keeps the input and the log in
# build-fuzz/fuzz-artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/fuzz.sh [--ci] [SECONDS]" >&2
    exit 2
}
secs=""
ci=0
for arg in "$@"; do
    case "$arg" in
        --ci) ci=1 ;;
        *[!0-9]* | "") usage ;;
        *) secs=$arg ;;
    esac
done
if [ -z "$secs" ]; then
    secs=60
elif [ "$ci" -eq 1 ] && [ "$secs" -ne 60 ]; then
    echo "fuzz: --ci runs 60 seconds per target" >&2
    exit 2
fi

[ "$ci" -eq 0 ] || export CI=true  # scripts/setup.sh: sudo never asks for a password
bash scripts/setup.sh --test --fuzz
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# clang must build a trivial fuzz target with its fuzzer and sanitizer runtimes.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$probe_dir/probe" >/dev/null 2>&1 ||
    { echo "fuzz: clang cannot build a libFuzzer target" >&2; exit 1; }

dir=build-fuzz
# A build directory configured with another compiler must start again.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_DRV_BUILD_TESTS=ON -DKESTRUNE_DRV_FUZZ=ON >/dev/null
targets=(fuzz_tree fuzz_render fuzz_query)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
preload=$(kd_umockdev_preload)

work=$(mktemp -d)
trap 'rm -rf "$probe_dir" "$work"' EXIT
mkdir -p "$work/tmp"
failed=0
declare -A max_len=([fuzz_tree]=8192 [fuzz_render]=8192 [fuzz_query]=512)

printf '\n%-12s %8s %12s %10s %10s %6s\n' target seconds executions "corpus" bytes cov
for t in "${targets[@]}"; do
    mkdir -p "$work/$t/corpus" "$work/$t/regressions" "$work/$t/artifacts"
    cp tests/fuzz/corpus/"$t"/* "$work/$t/corpus/"
    if [ -d "tests/fuzz/regressions/$t" ]; then cp tests/fuzz/regressions/"$t"/* "$work/$t/regressions/"; fi
    log="$work/$t/log"
    env=(TMPDIR="$work/tmp")
    # fuzz_render runs on the stand-in back-end; the others read /sys, served from a scratch tree.
    [ "$t" = fuzz_render ] || env+=(LD_PRELOAD="$preload")
    rc=0
    env "${env[@]}" "$dir/tests/$t" -max_total_time="$secs" -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=2048 -max_len="${max_len[$t]}" -dict="tests/fuzz/$t.dict" \
        -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" "$work/$t/regressions" \
        >"$log" 2>&1 || rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    corp=$(sed -E -n 's/.* corp: ([0-9]+)\/([0-9a-zA-Z]+) .*/\1 \2/p' <<<"$done_line")
    cov=$(sed -E -n 's/.* cov: ([0-9]+) .*/\1/p' <<<"$done_line")
    read -r corp_n corp_b <<<"${corp:-- -}"
    printf '%-12s %8s %12s %10s %10s %6s\n' "$t" "$secs" "${execs:--}" "$corp_n" "$corp_b" "${cov:--}"
    if [ "$rc" -ne 0 ]; then
        failed=1
        keep="$dir/fuzz-artifacts/$t"
        mkdir -p "$keep"
        cp "$log" "$keep/log"
        cp "$work/$t/artifacts/"* "$keep/" 2>/dev/null || true
        echo "fuzz: $t failed (exit $rc); input and log kept in $keep:" >&2
        ls "$keep" >&2
        grep -E 'ERROR|fuzz check failed|SUMMARY|runtime error' "$log" | head -n 20 >&2 || true
        if [ "$ci" -eq 1 ]; then tail -n 60 "$log" >&2; fi
    fi
done
exit "$failed"
