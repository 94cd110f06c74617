#!/usr/bin/env bash
# Keeps the documentation true: builds the library in build/notests/, compiles every program of
# examples/ and every ```c and ```cpp block of README.md and docs/*.md against the build tree,
# and runs each one on this machine (each must exit 0), as well as every ```python block with
# the binding of bindings/python; runs the command's forms of README.md and the man page's
# EXAMPLES, and docs/deploy.md's steps that sign the apt repository; checks that the man page
# formats without warnings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
dir=$root/build/notests

bash scripts/setup.sh --docs

cmake --preset notests >/dev/null
cmake --build --preset notests -j "$(nproc)" >/dev/null

cc=${CC:-cc}
cxx=${CXX:-c++}
# shellcheck disable=SC2207 # pkg-config's words are the flags
yyjson=($(pkg-config --cflags --libs yyjson))
# shellcheck disable=SC2054 # -Wl, takes its words with commas
link=(-I "$root/include" -L "$dir" -Wl,-rpath,"$dir" -lkestrune_drv)
failed=0

# run NAME COMMAND...: runs one example, shows its output, and remembers a failure.
run() {
  local name=$1
  shift
  printf '\n--- %s\n' "$name"
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $name (status $rc)" >&2
    failed=1
  fi
}

build_c() { "$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$1" "${link[@]}" -o "$2"; }
build_cxx() {
  "$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic "$1" "${link[@]}" "${yyjson[@]}" -o "$2"
}

