#!/usr/bin/env bash
# Hostile clients against the running agent, in a network namespace of its own (loopback only)
# and confined in a mount namespace (tests/tools/failover/confine: stand-ins for uci, service,
# reboot and the rest; /etc and /tmp as overlays). The agent runs at 4 096 descriptors, a
# router's usual limit. bench/hostile_clients.py replays
#   - 300 connections stalled in a 1 MB body, without a token,
#   - 4 200 connections stalled in their request head,
#   - 200 proxy requests with a 40 KB path to a session in front of a local upstream,
# and prints for each the agent's private memory, its descriptors, the log's growth and the worst
# latency of /health and of an authenticated request, sampled every second. Prints figures,
# asserts nothing; root (namespaces). Usage: bench/hostile.sh [build-dir] [seconds per phase]
# KAVRO_HOSTILE_PHASES picks phases and their order (default bodies,fds,paths); KAVRO_HOSTILE_PAUSE=1
# keeps the agent running after them until Enter, for a look at it (gdb, /proc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
hold=${2:-15}
tools=$root/tests/tools/failover
ns=kvhostile-$$
work=$(mktemp -d "$build/hostile-bench-XXXXXX")
pid=
upstream=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$upstream" ]; then kill "$upstream" 2>/dev/null || true; wait "$upstream" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
inns() { ip netns exec "$ns" "$@"; }

mkdir -p "$work/uci"
printf "kavro-agent.main=agent\nkavro-agent.main.failover_enabled='0'\n" >"$work/uci/kavro-agent"
KAVRO_AGENT_STATE_FILE=$work/state.json inns unshare -m --propagation private \
  prlimit --nofile=4096:4096 -- "$tools/confine" "$work" "$build/kavro-agent" --socket-url "" \
  --api-addr 127.0.0.1:0 >"$work/agent.log" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q "Agent is running" "$work/agent.log" && break; sleep 0.05; done
port=$(sed -n 's/.*msg="API server listening" port=\([0-9]*\).*/\1/p' "$work/agent.log" | head -1)
token=$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$work/state.json")
# The agent is the last process of the chain (unshare, prlimit and confine exec it).
agent=$(pgrep -n -f "$build/kavro-agent --socket-url" || echo "$pid")
echo "agent pid $agent on 127.0.0.1:$port in netns $ns, descriptor limit $(awk '/open files/ {print $4}' /proc/$agent/limits)"

# A small upstream for the proxy session, inside the namespace: it redirects every path to
# itself under its own address, so that each reply has a link for the proxy to rewrite (and a
# note to log).
inns python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", "http://127.0.0.1:18080" + self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer.max_request_line = 1 << 20
http.server.ThreadingHTTPServer(("127.0.0.1", 18080), H).serve_forever()
' >/dev/null 2>&1 &
upstream=$!
sleep 0.5
reply=$(inns curl -s -H "Authorization: Bearer $token" -d '{"upstream":"http://127.0.0.1:18080","source_dev":"lo","ttl":120}' \
  "http://127.0.0.1:$port/kproxy/start" || true)
proxy_port=$(echo "$reply" | sed -n 's/.*"public_port":\([0-9]*\).*/\1/p')
[ -n "$proxy_port" ] || { echo "proxy session: $reply"; proxy_port=0; }

inns python3 "$root/bench/hostile_clients.py" "$agent" "$port" "$token" "$work/agent.log" "$proxy_port" "$hold" \
  "${KAVRO_HOSTILE_PHASES:-bodies,fds,paths}"
if [ "${KAVRO_HOSTILE_PAUSE:-}" = 1 ]; then echo "agent $agent kept running: Enter ends it"; read -r _; fi
echo "log lines: $(wc -l <"$work/agent.log"), 'Accept failed' lines: $(grep -c 'Accept failed' "$work/agent.log" || true)"
