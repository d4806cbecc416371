#!/usr/bin/env bash
# Formats the C++ sources in the house style (.clang-format) with one pinned
# clang-format, so that every machine formats alike; with --check, changes
# nothing and exits 1 when a file is not formatted.
#
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/install.sh

# Debian 12's own version; a newer one formats some constructs differently.
CLANG_FORMAT=clang-format-14
need_command "$CLANG_FORMAT" "$CLANG_FORMAT"
install_missing

mapfile -d '' files < <(find src tests fuzz tools bench -type f \
  \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if [ "${1:-}" = --check ]; then
  if ! "$CLANG_FORMAT" --dry-run --Werror "${files[@]}"; then
    echo "Not formatted; run scripts/format.sh" >&2
    exit 1
  fi
else
  "$CLANG_FORMAT" -i "${files[@]}"
fi
