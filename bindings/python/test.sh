#!/usr/bin/env bash
# Builds the library in build/notests/ (when needed) and runs the Python binding's tests against it,
# under umockdev's preload library, with every python3.X interpreter of the machine: Debian's
# /usr/bin/python3*, each python3 and python3.X on PATH, and pyenv's installs
# ($PYENV_ROOT/versions), each interpreter once (by its real path). An interpreter older than
# pyproject.toml's requires-python is named and passed over; the script fails when the suite
# fails under any of the others.
#   bindings/python/test.sh
# With KESTRUNE_DRV_LIBRARY already set, that library is tested and nothing is built; the tests
# that compare -m with the kestrune-drv command run when KESTRUNE_DRV_COMMAND names one (the one
# built here otherwise).
# What is missing comes from the distribution (scripts/setup.sh --python); nothing from PyPI.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/setup.sh --python  # python3, umockdev; compiler, cmake, pkg-config, yyjson
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
preload=$(kd_umockdev_preload)

if [ -z "${KESTRUNE_DRV_LIBRARY:-}" ]; then
  cmake --preset notests >/dev/null
  cmake --build --preset notests --target kestrune_drv kestrune-drv -j "$(nproc)"
  export KESTRUNE_DRV_LIBRARY=$PWD/build/notests/libkestrune_drv.so.0
  export KESTRUNE_DRV_COMMAND=${KESTRUNE_DRV_COMMAND:-$PWD/build/notests/tools/kestrune-drv}
fi
[ -e "$KESTRUNE_DRV_LIBRARY" ] || { echo "test.sh: no $KESTRUNE_DRV_LIBRARY" >&2; exit 1; }

# Every candidate that runs, as "version real-path", oldest first and once each. A pyenv shim
# of a version that pyenv has not selected fails, and is left out: that version is found under
# $PYENV_ROOT/versions instead.
candidates=(/usr/bin/python3 /usr/bin/python3.*)
IFS=: read -ra path_dirs <<<"${PATH:-}"
for d in "${path_dirs[@]}"; do
  candidates+=("${d:-.}"/python3 "${d:-.}"/python3.*)
done
candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3)
describe='import os, platform, sys
print(platform.python_version(), os.path.realpath(sys.executable))'
found=$(
  for py in "${candidates[@]}"; do
    [[ "${py##*/}" =~ ^python3(\.[0-9]+)?$ && -x "$py" ]] || continue
    "$py" -c "$describe" 2>/dev/null </dev/null || true
  done | sort -u -k2,2 | sort -V -k1,1
)
[ -n "$found" ] || { echo "test.sh: no python3 interpreter found" >&2; exit 1; }

floor=$(sed -n 's/^requires-python = ">=\(3\.[0-9]*\)"$/\1/p' bindings/python/pyproject.toml)
[ -n "$floor" ] || { echo "test.sh: no requires-python in pyproject.toml" >&2; exit 1; }

unset UMOCKDEV_DIR
passed=() failed=() older=()
while read -r version py; do
  if ! "$py" -c "import sys; sys.exit(sys.version_info < (${floor/./, }))" </dev/null; then
    printf -- '--> %s (%s): older than requires-python >=%s, not tested\n' "$py" "$version" "$floor"
    older+=("$version")
    continue
  fi
  printf -- '--> %s (%s)\n' "$py" "$version"
  if LD_PRELOAD=$preload PYTHONDONTWRITEBYTECODE=1 \
    "$py" -m unittest discover -s bindings/python/tests -v </dev/null; then
    passed+=("$version")
  else
    failed+=("$version")
  fi
done <<<"$found"

printf '\npassed: %s\n' "${passed[*]:-none}"
[ "${#older[@]}" -eq 0 ] || printf 'not tested (older than %s): %s\n' "$floor" "${older[*]}"
[ "${#failed[@]}" -eq 0 ] || { printf 'FAILED: %s\n' "${failed[*]}"; exit 1; }
