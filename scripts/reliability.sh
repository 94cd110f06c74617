#!/usr/bin/env bash
# Reliability checks, with a block of figures at the end:
#  - concurrency and descriptors: test_threads (16 threads x 1000 requests) in a plain build;
#  - ThreadSanitizer: the test suite built with -fsanitize=thread, tests/tsan.supp allowing only
#    the shared error text;
#  - valgrind memcheck: every test executable of the plain build, 0 errors and 0 bytes lost;
#  - LeakSanitizer: the allocation-failure sweep (test_oom) with the sanitizer runtime preloaded;
#  - hotplug: test_hotplug for KD_HOTPLUG_SECONDS (default 60) a phase under ASan and UBSan.
#   scripts/reliability.sh [--ci]
# What is missing is installed by scripts/setup.sh --test --fuzz; --ci runs it as CI does
# (CI=true: sudo never asks for a password). Build trees, the presets of CMakePresets.json:
# build/default/ (scripts/test.sh's), build/asan/ (scripts/test.sh --sanitize's) and build/tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-}" in
  "") ;;
  --ci) export CI=true ;;
  *) echo "usage: scripts/reliability.sh [--ci]" >&2; exit 2 ;;
esac

tsan_dir=$root/build/tsan
plain_dir=$root/build/default
asan_dir=$root/build/asan
hotplug_seconds=${KD_HOTPLUG_SECONDS:-60}
jobs=$(nproc)
# Requests per thread and per kind under the slow tools; the plain and TSan runs use the
# test's own 1000.
memcheck_requests=100
start=$SECONDS

step() { printf '\n==> %s (%d s)\n' "$*" $((SECONDS - start)); }
die() { echo "reliability: $*" >&2; exit 1; }

# --- tools ---
bash scripts/setup.sh --test --fuzz
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
cxx=$(command -v c++ || command -v g++)
for rt in libtsan.so libasan.so; do
  [ -e "$("$cxx" -print-file-name=$rt)" ] || die "$cxx has no $rt (Debian: the libgcc-N-dev of its version)"
done

# --- plain build: test_threads, then everything under memcheck, then test_oom under LSan ---
step "plain build in $plain_dir"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
cmake --build --preset default -j "$jobs" --target test_oom_lsan
preload=$(kd_umockdev_preload)
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$plain_dir/CMakeCache.txt")
logs=$plain_dir/reliability
rm -rf "$logs"
mkdir -p "$logs"

step "test_threads"
LD_PRELOAD=$preload "$plain_dir/tests/test_threads" | tee "$logs/threads.out"
threads_line=$(sed -n 's/^\[ threads \] //p' "$logs/threads.out")
fds_line=$(sed -n 's/^\[ descriptors \] //p' "$logs/threads.out")

step "test_oom"
LD_PRELOAD=$preload "$plain_dir/tests/test_oom" | tee "$logs/oom.out"
points() { sed -n 's/^\[ failure points \] \([a-z_]*\): \([0-9]*\) .*/\1 \2/p' "$1" | paste -sd, -; }
oom_points=$(points "$logs/oom.out")
[ -n "$oom_points" ] || die "test_oom printed no failure points"

# test_oom_lsan is test_oom with the interposer forwarding to the next malloc in the lookup
# order (tests/support/alloc_fail_lsan.cpp): with the ASan runtime preloaded, that is the
# sanitizer's allocator, which tracks every block and runs the leak check at exit. The dynamic
# loader's own blocks (the search list that dlopen builds for an object that was loaded as a
# dependency, kept in its link map) are reachable only from the loader's unscanned memory;
# LeakSanitizer tells them apart by the caller of malloc, which the interposer hides, so they
# are suppressed by the loader function that makes them (with full stacks: the loader has no
# frame pointers for the fast unwinder).
step "LeakSanitizer: self-check, then test_oom_lsan"
asan_rt=$("$cxx" -print-file-name=libasan.so)
printf '%s\n' '# The dynamic loader'"'"'s search lists, seen through the interposer; see scripts/reliability.sh.' \
  'leak:_dl_map_object_deps' >"$logs/lsan.supp"
lsan_env=(LD_PRELOAD="$asan_rt:$preload" ASAN_OPTIONS=detect_leaks=1:exitcode=23:fast_unwind_on_malloc=0
          LSAN_OPTIONS="suppressions=$logs/lsan.supp:print_suppressions=1")
# A block leaked through the interposer must be reported, else the run below proves nothing.
cat >"$logs/canary.cpp" <<'EOF'
#include <cstdlib>
#include "alloc_fail.h"
void *volatile sink;
int main() {
    kd_alloc::arm();
    sink = std::malloc(123);
    sink = nullptr;
    kd_alloc::disarm();
}
EOF
"$cxx" -std=c++20 -g -I tests/support -D__libc_malloc=kd_next_malloc -D__libc_calloc=kd_next_calloc \
  -D__libc_realloc=kd_next_realloc -D__libc_free=kd_next_free "$logs/canary.cpp" \
  tests/support/alloc_fail.cpp tests/support/alloc_fail_lsan.cpp -ldl -o "$logs/canary"
