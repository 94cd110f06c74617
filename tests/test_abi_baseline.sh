#!/bin/sh
# check-abi.sh against stand-in libraries: the one with the header's interface passes, and each
# change to a function's type or to the layout of drv_device or drv_inventory fails it; an
# architecture without a recorded ABI is named in one line and passes, and --update records
# one for it. A failing abidw or abidiff fails the script, and --update then leaves the
# baseline as it was.
#   test_abi_baseline.sh CXX CC SOURCE_DIR
set -u
if [ $# -ne 3 ]; then
    echo "usage: $0 CXX CC SOURCE_DIR" >&2
    exit 2
fi
cxx=$1 cc=$2 src=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() {
    echo "FAIL $*"
    fails=$((fails + 1))
}

# stand_in NUMBER: builds the stand-in with change NUMBER as $tmp/libkestrune_drv.so.NUMBER.
stand_in() {
    "$cxx" -g -O2 -fPIC -fno-exceptions -fno-rtti -fvisibility=hidden -DKD_CHANGE="$1" \
        -c "$src/tests/support/abi_stub.cpp" -o "$tmp/stub$1.o" &&
        "$cc" -shared "$tmp/stub$1.o" -o "$tmp/libkestrune_drv.so.$1" \
            -Wl,-soname,libkestrune_drv.so.0 -Wl,--version-script="$src/cmake/kestrune_drv.map" \
            -Wl,--no-as-needed -lc
}

# tree DIR: a source tree of check-abi.sh alone, with no recorded ABI.
tree() {
    mkdir -p "$1/scripts" "$1/abi"
    cp "$src/scripts/check-abi.sh" "$1/scripts/"
}

for n in 0 1 2 3 4; do
    stand_in "$n" || { echo "FAIL the stand-in $n does not build"; exit 1; }
done
arch=$(sh "$src/scripts/check-abi.sh" --arch "$tmp/libkestrune_drv.so.0")
echo "architecture: $arch"

# The changes, against the repository's baseline of this architecture; on one that has none,
# against the baseline that --update writes from the header's stand-in.
checker=$src/scripts/check-abi.sh
if [ ! -f "$src/abi/$arch/libkestrune_drv.abi" ]; then
    echo "no baseline for $arch in the repository: the changes are compared with one written here"
    tree "$tmp/own"
    checker=$tmp/own/scripts/check-abi.sh
    sh "$checker" --update "$tmp/libkestrune_drv.so.0" >/dev/null || fail "--update on $arch"
fi
# change EXPECTED_STATUS NUMBER WHAT
change() {
    want=$1 n=$2 what=$3
    sh "$checker" "$tmp/libkestrune_drv.so.$n" >"$tmp/out" 2>&1
    got=$?
    if [ "$got" -eq "$want" ] && { [ "$want" -eq 0 ] || grep -q 'the ABI differs' "$tmp/out"; } &&
        ! grep -q 'no baseline' "$tmp/out"; then
        echo "ok   $what: status $got"
    else
        fail "$what: status $got, want $want"
        sed 's/^/  | /' "$tmp/out"
    fi
}
change 0 0 "the header's interface"
change 1 1 "drv_device.driver of 128 bytes"
change 1 2 "drv_inventory.count as unsigned int"
change 1 3 "drv_find with a second parameter"
change 1 4 "drv_device.desc and vendor swapped"

# This architecture's baseline relabelled as another one's, as the file recorded on that
# architecture would read: abidiff itself refuses the pair ("architecture changed"), while
# check-abi.sh says in one line that it has no baseline here, passes, and compares again once
# --update has recorded one.
if [ "$arch" = amd64 ]; then
    other=arm64 other_elf=elf-arm-aarch64
else
    other=amd64 other_elf=elf-amd-x86_64
fi
base=$(dirname "$checker")/../abi/$arch/libkestrune_drv.abi
tree "$tmp/relabelled"
mkdir -p "$tmp/relabelled/abi/$other"
sed "1s/architecture='[^']*'/architecture='$other_elf'/" "$base" \
    >"$tmp/relabelled/abi/$other/libkestrune_drv.abi"
grep -q "^<abi-corpus [^>]*architecture='$other_elf'" "$tmp/relabelled/abi/$other/libkestrune_drv.abi" ||
    fail "the baseline has no architecture to relabel"
if abidiff --no-show-locs --exported-interfaces-only "$tmp/relabelled/abi/$other/libkestrune_drv.abi" \
    "$tmp/libkestrune_drv.so.0" >"$tmp/out" 2>&1; then
    fail "abidiff accepts the baseline relabelled as $other"
fi
relabelled=$tmp/relabelled/scripts/check-abi.sh
for n in 0 1; do
    sh "$relabelled" "$tmp/libkestrune_drv.so.$n" >"$tmp/out" 2>&1
    got=$?
    said=$(grep -c 'no baseline' "$tmp/out")
    if [ "$got" -eq 0 ] && [ "$said" -eq 1 ] &&
        grep -qx "check-abi: no baseline for $arch (abi/$arch/libkestrune_drv.abi): types and layouts not compared" "$tmp/out"; then
        echo "ok   stand-in $n with only a baseline for $other: status 0, no baseline for $arch"
    else
        fail "stand-in $n with only a baseline for $other: status $got, $said lines of no baseline"
        sed 's/^/  | /' "$tmp/out"
    fi
done
if sh "$relabelled" --update "$tmp/libkestrune_drv.so.0" >"$tmp/out" 2>&1 &&
    [ -f "$tmp/relabelled/abi/$arch/libkestrune_drv.abi" ] &&
    sh "$relabelled" "$tmp/libkestrune_drv.so.0" >"$tmp/out" 2>&1 &&
    grep -q "abidiff against abi/$arch/libkestrune_drv.abi: no change" "$tmp/out" &&
    ! sh "$relabelled" "$tmp/libkestrune_drv.so.1" >"$tmp/out" 2>&1; then
    echo "ok   --update records abi/$arch/libkestrune_drv.abi, which the check then compares with"
else
    fail "--update does not record abi/$arch/libkestrune_drv.abi for the check"
    sed 's/^/  | /' "$tmp/out"
fi
# A failing abidw: --update exits non-zero and leaves the baseline as it was (or absent), with no
# file of its own beside it. The stand-ins on PATH exit 1, one with nothing written and one
# after a partial corpus; the real abidw fails on a library cut after its first 4 KiB, whose ELF
# header readelf still reads.
mkdir -p "$tmp/bin-fail" "$tmp/bin-partial"
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin-fail/abidw"
printf '#!/bin/sh\necho "<abi-corpus version=\x272.1\x27>"\nexit 1\n' >"$tmp/bin-partial/abidw"
chmod +x "$tmp/bin-fail/abidw" "$tmp/bin-partial/abidw"
head -c 4096 "$tmp/libkestrune_drv.so.0" >"$tmp/libkestrune_drv.so.cut"
# update_fails WHAT PATH LIB RECORDED: --update of LIB with PATH, in a tree with (RECORDED=yes)
# or without the baseline.
update_fails() {
    what=$1 path=$2 lib=$3 recorded=$4
    rm -rf "$tmp/upd"
    tree "$tmp/upd"
    mkdir -p "$tmp/upd/abi/$arch"
    [ "$recorded" = no ] || cp "$base" "$tmp/upd/abi/$arch/libkestrune_drv.abi"
    PATH=$path sh "$tmp/upd/scripts/check-abi.sh" --update "$lib" >"$tmp/out" 2>&1
    got=$?
    left=$(ls -A "$tmp/upd/abi/$arch")
    if [ "$recorded" = no ]; then
        kept=$([ -z "$left" ] && echo yes)
    else
        kept=$([ "$left" = libkestrune_drv.abi ] &&
            cmp -s "$base" "$tmp/upd/abi/$arch/libkestrune_drv.abi" && echo yes)
    fi
    if [ "$got" -ne 0 ] && [ "$kept" = yes ] && grep -q 'abidw failed' "$tmp/out"; then
        echo "ok   --update with $what: status $got, baseline as it was"
    else
        fail "--update with $what: status $got, left in abi/$arch: ${left:-nothing}"
        sed 's/^/  | /' "$tmp/out"
    fi
}
for recorded in yes no; do
    update_fails "abidw exiting 1 (baseline: $recorded)" "$tmp/bin-fail:$PATH" \
        "$tmp/libkestrune_drv.so.0" "$recorded"
    update_fails "abidw exiting 1 after a partial corpus (baseline: $recorded)" \
        "$tmp/bin-partial:$PATH" "$tmp/libkestrune_drv.so.0" "$recorded"
    update_fails "a library cut short (baseline: $recorded)" "$PATH" \
        "$tmp/libkestrune_drv.so.cut" "$recorded"
done

# abidiff's status is a bit set: 1 an error, 2 a usage error (with 1), 4 a change, 8 an
# incompatible change (with 4). The check fails on each, naming an error as such, and never
# touches the baseline. Stand-in abidiffs exit with each status; the real one fails on an empty
# baseline.
# diff_case STATUS PATH BASELINE_FILE MESSAGE
diff_case() {
    want=$1 path=$2 file=$3 msg=$4
    rm -rf "$tmp/chk"
    tree "$tmp/chk"
    mkdir -p "$tmp/chk/abi/$arch"
    cp "$file" "$tmp/chk/abi/$arch/libkestrune_drv.abi"
    PATH=$path sh "$tmp/chk/scripts/check-abi.sh" "$tmp/libkestrune_drv.so.0" >"$tmp/out" 2>&1
    got=$?
    if [ "$got" -eq 1 ] && grep -q "$msg" "$tmp/out" &&
        cmp -s "$file" "$tmp/chk/abi/$arch/libkestrune_drv.abi"; then
        echo "ok   abidiff exiting $want: status 1, '$msg'"
    else
        fail "abidiff exiting $want: status $got, want 1 and '$msg'"
        sed 's/^/  | /' "$tmp/out"
    fi
}
for st in 1 3 4 12; do
    mkdir -p "$tmp/bin-diff$st"
    printf '#!/bin/sh\nexit %s\n' "$st" >"$tmp/bin-diff$st/abidiff"
    chmod +x "$tmp/bin-diff$st/abidiff"
    case $st in
        1 | 3) msg="abidiff failed" ;;
        *) msg="the ABI differs" ;;
    esac
    diff_case "$st" "$tmp/bin-diff$st:$PATH" "$base" "$msg"
done
: >"$tmp/empty.abi"
diff_case "1 (an empty baseline)" "$PATH" "$tmp/empty.abi" "abidiff failed"
[ "$fails" -eq 0 ]
