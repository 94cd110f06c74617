#!/usr/bin/env bash
# kestrune-drv metrics --output FILE: what stands at FILE. A regular file is replaced; a
# device, a FIFO, a socket or a directory is refused and left as it is; a symbolic link that no
# other user could have made is followed and the file it leads to is replaced beside itself (a
# dangling link's target is created), any other is refused; "-" is standard output. Then the way without unnamed files (O_TMPFILE refused by
# FAIL_IO_SO, as on a file system without them). Runs under umockdev's preload (LD_PRELOAD set
# by ctest).
#   test_cli_replace.sh CLI FAIL_IO_SO
set -u
cli=$1
io_shim=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_prefix=("$cli")
# shellcheck source=support/check.sh
source "$(dirname "$0")/support/check.sh"

# One USB device is all the text needs.
sys=$tmp/tree/sys
mkdir -p "$sys/bus/pci/devices" "$sys/bus/usb/devices" "$sys/devices/usb1/1-1"
printf '1d6b\n' >"$sys/devices/usb1/1-1/idVendor"
ln -s ../../../devices/usb1/1-1 "$sys/bus/usb/devices/1-1"
export UMOCKDEV_DIR=$tmp/tree

# entries DIR [full]: every entry below DIR, one a line: its name and type, a regular file's
# mode, a link's text, "metrics" for a file whose last line ends a run's text; with "full" its
# inode, size and device numbers too, to tell that nothing changed.
entries() {
  local p line
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort) | while read -r p; do
    p=${p#./}
    line=$(cd "$1" && stat -c '%n %F' "$p")
    if [ -f "$1/$p" ] && [ ! -L "$1/$p" ]; then line+=" $(stat -c %a "$1/$p")"; fi
    if [ "${2:-}" = full ]; then line+=" $(stat -c '%i %s %t:%T' "$1/$p")"; fi
    echo "$line"
    if [ -L "$1/$p" ]; then
      echo "  -> $(readlink "$1/$p")"
    elif [ -f "$1/$p" ] && tail -n 1 "$1/$p" | grep -q '^kestrune_drv_inventory_timestamp_seconds [0-9]*$'; then
      echo "  metrics"
    fi
  done
}

# The targets: NAME|MAKE|STATUS|REASON|AFTER. MAKE makes k.prom (and other/) in the current
# directory; REASON follows "cannot write DIR/k.prom: "; AFTER is what `entries` must show after
# a success, "=" for a refusal (everything as it was, inodes included).
f=k.prom
targets=(
  "fifo|mkfifo $f|1|a FIFO, not a regular file|="
  "socket|env -u LD_PRELOAD python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' $f|1|a socket, not a regular file|="
  "directory|mkdir $f && touch $f/x|1|Is a directory|="
  "link to a directory|mkdir other && ln -s other $f|1|Is a directory|="
  "link to a FIFO|mkdir other && mkfifo other/p && ln -s other/p $f|1|a FIFO, not a regular file|="
  "link loop|ln -s k2 $f && ln -s $f k2|1|Too many levels of symbolic links|="
  "dangling link, no directory|ln -s none/new.prom $f|1|No such file or directory|="
  "link to a file|mkdir other && echo old >other/real.prom && ln -s other/real.prom $f|0||$f symbolic link
  -> other/real.prom
other directory
other/real.prom regular file 644
  metrics"
  "chain of links|mkdir other && echo old >other/real.prom && ln -s \"\$PWD/other/l2\" $f && ln -s real.prom other/l2|0||$f symbolic link
  -> $tmp/targets/chain_of_links/other/l2
other directory
other/l2 symbolic link
  -> real.prom
other/real.prom regular file 644
  metrics"
  "dangling link|mkdir other && ln -s other/new.prom $f|0||$f symbolic link
  -> other/new.prom
other directory
other/new.prom regular file 644
  metrics"
)
# A link is followed only when no other user could have made it or can replace it (REASON's
# "@" stands for the link). As root: another user's link, or any link in a directory others
# may write, is refused; a sticky directory keeps others from replacing root's link.
untrusted="the symbolic link @ is not followed: another user owns it or can write its directory"
if [ "$(id -u)" = 0 ]; then
  targets+=(
    "link of another user|mkdir other && echo old >other/real.prom && ln -s other/real.prom $f && env -u LD_PRELOAD chown -h nobody $f|1|$untrusted|="
    "link in a directory others write|mkdir other && echo old >other/real.prom && ln -s other/real.prom $f && chmod 777 .|1|$untrusted|="
    "link in a sticky directory|mkdir other && ln -s other/new.prom $f && chmod 1777 .|0||$f symbolic link
  -> other/new.prom
other directory
other/new.prom regular file 644
  metrics"
  )