rc=0
env "${lsan_env[@]}" "$logs/canary" 2>"$logs/canary.err" || rc=$?
if [ "$rc" -ne 23 ] || ! grep -q 'SUMMARY: AddressSanitizer: 123 byte(s) leaked in 1 allocation(s)' "$logs/canary.err"; then
  cat "$logs/canary.err"
  die "LeakSanitizer missed a block leaked through the interposer (exit $rc)"
fi
rc=0
env "${lsan_env[@]}" "$plain_dir/tests/test_oom_lsan" >"$logs/oom_lsan.out" 2>"$logs/oom_lsan.err" || rc=$?
cat "$logs/oom_lsan.out" "$logs/oom_lsan.err"
[ "$rc" -eq 0 ] || die "test_oom under LeakSanitizer failed (exit $rc)"
[ "$(points "$logs/oom_lsan.out")" = "$oom_points" ] ||
  die "test_oom under LeakSanitizer tried other failure points: $(points "$logs/oom_lsan.out")"
lsan_loader=$(awk '$3 == "_dl_map_object_deps" { print $1 " blocks, " $2 " bytes" }' "$logs/oom_lsan.err")

# The hotplug test at length, in the AddressSanitizer and UndefinedBehaviorSanitizer build that
# scripts/test.sh --sanitize makes.
step "hotplug, $hotplug_seconds s a phase, under ASan+UBSan in $asan_dir"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target test_hotplug
KD_HOTPLUG_SECONDS=$hotplug_seconds LD_PRELOAD="$asan_rt:$preload" "$asan_dir/tests/test_hotplug" |
  tee "$logs/hotplug.out"
hotplug_lines=$(sed -n 's/^\[ hotplug \] /  /p' "$logs/hotplug.out")
[ -n "$hotplug_lines" ] || die "test_hotplug printed no figures"

# Every test of the plain build whose command is an executable runs under memcheck, a GoogleTest
# executable once with all its tests; test_cli runs with the command wrapped. An executable that
# defines its own malloc (test_oom) gets --soname-synonyms=somalloc=nouserintercepts: memcheck
# would otherwise replace that malloc too and defeat it, while it still replaces glibc's
# __libc_malloc below it, so every block stays tracked.
step "valgrind memcheck"
# shellcheck disable=SC2054  # the commas belong to the options
# --child-silent-after-fork: the command replaces a file from a forked child that ends with
# _exit after a link and a rename, when all that the parent holds counts as lost to memcheck.
vg=(valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --num-callers=30 --child-silent-after-fork=yes)
declare -A seen=()
cmd=()
runs=()  # "name<TAB>log prefix"
not_run=()
memcheck_failed=()  # executables that failed or had errors or lost bytes under memcheck
vg_run() {  # vg_run NAME COMMAND...: one executable, its log in $logs/vg.NAME.<pid>
  local name=$1 extra=()
  shift
  if nm -D --defined-only "$1" 2>/dev/null | grep -qw malloc; then
    extra=(--soname-synonyms=somalloc=nouserintercepts)
  fi
  printf '%s: ' "$name"
  if KD_THREAD_REQUESTS=$memcheck_requests LD_PRELOAD=$preload \
      "${vg[@]}" "${extra[@]}" --log-file="$logs/vg.$name.%p" "$@" >"$logs/out.$name" 2>&1; then
    echo ok
  else
    echo "FAILED"
    tail -n 30 "$logs/out.$name"
    memcheck_failed+=("$name")
  fi
  runs+=("$name")
}
while IFS= read -r line; do
  eval "cmd=($line)"  # ctest quotes every argument
  exe=${cmd[0]}
  name=$(basename "$exe")
  if [[ "$line" == *--gtest_filter=* ]]; then
    [ -z "${seen[$exe]:-}" ] || continue
    seen[$exe]=1
    vg_run "$name" "$exe"
  elif [ "$name" = test_cli.sh ]; then
    wrapper=$logs/kestrune-drv
    printf '#!/bin/sh\nexec %s --log-file=%q "%s" "$@"\n' "${vg[*]}" "$logs/vg.kestrune-drv.%p" \
      "${cmd[1]}" >"$wrapper"
    chmod +x "$wrapper"
    printf 'test_cli: '
    if LD_PRELOAD=$preload "$exe" "$wrapper" "${cmd[@]:2}" >"$logs/out.test_cli" 2>&1; then
      echo ok
    else
      echo FAILED
      tail -n 30 "$logs/out.test_cli"
      memcheck_failed+=(test_cli)
    fi
    runs+=(kestrune-drv)
  elif [[ "$name" == python3* ]]; then
    not_run+=("$name ${cmd[*]:1:3}")  # the interpreter: its own allocator is no concern here
  elif [ "$(head -c 4 "$exe" 2>/dev/null)" = $'\x7fELF' ]; then
    vg_run "$name" "${cmd[@]}"
  else
    not_run+=("${exe#"$root"/}")
  fi
done < <(ctest --preset default -N -V | sed -n 's/^[0-9]*: Test command: //p')

