#!/bin/sh
# Latency of a discovered host through the network scan job: from nmap writing the host
# element on its terminal to the device event read off the socket by the panel stand-in on
# loopback (and to its hand-over to the socket client). nmap is stood in for by the bench
# program itself; the automatic pings go to loopback addresses.
# Usage: bench/scan_latency.sh [build-dir]
# Environment: SCAN_BENCH_HOSTS (200), SCAN_BENCH_INTERVAL_MS (20), SCAN_BENCH_NO_PINGS=1 to
# replace the real pings by an instant stand-in.
set -eu
build=${1:-build}
cmake --build "$build" --target scan_latency_bench -j2 >/dev/null
exec "$build/tests/scanner/scan_latency_bench"
