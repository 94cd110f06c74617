#!/usr/bin/env bash
# Builds the library and its command, then prints this machine's device inventory.
#   scripts/inventory.sh [list | find QUERY | csv]     (default: list)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --runtime >&2
cmake -S . -B build -DKESTRUNE_DRV_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target kestrune-drv >&2
exec build/tools/kestrune-drv "${@:-list}"