out=$dir/examples
rm -rf "$out"
mkdir -p "$out"
for src in examples/*.c examples/*.cpp; do
  exe=$out/$(basename "${src%.*}")-${src##*.}
  if [[ "$src" == *.c ]]; then build_c "$src" "$exe"; else build_cxx "$src" "$exe"; fi
  run "$src" "$exe"
done

# Every fenced C, C++ or Python block of the Markdown pages is a complete program; the Python
# ones run with the binding and the library just built.
docs=(README.md docs/*.md)
for doc in "${docs[@]}"; do
  stem=$out/$(basename "${doc%.md}")
  awk -v stem="$stem" '
    /^```(c|cpp|c\+\+|python)[ \t]*$/ {
      n++; ext = ($0 ~ /^```c[ \t]*$/) ? "c" : ($0 ~ /python/) ? "py" : "cpp"
      file = sprintf("%s-block-%d.%s", stem, n, ext); inside = 1; next }
    inside && /^```/ { inside = 0; close(file); next }
    inside { print > file }
  ' "$doc"
done
for src in "$out"/*-block-*.c "$out"/*-block-*.cpp "$out"/*-block-*.py; do
  [ -e "$src" ] || continue
  name=${src##*/}
  if [[ "$src" == *.py ]]; then
    run "$name" env PYTHONPATH="$root/bindings/python" \
      KESTRUNE_DRV_LIBRARY="$dir/libkestrune_drv.so.0" python3 "$src"
    continue
  fi
  exe=${src%.*}-${src##*.}
  if [[ "$src" == *.c ]]; then build_c "$src" "$exe"; else build_cxx "$src" "$exe"; fi
  run "$name" "$exe"
done

# The command's forms: the README's sh block of kestrune-drv lines, and each "$ kestrune-drv"
# line of the man page's EXAMPLES, run in a scratch folder with the built command first on PATH.
# The files they read exist there (devices.json, monday.json and tuesday.json: this machine's
# inventory), the textfile directory is the scratch folder's, and a line that needs other hosts
# (ssh) is shown, not run. A diff that finds differences (status 1) is no failure.
tool=$dir/tools/kestrune-drv
forms=$out/forms
mkdir -p "$forms"
"$tool" list >"$forms/devices.json"
cp "$forms/devices.json" "$forms/monday.json"
cp "$forms/devices.json" "$forms/tuesday.json"
{
  kd_doc_block 'kestrune-drv --pretty find' README.md | sed 's/[[:space:]]*#.*$//'
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' tools/kestrune-drv.1 | sed -n 's/^\$ //p' |
    sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\e/\\/g'
} | sed 's#/var/lib/prometheus/node-exporter/#./#g' >"$out/forms.txt"
[ "$(grep -c '^kestrune-drv' "$out/forms.txt")" -ge 10 ] ||
  { echo "FAIL fewer command forms than expected in README.md and the man page" >&2; failed=1; }
# shellcheck disable=SC2317 # called through run
form() {
  (cd "$forms" && PATH=$dir/tools:$PATH bash -o pipefail -c "$1" >"$out/form.out") && return 0
  local rc=$?
  [[ "$1" == *" diff "* ]] && [ "$rc" -eq 1 ] && return 0
  return "$rc"
}
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if [[ "$line" == *ssh* ]]; then
    printf '\n--- %s (not run: other hosts)\n' "$line"
    continue
  fi
  run "$line" form "$line"
done <"$out/forms.txt"
run "kestrune-drv --version" "$tool" --version

# docs/deploy.md's signing steps as they are, each time in a new GnuPG home with a Release file of
# its own: in one without any key (which they must make), and in one whose default key is
# another. Run twice, they keep the one key; InRelease and Release.gpg verify with the exported
# key alone, which holds that key and no other, and InRelease signs the Release file unchanged.
sign=$out/sign-repository.sh
kd_doc_block --clearsign docs/deploy.md >"$sign" ||
  { echo "FAIL docs/deploy.md has no sh block with --clearsign" >&2; failed=1; }
# sign_check HOME [DEFAULT-UID]: runs the steps in HOME/repo with GNUPGHOME=HOME/gnupg, where a
# key DEFAULT-UID is made first when given.
# shellcheck disable=SC2317 # called through run
sign_check() (
  home=$1 other=${2:-}
  want=1
  [ -z "$other" ] || want=2
  mkdir -p "$home/repo"
  mkdir -m 700 "$home/gnupg"
  printf 'Origin: docs-examples\nLabel: docs-examples\nSuite: ./\n' >"$home/repo/Release"
  export GNUPGHOME=$home/gnupg
  trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
  if [ -n "$other" ]; then
    gpg --batch --quiet --passphrase '' --quick-gen-key "$other" ed25519 sign 1d 2>/dev/null || return 1
  fi
  (cd "$home/repo" && bash -euo pipefail "$sign" </dev/null 2>"$home/gpg.log" &&
    bash -euo pipefail "$sign" </dev/null 2>>"$home/gpg.log") || { cat "$home/gpg.log" >&2; return 1; }
  pub=$home/repo/kestrune-drv-archive.gpg
  { gpgv --keyring "$pub" --output "$home/signed" "$home/repo/InRelease" &&
    gpgv --keyring "$pub" "$home/repo/Release.gpg" "$home/repo/Release"; } 2>&1 ||
    { echo "the signatures do not verify with kestrune-drv-archive.gpg" >&2; return 1; }
  cmp "$home/signed" "$home/repo/Release" || { echo "InRelease does not hold the Release file" >&2; return 1; }
  gpg --batch --show-keys --with-colons "$pub" | awk -F: '$1 == "uid" { print "exported: " $10 }'
  [ "$(gpg --batch --show-keys --with-colons "$pub" | grep -c '^pub')" -eq 1 ] ||
    { echo "kestrune-drv-archive.gpg holds another number of keys than one" >&2; return 1; }
  keys=$(gpg --batch --list-secret-keys --with-colons | grep -c '^sec' || true)
  echo "secret keys: $keys"
  [ "$keys" -eq "$want" ] || { echo "the steps, run twice, left $keys secret keys, not $want" >&2; return 1; }
)
if [ -s "$sign" ]; then
  gpg_tmp=$(mktemp -d)
  run "docs/deploy.md signing steps, no key before" sign_check "$gpg_tmp/new"
  run "docs/deploy.md signing steps, another default key" sign_check "$gpg_tmp/other" \
    'Someone else <someone@invalid>'
  rm -rf "$gpg_tmp"
fi

printf '\n--- man page\n'
warnings=$(groff -man -Tutf8 -ww -z tools/kestrune-drv.1 2>&1)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  echo "FAIL tools/kestrune-drv.1 has formatting warnings" >&2
  failed=1
else
  echo "tools/kestrune-drv.1 formats without warnings"
fi

[ "$failed" -eq 0 ] && printf '\nall documentation examples ran\n'
exit "$failed"
