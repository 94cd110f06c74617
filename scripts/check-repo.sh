#!/usr/bin/env bash
# Installs kestrune_drv from the flat apt repository that `scripts/check-package.sh --keep DIR`
# writes into a fresh Debian 12 root (debootstrap, minbase) whose only other sources are Debian
# 12's own, as a fleet's host would: the repository signed by docs/deploy.md's steps with a key made
# for the run, the three packages installed with apt-get, the command's table printed from the
# machine's /sys, and no forky source anywhere in the root's apt configuration. Then the root
# gets systemd and Debian's prometheus-node-exporter and is booted (systemd-nspawn, a network of
# its own): the timer must have run the sandboxed service, whose file node_exporter serves
# without error; the service started by hand without the textfile directory must fail with the
# command's own message; `apt-get remove kestrune-drv` must take the collector's files out of
# that directory (and no other), and `apt-get purge kestrune-drv` its state directory.
#   scripts/check-repo.sh [DIR]   DIR: the repository; without it check-package.sh --keep makes one
# Needs root (debootstrap, chroot, mounts, systemd-nspawn) and deb.debian.org. Everything is
# made under one temporary directory, which is removed with the mounts undone on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
[ "$#" -le 1 ] || { echo "usage: scripts/check-repo.sh [DIR]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "check-repo: run as root (debootstrap, chroot and mounts)" >&2; exit 1; }
bash scripts/setup.sh --repo

mirror=http://deb.debian.org/debian
suite=bookworm
packages=(kestrune-drv libkestrune-drv-dev python3-kestrune-drv)
tmp=$(mktemp -d /var/tmp/kd-repo-test.XXXXXX)
root=$tmp/root
mounted=()
# mounted_under DIR: whether anything is mounted at DIR or below it.
mounted_under() { awk -v d="$1" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; }
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  [ ! -d "$tmp/gnupg" ] || GNUPGHOME=$tmp/gnupg gpgconf --kill gpg-agent 2>/dev/null || true
  if mounted_under "$root"; then
    echo "check-repo: something is still mounted under $root; $tmp is left in place" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
step() { printf '\n--> %s (%ds)\n' "$*" "$SECONDS"; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

if [ "$#" -eq 1 ]; then
  repo=$(cd "$1" && pwd)
else
  step "building the repository (check-package.sh --keep)"
  repo=$tmp/repo
  bash scripts/check-package.sh --keep "$repo"
fi
for f in Packages Packages.gz Release; do
  [ -f "$repo/$f" ] || { echo "check-repo: $repo has no $f (made by scripts/check-package.sh --keep)" >&2; exit 1; }
done

# --- the repository signed as docs/deploy.md says, in a GnuPG home made for this run ---
step "signing a copy of $repo by docs/deploy.md's steps, with a key made for this run"
served=$tmp/served
cp -r "$repo" "$served"
export GNUPGHOME=$tmp/gnupg
mkdir -m 700 "$GNUPGHOME"
kd_doc_block --clearsign docs/deploy.md >"$tmp/sign.sh" ||
  { echo "check-repo: docs/deploy.md has no signing steps (a sh block with --clearsign)" >&2; exit 1; }
(cd "$served" && bash -euo pipefail "$tmp/sign.sh" </dev/null >"$tmp/sign.log" 2>&1) || {
  cat "$tmp/sign.log"
  echo "check-repo: docs/deploy.md's signing steps failed" >&2
  exit 1
}
cp "$served/kestrune-drv-archive.gpg" "$tmp/kestrune-drv-archive.gpg"
chmod -R a+rX "$served"
gpg --batch --show-keys --with-colons "$tmp/kestrune-drv-archive.gpg" |
  awk -F: '$1 == "fpr" && !fpr { fpr = $10 } $1 == "uid" { print "key: " fpr " " $10; exit }'

# --- the Debian 12 root ---
step "debootstrap --variant=minbase $suite from $mirror"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1 || {
  tail -n 30 "$tmp/debootstrap.log"
  echo "check-repo: debootstrap failed" >&2
  exit 1
}
echo "debootstrap: $(in_root dpkg-query -W -f='.\n' | wc -l) packages, Debian $(cat "$root/etc/debian_version")"
# Debian 12's own suites and nothing else, then the repository as a file: source.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $mirror-security $suite-security main
EOF
mkdir -p "$root/etc/apt/keyrings" "$root/srv"
cp "$tmp/kestrune-drv-archive.gpg" "$root/etc/apt/keyrings/kestrune-drv-archive.gpg"
cp -r "$served" "$root/srv/kestrune-drv"
cat >"$root/etc/apt/sources.list.d/kestrune-drv.sources" <<'EOF'
Types: deb
URIs: file:/srv/kestrune-drv
Suites: ./
Signed-By: /etc/apt/keyrings/kestrune-drv-archive.gpg
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service starts inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /sys "$root/sys" && mounted+=("$root/sys")
mount -o remount,bind,ro "$root/sys"

step "apt-get install ${packages[*]}"
in_root apt-get update -qq
in_root apt-get install -y -q "${packages[@]}" </dev/null >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  echo "check-repo: apt-get install failed" >&2
  exit 1
}
sed -n '/^The following NEW packages will be installed:/,/^[0-9]* upgraded/p' "$tmp/install.log"
echo "from the repository:"
for p in libkestrune-drv0 "${packages[@]}" libyyjson0; do
  # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
  printf '  %-22s %-14s %s\n' "$p" "$(in_root dpkg-query -W -f='${Version}' "$p")" \
    "$(in_root apt-cache policy "$p" | awk '/^ \*\*\*/ { getline; print $2; exit }')"
done

step "kestrune-drv in the root, on this machine's /sys"
problems=0
in_root kestrune-drv >"$tmp/table.txt" || { echo "check-repo: kestrune-drv failed in the root" >&2; problems=1; }
cat "$tmp/table.txt"
head -n 1 "$tmp/table.txt" | grep -q '^ID  *CLASS  *VENDOR  *DRIVER  *VERSION  *DESCRIPTION$' ||
  { echo "check-repo: the table has no heading line" >&2; problems=1; }
host_devices=$(find /sys/bus/pci/devices -mindepth 1 -maxdepth 1 | wc -l)
[ "$(($(wc -l <"$tmp/table.txt") - 1))" -ge "$host_devices" ] ||
  { echo "check-repo: the table lists fewer devices than /sys/bus/pci/devices holds ($host_devices)" >&2; problems=1; }
in_root python3 -c 'import kestrune_drv; print("python3:", kestrune_drv.__file__, len(kestrune_drv.list_devices()), "devices")' ||
  problems=1
pc=$(in_root dpkg -L libkestrune-drv-dev | grep '/kestrune_drv\.pc$' || true)
if [ -z "$pc" ] || [ ! -f "$root$pc" ]; then
  echo "check-repo: libkestrune-drv-dev installed no kestrune_drv.pc" >&2
  problems=1
fi
echo "libkestrune-drv-dev: $pc, $(in_root dpkg -L libkestrune-drv-dev | grep -c '\.h$') header"

step "the root's apt sources"
grep -rh '^[^#]' "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d" | sed 's/^/  /'
if grep -rIli forky "$root/etc/apt"; then
  echo "check-repo: a forky source or pin was added to the root (above)" >&2
  problems=1
else
  echo "no forky source or pin under /etc/apt"
fi
if [ -L "$root/etc/systemd/system/timers.target.wants/kestrune-drv-metrics.timer" ]; then
  echo "kestrune-drv-metrics.timer: enabled"
else
  echo "check-repo: kestrune-drv-metrics.timer was not enabled on installation" >&2
  problems=1
fi
[ "$problems" -eq 0 ] || exit 1

# --- the collector under systemd: the root booted ---
step "booting the root with systemd and prometheus-node-exporter (systemd-nspawn)"
in_root apt-get install -y -q --no-install-recommends systemd-sysv dbus prometheus-node-exporter \
  </dev/null >"$tmp/install-boot.log" 2>&1 || {
  cat "$tmp/install-boot.log"
  echo "check-repo: installing systemd and prometheus-node-exporter failed" >&2
  exit 1
}
in_root stat -c 'textfile directory: %n %A %U:%G' /var/lib/prometheus/node-exporter
rm -f "$root/usr/sbin/policy-rc.d"
# At boot: wait for the collector's file and node_exporter's answer, keep what they give, stop.
cat >"$root/etc/systemd/system/kd-boot-check.service" <<'EOF'
[Unit]
Description=Report the first run of kestrune-drv-metrics.service and node_exporter's metrics
After=timers.target prometheus-node-exporter.service

[Service]
Type=oneshot
StandardOutput=file:/root/boot-check.log
StandardError=file:/root/boot-check.log
ExecStart=/root/boot-check.sh
ExecStopPost=/bin/systemctl --no-block poweroff

[Install]
WantedBy=multi-user.target
EOF
cat >"$root/root/boot-check.sh" <<'EOF'
#!/bin/bash
d=/var/lib/prometheus/node-exporter
f=$d/kestrune_drv.prom
unit=kestrune-drv-metrics.service
for _ in $(seq 60); do [ -f "$f" ] && break; sleep 1; done
for _ in $(seq 60); do
  if exec 3<>/dev/tcp/127.0.0.1/9100; then
    printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
    cat <&3 >/root/node-metrics.txt
    exec 3<&-
    grep -q '^kestrune_drv' /root/node-metrics.txt && break
  fi
  sleep 1
done
systemctl show -p Result -p ExecMainStatus "$unit"
echo "kestrune-drv-metrics.timer: $(systemctl is-enabled kestrune-drv-metrics.timer), $(systemctl is-active kestrune-drv-metrics.timer)"
stat -c '%A %U:%G %s %n' "$f"
# The history the boot's run began in the service's state directory, and its journal line.
stat -c '%A %U:%G %n' /var/lib/kestrune-drv /var/lib/kestrune-drv/inventory.json 2>&1
journalctl --sync
journalctl -q -u "$unit" -o cat | grep -m 1 '^\* new history' | sed 's/^/history: /'
grep '^kestrune_drv_changes_total' "$f"

# The service started by hand where the textfile directory is missing: its journal from here on.
mv "$d" "$d.away"
cursor=$(journalctl -n 1 -o export | sed -n 's/^__CURSOR=//p')
systemctl start "$unit" 2>/dev/null
echo "systemctl start $unit without $d: status $?"
for _ in $(seq 30); do
  journalctl --sync
  journalctl -q -u "$unit" --after-cursor="$cursor" -o cat >/root/by-hand.log
  grep -q '^kestrune-drv: ' /root/by-hand.log && grep -q 'Failed with result' /root/by-hand.log && break
  sleep 1
done
echo "by hand without $d: $(systemctl show -p Result "$unit") $(systemctl show -p ExecMainStatus "$unit")"
sed 's/^/journal: /' /root/by-hand.log
mv "$d.away" "$d"
systemctl reset-failed "$unit"

# Removal and purge, with what a run stopped half-way leaves beside the file (a temporary file),
# another collector's file, and the state directory that the service keeps.
leftover=$d/.kestrune-drv.Ab12Cd
echo 'kestrune_drv_half 1' >"$leftover"
echo 'other_collector_up 1' >"$d/other.prom"
[ -d /var/lib/kestrune-drv ] || { mkdir -m 755 /var/lib/kestrune-drv && : >/var/lib/kestrune-drv/state; }
# present_or_gone WHEN PATH...
present_or_gone() {
  local when=$1 p
  shift
  for p in "$@"; do
    if [ -e "$p" ]; then echo "$when: present $p"; else echo "$when: gone $p"; fi
  done
}
present_or_gone "before remove" "$f" "$leftover" /var/lib/kestrune-drv
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=120 remove -y kestrune-drv </dev/null >/root/remove.log 2>&1
echo "apt-get remove kestrune-drv: status $?"
echo "after remove: kestrune-drv $(dpkg-query -W -f='${Status}' kestrune-drv 2>&1)"
echo "after remove: kestrune-drv-metrics.timer $(systemctl is-active kestrune-drv-metrics.timer) $unit $(systemctl is-active "$unit")"
present_or_gone "after remove" "$f" "$leftover" "$d/other.prom" /var/lib/kestrune-drv
apt-get -o DPkg::Lock::Timeout=120 purge -y kestrune-drv </dev/null >>/root/remove.log 2>&1
echo "apt-get purge kestrune-drv: status $?"
present_or_gone "after purge" /var/lib/kestrune-drv "$d" "$d/other.prom"
EOF
chmod 755 "$root/root/boot-check.sh"
ln -s /etc/systemd/system/kd-boot-check.service "$root/etc/systemd/system/multi-user.target.wants/"
for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}"; done
mounted=()
boot_start=$SECONDS
timeout 300 systemd-nspawn --quiet --keep-unit --register=no --private-network -D "$root" --boot \
  --console=pipe </dev/null >"$tmp/boot.log" 2>&1 || {
  tail -n 30 "$tmp/boot.log"
  echo "check-repo: the booted root did not shut down cleanly" >&2
  exit 1
}
echo "booted and powered off in $((SECONDS - boot_start))s"
cat "$root/root/boot-check.log"
metrics=$root/root/node-metrics.txt
[ -f "$metrics" ] || : >"$metrics"
grep -E '^node_textfile_scrape_error|^kestrune_drv_(inventory_success|devices)' "$metrics" || true
rows=$(($(wc -l <"$tmp/table.txt") - 1))
# A series' value is the number of devices with its labels.
served=$(awk '/^kestrune_drv_device_info\{/ { s += $NF } END { print s + 0 }' "$metrics")
echo "node_exporter serves $served devices in kestrune_drv_device_info; the table has $rows rows"
if ! grep -qx 'Result=success' "$root/root/boot-check.log" || ! grep -qx 'ExecMainStatus=0' "$root/root/boot-check.log"; then
  echo "check-repo: kestrune-drv-metrics.service did not succeed at boot" >&2
  problems=1
