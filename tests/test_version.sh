#!/bin/sh
# The release number is CMake's project version; every other place that states it must agree:
# the header's version macros, the built .pc file, the Python package and debian/changelog.
#   test_version.sh VERSION SOURCE_DIR PC_FILE CC
set -u
if [ $# -ne 4 ]; then
    echo "usage: $0 VERSION SOURCE_DIR PC_FILE CC" >&2
    exit 2
fi
version=$1 src=$2 pc=$3 cc=$4
fails=0

agree() { # agree WHAT FOUND
    if [ "$2" = "$version" ]; then
        echo "$1: $2"
    else
        echo "FAIL $1 says '$2', the project version is '$version'"
        fails=$((fails + 1))
    fi
}

# The macros as a compiler sees them.
macros=$(printf '#include "kestrune_drv.h"\nKESTRUNE_DRV_VERSION_MAJOR KESTRUNE_DRV_VERSION_MINOR KESTRUNE_DRV_VERSION_PATCH\n' |
    "$cc" -E -P -I "$src/include" -x c - | awk 'NF { line = $0 } END { print line }')
agree "include/kestrune_drv.h" "$(echo "$macros" | awk 'NF == 3 { print $1 "." $2 "." $3 }')"

agree "kestrune_drv.pc" "$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=/nonexistent \
    pkg-config --modversion "$(basename "$pc" .pc)")"

init=$src/bindings/python/kestrune_drv/__init__.py
agree "bindings/python: __version__" "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$init")"
# pyproject.toml takes the version from the module rather than stating one of its own.
pyproject=$src/bindings/python/pyproject.toml
project_version=$(awk '/^\[/ { table = $0 } table == "[project]" && /^version *=/' "$pyproject")
dynamic=$(awk '/^\[/ { table = $0 } table == "[tool.setuptools.dynamic]" && /^version *=/' "$pyproject")
if [ -n "$project_version" ] ||
    ! printf '%s\n' "$dynamic" | grep -q 'attr *= *"kestrune_drv.__version__"'; then
    echo "FAIL bindings/python/pyproject.toml does not read the version from kestrune_drv.__version__"
    fails=$((fails + 1))
fi

# "kestrune-drv (0.1.0-1) unstable; ...": the upstream part of the newest entry.
debian=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
debian=${debian#*:}
agree "debian/changelog" "${debian%-*}"

[ "$fails" -eq 0 ]
