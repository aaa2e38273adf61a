#!/usr/bin/env bash
# Builds the router release profile (-Os, link-time optimisation, unused sections dropped,
# stripped, no tests) in build-router and prints the executable's size and its sections.
# Usage: bench/size.sh [extra cmake arguments...]   (KAVRO_JOBS sets the build's jobs, default 2)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KAVRO_ROUTER_BUILD_DIR:-$ROOT/build-router}
JOBS=${KAVRO_JOBS:-2}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKAVRO_RELEASE_ROUTER=ON -DCMAKE_BUILD_TYPE=MinSizeRel "$@" >/dev/null
cmake --build "$BUILD" --target kavro-agent -j "$JOBS"

exe="$BUILD/kavro-agent"
bytes=$(stat -c %s "$exe")
echo "== $(file -b "$exe" | cut -d, -f1-2)"
awk -v b="$bytes" 'BEGIN { printf "kavro-agent: %d bytes, %.2f MB (%.2f MiB)\n", b, b / 1e6, b / 1048576 }'
size "$exe"
size -A "$exe" | awk 'NR > 2 && $2 > 4096 { printf "  %-20s %10d\n", $1, $2 }'
echo "shared libraries:"
readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
# Stripped means no symbol table is left in the file.
if readelf -S "$exe" | grep -q '\.symtab'; then
  echo "kavro-agent still has a symbol table" >&2
  exit 1
fi
