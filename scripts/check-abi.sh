#!/bin/sh
# check-abi.sh LIB: checks the exported interface of the built shared library.
#  - the defined dynamic symbols are exactly the twelve drv_ functions (besides the version
#    node's own symbol), each bound to the version node KESTRUNE_DRV_0;
#  - the library needs only libc.so.6 and libyyjson.so.* at run time;
#  - abidiff (abigail-tools) finds no change against the recorded ABI, abi/libkestrune_drv.abi:
#    the functions' types and the layouts of drv_device and drv_inventory. LIB needs its debug
#    information (-g) for this.
# Prints what it found; exits 1 with a message for each problem, 2 on bad usage.
#
# check-abi.sh --update LIB: writes LIB's ABI as the new baseline, for a change made on purpose.
set -eu

update=0
if [ "${1:-}" = --update ]; then
    update=1
    shift
fi
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 [--update] path/to/libkestrune_drv.so" >&2
    exit 2
fi
lib=$1
node=KESTRUNE_DRV_0
src=$(cd "$(dirname "$0")/.." && pwd)
baseline=$src/abi/libkestrune_drv.abi

# The ABI as abidw sees it: only what the exported functions reach, without locations or build
# paths, so that the file changes only with the ABI.
write_abi() {
    abidw --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash "$1" |
        sed "s|path='$src/|path='|"
}

if [ $update -eq 1 ]; then
    command -v abidw >/dev/null 2>&1 || { echo "check-abi: abidw not found (abigail-tools)" >&2; exit 1; }
    mkdir -p "$(dirname "$baseline")"
    write_abi "$lib" >"$baseline.new" && mv "$baseline.new" "$baseline"
    echo "check-abi: wrote $baseline from $lib"
    exit 0
fi
expected="drv_clear_error
drv_export_csv
drv_find
drv_free_string
drv_inventory_free
drv_inventory_init
drv_inventory_push
drv_last_error
drv_list
drv_plat_enumerate
drv_plat_name
drv_set_error"

status=0
problem() {
    echo "check-abi: $*" >&2
    status=1
}

# Defined dynamic symbols, without versions; the version node shows up as an absolute symbol.
defined=$(nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u)
exported=$(printf '%s\n' "$defined" | grep -vx "$node" || true)
echo "exported symbols:"
printf '  %s\n' $exported
if [ "$exported" != "$expected" ]; then
    missing=$(printf '%s\n' "$expected" | grep -vxF "$exported" || true)
    extra=$(printf '%s\n' "$exported" | grep -vxF "$expected" || true)
    [ -z "$missing" ] || problem "missing:" $missing
    [ -z "$extra" ] || problem "not part of the interface:" $extra
fi

# Every drv_ function must carry the version node (readelf shows name@@NODE).
versioned=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $8 ~ /^drv_/ { print $8 }' | sort)
echo "versions:"
printf '  %s\n' $versioned
for sym in $exported; do
    printf '%s\n' "$versioned" | grep -qx "$sym@@$node" || problem "$sym is not bound to $node"
done

# Run-time dependencies.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed:"
printf '  %s\n' $needed
printf '%s\n' "$needed" | grep -qx 'libc\.so\.6' || problem "libc.so.6 is not needed"
for so in $needed; do
    case $so in
        libc.so.6 | libyyjson.so.*) ;;
        *) problem "unexpected run-time dependency: $so" ;;
    esac
done

# Types and layouts against the baseline.
if ! command -v abidiff >/dev/null 2>&1; then
    problem "abidiff not found: install abigail-tools"
elif ! readelf -S -W "$lib" | grep -q '\.debug_info'; then
    problem "$lib has no debug information, so abidiff cannot compare its types (build with -g)"
elif [ ! -f "$baseline" ]; then
    problem "no ABI baseline $baseline (write it with: $0 --update LIB)"
else
    tmp=$(mktemp)
    trap 'rm -f "$tmp"' EXIT
    # abidiff's status is a bit set: any bit means a difference or a failure.
    if abidiff --no-show-locs --exported-interfaces-only "$baseline" "$lib" >"$tmp" 2>&1; then
        echo "abidiff against abi/libkestrune_drv.abi: no change"
    else
        sed 's/^/  /' "$tmp" >&2
        problem "the ABI differs from abi/libkestrune_drv.abi (a change made on purpose is" \
            "recorded with: $0 --update LIB)"
    fi
fi

if [ $status -eq 0 ]; then
    echo "check-abi: $lib: OK"
fi
exit $status
