#!/usr/bin/env bash
# Resident memory (private dirty, and the largest mappings) and wake-ups of the agent linked to
# the panel stand-in and heartbeating. The router build: bench/agent_linked.sh build-router
# (the panel stand-in is taken from build/ when the directory has none).
# Usage: bench/agent_linked.sh [build dir, default build] [seconds to watch, default 65]
# Build first: cmake --build <build dir> --target kavro-agent kavro-panel-standin
set -euo pipefail
. "$(dirname "$0")/proc_stats.sh"
build=${1:-build}
secs=${2:-65}
dir=$(mktemp -d)
panel="" pid=""
trap 'kill $pid $panel 2>/dev/null || true; rm -rf "$dir"' EXIT
export KAVRO_AGENT_STATE_FILE="$dir/state.json" KAVRO_AGENT_TUYA_DATA_DIR="$dir/tuya"

standin="$build/kavro-panel-standin"
[ -x "$standin" ] || standin=build/kavro-panel-standin
"$standin" --port 0 --app-key TeluvantPanel >"$dir/panel.log" 2>&1 & panel=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^listening port=[0-9]* url=//p' "$dir/panel.log" | head -n1)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "panel stand-in did not start" >&2; cat "$dir/panel.log" >&2; exit 1; }

"$build/kavro-agent" --socket-url "$url" --api-addr 127.0.0.1:0 >"$dir/agent.log" 2>&1 & pid=$!
for _ in $(seq 200); do grep -q 'presence.connected' "$dir/panel.log" && break; sleep 0.05; done
grep -q 'presence.connected' "$dir/panel.log" || { echo "agent did not link" >&2; cat "$dir/agent.log" >&2; exit 1; }
sleep 2
beats() { grep -c 'presence.heartbeat' "$dir/panel.log" || true; }
echo "linked resident memory: $(mem), threads: $(threads)"
echo "private dirty: $(dirty) kB; the five mappings with the most resident memory:"
largest_mappings 5
before=$(switches) beats_before=$(beats)
sleep "$secs"
after=$(switches)
echo "after ${secs} s linked: resident memory $(mem), private dirty $(dirty) kB, threads: $(threads)"
echo "context switches in ${secs} s: $((after - before)); heartbeats received meanwhile: $(( $(beats) - beats_before ))"
echo "(timers in that window: a heartbeat every 25 s and a WebSocket ping every 30 s)"
