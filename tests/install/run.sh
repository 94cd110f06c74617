#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and uses it as a user would: checks the installed
# files, then builds and runs a C program through pkg-config and a C++ project through
# find_package(kestrune_drv), and runs the installed command. The .pc file is checked in both
# forms: the build's own (PC_FORM) and the other one, written by a configure of the source tree.
#   run.sh BUILD_DIR CMAKE CC CXX LIBDIR INCLUDEDIR BINDIR MANDIR TOOLS(ON|OFF) PC_FORM
# The directories are the build's relative GNUInstallDirs values; PC_FORM is relocatable (the
# prefix found from the file's place) or plain (KESTRUNE_DRV_PC_RELOCATABLE=OFF: the prefix).
set -u
if [ $# -ne 10 ]; then
  echo "usage: $0 BUILD_DIR CMAKE CC CXX LIBDIR INCLUDEDIR BINDIR MANDIR TOOLS PC_FORM" >&2
  exit 2
fi
build=$1 cmake=$2 cc=$3 cxx=$4 libdir=$5 includedir=$6 bindir=$7 mandir=$8 tools=$9 pc_form=${10}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
lib=$prefix/$libdir
fails=0

fail() {
  printf 'FAIL %s\n' "$*"
  fails=$((fails + 1))
}

# run NAME COMMAND...: runs the command with its output kept aside, shown only when it fails.
run() {
  local name=$1
  shift
  if ! "$@" >"$tmp/out" 2>&1; then
    fail "$name: $*"
    sed 's/^/  | /' "$tmp/out"
    return 1
  fi
}

run install "$cmake" --install "$build" --prefix "$prefix" || exit 1

# --- the installed files ---
if [ ! -f "$lib/libkestrune_drv.so.0.1.0" ] || [ -L "$lib/libkestrune_drv.so.0.1.0" ]; then
  fail "$libdir/libkestrune_drv.so.0.1.0 is not a regular file"
fi
[ "$(readlink "$lib/libkestrune_drv.so.0")" = libkestrune_drv.so.0.1.0 ] ||
  fail "$libdir/libkestrune_drv.so.0 does not point at libkestrune_drv.so.0.1.0"
[ "$(readlink "$lib/libkestrune_drv.so")" = libkestrune_drv.so.0 ] ||
  fail "$libdir/libkestrune_drv.so does not point at libkestrune_drv.so.0"
soname=$(objdump -p "$lib/libkestrune_drv.so.0.1.0" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libkestrune_drv.so.0 ] || fail "SONAME is '$soname', not libkestrune_drv.so.0"
cmp -s "$prefix/$includedir/kestrune_drv.h" "$src/include/kestrune_drv.h" ||
  fail "$includedir/kestrune_drv.h is missing or differs from include/kestrune_drv.h"

# Every file the install wrote must be one of these (no test programs, no stray headers).
expected_file() {
  case ${1#"$prefix"/} in
    "$libdir"/libkestrune_drv.so.0.1.0 | "$libdir"/libkestrune_drv.so.0 | "$libdir"/libkestrune_drv.so) ;;
    "$includedir"/kestrune_drv.h | "$libdir"/pkgconfig/kestrune_drv.pc) ;;
    "$libdir"/cmake/kestrune_drv/kestrune_drvConfig.cmake) ;;
    "$libdir"/cmake/kestrune_drv/kestrune_drvConfigVersion.cmake) ;;
    "$libdir"/cmake/kestrune_drv/kestrune_drv_targets.cmake) ;;
    "$libdir"/cmake/kestrune_drv/kestrune_drv_targets-*.cmake) ;;
    "$bindir"/kestrune-drv | "$mandir"/man1/kestrune-drv.1) [ "$tools" = ON ] ;;
    share/kestrune-drv/facts/ansible/kestrune_drv.fact) [ "$tools" = ON ] ;;
    share/kestrune-drv/facts/facter/kestrune_drv) [ "$tools" = ON ] ;;
    *) return 1 ;;
  esac
}
installed=$(cd "$prefix" && find . ! -type d | sed "s|^\.|$prefix|" | sort)
for f in $installed; do
  expected_file "$f" || fail "unexpected installed file ${f#"$prefix"/}"
done
want="$libdir/pkgconfig/kestrune_drv.pc $libdir/cmake/kestrune_drv/kestrune_drvConfig.cmake
      $libdir/cmake/kestrune_drv/kestrune_drvConfigVersion.cmake
      $libdir/cmake/kestrune_drv/kestrune_drv_targets.cmake"