# Errors and bytes lost per executable, over all its processes.
memcheck_table=""
for name in "${runs[@]}"; do
  set -- "$logs"/vg."$name".*
  [ -e "$1" ] || { memcheck_failed+=("$name"); memcheck_table+="  $name: no valgrind log"$'\n'; continue; }
  read -r procs errors lost < <(awk '
    /ERROR SUMMARY:/ { e += $4; p++ }
    /(definitely|indirectly|possibly) lost:/ { gsub(",", "", $4); l += $4 }
    END { print p, e + 0, l + 0 }' "$@")
  [ "$errors" -eq 0 ] && [ "$lost" -eq 0 ] || memcheck_failed+=("$name")
  memcheck_table+=$(printf '  %-22s %3s process(es), %s errors, %s bytes lost' "$name" "$procs" \
    "$errors" "$lost")$'\n'
done

# --- ThreadSanitizer build and suite ---
step "ThreadSanitizer build in $tsan_dir"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
# test_oom replaces malloc and test_faults the file-system calls, as the TSan runtime does: not
# both at once. Without the executable, ctest lists such a test as NAME_NOT_BUILT, which the
# filter below leaves out, as it does check_abi (the library needs the TSan runtime here) and
# test_install (installs; runs in the plain suite).
rm -f "$tsan_dir/tests/test_oom" "$tsan_dir/tests/test_faults"
step "ThreadSanitizer suite"
# Reports go to each test's standard error, which ctest -V keeps (with TSAN_OPTIONS log_path set
# to a file, the preload stopped redirecting /sys in kestrune-drv: observed with GCC 12).
tsan_out=$tsan_dir/reliability-ctest.out
# The library's tests only: the command has one thread, and under umockdev's preload, whose
# fclose goes behind the runtime's interceptor, its memory streams fail a CHECK of GCC 12's
# ThreadSanitizer (a closed stream's record stays, and a new stream at its address is refused).
# Its rooms (test_tool*, and fuzz_inventory's replay, which reads inventories through them) and the
# scripts that run it are left to the plain, ASan and memcheck runs, and so is the Python
# binding, whose interpreter cannot load the runtime first.
tsan_left_out='^(test_oom|test_faults|test_tool|test_cli|test_python_binding|fuzz_replay\.fuzz_inventory$|check_abi$|test_install$)'
rc=0
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp print_suppressions=1 halt_on_error=1 exitcode=66 allocator_may_return_null=1" \
  ctest --preset tsan -E "$tsan_left_out" -j "$jobs" -V \
  >"$tsan_out" 2>&1 || rc=$?
grep -E '^[0-9]+/[0-9]+ Test +#' "$tsan_out" | grep -v ' Passed ' || true
tail -n 3 "$tsan_out"
tsan_tests=$(sed -n 's/^.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\2 tests, \1 failed/p' "$tsan_out")
tsan_reports=$(grep -cE '^[0-9]+: WARNING: ThreadSanitizer' "$tsan_out" || true)
# Suppressed reports, by the reason tests/tsan.supp gives for them.
tsan_matched() { { grep -E "^[0-9]+: [0-9]+ race:$1" "$tsan_out" || true; } | awk '{ n += $2 } END { print n + 0 }'; }
tsan_gerr=$(tsan_matched '.*g_err')
tsan_fds=$(tsan_matched '(closedir|event_counter)')
tsan_failed=0
if [ "$rc" -ne 0 ] || [ "$tsan_reports" -ne 0 ]; then
  grep -E -A 30 '^[0-9]+: WARNING: ThreadSanitizer' "$tsan_out" | head -n 80 || true
  tsan_failed=1
fi

# --- figures ---
elapsed=$((SECONDS - start))
cat <<EOF

== reliability figures ==
allocation failure points per request (test_oom): ${oom_points//,/, }
  under LeakSanitizer (test_oom_lsan): the same points, no leak (dynamic loader's search lists suppressed: ${lsan_loader:-none})
hotplug (test_hotplug, $hotplug_seconds s a phase, ASan+UBSan):
$hotplug_lines
threads x requests (test_threads): $threads_line
descriptors (test_threads): $fds_line
ThreadSanitizer (gcc $("$cxx" -dumpversion), the library's tests but test_oom, test_faults, check_abi, test_install): ${tsan_tests:-no result}, $tsan_reports reports; suppressed reports of the shared error text (g_err): $tsan_gerr, of descriptors reused past umockdev's preload: $tsan_fds
memcheck ($(valgrind --version), test_threads at $memcheck_requests requests per thread and kind):
$memcheck_table  not run under memcheck (scripts, not executables): ${not_run[*]:-none}
fuzzing: scripts/fuzz.sh --ci prints executions, exec/s, coverage and corpus size per target
hostile trees: ctest -R '^test_hostile\\.' (tests/test_hostile.cpp)
time: ${elapsed} s on $jobs cores
EOF

[ "${#memcheck_failed[@]}" -eq 0 ] ||
  die "under memcheck, failed or with errors or lost bytes: ${memcheck_failed[*]} (logs in $logs)"
[ "$tsan_failed" -eq 0 ] || die "ThreadSanitizer run failed (output in $tsan_out)"
echo "reliability: all checks passed"