fi
grep -qx 'node_textfile_scrape_error 0' "$metrics" ||
  { echo "check-repo: node_exporter reports a textfile error, or did not answer" >&2; problems=1; }
grep -qx 'kestrune_drv_inventory_success 1' "$metrics" ||
  { echo "check-repo: node_exporter serves no successful inventory" >&2; problems=1; }
[ "$served" -eq "$rows" ] ||
  { echo "check-repo: node_exporter serves another number of devices than the table shows" >&2; problems=1; }
# The service by hand without the textfile directory, then removal and purge (boot-check.sh).
log=$root/root/boot-check.log
d=/var/lib/prometheus/node-exporter
expect() {  # expect LINE WHAT-WENT-WRONG
  grep -qxF -- "$1" "$log" || { echo "check-repo: $2 (no line \"$1\")" >&2; problems=1; }
}
grep -q '^history: \* new history: [0-9]* devices\{0,1\}$' "$log" ||
  { echo "check-repo: the service's first run began no history in its journal" >&2; problems=1; }
for kind in added removed changed; do
  expect "kestrune_drv_changes_total{kind=\"$kind\"} 0" "the first run's metrics have no $kind count of 0"
done
expect "-rw-r--r-- root:root /var/lib/kestrune-drv/inventory.json" "the service kept no state file"
expect "by hand without $d: Result=exit-code ExecMainStatus=1" \
  "the service started by hand without $d did not fail as the command does"
