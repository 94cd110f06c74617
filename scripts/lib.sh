# shellcheck shell=bash
# Sourced by the scripts (bash): how they become root, call apt-get and find umockdev's preload
# library. tests/CMakeLists.txt takes the preload from kd_umockdev_preload too.

# Seconds apt-get waits for a lock that another package manager holds before it gives up.
kd_apt_lock_timeout=900

# kd_interactive: true when someone can answer a password prompt (not CI, stdin a terminal).
kd_interactive() { [ "${CI:-}" != true ] && [ -t 0 ]; }

# kd_can_root: true when kd_as_root can run a command: as root, or through sudo (which must not
# need a password when nobody can type one).
kd_can_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  command -v sudo >/dev/null 2>&1 || return 1
  kd_interactive || sudo -n true 2>/dev/null
}

# kd_as_root COMMAND...: runs COMMAND as root, directly or through sudo.
kd_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif kd_interactive; then
    sudo "$@"
  else
    sudo -n "$@"
  fi
}

# kd_apt ARGS...: apt-get as root, without questions or standard input. A lock held by another
# package manager delays it instead of failing it: dpkg's locks through DPkg::Lock::Timeout, the
# lists lock of `apt-get update` (which that option does not cover) by trying again.
kd_apt() {
  local err deadline=$((SECONDS + kd_apt_lock_timeout)) rc
  err=$(mktemp)
  while :; do
    rc=0
    kd_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$kd_apt_lock_timeout" \
      -o Dpkg::Use-Pty=0 "$@" </dev/null 2>"$err" || rc=$?
    if [ "$rc" -ne 0 ] && grep -q 'Could not get lock' "$err" && [ "$SECONDS" -lt "$deadline" ]; then
      echo "apt-get: another package manager holds a lock; waiting" >&2
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

# kd_umockdev_preload: prints the path of umockdev's preload library, as the dynamic loader
# resolves LD_PRELOAD=libumockdev-preload.so.0 for this machine's own programs (its search path,
# LD_LIBRARY_PATH included); status 1 with a message when there is none.
kd_umockdev_preload() {
  local name=libumockdev-preload.so.0 path
  path=$(LD_TRACE_LOADED_OBJECTS=1 LD_PRELOAD=$name /bin/true 2>/dev/null |
    awk -v n="$name" '$1 == n && $2 == "=>" { print $3; exit }')
  if [ -z "$path" ] || [ ! -e "$path" ]; then
    echo "umockdev's $name not found (Debian package umockdev: scripts/setup.sh --test)" >&2
    return 1
  fi
  echo "$(cd "$(dirname "$path")" && pwd -P)/$name"
}

# kd_doc_block TEXT FILE: prints the fenced ```sh block of the Markdown FILE that holds TEXT (the
# first one); status 1 when there is none. The scripts that run the README's steps take them so.
kd_doc_block() {
  awk -v want="$1" '
    /^```sh[ \t]*$/ { inside = 1; block = ""; next }
    inside && /^```/ { inside = 0; if (index(block, want)) { printf "%s", block; found = 1; exit } next }
    inside { block = block $0 "\n" }
    END { exit !found }
  ' "$2"
}

# kd_unpack_machine MACHINES NAME DIR: the tree of the recorded machine NAME of MACHINES
# (tests/machines) unpacked in DIR, made when missing: DIR/sys. Without the preload, whose
# rewriting of /sys paths tar does not need.
kd_unpack_machine() {
  mkdir -p "$3"
  env -u LD_PRELOAD tar -xJf "$1/$2/sys.tar.xz" -C "$3"
}

# kd_unpack_machines MACHINES DIR: the tree of each recorded machine of MACHINES unpacked in
# DIR/NAME; their names in the array kd_machines.
kd_unpack_machines() {
  local dir name
  kd_machines=()
  for dir in "$1"/*/; do
    [ -f "$dir/sys.tar.xz" ] || continue
    name=$(basename "$dir")
    kd_unpack_machine "$1" "$name" "$2/$name"
    kd_machines+=("$name")
  done
}

# kd_nobody: the words that run a command as nobody with no group, as root may (setpriv of
# util-linux); setpriv execs the command, so that a background job's $! is the command's own.
kd_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --)

# kd_private_ns: sets the array kd_ns to the command that runs a program, as root, in a private
# mount namespace of its own, where it may mount. Status 1, kd_ns empty, when that fails here.
kd_private_ns() {
  kd_ns=()
  if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
    kd_ns=(unshare -m --propagation private)
  fi
  [ "${#kd_ns[@]}" -gt 0 ]
}

# kd_private_ns_or_user: as kd_private_ns, and otherwise as the root of a user namespace of its
# own (which may mount, but not reach what only the real root may).
kd_private_ns_or_user() {
  kd_private_ns && return 0
  unshare -Urm --propagation private true 2>/dev/null || return 1
  kd_ns=(unshare -Urm --propagation private)
}

# kd_inner SCRIPT ARGS...: `bash SCRIPT --inner ARGS...` in the namespace that kd_private_ns
# found (the way a script runs its own part that mounts).
kd_inner() {
  "${kd_ns[@]}" bash "$1" --inner "${@:2}"
}

# kd_serve_sys: inside such a namespace, an empty tmpfs at /sys, for a tree to be made there.
kd_serve_sys() {
  mount -t tmpfs -o mode=755 kd-sys /sys
}

# kd_serve_tree TREE: inside such a namespace, a copy of TREE/sys at /sys (on a tmpfs).
kd_serve_tree() {
  kd_serve_sys && cp -a "$1/sys/." /sys/
}
