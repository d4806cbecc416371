#!/usr/bin/env bash
# Builds the service and starts it on a ready demo folder: a few generated
# tables (one in a subdirectory, one broken) and a config.json with a short
# interval. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/lib/install.sh
need_build_tools
install_missing
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUESSEL_TESTS=OFF >/dev/null
cmake --build build/demo --target quessel quessel-gen >/dev/null

DEMO=$ROOT/demo/work
rm -rf "$DEMO"
mkdir -p "$DEMO/tables/branch"
GEN=build/demo/tools/quessel-gen
$GEN table "$DEMO/tables/customers.dbf" --records 1000 --seed 1
$GEN table "$DEMO/tables/orders.dbf" --records 20000 --seed 2 --format vfp
$GEN table "$DEMO/tables/branch/stock.DBF" --records 500 --seed 3
printf 'not a table' > "$DEMO/tables/branch/broken.dbf"
cat > "$DEMO/config.json" <<'JSON'
{
  "watch_dir": "tables",
  "output_dir": "csv",
  "interval": 5,
  "overwrite": false
}
JSON
echo "Demo folder: $DEMO (CSV files appear in $DEMO/csv; Ctrl-C ends the service)"
echo
cd "$DEMO"
exec "$ROOT/build/demo/quessel"
