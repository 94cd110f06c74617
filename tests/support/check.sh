# Shared by the shell tests, which source it after setting `tmp` (a scratch folder) and, where
# every command starts the same, `check_prefix` (an array of the words put before it).
#   check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR -- COMMAND...
# runs the command and compares its status and both streams. An expected text ending in '*' is
# a prefix, one also starting with '*' a part; any other must match exactly. `finish` prints the
# counts as the test runners do and sets the status.
fails=0 passes=0
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

same() {
  if [[ "$2" == '*'*'*' ]]; then
    local part=${2#'*'}
    [[ "$1" == *"${part%'*'}"* ]]
  elif [[ "$2" == *'*' ]]; then
    [[ "$1" == "${2%'*'}"* ]]
  else
    [[ "$1" == "$2" ]]
  fi
}

fail() {
  fails=$((fails + 1))
  printf 'FAIL %s\n' "$*"
}

check() {
  local name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 5
  local out err rc
  out=$("${check_prefix[@]}" "$@" 2>"$tmp/err"; echo "rc=$?")
  rc=${out##*rc=}
  out=${out%rc=*}
  err=$(cat "$tmp/err")
  if [ "$rc" = "$want_rc" ] && same "$out" "$want_out" && same "$err" "$want_err"; then
    passes=$((passes + 1))
  else
    fail "$(printf '%s: status %s (want %s)\n  stdout: %q\n  stderr: %q' "$name" "$rc" "$want_rc" "$out" "$err")"
  fi
}

finish() {
  echo "$passes passed, $fails failed"
  [ "$fails" -eq 0 ]
}

# preload_before_umockdev SHIM: LD_PRELOAD with SHIM put just before umockdev's preload (which
# calls the C library's write and read directly, past any later shim), after a sanitizer runtime
# that must stay first.
preload_before_umockdev() {
  local entry entries=() kept=() put=0
  IFS=: read -ra entries <<<"$LD_PRELOAD"
  for entry in "${entries[@]}"; do
    if [ "$put" = 0 ] && [[ "$entry" == *umockdev* ]]; then
      kept+=("$1")
      put=1
    fi
    kept+=("$entry")
  done
  [ "$put" = 1 ] || kept+=("$1")
  (IFS=:; echo "${kept[*]}")
}

# nobody_prepare NAME CLI [PATH...]: for the cases NAME, which run the command CLI as nobody
# with no group (on a file or directory that root may use and nobody may not), sets nobody_cli
# to the words that run it so. nobody may not reach the build tree (a checkout under a 0700
# directory), so CLI and the libkestrune_drv.so.0 it loads are copied into $tmp/nobody and run
# from there through LD_LIBRARY_PATH; $tmp becomes searchable by all (0711), not listable, and
# each PATH (the test's own files and trees that the command reads) readable by all. Status 1
# when the cases cannot run: not as root (only root becomes nobody), after a SKIP line; as root,
# after a failure.
nobody_prepare() {
  local name=$1 cli=$2 lib out
  shift 2
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP $name: only root may run the command as nobody"
    return 1
  fi
  if ! command -v setpriv >/dev/null 2>&1; then
    fail "$name: no setpriv (util-linux) to run the command as nobody"
    return 1
  fi
  lib=$(env -u LD_PRELOAD ldd "$cli" | awk '$1 == "libkestrune_drv.so.0" { print $3 }')
  if [ ! -f "$lib" ]; then
    fail "$name: ldd names no libkestrune_drv.so.0 that $cli loads"
    return 1
  fi
  chmod 711 "$tmp"
  install -d -m 755 "$tmp/nobody"
  install -m 755 "$cli" "$tmp/nobody/kestrune-drv"
  install -m 644 "$lib" "$tmp/nobody/libkestrune_drv.so.0"
  [ "$#" -eq 0 ] || chmod -R go+rX "$@"
  # A sanitizer's suppressions file (in a sanitizer build's test runs) is read too: a copy.
  local var opts file san_env=()
  for var in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
    opts=${!var:-}
    if [[ $opts =~ suppressions=([^\ :]+) ]]; then
      file=${BASH_REMATCH[1]}
      install -m 644 "$file" "$tmp/nobody/${var%_OPTIONS}.supp"
      san_env+=("$var=${opts//"$file"/"$tmp/nobody/${var%_OPTIONS}.supp"}")
    fi
  done
  nobody_cli=("${kd_nobody[@]}"
    env "LD_LIBRARY_PATH=$tmp/nobody${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "${san_env[@]}"
    "$tmp/nobody/kestrune-drv")
  if ! out=$("${nobody_cli[@]}" --version 2>&1); then
    fail "$name: the command does not run as nobody from $tmp/nobody (nobody must be able to search every directory above it: TMPDIR): $out"
    return 1
  fi
}
