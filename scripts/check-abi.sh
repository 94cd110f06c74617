#!/bin/sh
# check-abi.sh LIB: checks the exported interface of the built shared library.
#  - the defined dynamic symbols are exactly the twelve drv_ functions (besides the version
#    node's own symbol), each bound to the version node KESTRUNE_DRV_0;
#  - the library needs only libc.so.6 and libyyjson.so.* at run time;
#  - abidiff (abigail-tools) finds no change against the ABI recorded for LIB's architecture,
#    abi/ARCH/libkestrune_drv.abi: the functions' types and the layouts of drv_device and
#    drv_inventory. LIB needs its debug information (-g) for this. An architecture with no
#    recorded ABI is said so in one line, and that part passes.
# ARCH is Debian's name of the architecture, read from LIB's ELF header (so a cross-built
# library is checked as what it is). Only readelf and abigail-tools read LIB, both of which
# read any architecture's ELF files.
# Prints what it found; exits 1 with a message for each problem, 2 on bad usage.
#
# check-abi.sh --update LIB: writes LIB's ABI as the new baseline of its architecture, for a
# change made on purpose (or the first baseline of an architecture); exits 1, the baseline as it
# was, when abidw fails.
# check-abi.sh --arch LIB: prints LIB's architecture name.
set -eu

mode=check
case "${1:-}" in
    --update) mode=update; shift ;;
    --arch) mode=arch; shift ;;
esac
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 [--update | --arch] path/to/libkestrune_drv.so" >&2
    exit 2
fi
lib=$1
node=KESTRUNE_DRV_0
src=$(cd "$(dirname "$0")/.." && pwd)

# elf_arch FILE: Debian's architecture name for the ELF file's class, byte order and machine
# (elf-MACHINE-CLASS for a machine Debian has no port for).
elf_arch() {
    readelf -h "$1" | awk -F: '
        { sub(/^[ \t]+/, "", $2) }
        $1 ~ /^ *Class$/ { class = $2 }
        $1 ~ /^ *Data$/ { little = ($2 ~ /little endian/) }
        $1 ~ /^ *Machine$/ { machine = $2 }
        $1 ~ /^ *Flags$/ { hard = ($0 ~ /hard-float/) }
        END {
            b64 = (class == "ELF64")
            if (machine == "Advanced Micro Devices X86-64") name = b64 ? "amd64" : "x32"
            else if (machine == "Intel 80386") name = "i386"
            else if (machine == "AArch64") name = "arm64"
            else if (machine == "ARM") name = hard ? "armhf" : "armel"
            else if (machine == "PowerPC64") name = little ? "ppc64el" : "ppc64"
            else if (machine == "PowerPC") name = "powerpc"
            else if (machine == "IBM S/390") name = b64 ? "s390x" : "s390"
            else if (machine == "RISC-V" && b64) name = "riscv64"
            else if (machine == "LoongArch" && b64) name = "loong64"
            else if (machine ~ /^MIPS/ && little) name = b64 ? "mips64el" : "mipsel"
            else if (machine == "Sparc v9") name = "sparc64"
            else if (machine == "Alpha") name = "alpha"
            else if (machine == "HPPA") name = "hppa"
            else if (machine == "MC68000") name = "m68k"
            else if (machine ~ /SuperH/) name = "sh4"
            else if (machine == "Intel IA-64") name = "ia64"
            else {
                name = tolower(machine)
                gsub(/[^a-z0-9]+/, "_", name)
                name = "elf-" name "-" (b64 ? "64" : "32")
            }
            print name
        }'
}

readelf -h "$lib" >/dev/null 2>&1 || { echo "check-abi: $lib is not an ELF file" >&2; exit 1; }
arch=$(elf_arch "$lib")
if [ "$mode" = arch ]; then
    echo "$arch"
    exit 0
fi
rel=abi/$arch/libkestrune_drv.abi
baseline=$src/$rel

