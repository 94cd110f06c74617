#!/usr/bin/env bash
# Builds kestrune_drv and runs the whole test suite, or its quick part.
#   scripts/test.sh              the default build (optimised, with debug info) in build/default/
#   scripts/test.sh --quick      the tests labelled quick, and only what they need, in build/default/
#   scripts/test.sh --debug      an -O0 build in build/debug/
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer in build/asan/
# Each is a preset of CMakePresets.json (configure, build and test presets), so that
# `cmake --preset NAME && cmake --build --preset NAME && ctest --preset NAME` does the same by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

configure=default build=default tests=default
case "${1:-}" in
  "") ;;
  --quick) build=quick tests=quick ;;
  --debug) configure=debug build=debug tests=debug ;;
  --sanitize) configure=asan build=asan tests=asan ;;
  *) echo "usage: scripts/test.sh [--quick|--debug|--sanitize]" >&2; exit 2 ;;
esac

bash scripts/setup.sh --test
cmake --preset "$configure" >/dev/null
cmake --build --preset "$build" -j "$(nproc)"
ctest --preset "$tests" -j "$(nproc)"
