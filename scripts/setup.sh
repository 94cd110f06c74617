#!/usr/bin/env bash
# Installs what kestrune_drv's scripts need from Debian's archive, and nothing that is already
# there. The only script that installs packages: every other one calls it with its profile.
#   scripts/setup.sh [PROFILE...]      (no profile: --test)
#   --runtime  building the library and its command: compiler, CMake, Ninja (the generator of
#              CMakePresets.json), pkg-config, yyjson >= 0.12
#   --test     the test suite (scripts/test.sh): GoogleTest, umockdev, lspci, abigail, libpci,
#              the PCI ID list, python3 with jsonschema
#   --fuzz     scripts/fuzz.sh and scripts/reliability.sh: clang's libFuzzer, valgrind
#   --bench    scripts/bench.sh: hyperfine, strace, valgrind, libudev, Google Benchmark, git
#   --docs     scripts/check-docs.sh: groff for the man page, python3, GnuPG for signing
#   --python   the Python binding (bindings/python/test.sh): setuptools, pip, venv, jsonschema
#   --package  the Debian packages (scripts/check-package.sh): the packaging tools (dpkg-repack
#              among them), then whatever debian/control's Build-Depends still lack
#   --prometheus  promtool (Debian's prometheus, whose server scripts/check-prometheus.sh runs
#              too), prometheus-node-exporter, umockdev, python3-yaml (to read the rule file):
#              checking the command's metrics; their daemons are not started
#   --repo     scripts/check-repo.sh: debootstrap, and apt-ftparchive and gpg for the local
#              repository of check-package.sh --keep
#   --lint     scripts/lint.sh: clang (with clang-tidy 14), cppcheck, shellcheck, mypy
#   --facts    scripts/check-facts.sh: Debian's ansible-core and facter, which read the command's
#              facts, jq for the README's Facter query, python3, xz-utils
#   --cross    Debian's cross toolchains for arm64 and armhf, qemu-user to run what they build,
#              and abigail-tools, for a cross build by hand
# Every profile includes --runtime. As root apt-get runs directly, otherwise through sudo, which
# must not need a password when CI=true or standard input is not a terminal; without either,
# the missing packages are named and the script exits 1. A lock held by another package manager
# delays apt-get instead of failing it.
#
# yyjson 0.12 is not in Debian 12: there (and on Debian 13 if its archive lacks it), and only
# when pkg-config does not already find yyjson >= 0.12, Debian's forky suite is added as an apt source with a pin that lets libyyjson0 and
# libyyjson-dev alone come from it. A release that ships yyjson 0.12 is left as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

usage() {
  echo "usage: scripts/setup.sh [--runtime] [--test] [--fuzz] [--bench] [--docs] [--python] [--package] [--prometheus] [--repo] [--lint] [--cross] [--facts]" >&2
  exit 2
}
declare -A profile=()
for arg in "$@"; do
  case $arg in
    --runtime | --test | --fuzz | --bench | --docs | --python | --package | --prometheus | --repo | --lint | --cross)
      profile[${arg#--}]=1 ;;
    --facts) profile[facts]=1 ;;
    *) usage ;;
  esac
done
[ "$#" -gt 0 ] || profile[test]=1
on() { [ -n "${profile[$1]:-}" ]; }

