#!/bin/sh
# check-abi.sh LIB: checks the exported interface of the built shared library.
#  - the defined dynamic symbols are exactly the twelve drv_ functions (besides the version
#    node's own symbol), each bound to the version node KESTRUNE_DRV_0;
#  - the library needs only libc.so.6 and libyyjson.so.* at run time.
# Prints what it found; exits 1 with a message for each problem, 2 on bad usage.
set -eu

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 path/to/libkestrune_drv.so" >&2
    exit 2
fi
lib=$1
node=KESTRUNE_DRV_0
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

if [ $status -eq 0 ]; then
    echo "check-abi: $lib: OK"
fi
exit $status
