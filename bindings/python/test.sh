#!/usr/bin/env bash
# Builds the library in build/notests/ (when needed) and runs the Python binding's tests against it,
# under umockdev's preload library, with Debian's python3 and, when it is another interpreter,
# with the python3 found first on PATH.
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
