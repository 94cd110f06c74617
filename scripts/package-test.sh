#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, checks them with lintian, installs
# them on this machine, uses them as a user would, and removes them again.
#   scripts/package-test.sh [--keep DIR]   with --keep, the .deb files are copied to DIR
# Needs root (or sudo) to install and remove the packages. Leaves nothing in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

keep=""
case "${1:-}" in
  "") ;;
  --keep) keep=${2:?--keep needs a directory} ;;
  *) echo "usage: scripts/package-test.sh [--keep DIR]" >&2; exit 2 ;;
esac

# shellcheck source=scripts/lib.sh
source scripts/lib.sh
kd_can_root || { echo "package-test: run as root or with sudo (the packages are installed and removed)" >&2; exit 1; }
apt() { kd_apt "$@"; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
step() { printf '\n--> %s\n' "$*"; }

# --- tools and build dependencies (debian/control's among them), only those missing ---
bash scripts/setup.sh --package

packages=(libkestrune-drv0 libkestrune-drv-dev kestrune-drv)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
tmp=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    apt remove -y -qq --purge "${packages[@]}" >/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- build in a copy: dpkg-buildpackage writes its results beside the tree ---
step "building $version"
tree=$tmp/kestrune-drv-$upstream
mkdir "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not yet ignored, as they are in the working tree.
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 -r cp -P --parents -t "$tree")
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  >"$tmp/build.log" 2>&1; then
  tail -n 60 "$tmp/build.log"
  echo "package-test: dpkg-buildpackage failed" >&2
  exit 1
fi
grep -E '^(dpkg-gensymbols|dpkg-shlibdeps|dh_[a-z]+): (warning|error)' "$tmp/build.log" || true
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$tmp/kestrune-drv_${version}_$arch.changes
debs=()
for p in "${packages[@]}"; do
  deb=$tmp/${p}_${version}_$arch.deb
  [ -f "$deb" ] || { echo "package-test: $p was not built" >&2; exit 1; }
  debs+=("$deb")
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
[ -z "$keep" ] || { mkdir -p "$keep" && cp "${debs[@]}" "$keep"/; }

# --- lintian: warnings are shown, errors fail ---
step "lintian"
lintian --fail-on error "$changes" || {
  echo "package-test: lintian reports errors" >&2
  exit 1
}
echo "lintian: no errors"

# --- install, use, remove ---
step "installing ${packages[*]}"
installed=1
apt install -y -qq --reinstall "${debs[@]}"

step "kestrune-drv list"
out=$(kestrune-drv list)
printf '%.300s\n' "$out"
[[ "$out" == '{"devices":['*']}' ]] || { echo "package-test: kestrune-drv list is not a device list" >&2; exit 1; }
kestrune-drv --version

# The development package, through pkg-config and through find_package, with the system's paths.
step "building against the installed development package"
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 -Wall -Wextra -Werror tests/install/consumer.c -o "$tmp/consumer-c" \
  $(pkg-config --cflags --libs kestrune_drv)
"$tmp/consumer-c" >/dev/null
cmake -S tests/install/cxx -B "$tmp/cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$tmp/cxx" >/dev/null
"$tmp/cxx/consumer" >/dev/null
echo "C and C++ consumers: OK"

step "removing ${packages[*]}"
apt remove -y -qq --purge "${packages[@]}" >/dev/null
installed=0
for p in "${packages[@]}"; do
  if have_pkg "$p"; then
    echo "package-test: $p is still installed" >&2
    exit 1
  fi
done
hash -r
! command -v kestrune-drv >/dev/null || { echo "package-test: kestrune-drv is still on PATH" >&2; exit 1; }
echo "package-test: OK"