fi
for case in "${targets[@]}"; do
  IFS='|' read -r -d '' name make want_rc reason after <<<"$case"
  after=${after%$'\n'}
  d=$tmp/targets/${name// /_}
  mkdir -p "$d"
  (cd "$d" && eval "$make") || { fail "target $name: cannot make it"; continue; }
  reason=${reason//@/$d/$f}
  before=$(entries "$d" full)
  want_err=
  [ "$want_rc" = 0 ] || want_err="kestrune-drv: cannot write $d/$f: $reason"
  check "target $name" "$want_rc" "" "$want_err" -- metrics --output "$d/$f"
  if [ "$after" = = ]; then got=$(entries "$d" full) want=$before; else got=$(entries "$d") want=$after; fi
  if [ "$got" = "$want" ]; then
    passes=$((passes + 1))
  else
    fail "$(printf 'target %s: after\n%s\n  want\n%s' "$name" "$got" "$want")"
  fi
done

# A character device and /dev/stdout, as users name them: in a private mount namespace whose
# /dev is a tmpfs holding a null device and the stdout link, so that nothing outside it can be
# touched. /dev/stdout leads to a pipe here, whose FIFO is refused. (The preload is the
# command's alone: a sanitizer's runtime would report the shell's own leaks.)
if kd_private_ns; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  inner='mount -t tmpfs -o mode=755 kd-dev /dev && mknod -m 666 /dev/null c 1 3 &&
    ln -s /proc/self/fd/1 /dev/stdout || exit 99
    before=$(ls -l --time-style=+ /dev; stat -c "%i %t:%T" /dev/null)
    LD_PRELOAD=$3 "$1" metrics --output "$2" 2>&1 | cat
    after=$(ls -l --time-style=+ /dev; stat -c "%i %t:%T" /dev/null)
    [ "$before" = "$after" ] || printf "/dev changed:\n%s\n" "$after"'
  for case in "/dev/null|a character device" "/dev/stdout|a FIFO"; do
    IFS='|' read -r target kind <<<"$case"
    got=$(env -u LD_PRELOAD "${kd_ns[@]}" bash -c "$inner" inner "$cli" \
      "$target" "$LD_PRELOAD")
    want="kestrune-drv: cannot write $target: $kind, not a regular file"
    if [ "$got" = "$want" ]; then
      passes=$((passes + 1))
    else
      fail "$(printf 'target %s: %q\n  want %q' "$target" "$got" "$want")"
    fi
  done
else
  echo "SKIP character device, /dev/stdout: not root, or no private mount namespace"
fi

# "-" is standard output: the text there, no file named "-".
mkdir -p "$tmp/dash"
(cd "$tmp/dash" && exec "$cli" metrics --output - >"$tmp/dash.out" 2>"$tmp/err")
rc=$?
if [ "$rc" = 0 ] && [ -z "$(ls -A "$tmp/dash")" ] && [ ! -s "$tmp/err" ] &&
  tail -n 1 "$tmp/dash.out" | grep -q '^kestrune_drv_inventory_timestamp_seconds [0-9]*$'; then
  passes=$((passes + 1))
else
  fail "output -: status $rc, files $(ls -A "$tmp/dash"), stderr $(cat "$tmp/err")"
fi

# No unnamed files (the shim refuses O_TMPFILE with what such file systems say): a named
# temporary file instead, renamed over the old one; nothing else left, mode 0644. A refusal
# for another reason is an error of its own, not a reason to take the other way.
d=$tmp/named
mkdir -p "$d"
preload=$(preload_before_umockdev "$io_shim")
for err in EOPNOTSUPP EISDIR EINVAL; do
  echo old >"$d/$f"
  inode=$(stat -c %i "$d/$f")
  LD_PRELOAD=$preload KD_FAIL_TMPFILE=$err check "no O_TMPFILE ($err)" 0 "" "" \
    -- metrics --output "$d/$f"
  got=$(entries "$d")
  if [ "$got" = "$f regular file 644"$'\n'"  metrics" ] && [ "$(stat -c %i "$d/$f")" != "$inode" ]; then
    passes=$((passes + 1))
  else
    fail "no O_TMPFILE ($err): $got"
  fi
done
LD_PRELOAD=$preload KD_FAIL_TMPFILE=EACCES check "O_TMPFILE refused (EACCES)" 1 "" \
  "kestrune-drv: cannot write $d/$f: Permission denied" -- metrics --output "$d/$f"

finish
