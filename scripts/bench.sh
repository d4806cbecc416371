#!/usr/bin/env bash
# Builds quessel for speed, installs the peer tools when missing, and runs
# the side-by-side benchmark (see scripts/bench.py for the options).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/install.sh
need_build_tools
need_command pgdbf pgdbf
need_file /usr/bin/time time
need_command ogr2ogr gdal-bin
need_python_module dbfread python3-dbfread
need_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
need_command wine wine wine64
install_missing --no-install-recommends
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUESSEL_TESTS=OFF >/dev/null
cmake --build build/bench --target quessel quessel-gen >/dev/null
# quessel.exe, timed under Wine beside the native build.
cmake -S . -B build/bench-windows -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUESSEL_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" >/dev/null
cmake --build build/bench-windows --target quessel >/dev/null
exec python3 scripts/bench.py "$@"
