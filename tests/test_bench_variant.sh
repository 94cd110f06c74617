#!/usr/bin/env bash
# scripts/bench.sh --variant refuses a definition that leaves the built library byte for byte the
# plain build's, and takes one that changes it. Run by .ci/run, not ctest: bench.sh installs the
# bench profile's packages and builds in build/bench/ (--build-only: nothing is run).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=(bash "$root/scripts/bench.sh" --build-only)
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

refused() { echo "*variant $1 refused: $2 leaves the library byte for byte the plain build's*"; }
# NAME=DEFINES | status | standard output | standard error
cases=(
  # a macro that nothing tests (the bench README once showed such names)
  "plain-keys=KD_PLAIN_UEVENT_KEYS|2|*|$(refused plain-keys -DKD_PLAIN_UEVENT_KEYS)"
  # the build type defines it already
  "ndebug=-DNDEBUG|2|*|$(refused ndebug -DNDEBUG)"
  # glibc's checked calls: another library
  "fortify=_FORTIFY_SOURCE=2|0|*bench: variant fortify = the current source with -D_FORTIFY_SOURCE=2*|*"
)
for c in "${cases[@]}"; do
  IFS='|' read -r variant rc out err <<<"$c"
  check "--variant $variant" "$rc" "$out" "$err" -- --variant "$variant"
done
finish
