#!/usr/bin/env bash
# Runs every fuzz target with libFuzzer (clang, address and undefined
# sanitizers) for the given number of seconds each, starting from the seed
# corpora in fuzz/corpus/. New inputs go to build/fuzz-corpus/<target>;
# a crash leaves its input in build/fuzz-artifacts/. Copy an input that
# found a bug into fuzz/corpus/<target>/ once fixed, so the replay in the
# normal tests keeps it fixed.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && mapfile -t TARGETS < fuzz/targets.txt
. scripts/lib/install.sh
need_command cmake cmake
need_command ninja ninja-build
need_command clang++ clang libclang-rt-dev
need_file /usr/src/googletest/CMakeLists.txt googletest
install_missing
CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUESSEL_FUZZ=ON -DQUESSEL_SANITIZE=ON -DQUESSEL_TESTS=OFF >/dev/null
cmake --build build/fuzz >/dev/null
mkdir -p build/fuzz-artifacts
status=0
for t in "${TARGETS[@]}"; do
  mkdir -p "build/fuzz-corpus/$t"
  log="build/fuzz-artifacts/$t.log"
  if build/fuzz/fuzz/fuzz_$t "build/fuzz-corpus/$t" "fuzz/corpus/$t" \
      -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build/fuzz-artifacts/$t-" >"$log" 2>&1; then
    result=ok
  else
    result=CRASH
    status=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "fuzz_$t: ${SECONDS_EACH}s, $execs executions, $result"
done
exit $status
