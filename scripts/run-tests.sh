#!/usr/bin/env bash
# Installs what is needed (apt, unless SKIP_DEPS=1), builds and runs the whole test suite. With
# --sanitize LIST (e.g. address,undefined or thread) it uses a separate build directory built
# with those sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_DEPS:-}" != "1" ]; then bash scripts/deps.sh; fi
dir=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  dir="build-${2//,/-}"
  extra=(-DKAVRO_SANITIZE="$2" -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
