#!/usr/bin/env bash
# The agent's local API beside nginx (one worker, a static JSON /health) in one run on the same
# machine: wrk at 1, 16 and 256 connections against each, with the ratio to nginx; the agent's
# threads at any load; its private dirty memory and wake-ups while idle without a panel link;
# and its memory with 2000 idle connections open and after they close.
# Usage: bench/api_vs_nginx.sh [build dir] [seconds per wrk run]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-5}
agent="$build/kavro-agent"
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (bash scripts/deps.sh)" >&2; exit 1; }
done
[ -x "$agent" ] || { echo "no agent at $agent (cmake --build $build --target kavro-agent)" >&2; exit 1; }
sync  # a freshly linked executable's pages would count as the agent's own dirty memory

dir=$(mktemp -d)
agent_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

KAVRO_AGENT_STATE_FILE="$dir/state.json" "$agent" --socket-url "" --api-addr "127.0.0.1:$agent_port" \
  >"$dir/agent.log" 2>&1 &
apid=$!
mkdir -p "$dir/nginx"
cat >"$dir/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
EOF
nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" 2>"$dir/nginx/start.log" &
npid=$!
trap 'kill $apid $npid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  grep -q "Agent is running" "$dir/agent.log" 2>/dev/null && [ -f "$dir/nginx/nginx.pid" ] && break
  sleep 0.1
done
grep -q "Agent is running" "$dir/agent.log" || { echo "agent did not start" >&2; cat "$dir/agent.log" >&2; exit 1; }
sleep 1

dirty() { awk '/^Private_Dirty/ {print $2}' /proc/$apid/smaps_rollup; }
threads() { ls /proc/$apid/task | wc -l; }
switches() { cat /proc/$apid/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }

idle_dirty=$(dirty)
s0=$(switches); sleep 10; s1=$(switches)
echo "agent idle, no panel link: private dirty ${idle_dirty} kB, threads $(threads), context switches in 10 s: $((s1 - s0))"

# One wrk run: "req/s p99_ms".
run_wrk() {
  local port=$1 conns=$2 out
  out=$(wrk -t"$(( conns < 2 ? 1 : 2 ))" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/health")
  echo "$out" | awk '
    /Requests\/sec/ {rps=$2}
    $1=="99%" {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               ms = (u=="us") ? v/1000 : (u=="s") ? v*1000 : v}
    END {printf "%.0f %.3f\n", rps, ms}'
}

max_threads=$(threads)
printf "\n%-6s %12s %12s %8s %11s %11s %8s\n" conns "agent req/s" "nginx req/s" ratio "agent p99" "nginx p99" ratio
for c in 1 16 256; do
  best_a=0; best_n=0; p_a=0; p_n=0
  # Alternating runs, the better of two each, so that a noisy neighbour hurts both alike.
  for _ in 1 2; do
    read -r r p < <(run_wrk "$agent_port" "$c")
    t=$(threads); [ "$t" -gt "$max_threads" ] && max_threads=$t
    if [ "${r%.*}" -gt "$best_a" ]; then best_a=${r%.*}; p_a=$p; fi
    read -r r p < <(run_wrk "$nginx_port" "$c")
    if [ "${r%.*}" -gt "$best_n" ]; then best_n=${r%.*}; p_n=$p; fi
  done
  awk -v c="$c" -v a="$best_a" -v n="$best_n" -v pa="$p_a" -v pn="$p_n" 'BEGIN {
    printf "%-6s %12d %12d %7.2fx %9.2fms %9.2fms %7.2fx\n", c, a, n, (n ? a/n : 0), pa, pn, (pn ? pa/pn : 0) }'
done
echo "agent threads at most: $max_threads (loop, pool, and the main thread that waits for signals)"

# Memory with 2000 idle connections open, and after they close.
sleep 2
base=$(dirty)
python3 - "$agent_port" "$apid" "$base" <<'PY'
import socket, sys, time
port, pid, base = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def dirty():
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Private_Dirty"):
            return int(line.split()[1])
conns = []
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(s)
time.sleep(2)
held = dirty()
print(f"2000 idle connections: private dirty {held} kB, {(held - base) * 1024 / 2000:.0f} bytes per connection")
for s in conns:
    s.close()
time.sleep(3)
after = dirty()
print(f"after they closed: private dirty {after} kB ({after - base:+d} kB against before)")
PY
echo "idle before the load runs: ${idle_dirty} kB"