[ "$tools" = ON ] && want="$want $bindir/kestrune-drv $mandir/man1/kestrune-drv.1"
# The facts, under the default data directory (share).
facts="share/kestrune-drv/facts/ansible/kestrune_drv.fact share/kestrune-drv/facts/facter/kestrune_drv"
[ "$tools" = ON ] && want="$want $facts"
for f in $want; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ "$tools" != ON ] || [ -x "$prefix/$bindir/kestrune-drv" ] || fail "$bindir/kestrune-drv is not executable"
for f in $facts; do
  [ "$tools" != ON ] || [ -x "$prefix/$f" ] || fail "$f is not executable"
done

# Installed binaries must not look into the build tree for libraries.
for f in "$lib/libkestrune_drv.so.0.1.0" "$prefix/$bindir/kestrune-drv"; do
  [ -f "$f" ] || continue
  path=$(readelf -d "$f" | grep -E '\((RPATH|RUNPATH)\)')
  [ -z "$path" ] || fail "${f#"$prefix"/} keeps a search path: $path"
done

# The exported interface of the installed file: twelve functions on the version node.
run check-abi sh "$src/scripts/check-abi.sh" "$lib/libkestrune_drv.so.0"

export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# words TEXT: TEXT's blank-separated words, one a line.
words() { printf '%s\n' "$1" | tr -s '[:blank:]' '\n' | sed '/^$/d'; }

# --- a C program through pkg-config ---
# pkg_consumer PREFIX NAME: builds and runs the C consumer through the .pc under PREFIX alone,
# with no other .pc on the search path (yyjson.pc included), and checks what pkg-config says.
pkg_consumer() {
  local pfx=$1 name=$2 cflags libs inc got
  if ! PKG_CONFIG_PATH=$pfx/$libdir/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent \
    pkg-config --exists kestrune_drv 2>"$tmp/out"; then
    fail "$name: pkg-config does not find kestrune_drv in $pfx/$libdir/pkgconfig"
    sed 's/^/  | /' "$tmp/out"
    return 1
  fi
  pc() { PKG_CONFIG_PATH=$pfx/$libdir/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent pkg-config "$@"; }
  cflags=$(pc --cflags kestrune_drv | sed 's/ *$//')
  libs=$(pc --libs kestrune_drv | sed 's/ *$//')
  echo "pkg-config, $name: $cflags $libs"
  # The paths may be written relative to the .pc file: compare where they lead.
  inc=$(words "$cflags" | sed -n 's/^-I//p' | head -n 1)
  if [ -z "$inc" ] || [ "$(realpath -m "$inc")" != "$(realpath -m "$pfx/$includedir")" ]; then
    fail "$name: pkg-config --cflags gives '$cflags', not -I$pfx/$includedir"
  fi
  got=$(words "$libs" | sed -n 's/^-L//p' | head -n 1)
  if [ -z "$got" ] || [ "$(realpath -m "$got")" != "$(realpath -m "$pfx/$libdir")" ] ||
    [ "$(words "$libs" | grep -v '^-L')" != -lkestrune_drv ]; then
    fail "$name: pkg-config --libs gives '$libs', not '-L$pfx/$libdir -lkestrune_drv'"
  fi
  [ "$(pc --modversion kestrune_drv)" = 0.1.0 ] || fail "$name: pkg-config --modversion is not 0.1.0"
  # The header includes no yyjson and no static library is shipped: nothing else is required.
  [ -z "$(pc --print-requires kestrune_drv)$(pc --print-requires-private kestrune_drv)" ] ||
    fail "$name: the .pc requires other packages"
  # shellcheck disable=SC2086 # the flags are words
  run "$name: C consumer build" "$cc" -std=c11 -Wall -Wextra -pedantic -Werror $cflags \
    "$here/consumer.c" -o "$tmp/consumer-c" $libs &&
    LD_LIBRARY_PATH=$pfx/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
      run "$name: C consumer run" "$tmp/consumer-c"
}
# pc_form_checks PREFIX FORM NAME: what the form promises of the .pc under PREFIX.
pc_form_checks() {
  local pc=$1/$libdir/pkgconfig/kestrune_drv.pc
  case $2 in
    relocatable)
      if grep -q "$1" "$pc"; then
        fail "$3: kestrune_drv.pc names the install prefix: it does not move with the tree"
      fi
      ;;
    plain)
      grep -qx "prefix=$1" "$pc" || fail "$3: kestrune_drv.pc does not say prefix=$1"
      ! grep -q pcfiledir "$pc" || fail "$3: kestrune_drv.pc is located from its own place"
      ;;
  esac
}
pkg_consumer "$prefix" "installed ($pc_form)"
pc_form_checks "$prefix" "$pc_form" "installed ($pc_form)"

