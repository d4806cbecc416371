#!/usr/bin/env bash
# Builds and tests everything: the formatting, the Linux build, the Linux
# build with address and undefined-behaviour sanitizers, the unit tests with
# the thread sanitizer, and quessel.exe for
# Windows under Wine. Installs what is missing first. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

. scripts/lib/install.sh
need_build_tools
need_command python3 python3
need_file /usr/src/googletest/CMakeLists.txt googletest
need_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
need_command x86_64-w64-mingw32-objdump binutils-mingw-w64-x86-64
need_command x86_64-w64-mingw32-windmc binutils-mingw-w64-x86-64
# The wine package brings the wine, wineboot and wineserver commands; wine64
# alone only recommends it.
need_command wine wine wine64
install_missing

export WINEDEBUG=-all
# A prefix of our own, so the tests neither depend on nor disturb the user's.
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/wineprefix}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

status=0
echo "== checking the formatting"
if ! scripts/format.sh --check; then
  echo "== FAILED: formatting"
  status=1
fi

run_tests() {  # name, dir
  echo "== testing $1"
  if ! ctest --test-dir "$2" --output-on-failure; then
    echo "== FAILED: $1"
    status=1
  fi
}

echo "== building linux"
configure build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/linux -j "$JOBS"
echo "== building linux with sanitizers"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DQUESSEL_SANITIZE=ON
cmake --build build/asan -j "$JOBS"
# Conversions run on threads of their own with "workers": the unit tests
# once more under the thread sanitizer, which GoogleTest is built with too.
echo "== building the unit tests with the thread sanitizer"
configure build/tsan -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build build/tsan -j "$JOBS" --target unit_tests
echo "== building windows"
configure build/windows -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake"
cmake --build build/windows -j "$JOBS"

# The first start in a new prefix takes several seconds; do it once here
# rather than inside a timed test.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== preparing wine prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi

run_tests linux build/linux
run_tests linux-sanitizers build/asan
echo "== testing linux-thread-sanitizer"
if ! TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/unit_tests \
  --gtest_brief=1; then
  echo "== FAILED: linux-thread-sanitizer"
  status=1
fi
run_tests windows build/windows

# A console program that links USER32 or GDI32 (SHELL32 brings USER32) is
# a GUI process to Windows, which then sends it no logoff or shutdown event.
echo "== checking the imports of quessel.exe"
check_imports() {
  local dlls
  dlls=$(x86_64-w64-mingw32-objdump -p build/windows/quessel.exe |
    sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z')
  [ -n "$dlls" ] || { echo "no imports read from quessel.exe"; return 1; }
  local bad
  bad=$(echo "$dlls" | grep -E '^(USER32|GDI32|SHELL32)\.DLL$' || true)
  if [ -n "$bad" ]; then
    echo "quessel.exe imports: $bad"
    return 1
  fi
}
if ! check_imports; then
  echo "== FAILED: imports"
  status=1
fi

# The packages of the two builds, and that each holds what it must.
echo "== checking the packages"
check_packages() {
  local version zip deb
  version=$(sed -n 's/^project(quessel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  rm -f build/packages/*
  scripts/package.sh build/linux build/windows >/dev/null
  zip=build/packages/quessel-$version-windows-x86_64.zip
  deb=build/packages/quessel_${version}_amd64.deb
  python3 - "$zip" <<'PY' || return 1
import sys, zipfile
names = sorted(zipfile.ZipFile(sys.argv[1]).namelist())
want = ["README.md", "config.json", "quessel.exe"]
if names != want:
    sys.exit("%s holds %s, not %s" % (sys.argv[1], names, want))
PY
  local listed
  listed=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' ')
  local want="./usr/bin/quessel ./usr/lib/systemd/system/quessel.service ./usr/share/doc/quessel/README.md ./usr/share/doc/quessel/config.json "
  if [ "$listed" != "$want" ]; then
    echo "$deb holds: $listed"
    return 1
  fi
}
if ! check_packages; then
  echo "== FAILED: packages"
  status=1
fi
exit $status
