#!/bin/sh
# The library search paths written into the build's ELF files: no RPATH or RUNPATH entry that
# is empty or relative, since the loader looks such an entry up from the current directory (an
# empty one is the current directory itself). Every ELF file under BUILD_DIR is read; each FILE
# named must be among them. First, binaries linked here with such entries must be caught.
#   test_runpath.sh CC BUILD_DIR FILE...
set -u
if [ $# -lt 3 ]; then
    echo "usage: $0 CC BUILD_DIR FILE..." >&2
    exit 2
fi
cc=$1 build=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() {
    echo "FAIL $*"
    fails=$((fails + 1))
}

# search_path_problems FILE: prints a line for each empty or relative entry of its RPATH and
# RUNPATH.
search_path_problems() {
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\1 \2/p' |
        while read -r tag value; do
            printf '%s\n' "$value" | awk -F: -v tag="$tag" -v value="$value" '{
                for (i = 1; i <= NF; i++) {
                    if ($i == "") print tag " [" value "]: entry " i " is empty"
                    else if ($i !~ /^\// && $i !~ /^\$(ORIGIN|\{ORIGIN\})(\/|$)/)
                        print tag " [" value "]: entry " i " (" $i ") is relative"
                }
            }'
        done
}

# --- the check itself, on binaries linked with such paths: LINKER_FLAG PROBLEMS(yes|no) ---
echo 'int main(void) { return 0; }' >"$tmp/main.c"
n=0
while read -r flags want; do
    n=$((n + 1))
    # shellcheck disable=SC2086 # the flags are words
    if ! "$cc" "$tmp/main.c" -o "$tmp/case$n" $flags 2>"$tmp/err"; then
        fail "case $n ($flags) does not link: $(cat "$tmp/err")"
        continue
    fi
    found=$(search_path_problems "$tmp/case$n")
    if { [ "$want" = yes ] && [ -n "$found" ]; } || { [ "$want" = no ] && [ -z "$found" ]; }; then
        echo "ok   $flags: ${found:-no problem}"
    else
        fail "$flags: want problems: $want, found: ${found:-none}"
    fi
done <<'CASES'
-Wl,--enable-new-dtags,-rpath,/opt/kd/lib: yes
-Wl,--enable-new-dtags,-rpath,:/opt/kd/lib yes
-Wl,--enable-new-dtags,-rpath,/opt/kd/lib::/usr/lib yes
-Wl,--enable-new-dtags,-rpath,lib yes
-Wl,--disable-new-dtags,-rpath,/opt/kd/lib: yes
-Wl,--enable-new-dtags,-rpath,/opt/kd/lib:$ORIGIN/../lib no
-Wl,--disable-new-dtags,-rpath,/opt/kd/lib no
CASES

# --- every ELF file of the build tree ---
find "$build" -type f ! -name '*.o' ! -name '*.a' | sort >"$tmp/files"
: >"$tmp/elf"
while read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ] && printf '%s\n' "$f" >>"$tmp/elf"
done <"$tmp/files"
for want in "$@"; do
    grep -qxF "$want" "$tmp/elf" || fail "$want is not among the ELF files found under $build"
done
checked=0
while read -r f; do
    checked=$((checked + 1))
    problems=$(search_path_problems "$f")
    [ -z "$problems" ] || fail "$f: $problems"
done <"$tmp/elf"
echo "$checked ELF files under $build, $# of them named"
[ "$fails" -eq 0 ]
