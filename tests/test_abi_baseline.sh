#!/bin/sh
# check-abi.sh against stand-in libraries: the one with the header's interface passes, and each
# change to a function's type or to the layout of drv_device or drv_inventory fails it.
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

# change EXPECTED_STATUS NUMBER WHAT
change() {
    want=$1 n=$2 what=$3
    so=$tmp/libkestrune_drv.so.$n
    if ! "$cxx" -g -O2 -fPIC -fno-exceptions -fno-rtti -fvisibility=hidden -DKD_CHANGE="$n" \
        -c "$src/tests/support/abi_stub.cpp" -o "$tmp/stub$n.o" ||
        ! "$cc" -shared "$tmp/stub$n.o" -o "$so" -Wl,-soname,libkestrune_drv.so.0 \
            -Wl,--version-script="$src/cmake/kestrune_drv.map" -Wl,--no-as-needed -lc; then
        echo "FAIL $what: the stand-in does not build"
        fails=$((fails + 1))
        return
    fi
    sh "$src/scripts/check-abi.sh" "$so" >"$tmp/out" 2>&1
    got=$?
    if [ "$got" -eq "$want" ] && { [ "$want" -eq 0 ] || grep -q 'the ABI differs' "$tmp/out"; }; then
        echo "ok   $what: status $got"
    else
        echo "FAIL $what: status $got, want $want"
        sed 's/^/  | /' "$tmp/out"
        fails=$((fails + 1))
    fi
}

change 0 0 "the header's interface"
change 1 1 "drv_device.driver of 128 bytes"
change 1 2 "drv_inventory.count as unsigned int"
change 1 3 "drv_find with a second parameter"
change 1 4 "drv_device.desc and vendor swapped"
[ "$fails" -eq 0 ]