grep -q "^journal: kestrune-drv: cannot write $d/kestrune_drv.prom: " "$log" ||
  { echo "check-repo: the journal of the service started by hand has no message of the command" >&2; problems=1; }
if grep -q '^journal: .*NAMESPACE' "$log"; then
  echo "check-repo: the service started by hand failed in its namespace setup, before the command ran" >&2
  problems=1
fi
expect "apt-get remove kestrune-drv: status 0" "apt-get remove kestrune-drv failed"
expect "after remove: kestrune-drv deinstall ok config-files" \
  "kestrune-drv is not left with its configuration alone after apt-get remove"
expect "after remove: kestrune-drv-metrics.timer inactive kestrune-drv-metrics.service inactive" \
  "the timer or its service still runs after apt-get remove kestrune-drv"
expect "after remove: gone $d/kestrune_drv.prom" "apt-get remove kestrune-drv left kestrune_drv.prom"
expect "after remove: gone $d/.kestrune-drv.Ab12Cd" "apt-get remove kestrune-drv left the command's temporary file"
expect "after remove: present $d/other.prom" "apt-get remove kestrune-drv removed another collector's file"
expect "after remove: present /var/lib/kestrune-drv" "apt-get remove kestrune-drv removed the state directory"
expect "apt-get purge kestrune-drv: status 0" "apt-get purge kestrune-drv failed"
expect "after purge: gone /var/lib/kestrune-drv" "apt-get purge kestrune-drv left /var/lib/kestrune-drv"
expect "after purge: present $d" "apt-get purge kestrune-drv removed the textfile directory"
expect "after purge: present $d/other.prom" "apt-get purge kestrune-drv removed another collector's file"
if [ "$problems" -ne 0 ] && [ -f "$root/root/remove.log" ]; then
  sed 's/^/  remove.log: /' "$root/root/remove.log"
fi
[ "$problems" -eq 0 ] || exit 1
echo "check-repo: OK (${SECONDS}s)"
