#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree (the unit suite runs in the build),
# checks them with lintian and by their contents, builds the source package and lints it, runs
# the autopkgtests of debian/tests on them installed on this machine (autopkgtest's null server),
# checks the collector's systemd units with systemd-analyze verify, and leaves the packages on
# this machine as it found them: those that were not installed are purged again, those that
# were are put back at the version they had (a copy that dpkg-repack makes before the tests).
#   scripts/check-package.sh [--keep DIR]
# With --keep, DIR becomes a flat apt repository that Debian 12 hosts can install from as it
# is: the .deb files, the libyyjson0 and libyyjson-dev packages installed here (the versions
# that setup.sh takes from Debian's forky suite on Debian 12, downloaded from the archive), and
# the index (Packages, Packages.gz, Release) that apt-ftparchive writes; sign the Release file
# with the fleet's key before serving it (docs/deploy.md).
# Needs root (or sudo) to install and remove the packages. Leaves nothing in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

keep=""
case "${1:-}" in
  "") ;;
  --keep) keep=${2:?--keep needs a directory} ;;
  *) echo "usage: scripts/check-package.sh [--keep DIR]" >&2; exit 2 ;;
esac

# shellcheck source=scripts/lib.sh
source scripts/lib.sh
kd_can_root || { echo "check-package: run as root or with sudo (the packages are installed and removed)" >&2; exit 1; }
apt() { kd_apt "$@"; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
step() { printf '\n--> %s\n' "$*"; }

# --- tools and build dependencies (debian/control's among them), only those missing ---
bash scripts/setup.sh --package

packages=(libkestrune-drv0 libkestrune-drv-dev kestrune-drv python3-kestrune-drv)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
tmp=$(mktemp -d)

# --- the packages as this machine has them before the tests ---
# before[P]: P's version when it is installed, "config-files" when its configuration alone is
# left, nothing when it is absent (or in any other state, which the tests do not change).
# copy[P]: the .deb that dpkg-repack makes of an installed P, to put it back as it was; sums[P]:
# a digest of its files' checksums as dpkg has them, which must be the same once it is back.
declare -A before=() copy=() sums=()
pkg_state() { dpkg-query -W -f='${db:Status-Abbrev}|${Version}' "$1" 2>/dev/null || true; }
pkg_sums() { dpkg-query --control-show "$1" md5sums 2>/dev/null | sha256sum | cut -d' ' -f1; }
mkdir "$tmp/previous"
for p in "${packages[@]}"; do
  state=$(pkg_state "$p")
  case "$state" in
    "ii |"*)
      before[$p]=${state#*|}
      sums[$p]=$(pkg_sums "$p")
      if (cd "$tmp/previous" && kd_as_root dpkg-repack "$p") >>"$tmp/previous/repack.log" 2>&1 &&
        deb=$(find "$tmp/previous" -maxdepth 1 -name "${p}_*.deb" | head -n 1) && [ -n "$deb" ]; then
        copy[$p]=$deb
        echo "$p ${before[$p]} is installed: copied to put back after the tests"
      else
        echo "$p ${before[$p]} is installed and dpkg-repack cannot copy it: the tests leave it at $version"
      fi
      ;;
    "rc |"*)
      before[$p]="config-files"
      echo "$p: its configuration alone is installed, and will be again"
      ;;
  esac
