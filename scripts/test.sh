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
. scripts/lib/make_msi.sh
need_build_tools
need_command python3 python3
need_file /usr/src/googletest/CMakeLists.txt googletest
need_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
need_command x86_64-w64-mingw32-objdump binutils-mingw-w64-x86-64
need_command x86_64-w64-mingw32-windmc binutils-mingw-w64-x86-64
# The wine package brings the wine, wineboot and wineserver commands; wine64
# alone only recommends it.
need_command wine wine wine64
need_msi_tools
# The change files' round trip through real databases.
need_file /usr/lib/postgresql/15/bin/initdb postgresql-15
need_command psql postgresql-client-15
need_command sqlite3 sqlite3
need_python_module sqlite3 libpython3-stdlib
# A FAT volume mounted through FUSE: the letter case of a real
# case-insensitive output volume.
need_command fusefat fusefat
need_command mkfs.vfat dosfstools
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
  deb=$(echo build/packages/quessel_"$version"-*_amd64.deb)
  python3 - "$zip" <<'PY' || return 1
import sys, zipfile
names = sorted(zipfile.ZipFile(sys.argv[1]).namelist())
want = ["README.md", "config.json", "quessel.exe"]
if names != want:
    sys.exit("%s holds %s, not %s" % (sys.argv[1], names, want))
PY
  local listed
  listed=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' ')
  local want="./usr/bin/quessel ./usr/lib/systemd/system/quessel.service ./usr/share/doc/quessel/README.md ./usr/share/doc/quessel/changelog.Debian.gz ./usr/share/doc/quessel/config.json ./usr/share/doc/quessel/copyright ./usr/share/lintian/overrides/quessel ./usr/share/man/man1/quessel.1.gz "
  if [ "$listed" != "$want" ]; then
    echo "$deb holds: $listed"
    return 1
  fi
  # lintian, the unit's exposure, the manual page, the maintainer scripts
  # and the service as its own account.
  scripts/check_deb.sh "$deb" || return 1
}
if ! check_packages; then
  echo "== FAILED: packages"
  status=1
fi

