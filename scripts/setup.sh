#!/usr/bin/env bash
# Installs what building and testing kestrune_drv needs, and nothing that is already there.
# With --runtime: only what building the library and its command needs.
# Debian 12 (bookworm) or later. yyjson 0.12 is taken from Debian's forky suite under a low
# pin priority, so that no other package is ever pulled from it.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
want() { have_pkg "$1" || need+=("$1"); }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  have_cmd sudo || { echo "setup: run as root or install sudo" >&2; exit 1; }
  sudo="sudo"
fi

have_cmd g++ || want g++
have_cmd cmake || want cmake
have_cmd make || have_cmd ninja || want make
have_cmd pkg-config || want pkg-config
if [ "${1:-}" != "--runtime" ]; then
  # Tests: GoogleTest, umockdev's preload library (in the umockdev package), lspci to compare with.
  have_pkg libgtest-dev || want libgtest-dev
  have_pkg umockdev || want umockdev
  have_cmd lspci || want pciutils
fi
have_cmd xz || want xz-utils
have_cmd tar || want tar

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    # A failing third-party source must not stop the Debian ones.
    $sudo apt-get update -qq || true
    updated=1
  fi
}

if [ "${#need[@]}" -gt 0 ]; then
  apt_update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

if ! pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
  if ! apt-cache policy libyyjson-dev 2>/dev/null | grep -q 'Candidate: 0\.1[2-9]'; then
    if [ ! -f /etc/apt/sources.list.d/forky.sources ]; then
      $sudo tee /etc/apt/sources.list.d/forky.sources >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: forky
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    fi
    if [ ! -f /etc/apt/preferences.d/forky ]; then
      $sudo tee /etc/apt/preferences.d/forky >/dev/null <<'PIN'
Package: *
Pin: release n=forky
Pin-Priority: 50
PIN
    fi
    updated=0
    apt_update
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -t forky libyyjson-dev \
    || $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libyyjson-dev
  pkg-config --atleast-version=0.12 yyjson || { echo "setup: yyjson >= 0.12 not available" >&2; exit 1; }
fi
