#!/usr/bin/env bash
# test_capture.sh SOURCE_DIR: tools/capture-sysfs.sh, run on recorded trees unpacked into a
# scratch directory, must record the same tree, the same USB listing and (where lspci is
# installed) the same lspci report as the machine's folder holds.
set -euo pipefail
src=$1
capture=$src/tools/capture-sysfs.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/test-capture.XXXXXX")
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
# shellcheck source=scripts/lib.sh
source "$src/scripts/lib.sh"
failed=0
for name in laptop-a usbchain-i vm-k vm-l; do
  machine=$src/tests/machines/$name
  mkdir -p "$scratch/$name/again"
  kd_unpack_machine "$src/tests/machines" "$name" "$scratch/$name/tree"
  "$capture" --sys "$scratch/$name/tree/sys" "$scratch/$name/out" >/dev/null
  tar -xJf "$scratch/$name/out/sys.tar.xz" -C "$scratch/$name/again"
  # check LABEL COMMAND...: runs a comparison and reports it.
  check() {
    local label=$1
    shift
    if "$@" >"$scratch/$name/diff" 2>&1; then
      echo "ok: $name: $label"
    else
      echo "FAILED: $name: $label"
      head -n 20 "$scratch/$name/diff"
      failed=1
    fi
  }
  check "tree" diff -r --no-dereference "$scratch/$name/tree" "$scratch/$name/again"
  check "usb.tsv" cmp "$machine/usb.tsv" "$scratch/$name/out/usb.tsv"
  if command -v lspci >/dev/null; then
    check "lspci.txt" cmp "$machine/lspci.txt" "$scratch/$name/out/lspci.txt"
  fi
  check "the archive is the same when made again" cmp "$scratch/$name/out/sys.tar.xz" \
    <("$capture" --sys "$scratch/$name/tree/sys" "$scratch/$name/out2" >/dev/null &&
      cat "$scratch/$name/out2/sys.tar.xz")
done
exit "$failed"
