#!/usr/bin/env bash
# Builds quessel for speed, installs the peer tools when missing, and runs
# the side-by-side benchmark (see scripts/bench.py for the options).
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
command -v pgdbf >/dev/null || missing+=(pgdbf)
[ -x /usr/bin/time ] || missing+=(time)
command -v ogr2ogr >/dev/null || missing+=(gdal-bin)
/usr/bin/python3 -c 'import dbfread' 2>/dev/null || missing+=(python3-dbfread)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUESSEL_TESTS=OFF >/dev/null
cmake --build build/bench --target quessel quessel-gen >/dev/null
exec python3 scripts/bench.py "$@"