# Each profile's packages; PACKAGE:COMMAND counts as present when COMMAND is on PATH too.
declare -A packages=(
  [runtime]="g++:g++ cmake:cmake make:make ninja-build:ninja pkg-config:pkg-config"
  [test]="libgtest-dev umockdev pciutils:lspci xz-utils:xz abigail-tools libpci-dev pci.ids
          python3:python3 python3-jsonschema"
  # libclang-rt-dev: the libFuzzer and sanitizer runtimes of Debian's default clang.
  [fuzz]="clang libclang-rt-dev valgrind:valgrind umockdev"
  [bench]="hyperfine:hyperfine strace:strace valgrind:valgrind pciutils:lspci libudev-dev
           libbenchmark-dev python3:python3 umockdev git:git time:/usr/bin/time"
  [docs]="groff-base:groff python3:python3 gnupg gpgv"
  [python]="python3:python3 python3-setuptools python3-pip python3-venv python3-jsonschema umockdev"
  [package]="build-essential debhelper dpkg-dev fakeroot lintian autopkgtest dh-python python3-all
             python3-setuptools pybuild-plugin-pyproject libpci-dev pci.ids libgtest-dev umockdev
             python3-jsonschema systemd:systemd-analyze man-db:man dpkg-repack:dpkg-repack"
  [prometheus]="prometheus-node-exporter prometheus umockdev xz-utils:xz python3:python3 python3-yaml"
  [repo]="debootstrap apt-utils:apt-ftparchive gpg:gpg xz-utils:xz systemd-container:systemd-nspawn"
  # clang-tidy 14 is Debian 12's; clang builds the warning matrix; libpci-dev for the builds
  # with PCI names.
  [lint]="clang:clang clang-tidy:clang-tidy cppcheck:cppcheck shellcheck:shellcheck mypy:mypy libpci-dev"
  [cross]="crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user:qemu-aarch64 dpkg-dev
          abigail-tools"
  [facts]="ansible-core:ansible facter:facter jq:jq python3:python3 xz-utils:xz"
)
profile[runtime]=1

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# want PACKAGE[:COMMAND]: adds PACKAGE to the list unless it is there.
want() {
  local pkg=${1%%:*} cmd=${1#*:}
  have_pkg "$pkg" && return 0
  [ "$cmd" != "$1" ] && command -v "$cmd" >/dev/null 2>&1 && return 0
  [[ " ${need[*]} " == *" $pkg "* ]] || need+=("$pkg")
}
for p in runtime test fuzz bench docs python package prometheus repo lint cross facts; do
  if on "$p"; then
    for entry in ${packages[$p]}; do want "$entry"; done
  fi
done

# --- yyjson >= 0.12 ---
forky_src=/etc/apt/sources.list.d/kestrune-drv-yyjson.sources
forky_pin=/etc/apt/preferences.d/kestrune-drv-yyjson
mark="# Written by kestrune_drv's scripts/setup.sh: yyjson >= 0.12 from Debian's forky suite, nothing else."
# What earlier versions of this script wrote: forky for every package, under priority 50.
old_src=/etc/apt/sources.list.d/forky.sources
old_pin=/etc/apt/preferences.d/forky
old_src_text='Types: deb
URIs: http://deb.debian.org/debian
Suites: forky
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
old_pin_text='Package: *
Pin: release n=forky
Pin-Priority: 50'

have_yyjson() {
  pkg-config --atleast-version=0.12 yyjson 2>/dev/null && return 0
  local v
  v=$(dpkg-query -W -f='${Status} ${Version}' libyyjson-dev 2>/dev/null) || return 1
  [[ "$v" == "install ok installed "* ]] && dpkg --compare-versions "${v##* }" ge 0.12
}
is_old() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
os_id="" os_version=""
if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091
  os_id=$(. /etc/os-release && echo "${ID:-}")
  os_version=$(. /etc/os-release && echo "${VERSION_ID:-}")
fi

updated=0
apt_update() {
  # A failing third-party source must not stop the Debian ones.
  [ "$updated" -eq 1 ] || kd_apt update -qq || true
  updated=1
}
# archive_yyjson: the configured suites other than forky offer libyyjson-dev >= 0.12.
archive_yyjson() {
  local v
  for v in $(apt-cache madison libyyjson-dev 2>/dev/null | awk -F'|' '$3 !~ / forky\// { gsub(/ /, "", $2); print $2 }'); do
    dpkg --compare-versions "$v" ge 0.12 && return 0
  done
  return 1
}

forky=0  # 1: the forky source and its pin are to be written
if is_old "$old_src" "$old_src_text" || is_old "$old_pin" "$old_pin_text"; then
  if kd_can_root; then
    echo "setup: replacing the forky source that an earlier setup.sh pinned at priority 50 for every package with one that admits only yyjson"
    forky=1
  else
    echo "setup: $old_pin lets every package of forky in at priority 50: run scripts/setup.sh as root once to pin forky to yyjson alone" >&2
  fi
fi
if ! have_yyjson; then
  want libyyjson-dev
  if [ "$forky" -eq 0 ] && [ "$os_id" = debian ] && { [ "$os_version" = 12 ] || [ "$os_version" = 13 ]; } &&
    { [ ! -f "$forky_src" ] || [ ! -f "$forky_pin" ]; } && kd_can_root; then
    apt_update
    if ! archive_yyjson; then
      echo "setup: Debian $os_version has no yyjson >= 0.12: adding Debian's forky suite to apt, pinned so that only libyyjson0 and libyyjson-dev can come from it"
      forky=1
    fi
  fi
fi

if [ "${#need[@]}" -eq 0 ] && [ "$forky" -eq 0 ] && ! on package; then
  exit 0
fi
if ! kd_can_root && [ "${#need[@]}" -gt 0 ]; then
  echo "setup: missing packages: ${need[*]}" >&2
  echo "setup: install them as root (apt-get install ${need[*]}), or run scripts/setup.sh as root or with sudo" >&2
  if [[ " ${need[*]} " == *" libyyjson-dev "* ]] && [ "$os_id" = debian ]; then
    echo "setup: (Debian 12 has no libyyjson-dev >= 0.12: as root, setup.sh takes it from Debian's forky suite)" >&2
  fi
  exit 1
fi

if [ "$forky" -eq 1 ]; then
  kd_as_root tee "$forky_src" >/dev/null <<EOF
$mark
Types: deb
URIs: http://deb.debian.org/debian
Suites: forky
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  kd_as_root tee "$forky_pin" >/dev/null <<EOF
$mark
Package: libyyjson0 libyyjson-dev
Pin: release n=forky
Pin-Priority: 500

Package: *
Pin: release n=forky
Pin-Priority: -1
EOF
  if is_old "$old_src" "$old_src_text"; then kd_as_root rm -f "$old_src"; fi
  if is_old "$old_pin" "$old_pin_text"; then kd_as_root rm -f "$old_pin"; fi
  updated=0  # forky's lists, if they were not fetched before
fi

# Debian's prometheus and prometheus-node-exporter start their daemons when installed (through
# their init scripts where systemd is not PID 1): a policy-rc.d that refuses every start keeps
# them stopped, and a daemon that starts all the same is stopped by its process id.
daemons=(/usr/bin/prometheus /usr/bin/prometheus-node-exporter)
policy=/usr/sbin/policy-rc.d
policy_mark="# Written by kestrune_drv's scripts/setup.sh while it installs packages."
drop_policy() {
  if [ -f "$policy" ] && grep -qxF "$policy_mark" "$policy"; then kd_as_root rm -f "$policy"; fi
}
running_daemons() { pidof "${daemons[@]}" 2>/dev/null | tr ' ' '\n' | sort; }
before_daemons=""
if [ "${#need[@]}" -gt 0 ] && on prometheus; then
  before_daemons=$(running_daemons || true)
  if [ ! -e "$policy" ]; then
    trap drop_policy EXIT
    printf '#!/bin/sh\n%s\nexit 101\n' "$policy_mark" | kd_as_root tee "$policy" >/dev/null
    kd_as_root chmod 755 "$policy"
  fi
fi
if [ "${#need[@]}" -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  apt_update
  kd_apt install -y -qq --no-install-recommends "${need[@]}"
fi
if [ "${#need[@]}" -gt 0 ] && on prometheus; then
  drop_policy
  for pid in $(comm -13 <(printf '%s\n' "$before_daemons") <(running_daemons || true)); do
    [ -n "$pid" ] || continue
    echo "setup: stopping $(readlink "/proc/$pid/exe" 2>/dev/null || echo "process $pid"), started by its package (pid $pid)"
    kd_as_root kill "$pid" || true
  done
fi
pkg-config --atleast-version=0.12 yyjson || {
  echo "setup: yyjson >= 0.12 not found by pkg-config" >&2
  exit 1
}

# Build dependencies that debian/control names and the lists above do not.
if on package && ! (cd "$root" && dpkg-checkbuilddeps 2>/dev/null); then
  kd_can_root || {
    (cd "$root" && dpkg-checkbuilddeps) || true
    echo "setup: install the build dependencies above as root, or run scripts/setup.sh as root or with sudo" >&2
    exit 1
  }
  echo "setup: installing the build dependencies of debian/control"
  apt_update
  kd_apt build-dep -y -qq "$root"
  (cd "$root" && dpkg-checkbuilddeps)
fi
exit 0
