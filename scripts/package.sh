#!/usr/bin/env bash
# Makes the packages with CPack: quessel-<version>-windows-x86_64.zip (the
# executable, the README, an example config.json) from the mingw-w64 build,
# the Windows installer quessel-<version>-x64.msi (see make_msi below),
# and the Debian package of the Linux build (the binary, the hardened
# systemd unit, the manual page, the README, an example config.json, the
# copyright and changelog, and the maintainer scripts that make the
# quessel account). They end up in build/packages/.
#
#   scripts/package.sh                  Release builds of their own
#   scripts/package.sh LINUX WINDOWS    packages of two configured build
#                                       directories (what scripts/test.sh
#                                       checks), built as they are
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

. scripts/lib/install.sh
need_build_tools
need_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64
need_command dpkg-deb dpkg
need_command x86_64-w64-mingw32-windmc binutils-mingw-w64-x86-64
need_msi_tools
install_missing

if [ $# -eq 2 ]; then
  linux=$1
  windows=$2
else
  linux=build/release-linux
  windows=build/release-windows
  cmake -S "$ROOT" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUESSEL_TESTS=OFF >/dev/null
  cmake -S "$ROOT" -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUESSEL_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" >/dev/null
fi

mkdir -p build/packages
for dir in "$linux" "$windows"; do
  cmake --build "$dir" -j "$JOBS" --target quessel
  rm -rf "$dir/packages"
  (cd "$dir" && cpack >/dev/null)
  cp "$dir"/packages/*.deb "$dir"/packages/*.zip build/packages/ 2>/dev/null || true
done
. scripts/lib/make_msi.sh
version=$(sed -n 's/^project(quessel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
make_msi "$windows" "$ROOT" "build/packages/quessel-$version-x64.msi"

ls build/packages