# The other form: the .pc of a configure of the source tree with the other setting, in a copy
# of the installed tree (the other files do not depend on it).
# configure_pc DIR RELOCATABLE PREFIX: configures the library alone into DIR.
configure_pc() {
  run "configure with KESTRUNE_DRV_PC_RELOCATABLE=$2" "$cmake" -S "$src" -B "$1" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DKESTRUNE_DRV_BUILD_TESTS=OFF \
    -DKESTRUNE_DRV_BUILD_TOOLS=OFF -DKESTRUNE_DRV_PC_RELOCATABLE="$2" -DCMAKE_INSTALL_PREFIX="$3" \
    -DCMAKE_INSTALL_LIBDIR="$libdir" -DCMAKE_INSTALL_INCLUDEDIR="$includedir"
}
if [ "$pc_form" = relocatable ]; then other_form=plain other=OFF; else other_form=relocatable other=ON; fi
other_prefix=$tmp/other
if configure_pc "$tmp/other-build" "$other" "$other_prefix" && cp -a "$prefix" "$other_prefix"; then
  cp "$tmp/other-build/kestrune_drv.pc" "$other_prefix/$libdir/pkgconfig/kestrune_drv.pc"
  pkg_consumer "$other_prefix" "other form ($other_form)"
  pc_form_checks "$other_prefix" "$other_form" "other form ($other_form)"
  rm -rf "$other_prefix"
fi

# The plain form for the prefix /usr, as a distribution installs it: pkg-config leaves the system
# directories out, so the flags are the library alone.
if configure_pc "$tmp/usr-build" OFF /usr; then
  mkdir -p "$tmp/usr-pc"
  cp "$tmp/usr-build/kestrune_drv.pc" "$tmp/usr-pc/"
  flags=$(PKG_CONFIG_PATH=$tmp/usr-pc PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs kestrune_drv | sed 's/ *$//')
  echo "pkg-config, plain form for /usr: $flags"
  [ "$flags" = -lkestrune_drv ] ||
    fail "plain form for /usr: pkg-config --cflags --libs gives '$flags', not '-lkestrune_drv'"
  [ "$(PKG_CONFIG_PATH=$tmp/usr-pc PKG_CONFIG_LIBDIR=/nonexistent pkg-config --variable=libdir kestrune_drv)" = "/usr/$libdir" ] ||
    fail "plain form for /usr: libdir is not /usr/$libdir"
fi

# --- a C++ project through find_package ---
if run "C++ consumer configure" "$cmake" -S "$here/cxx" -B "$tmp/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"; then
  found=$(sed -n 's/^kestrune_drv_DIR:PATH=//p' "$tmp/cxx/CMakeCache.txt")
  [ "$found" = "$lib/cmake/kestrune_drv" ] || fail "find_package found the package in '$found'"
  run "C++ consumer build" "$cmake" --build "$tmp/cxx" &&
    run "C++ consumer run" "$tmp/cxx/consumer"
fi

# --- the installed command ---
if [ "$tools" = ON ]; then
  run "kestrune-drv list" "$prefix/$bindir/kestrune-drv" list &&
    { grep -q '^{"devices":\[.*\]}$' "$tmp/out" || fail "kestrune-drv list printed: $(head -c 200 "$tmp/out")"; }
  # The fact scripts find the installed command on PATH.
  run "Facter fact" env PATH="$prefix/$bindir:$PATH" "$prefix/share/kestrune-drv/facts/facter/kestrune_drv" &&
    { grep -q '^{"kestrune_drv":{"devices":\[.*\]}}$' "$tmp/out" || fail "the Facter fact printed: $(head -c 200 "$tmp/out")"; }
fi

# --- the same tree moved elsewhere: the relocatable .pc still leads to it ---
if [ "$pc_form" = relocatable ]; then
  moved=$tmp/moved/elsewhere
  mkdir -p "$(dirname "$moved")"
  if mv "$prefix" "$moved"; then
    pkg_consumer "$moved" "moved"
    mv "$moved" "$prefix"
  else
    fail "cannot move $prefix"
  fi
fi

[ "$fails" -eq 0 ] && echo "install into a temporary prefix: OK"
[ "$fails" -eq 0 ]
