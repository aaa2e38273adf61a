#!/usr/bin/env bash
# The LAN proxy's memory under bodies that would hold it: the agent's private dirty memory
# (smaps_rollup) at idle, at its peak while the loads run together, and after they have ended,
# with the latency of /health sampled throughout. The loads, through one proxy session to a
# local upstream:
#   - 8 clients fetching a 20 MB body without a type (one to rewrite, held up to the budget),
#   - 20 clients that ask for an HTML body over 8 MiB and never read,
#   - 10 clients that ask for a gzip body without a type and never read,
#   - 1 client that reads a large binary body at 1 MB/s (200 MB unless told).
# Everything runs in a network namespace of its own (loopback only), the agent confined in a
# mount namespace (tests/tools/failover/confine); root. Prints figures, asserts nothing.
# Usage: bench/kproxy_memory.sh [build dir] [MB for the slow reader] [seconds the stalled clients hold]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
slow_mb=${2:-200}
hold=${3:-20}
[ -x "$build/kavro-agent" ] || { echo "no agent at $build/kavro-agent" >&2; exit 1; }
dir=$(mktemp -d "$build/kproxy-memory-XXXXXX")
ns=kvproxymem-$$
up=18091; api=18092
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
inns() { ip netns exec "$ns" "$@"; }

# The upstream: bodies made as they are sent, so that it holds none of them itself.
cat >"$dir/upstream.py" <<'PY'
import gzip, http.server, sys
CHUNK = b"a" * 65536
ZIPPED = gzip.compress(b"z" * (64 << 20), 9)  # 64 MiB of text in a few tens of kB
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def body(self, n, ctype=None, chunk=CHUNK):
        self.send_response(200)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        try:
            while n > 0:
                part = chunk[:n]
                self.wfile.write(part)
                n -= len(part)
        except OSError:
            pass
    def do_GET(self):
        if self.path == "/untyped":
            return self.body(20 << 20)
        if self.path == "/page":
            return self.body(9 << 20, "text/html")
        if self.path == "/zipped":
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(ZIPPED)))
            self.end_headers()
            try:
                self.wfile.write(ZIPPED)
            except OSError:
                pass
            return
        if self.path.startswith("/large/"):
            return self.body(int(self.path[7:]) << 20, "application/octet-stream")
        self.body(2, "text/plain", b"ok")
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
ip netns exec "$ns" python3 "$dir/upstream.py" "$up" & pids+=($!)
mkdir -p "$dir/uci"
printf "kavro-agent.main=agent\nkavro-agent.main.failover_enabled='0'\n" >"$dir/uci/kavro-agent"
KAVRO_AGENT_STATE_FILE=$dir/state.json ip netns exec "$ns" unshare -m --propagation private \
  "$root/tests/tools/failover/confine" "$dir" "$build/kavro-agent" --socket-url "" \
  --api-addr "127.0.0.1:$api" >"$dir/agent.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do
  grep -q "Agent is running" "$dir/agent.log" 2>/dev/null && inns curl -sf -o /dev/null "http://127.0.0.1:$up/" && break
  sleep 0.1
done
pid=$(pgrep -n -f "$build/kavro-agent --socket-url")
token=$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$dir/state.json")
reply=$(inns curl -s -H "Authorization: Bearer $token" -d "{\"upstream\":\"127.0.0.1:$up\",\"ttl\":3600}" \
  "http://127.0.0.1:$api/kproxy/start")
kp=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["session"]["public_port"])')
inns curl -s -o /dev/null "http://127.0.0.1:$kp/"
sleep 1
. bench/proc_stats.sh
idle=$(dirty)
echo "agent idle with one session: private dirty ${idle} kB"

# Clients that ask and never read: a small receive buffer, held open for the given time.
cat >"$dir/stall.py" <<'PY'
import socket, sys, time
port, path, n, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
socks = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: p\r\n\r\n".encode())
    socks.append(s)
time.sleep(hold)
for s in socks:
    s.close()
PY

start=$(date +%s.%N)
loads=()
for _ in $(seq 8); do
  inns curl -s -o /dev/null -w "untyped 20 MB: %{size_download} bytes in %{time_total} s\n" "http://127.0.0.1:$kp/untyped" & loads+=($!)
done
inns python3 "$dir/stall.py" "$kp" /page 20 "$hold" & loads+=($!)
inns python3 "$dir/stall.py" "$kp" /zipped 10 "$hold" & loads+=($!)
inns curl -s -o /dev/null --limit-rate 1M -w "slow reader: %{size_download} bytes in %{time_total} s\n" \
  "http://127.0.0.1:$kp/large/$slow_mb" & loads+=($!)

peak=$idle
lat=()
running() { for p in "${loads[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
while running; do
  d=$(dirty); [ "$d" -gt "$peak" ] && peak=$d
  lat+=("$(inns curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$api/health")")
  sleep 0.5
done
wait "${loads[@]}" 2>/dev/null || true
sleep 2
after=$(dirty)
printf '%s\n' "${lat[@]}" | sort -n | awk -v secs="$(echo "$(date +%s.%N) - $start" | bc)" '
  {v[NR] = $1 * 1000} END {printf "/health: %d samples over %.0f s, median %.1f ms, worst %.1f ms\n", NR, secs, v[int((NR + 1) / 2)], v[NR]}'
echo "private dirty: idle ${idle} kB, peak ${peak} kB under load ($((peak - idle)) kB above idle), after ${after} kB ($((after - idle)) kB above idle)"
echo "(targets: peak at most the 8 MiB budget + 2 MB above idle, after at most 2 MB above idle, /health within 20 ms)"
