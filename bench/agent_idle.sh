#!/usr/bin/env bash
# Start-up time, idle resident memory and idle wake-ups of the agent without a panel link.
# Usage: bench/agent_idle.sh [path/to/kavro-agent] [extra agent args...]
set -euo pipefail
. "$(dirname "$0")/proc_stats.sh"
bin=${1:-build/kavro-agent}
shift || true
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
export KAVRO_AGENT_STATE_FILE="$dir/state.json"
# First run creates the token; time the ordinary start with an existing one.
"$bin" --socket-url "" --api-addr 127.0.0.1:0 "$@" >/dev/null 2>&1 & pid=$!
sleep 0.5; kill -TERM $pid; wait $pid || true

runs=10 total=0
for _ in $(seq $runs); do
  start=$(date +%s%N)
  coproc AGENT { exec "$bin" --socket-url "" --api-addr 127.0.0.1:0 "$@" 2>&1; }
  pid=$AGENT_PID
  while IFS= read -r line <&"${AGENT[0]}"; do
    case "$line" in *"Agent is running"*) break;; esac
  done
  end=$(date +%s%N)
  total=$((total + end - start))
  kill -TERM $pid; wait $pid || true
done
echo "start to \"Agent is running.\": $((total / runs / 1000)) us (mean of $runs, includes process start)"

"$bin" --socket-url "" --api-addr 127.0.0.1:0 "$@" >"$dir/out" 2>&1 & pid=$!
until grep -q "Agent is running" "$dir/out"; do sleep 0.01; done
sleep 1
before=$(switches)
sleep 10
after=$(switches)
echo "idle resident memory: $(mem)"
echo "threads: $(threads)"
echo "context switches in 10 s of idling: $((after - before))"
