#!/usr/bin/env bash
# Lint of the library (src/) and the command (tools/), and of the shell scripts; fails on any
# finding:
#  - warnings: the library and the command built with gcc and with clang, at -O0 and at -O2, with
#    and without libpci (KESTRUNE_DRV_PCI_NAMES), tests off, every warning an error;
#  - clang-tidy 14 with the repository's .clang-tidy, over the compile_commands.json of the clang
#    builds (the command with and without libpci);
#  - cppcheck over the same compile commands;
#  - shellcheck over every shell script of the repository;
#  - mypy --strict over the Python package of bindings/python.
#   scripts/lint.sh [--warnings] [--tidy] [--cppcheck] [--shell] [--mypy]    (no option: all five)
# Builds in build/lint-<compiler>-<level>-pci<on|off>/, the presets of those names.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A part=()
for arg in "$@"; do
  case $arg in
    --warnings | --tidy | --cppcheck | --shell | --mypy) part[${arg#--}]=1 ;;
    *) echo "usage: scripts/lint.sh [--warnings] [--tidy] [--cppcheck] [--shell] [--mypy]" >&2; exit 2 ;;
  esac
done
[ "$#" -gt 0 ] || part=([warnings]=1 [tidy]=1 [cppcheck]=1 [shell]=1 [mypy]=1)
on() { [ -n "${part[$1]:-}" ]; }

bash scripts/setup.sh --lint
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
finding() {
  failed+=("$1")
  printf 'lint: FAIL %s\n' "$1" >&2
}

# configure_build NAME: the library and the command alone, with every warning an error, and
# their compile commands (the preset lint-NAME).
configure_build() {
  local name=$1
  if ! cmake --preset "lint-$name" >"$log" 2>&1; then
    cat "$log"
    finding "$name: configure"
    return 1
  fi
  # A clean rebuild (the build preset's cleanFirst), so that every file is compiled (and warned
  # about) each run.
  if ! cmake --build --preset "lint-$name" -j "$jobs" >"$log" 2>&1; then
    grep -E 'error|warning' "$log" || tail -n 30 "$log"
    finding "$name: build"
    return 1
  fi
  if grep -E '(^|: )warning:' "$log"; then
    finding "$name: warnings"
    return 1
  fi
}

# --- warnings: gcc and clang, -O0 and -O2, with and without libpci ---
if on warnings || on tidy || on cppcheck; then
  for cc in gcc clang; do
    for level in O0 O2; do
      for pci in on off; do
        name=$cc-$level-pci$pci
        # Only the clang -O2 builds are needed for clang-tidy and cppcheck.
        if ! on warnings && { [ "$cc" != clang ] || [ "$level" != O2 ]; }; then
          continue
        fi
        if configure_build "$name"; then
          echo "warnings: $name: none"
        fi
      done
    done
  done
fi

# sources_of DIR: the library's and the command's sources in DIR's compile commands.
sources_of() {
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "build/lint-$1/compile_commands.json" | sort -u |
    while read -r f; do
      case ${f#"$PWD"/} in src/* | tools/*) printf '%s\n' "$f" ;; esac
    done
}

# --- clang-tidy 14 ---
if on tidy; then
  tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
  "$tidy" --version | sed -n 's/^ *\(.*version.*\)/clang-tidy: \1/p' | head -n 1
  for build in clang-O2-pcion clang-O2-pcioff; do
    [ -f "build/lint-$build/compile_commands.json" ] || { finding "clang-tidy: no $build build"; continue; }
    while read -r f; do
      # The build without libpci differs from the other in the command only.
      [ "$build" = clang-O2-pcion ] || [[ ${f#"$PWD"/} == tools/* ]] || continue
      if ! "$tidy" -p "build/lint-$build" --quiet --warnings-as-errors='*' "$f" >"$log" 2>&1 ||
        grep -qE ': (warning|error):' "$log"; then
        grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log"
        finding "clang-tidy: ${f#"$PWD"/} ($build)"
      else
        echo "clang-tidy: ${f#"$PWD"/} ($build): clean"
      fi
    done < <(sources_of "$build")
  done
fi

# --- cppcheck ---
if on cppcheck; then
  cppcheck --version | sed 's/^/cppcheck: /'
  for build in clang-O2-pcion clang-O2-pcioff; do
    [ -f "build/lint-$build/compile_commands.json" ] || { finding "cppcheck: no $build build"; continue; }
    if ! cppcheck --project="build/lint-$build/compile_commands.json" --quiet --inline-suppr \
      --enable=warning,style,performance,portability --suppress=missingIncludeSystem \
      --error-exitcode=1 --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
      -j "$jobs" >"$log" 2>&1 || [ -s "$log" ]; then
      cat "$log"
      finding "cppcheck ($build)"
    else
      echo "cppcheck: src/ and tools/ ($build): clean"
    fi
  done
fi

# --- shellcheck: every file of the repository that starts as a shell script ---
if on shell; then
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files --cached --others --exclude-standard)
  else
    files=$(find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||')
  fi
  scripts=()
  while read -r f; do
    [ -f "$f" ] && head -n 1 "$f" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)' && scripts+=("$f")
  done <<<"$files"
  # Sourced files are followed, named relative to the script (source=support/check.sh) or to
  # the top of the tree (source=scripts/lib.sh).
  if shellcheck -x -P SCRIPTDIR "${scripts[@]}"; then
    echo "shellcheck: ${#scripts[@]} scripts: clean"
  else
    finding "shellcheck"
  fi
fi

# --- mypy --strict: the Python package ---
if on mypy; then
  if (cd bindings/python && mypy --strict --no-incremental kestrune_drv) >"$log" 2>&1; then
    echo "mypy: $(mypy --version): bindings/python/kestrune_drv: clean"
  else
    cat "$log"
    finding "mypy"
  fi
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "lint: ${#failed[@]} failed: ${failed[*]}" >&2
  exit 1
fi
echo "lint: OK"