done
installed=0
# restore: leaves the packages as they were found: purges those that were absent, removes those
# whose configuration alone was left, and puts the copies of the installed ones back.
restore() {
  [ "$installed" -eq 1 ] || return 0
  installed=0
  local p absent=() config=() back=() status=0
  for p in "${packages[@]}"; do
    case "${before[$p]:-}" in
      "") absent+=("$p") ;;
      config-files) config+=("$p") ;;
      *) [ -z "${copy[$p]:-}" ] || back+=("${copy[$p]}") ;;
    esac
  done
  if [ "${#absent[@]}" -gt 0 ]; then
    apt remove -y -qq --purge "${absent[@]}" >/dev/null || status=1
  fi
  if [ "${#config[@]}" -gt 0 ]; then
    apt remove -y -qq "${config[@]}" >/dev/null || status=1
  fi
  # The copies in one transaction that may downgrade them and removes nothing else.
  if [ "${#back[@]}" -gt 0 ]; then
    apt install -y -qq --reinstall --allow-downgrades --no-remove "${back[@]}" >/dev/null || status=1
  fi
  return "$status"
}
cleanup() {
  restore || echo "check-package: the packages could not all be left as they were found" >&2
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- build in a copy: dpkg-buildpackage writes its results beside the tree ---
step "building $version"
# copy_tree DIR: the source tree as it is in the working tree, without build outputs.
copy_tree() {
  mkdir -p "$1"
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked files and new ones not yet ignored, as they are in the working tree.
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      (cd "$src" && xargs -0 -r cp -P --parents -t "$1")
  else
    tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
  fi
}
tree=$tmp/kestrune-drv-$upstream
copy_tree "$tree"
# The distribution's tools only (its python3 among them), as in a clean build environment.
syspath=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
if ! (cd "$tree" && PATH=$syspath DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
  >"$tmp/build.log" 2>&1; then
  tail -n 60 "$tmp/build.log"
  echo "check-package: dpkg-buildpackage failed" >&2
  exit 1
fi
grep -E '^(dpkg-gensymbols|dpkg-shlibdeps|dh_[a-z]+): (warning|error)' "$tmp/build.log" || true
# The unit suite ran inside the build (dh_auto_test): its summary.
grep -E '^[0-9]+% tests passed|^Total Test time|\(Skipped\)$|^Ran [0-9]+ tests' "$tmp/build.log" || {
  echo "check-package: the build ran no tests" >&2
  exit 1
}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$tmp/kestrune-drv_${version}_$arch.changes
debs=()
for p in "${packages[@]}"; do
  deb=$tmp/${p}_${version}_$arch.deb
  [ -f "$deb" ] || deb=$tmp/${p}_${version}_all.deb
  [ -f "$deb" ] || { echo "check-package: $p was not built" >&2; exit 1; }
  debs+=("$deb")
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
if [ -n "$keep" ]; then
  step "flat apt repository in $keep"
  mkdir -p "$keep"
  cp "${debs[@]}" "$keep"/
  # The yyjson that the packages were built and tested with, as the archive has it.
  yyjson=()
  for p in libyyjson0 libyyjson-dev; do
    v=$(dpkg-query -W -f='${Version}' "$p")
    yyjson+=("$p=$v")
  done
  # apt-get download writes into the working directory; the _apt user may not be able to, so
  # the download is done as root (a warning otherwise).
  (cd "$keep" && kd_apt download -o APT::Sandbox::User=root "${yyjson[@]}")
  (
    cd "$keep"
    apt-ftparchive packages . >Packages
    gzip -9nc Packages >Packages.gz
    apt-ftparchive -o APT::FTPArchive::Release::Origin=kestrune_drv \
      -o APT::FTPArchive::Release::Label=kestrune_drv \
      -o APT::FTPArchive::Release::Description="kestrune_drv and yyjson for Debian 12" release . >Release.new
    mv Release.new Release
    rm -f InRelease Release.gpg  # signatures of an earlier index
  )
  grep -E '^(Package|Version):' "$keep/Packages" | paste - - | sed 's/^/  /'
fi

# --- lintian: warnings are shown, errors fail ---
step "lintian"
lintian --fail-on error "$changes" || {
  echo "check-package: lintian reports errors" >&2
  exit 1
}
echo "lintian: no errors"

# --- the source package, as dpkg-source builds it from the tree: lintian-clean at every level
# up to pedantic (debian/source/lintian-overrides says why the few overridden tags stay) ---
step "source package"
srcpkg=$tmp/source/kestrune-drv-$upstream
copy_tree "$srcpkg"
tar -C "$tmp/source" --exclude="kestrune-drv-$upstream/debian" -cJf \
  "$tmp/source/kestrune-drv_$upstream.orig.tar.xz" "kestrune-drv-$upstream"
if ! (cd "$srcpkg" && PATH=$syspath dpkg-source -b .) >"$tmp/source.log" 2>&1; then
  cat "$tmp/source.log"
  echo "check-package: dpkg-source failed" >&2
  exit 1
fi
lintian --pedantic -I --fail-on error,warning,info,pedantic "$tmp/source/kestrune-drv_$version.dsc" || {
  echo "check-package: lintian reports tags on the source package" >&2
  exit 1
}
echo "lintian (source, up to pedantic): clean"

# --- what the packages hold and need ---
step "contents"
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_"; }
contents() { dpkg-deb -c "$(deb_of "$1")" | awk '{ print $NF }' | sed 's|^\./|/|'; }
problems=0
want_file() {  # want_file PACKAGE PATTERN
  contents "$1" | grep -qE "$2" || { echo "check-package: $1 has no file matching $2" >&2; problems=1; }
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
want_file libkestrune-drv-dev "^/usr/include/kestrune_drv\.h$"
want_file libkestrune-drv-dev "^/usr/lib/$multiarch/pkgconfig/kestrune_drv\.pc$"
want_file libkestrune-drv-dev "^/usr/share/doc/libkestrune-drv-dev/README\.md"
want_file libkestrune-drv-dev "^/usr/share/doc/libkestrune-drv-dev/devices\.schema\.json"
want_file libkestrune-drv-dev "^/usr/share/doc/libkestrune-drv-dev/examples/.+\.c$"
want_file python3-kestrune-drv "^/usr/lib/python3/dist-packages/kestrune_drv/__init__\.py$"
want_file python3-kestrune-drv "^/usr/lib/python3/dist-packages/kestrune_drv/__main__\.py$"
want_file python3-kestrune-drv "^/usr/lib/python3/dist-packages/kestrune_drv-$upstream\.dist-info/"
want_file kestrune-drv "^/lib/systemd/system/kestrune-drv-metrics\.service$"
want_file kestrune-drv "^/lib/systemd/system/kestrune-drv-metrics\.timer$"
want_file kestrune-drv "^/usr/share/doc/kestrune-drv/examples/kestrune_drv\.rules\.yml$"
want_file kestrune-drv "^/usr/share/doc/kestrune-drv/examples/kestrune_drv_driver\.yml$"
# The facts for Ansible and Facter, executable, for the user to link into a facts.d.
for fact in ansible/kestrune_drv.fact facter/kestrune_drv; do
  dpkg-deb -c "$(deb_of kestrune-drv)" | grep -qE "^-rwxr-xr-x .* \./usr/share/kestrune-drv/facts/$fact$" ||
    { echo "check-package: kestrune-drv has no executable /usr/share/kestrune-drv/facts/$fact" >&2; problems=1; }
done
# The timer is enabled on installation, as Debian's prometheus-node-exporter-collectors are.
dpkg-deb --ctrl-tarfile "$(deb_of kestrune-drv)" | tar -xO ./postinst |
  grep -q "deb-systemd-helper enable 'kestrune-drv-metrics.timer'" ||
  { echo "check-package: kestrune-drv's postinst does not enable kestrune-drv-metrics.timer" >&2; problems=1; }
# On removal prerm stops the timer and its service; then postrm, after debhelper's sections,
# deletes the collector's file (and its temporary files), and on purge the state directory.
# check-repo.sh removes and purges the package on a booted system.
dpkg-deb --ctrl-tarfile "$(deb_of kestrune-drv)" | tar -xO ./prerm |
  grep -q "deb-systemd-invoke stop 'kestrune-drv-metrics.service' 'kestrune-drv-metrics.timer'" ||
  { echo "check-package: kestrune-drv's prerm does not stop the timer and its service" >&2; problems=1; }
dpkg-deb --ctrl-tarfile "$(deb_of kestrune-drv)" | tar -xO ./postrm | awk '
  /^# Automatically added by dh_/ { dh = NR }
  /^ *rm -f .*\/kestrune_drv\.prom"$/ { prom = NR }
  /^ *find .* -type f -name .\.kestrune-drv\.\*. -delete$/ { temp = NR }
  /^ *rm -rf .*\/var\/lib\/kestrune-drv"/ { state = NR }
  END { exit !(dh && prom > dh && temp > dh && state > dh) }' ||
  { echo "check-package: kestrune-drv's postrm does not delete its files after debhelper's sections" >&2; problems=1; }
# The -dev package needs the library package only: the .pc requires no yyjson.
dev_depends=$(dpkg-deb -f "$(deb_of libkestrune-drv-dev)" Depends)
[[ "$dev_depends" != *yyjson* ]] || { echo "check-package: libkestrune-drv-dev depends on $dev_depends" >&2; problems=1; }
if dpkg-deb --fsys-tarfile "$(deb_of libkestrune-drv-dev)" | tar -xO --wildcards '*/kestrune_drv.pc' |
  grep -q '^Requires'; then
  echo "check-package: kestrune_drv.pc has a Requires line" >&2
  problems=1
fi
[ "$problems" -eq 0 ] || exit 1
echo "contents: OK"

# --- the autopkgtests, on the packages installed on this machine ---
step "autopkgtest (null server)"
tests_tree=$tmp/autopkgtest-src/kestrune-drv-$upstream
copy_tree "$tests_tree"
installed=1
status=0
PATH=$syspath autopkgtest --output-dir "$tmp/autopkgtest" "${debs[@]}" "$tests_tree/" -- null \
  >"$tmp/autopkgtest.log" 2>&1 || status=$?
cat "$tmp/autopkgtest/summary" 2>/dev/null || sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$tmp/autopkgtest.log"
if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then  # 2: some test skipped, none failed
  tail -n 80 "$tmp/autopkgtest.log"
  echo "check-package: autopkgtest failed (status $status)" >&2
  exit 1
fi
for p in "${packages[@]}"; do
  have_pkg "$p" || { echo "check-package: autopkgtest did not install $p" >&2; exit 1; }
done
/usr/bin/python3 -c 'import kestrune_drv; print("python3:", kestrune_drv.__file__)'

# --- the collector's units as installed (verify needs the command and the man page there) ---
step "systemd-analyze verify"
units=(/lib/systemd/system/kestrune-drv-metrics.service /lib/systemd/system/kestrune-drv-metrics.timer)
systemd-analyze verify "${units[@]}" || {
  echo "check-package: systemd-analyze verify fails on ${units[*]}" >&2
  exit 1
}
echo "systemd-analyze verify: OK"
systemd-analyze security --offline=yes "${units[0]}" 2>&1 | tail -n 1

step "leaving ${packages[*]} as they were"
restore || { echo "check-package: the packages could not all be left as they were found" >&2; exit 1; }
for p in "${packages[@]}"; do
  state=$(pkg_state "$p")
  case "${before[$p]:-}" in
    "")
      [[ "$state" != [ir]?" |"* ]] || { echo "check-package: $p is still there ($state)" >&2; exit 1; }
      echo "$p: not installed before, purged"
      ;;
    config-files)
      [[ "$state" == "rc |"* ]] || { echo "check-package: $p is not back to its configuration alone ($state)" >&2; exit 1; }
      echo "$p: its configuration alone, as before"
      ;;
    *)
      if [ -z "${copy[$p]:-}" ]; then
        echo "check-package: $p was installed at ${before[$p]} and could not be copied: left at ${state#*|}, not purged" >&2
      elif [ "$state" != "ii |${before[$p]}" ] || [ "$(pkg_sums "$p")" != "${sums[$p]}" ]; then
        echo "check-package: $p is not back at ${before[$p]} with the files it had ($state)" >&2
        exit 1
      else
        echo "$p: ${before[$p]} put back, its files as they were"
      fi
      ;;
  esac
done
if [ -z "${before[kestrune-drv]:-}" ] || [ "${before[kestrune-drv]}" = config-files ]; then
  hash -r
  ! command -v kestrune-drv >/dev/null || { echo "check-package: kestrune-drv is still on PATH" >&2; exit 1; }
fi
echo "check-package: OK"
