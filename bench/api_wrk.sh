#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of "/health" and "/" under wrk on loopback
# with 1, 16 and 256 connections, and the server's resident memory idle, during and after load.
# Usage: bench/api_wrk.sh [path/to/api_bench_server] [seconds per run]
# Build first: cmake --build <build dir> --target api_bench_server
set -euo pipefail
. "$(dirname "$0")/proc_stats.sh"
bin=${1:-build/tests/api/api_bench_server}
secs=${2:-5}
token=agent-0123456789abcdef0123456789abcdef
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no server binary at $bin" >&2; exit 1; }

dir=$(mktemp -d)
"$bin" 127.0.0.1:0 "$token" >"$dir/out" 2>"$dir/log" & pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 200); do grep -q listening "$dir/out" && break; sleep 0.05; done
port=$(awk '/listening/ {print $2}' "$dir/out")
[ -n "$port" ] || { echo "server did not start" >&2; cat "$dir/log" >&2; exit 1; }

rss() { awk '/^VmRSS/ {r=$2} /^RssAnon/ {a=$2} END {print r " kB (anon " a ")"}' /proc/$pid/status; }
echo "server pid $pid on 127.0.0.1:$port; idle RSS $(rss), threads $(threads)"

cat >"$dir/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA

printf "%-8s %6s %12s %10s %14s %8s\n" path conns "req/s" "p99" "RSS during" threads
for path in /health /; do
  for c in 1 16 256; do
    t=$(( c < 2 ? 1 : 2 ))
    wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$dir/auth.lua" "http://127.0.0.1:$port$path" >"$dir/wrk" 2>&1 &
    wpid=$!
    sleep $(( secs / 2 + 1 ))
    during=$(rss); th=$(threads)
    wait $wpid
    rps=$(awk '/Requests\/sec/ {print $2}' "$dir/wrk")
    p99=$(awk '$1=="99%" {print $2}' "$dir/wrk")
    errs=$(awk '/Non-2xx|Socket errors/ {print}' "$dir/wrk" | tr '\n' ' ')
    printf "%-8s %6s %12s %10s %14s %8s %s\n" "$path" "$c" "$rps" "$p99" "$during" "$th" "$errs"
  done
done
sleep 2
echo "after load: RSS $(rss), threads $(threads)"
