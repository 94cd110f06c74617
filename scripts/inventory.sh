#!/usr/bin/env bash
# Builds the library and its command, then prints this machine's device inventory.
#   scripts/inventory.sh [list | find QUERY | csv]     (default: list)
# Builds the command in build/default/ when scripts/test.sh has configured that tree, otherwise in
# build/notests/ (the preset without the tests, which need more packages).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --runtime >&2
preset=notests
[ ! -f build/default/CMakeCache.txt ] || preset=default
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target kestrune-drv >&2
exec "build/$preset/tools/kestrune-drv" "${@:-list}"
