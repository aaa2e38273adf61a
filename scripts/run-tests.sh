#!/usr/bin/env bash
# Builds and runs the whole test suite. With --sanitize LIST (e.g. address,undefined or thread)
# it uses a separate build directory built with those sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  dir="build-${2//,/-}"
  extra=(-DKAVRO_SANITIZE="$2" -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
