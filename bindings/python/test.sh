#!/usr/bin/env bash
# Builds the library in build-py/ (when needed) and runs the Python binding's tests against it,
# under umockdev's preload library, with Debian's python3 and, when it is another interpreter,
# with the python3 found first on PATH.
#   bindings/python/test.sh
# With KESTRUNE_DRV_LIBRARY already set, that library is tested and nothing is built.
# Installs only what is missing, from the distribution (apt-get); nothing from PyPI.
set -euo pipefail
cd "$(dirname "$0")/../.."

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "test.sh: run as root or install sudo" >&2; exit 1; }
  sudo="sudo"
fi
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
find_preload() {
  local p
  for p in /usr/lib/*-linux-gnu/libumockdev-preload.so.0 /usr/lib*/libumockdev-preload.so.0; do
    if [ -e "$p" ]; then echo "$p"; return 0; fi
  done
  return 1
}

need=()
[ -x /usr/bin/python3 ] || command -v python3 >/dev/null 2>&1 || need+=(python3)
find_preload >/dev/null || have_pkg umockdev || need+=(umockdev)
if [ "${#need[@]}" -gt 0 ]; then
  $sudo apt-get update -qq </dev/null || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${need[@]}" </dev/null
fi
preload=$(find_preload) || { echo "test.sh: libumockdev-preload.so.0 not found" >&2; exit 1; }

if [ -z "${KESTRUNE_DRV_LIBRARY:-}" ]; then
  bash scripts/setup.sh --runtime  # compiler, cmake, pkg-config, yyjson
  cmake -S . -B build-py -DKESTRUNE_DRV_BUILD_TESTS=OFF -DKESTRUNE_DRV_BUILD_TOOLS=OFF >/dev/null
  cmake --build build-py --target kestrune_drv -j "$(nproc)"
  export KESTRUNE_DRV_LIBRARY=$PWD/build-py/libkestrune_drv.so.0
fi
[ -e "$KESTRUNE_DRV_LIBRARY" ] || { echo "test.sh: no $KESTRUNE_DRV_LIBRARY" >&2; exit 1; }

pythons=()
[ -x /usr/bin/python3 ] && pythons+=(/usr/bin/python3)
if command -v python3 >/dev/null 2>&1; then
  other=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
  if [ "${#pythons[@]}" -eq 0 ] || [ "$other" != "$(realpath /usr/bin/python3)" ]; then
    pythons+=("$other")
  fi
fi

unset UMOCKDEV_DIR
for py in "${pythons[@]}"; do
  printf -- '--> %s (%s)\n' "$py" "$("$py" -c 'import platform; print(platform.python_version())')"
  LD_PRELOAD=$preload PYTHONDONTWRITEBYTECODE=1 \
    "$py" -m unittest discover -s bindings/python/tests -v </dev/null
done
