#!/usr/bin/env bash
# Builds kestrune_drv and runs the whole test suite.
#   scripts/test.sh              the default build (optimised, with debug info) in build/
#   scripts/test.sh --debug      an -O0 build in build-debug/
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
args=()
case "${1:-}" in
  "") ;;
  --debug) dir=build-debug; args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  --sanitize) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_DRV_SANITIZE=ON) ;;
  *) echo "usage: scripts/test.sh [--debug|--sanitize]" >&2; exit 2 ;;
esac

bash scripts/setup.sh --test
cmake -S . -B "$dir" -DKESTRUNE_DRV_BUILD_TESTS=ON "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
