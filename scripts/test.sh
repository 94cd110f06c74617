#!/usr/bin/env bash
# Builds kestrune_drv and runs the whole test suite, or its quick part.
#   scripts/test.sh              the default build (optimised, with debug info) in build/default/
#   scripts/test.sh --quick      the tests labelled quick, and only what they need, in build/default/
#   scripts/test.sh --quick-fresh  the same in a new tree, build/quick-fresh/ (as from a fresh clone:
#                                what kd_quick does not build is missing there)
#   scripts/test.sh --debug      an -O0 build in build/debug/
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer in build/asan/
# Each is a preset of CMakePresets.json (configure, build and test presets), so that
# `cmake --preset NAME && cmake --build --preset NAME && ctest --preset NAME` does the same by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

configure=default build=default tests=default fresh=
case "${1:-}" in
  "") ;;
  --quick) build=quick tests=quick ;;
  --quick-fresh) build=quick tests=quick fresh=build/quick-fresh ;;
  --debug) configure=debug build=debug tests=debug ;;
  --sanitize) configure=asan build=asan tests=asan ;;
  *) echo "usage: scripts/test.sh [--quick|--quick-fresh|--debug|--sanitize]" >&2; exit 2 ;;
esac

bash scripts/setup.sh --test
if [ -n "$fresh" ]; then
  rm -rf "$fresh"
  cmake --preset "$configure" -B "$fresh" >/dev/null
  cmake --build "$fresh" --target kd_quick -j "$(nproc)"
  ctest --test-dir "$fresh" -L '^quick$' --output-on-failure -j "$(nproc)"
  exit
fi
cmake --preset "$configure" >/dev/null
cmake --build --preset "$build" -j "$(nproc)"
ctest --preset "$tests" -j "$(nproc)"