# write_abi LIB OUT: the ABI as abidw sees it, only what the exported functions reach, without
# locations or build paths, so that the file changes only with the ABI. It goes to a temporary
# file beside OUT, renamed over OUT only when abidw and sed succeeded and wrote something: OUT
# is never left empty or partial. Fails with a message otherwise. The caller removes $raw and
# $new.
write_abi() {
    raw=$(mktemp) && new=$(mktemp "$2.XXXXXX") || return 1
    if ! abidw --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs \
        --type-id-style hash "$1" >"$raw"; then
        echo "check-abi: abidw failed on $1" >&2
        return 1
    fi
    sed "s|path='$src/|path='|" "$raw" >"$new" || { echo "check-abi: sed failed" >&2; return 1; }
    [ -s "$new" ] || { echo "check-abi: abidw failed on $1: it wrote nothing" >&2; return 1; }
    chmod 644 "$new" && mv -f "$new" "$2"
}

if [ "$mode" = update ]; then
    command -v abidw >/dev/null 2>&1 || { echo "check-abi: abidw not found (abigail-tools)" >&2; exit 1; }
    mkdir -p "$(dirname "$baseline")"
    raw='' new=''
    trap 'rm -f "$raw" "$new"' EXIT
    trap 'exit 1' HUP INT TERM
    write_abi "$lib" "$baseline" || exit 1
    echo "check-abi: wrote $rel from $lib"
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

# The dynamic symbol table: NAME@@NODE for each defined global symbol (the version node shows
# up as an absolute symbol of its own name).
dynsyms=$(readelf --dyn-syms -W "$lib" |
    awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 != "" { print $8 }' | sort -u)
exported=$(printf '%s\n' "$dynsyms" | sed 's/@.*//' | grep -vx "$node" | sort -u || true)
echo "architecture: $arch"
echo "exported symbols:"
printf '%s\n' "$exported" | sed 's/^/  /'
if [ "$exported" != "$expected" ]; then
    missing=$(printf '%s\n' "$expected" | grep -vxF "$exported" || true)
    extra=$(printf '%s\n' "$exported" | grep -vxF "$expected" || true)
    [ -z "$missing" ] || problem "missing:" "$(printf '%s\n' "$missing" | paste -sd " ")"
    [ -z "$extra" ] || problem "not part of the interface:" "$(printf '%s\n' "$extra" | paste -sd " ")"
fi

# Every drv_ function must carry the version node (readelf shows name@@NODE).
versioned=$(printf '%s\n' "$dynsyms" | grep '^drv_' || true)
echo "versions:"
printf '%s\n' "$versioned" | sed 's/^/  /'
for sym in $exported; do
    printf '%s\n' "$versioned" | grep -qx "$sym@@$node" || problem "$sym is not bound to $node"
done

# Run-time dependencies.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed:"
printf '%s\n' "$needed" | sed 's/^/  /'
printf '%s\n' "$needed" | grep -qx 'libc\.so\.6' || problem "libc.so.6 is not needed"
for so in $needed; do
    case $so in
        libc.so.6 | libyyjson.so.*) ;;
        *) problem "unexpected run-time dependency: $so" ;;
    esac
done

# Types and layouts against the baseline of this architecture.
if [ ! -f "$baseline" ]; then
    echo "check-abi: no baseline for $arch ($rel): types and layouts not compared"
elif ! command -v abidiff >/dev/null 2>&1; then
    problem "abidiff not found: install abigail-tools"
elif ! readelf -S -W "$lib" | grep -q '\.debug_info'; then
    problem "$lib has no debug information, so abidiff cannot compare its types (build with -g)"
else
    tmp=$(mktemp)
    trap 'rm -f "$tmp"' EXIT
    # abidiff's status is a bit set: 1 an error (2 a usage error, with 1), 4 a change (8 an
    # incompatible one, with 4). Anything beyond those bits (a signal, a shell's 126 or 127) is
    # a failure too.
    diffed=0
    abidiff --no-show-locs --exported-interfaces-only "$baseline" "$lib" >"$tmp" 2>&1 || diffed=$?
    if [ "$diffed" -eq 0 ]; then
        echo "abidiff against $rel: no change"
    elif [ $((diffed & 3)) -ne 0 ] || [ "$diffed" -gt 15 ]; then
        sed 's/^/  /' "$tmp" >&2
        problem "abidiff failed (status $diffed) comparing $lib with $rel"
    else
        sed 's/^/  /' "$tmp" >&2
        problem "the ABI differs from $rel (a change made on purpose is recorded with:" \
            "$0 --update LIB)"
    fi
fi

if [ $status -eq 0 ]; then
    echo "check-abi: $lib: OK"
fi
exit $status
