#!/usr/bin/env bash
# Builds the library and its command, then prints this machine's device inventory.
#   scripts/inventory.sh [list | find QUERY | csv]     (default: list)
# Shares build/ with scripts/test.sh: a build/ already configured keeps its options (tests on or
# off); a new one is configured without the tests, which need more packages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --runtime >&2
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -DKESTRUNE_DRV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build -j "$(nproc)" --target kestrune-drv >&2
exec build/tools/kestrune-drv "${@:-list}"