# The Windows installer: what it holds and registers, read back with
# msitools, then installed and removed by Wine's msiexec as an office's
# software distribution would.
echo "== checking the Windows installer"
check_msi() {
  local version msi files drive_c service source
  version=$(sed -n 's/^project(quessel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  msi=build/packages/quessel-$version-x64.msi
  [ -f "$msi" ] || { echo "$msi is missing"; return 1; }
  files=$(msiextract -l "$msi" | tr -d '\r' | sort | tr '\n' ' ')
  if [ "$files" != "quessel/README.md quessel/config.json quessel/quessel.exe " ]; then
    echo "$msi holds: $files"
    return 1
  fi
  local row
  row=$(printf '%s\t' Service quessel "quessel DBF to CSV" 16 2 1 "" "" \
    'NT SERVICE\quessel' "" 'service run --name quessel --dir "[DATADIR]."' Program)
  msiinfo export "$msi" ServiceInstall | tr -d '\r' | grep -qF "$row" ||
    { echo "$msi: no such service row"; msiinfo export "$msi" ServiceInstall; return 1; }
  # 400: 64-bit, never overwritten, never removed.
  msiinfo export "$msi" Component | tr -d '\r' |
    grep -q $'^Settings\t{[0-9A-F-]*}\tDATADIR\t400\t' ||
    { echo "$msi: config.json is not kept"; return 1; }
  # The executable's version as its resource gives it, or an upgrade may
  # keep the older file.
  msiinfo export "$msi" File | tr -d '\r' |
    grep -q $'^quessel.exe\tProgram\tquessel.exe\t[0-9]*\t'"$version.0"$'\t' ||
    { echo "$msi: quessel.exe has no version"; msiinfo export "$msi" File; return 1; }
  # Restarted a minute after each of three failures a day (1: restart),
  # also after ending with a status of its own (4: the flag), from
  # MsiConfigureServices between the service's making and its start.
  row=$(printf '%s\t' RestartService quessel 5 86400 "" "" '1[~]1[~]1' \
    '60000[~]60000[~]60000' Program)
  msiinfo export "$msi" MsiServiceConfigFailureActions | tr -d '\r' |
    grep -qxF "${row%$'\t'}" ||
    { echo "$msi: no failure actions"; msiinfo export "$msi" MsiServiceConfigFailureActions; return 1; }
  row=$(printf '%s\t' RestartOnExitCode quessel 5 4 1 Program)
  msiinfo export "$msi" MsiServiceConfig | tr -d '\r' | grep -qxF "${row%$'\t'}" ||
    { echo "$msi: no failure actions flag"; msiinfo export "$msi" MsiServiceConfig; return 1; }

  # The data folder's own access list: icacls run as SYSTEM once the
  # service's virtual account exists and before the service starts, only
  # while installing. 51: sets a property; 3122: an executable named by a
  # property (50), deferred (1024), not impersonated (2048), and without
  # 64, so a failing icacls fails the install.
  local actions sequence
  actions=$(msiinfo export "$msi" CustomAction | tr -d '\r')
  row=$(printf '%s\t' SetIcacls 51 ICACLS '[System64Folder]icacls.exe')
  grep -qxF "$row" <<<"$actions" ||
    { echo "$msi: no such action: $row"; echo "$actions"; return 1; }
  row=$(printf '%s\t' SecureData 3122 ICACLS \
    '"[DATADIR]." /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "NT SERVICE\quessel:(OI)(CI)M" *S-1-5-32-545:(OI)(CI)RX')
  grep -qxF "$row" <<<"$actions" ||
    { echo "$msi: no such action: $row"; echo "$actions"; return 1; }
  sequence=$(msiinfo export "$msi" InstallExecuteSequence | tr -d '\r')
  awk -F'\t' '
    { at[$1] = $3; when[$1] = $2 }
    END {
      ok = at["InstallServices"] != "" && at["StartServices"] != "" &&
        at["InstallServices"] < at["SetIcacls"] &&
        at["SetIcacls"] < at["SecureData"] &&
        at["SecureData"] < at["StartServices"] &&
        at["InstallServices"] < at["MsiConfigureServices"] &&
        at["MsiConfigureServices"] < at["StartServices"] &&
        when["SetIcacls"] == "NOT REMOVE" && when["SecureData"] == "NOT REMOVE"
      exit !ok
    }' <<<"$sequence" ||
    { echo "$msi: the data folder is not secured in sequence"; echo "$sequence"; return 1; }

  drive_c=$WINEPREFIX/drive_c
  rm -rf "$drive_c/ProgramData/quessel"
  wine msiexec /i "$msi" /qn || { echo "msiexec /i failed"; return 1; }
  service=$(wine reg query 'HKLM\System\CurrentControlSet\Services\quessel' | tr -d '\r')
  source=$(wine reg query \
    'HKLM\System\CurrentControlSet\Services\EventLog\Application\quessel' | tr -d '\r')
  local ok=1
  grep -q 'ImagePath.*C:\\Program Files\\quessel\\quessel.exe"\? service run --name quessel --dir "C:\\ProgramData\\quessel\\."$' <<<"$service" || ok=0
  grep -q 'ObjectName *REG_SZ *NT SERVICE\\quessel$' <<<"$service" || ok=0
  grep -q 'EventMessageFile *REG_[A-Z_]*SZ *C:\\Program Files\\quessel\\quessel.exe$' <<<"$source" || ok=0
  [ -f "$drive_c/Program Files/quessel/quessel.exe" ] || ok=0
  cmp -s packaging/config.json "$drive_c/ProgramData/quessel/config.json" || ok=0
  if [ $ok -eq 0 ]; then
    echo "after msiexec /i: $service $source"
    wine msiexec /x "$msi" /qn
    return 1
  fi
  # An edited configuration survives the uninstall.
  echo '{"interval": 60}' >"$drive_c/ProgramData/quessel/config.json"
  wine msiexec /x "$msi" /qn || { echo "msiexec /x failed"; return 1; }
  if wine reg query 'HKLM\System\CurrentControlSet\Services\quessel' >/dev/null 2>&1 ||
    wine reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\quessel' \
      >/dev/null 2>&1; then
    echo "msiexec /x left the service or its event source"
    return 1
  fi
  [ ! -e "$drive_c/Program Files/quessel" ] || { echo "msiexec /x left the program"; return 1; }
  [ "$(cat "$drive_c/ProgramData/quessel/config.json")" = '{"interval": 60}' ] ||
    { echo "msiexec /x did not keep config.json"; return 1; }
  rm -rf "$drive_c/ProgramData/quessel"
  check_msi_upgrade "$msi" "$version"
}
# A package of a newer version replaces the installed one, executable
# included: the newer one is built from a copy of the tree whose version
# is one patch level up.
check_msi_upgrade() {  # msi version
  local next tree build newer drive_c=$WINEPREFIX/drive_c ok=1
  next=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$2")
  tree=$(mktemp -d)
  git ls-files -z | xargs -0 tar -cf - | tar -xf - -C "$tree"
  sed -i "s/^project(quessel VERSION [0-9.]*/project(quessel VERSION $next/" \
    "$tree/CMakeLists.txt"
  build=$tree/build
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUESSEL_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    >/dev/null &&
    cmake --build "$build" --target quessel >/dev/null ||
    { echo "the newer build failed"; rm -rf "$tree"; return 1; }
  newer=$tree/quessel-$next-x64.msi
  make_msi "$build" "$tree" "$newer"
  rm -rf "$drive_c/ProgramData/quessel"
  wine msiexec /i "$1" /qn || { echo "msiexec /i failed"; ok=0; }
  echo '{"interval": 60}' >"$drive_c/ProgramData/quessel/config.json"
  wine msiexec /i "$newer" /qn || { echo "msiexec /i of $next failed"; ok=0; }
  local shown
  shown=$(wine "$drive_c/Program Files/quessel/quessel.exe" --version | tr -d '\r')
  [ "$shown" = "quessel $next" ] || { echo "after the upgrade: $shown"; ok=0; }
  [ "$(cat "$drive_c/ProgramData/quessel/config.json")" = '{"interval": 60}' ] ||
    { echo "the upgrade did not keep config.json"; ok=0; }
  wine msiexec /x "$newer" /qn || { echo "msiexec /x of $next failed"; ok=0; }
  [ ! -e "$drive_c/Program Files/quessel" ] || { echo "the upgrade left the program"; ok=0; }
  rm -rf "$tree" "$drive_c/ProgramData/quessel"
  [ $ok -eq 1 ]
}
if ! check_msi; then
  echo "== FAILED: Windows installer"
  status=1
fi
exit $status
