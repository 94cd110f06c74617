# Shared by the shell tests, which source it after setting `tmp` (a scratch folder) and, where
# every command starts the same, `check_prefix` (an array of the words put before it).
#   check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR -- COMMAND...
# runs the command and compares its status and both streams. An expected text ending in '*' is
# a prefix, one also starting with '*' a part; any other must match exactly. `finish` prints the
# counts as the test runners do and sets the status.
fails=0 passes=0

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
