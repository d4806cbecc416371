#!/usr/bin/env bash
# Reads every DBF table below a directory with dbf-check built with the
# address and undefined-behaviour sanitizers, and prints one line per table.
# A table that cannot be read is a result, not a failure; a crash, a
# sanitizer report or any output on standard error is, and makes the script
# end with status 1.
#
# With a Windows build directory as well, dbf-check.exe reads the same
# tables under Wine and every record's texts (--dump) must equal those of
# the Linux build, byte for byte.
#
#   scripts/check_corpus.sh DIR [BUILD_DIR [WIN_BUILD_DIR]]
#   (BUILD_DIR: build/asan; WIN_BUILD_DIR e.g. build/win)
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 DIR [BUILD_DIR [WIN_BUILD_DIR]]" >&2
  exit 2
fi
dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/asan}
win=${3:-}

. "$root/scripts/lib/install.sh"
need_build_tools
need_file /usr/src/googletest/CMakeLists.txt googletest
if [ -n "$win" ]; then
  need_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
  need_command wine wine wine64
fi
install_missing

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUESSEL_SANITIZE=ON >/dev/null
fi
ninja -C "$build" -j2 dbf-check >/dev/null
check=$(cd "$build" && pwd)/tools/dbf-check

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

tables=0
bad=0
# Names may hold blanks; find hands them over NUL-separated.
find "$dir" -type f -iname '*.dbf' -print0 | sort -z | {
  while IFS= read -r -d '' table; do
    tables=$((tables + 1))
    status=0
    "$check" "$table" 2>"$errors" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$errors" ]; then
      bad=$((bad + 1))
      echo "FAILED (exit status $status): $table"
      sed 's/^/  /' "$errors"
    fi
  done
  echo "tables: $tables, crashes or sanitizer reports: $bad"
  [ "$bad" -eq 0 ]
}

if [ -n "$win" ]; then
  ninja -C "$win" -j2 dbf-check >/dev/null
  check_exe=$(cd "$win" && pwd)/tools/dbf-check.exe
  linux_out=$(mktemp)
  win_out=$(mktemp)
  trap 'rm -f "$errors" "$linux_out" "$win_out"' EXIT
  # Relative paths, so both builds print the same names; one process each,
  # as every Wine start takes a while.
  (
    cd "$dir"
    find . -type f -iname '*.dbf' -print0 | sort -z |
      xargs -0 "$check" --dump >"$linux_out"
    find . -type f -iname '*.dbf' -print0 | sort -z |
      WINEDEBUG=-all xargs -0 wine "$check_exe" --dump >"$win_out" 2>"$errors"
  )
  if [ -s "$errors" ]; then
    echo "Windows build wrote to standard error:"
    sed 's/^/  /' "$errors"
    exit 1
  fi
  if ! cmp -s "$linux_out" "$win_out"; then
    echo "Windows and Linux builds differ:"
    diff "$linux_out" "$win_out" | head -40
    exit 1
  fi
  echo "Windows build under Wine: $(grep -c '^\./' "$win_out") tables," \
    "$(wc -c <"$win_out") bytes of dump, identical to the Linux build"
fi
