#!/bin/sh
# Tuya local protocol figures: pack/unpack throughput of 55AA/HMAC and 6699/GCM frames with a
# 200-byte payload, and full status queries (connect, negotiate, query, decode) against the
# device simulator on loopback.
# Usage: bench/tuya_frames.sh [build dir, default build] [frame iterations] [queries]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target tuya_frames_bench -j2 >/dev/null
"$BUILD/tests/tuya/tuya_frames_bench" "${2:-200000}" "${3:-200}"
