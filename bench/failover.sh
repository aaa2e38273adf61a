#!/usr/bin/env bash
# WAN failover figures, in network namespaces of its own (tests/tools/failover/topology): a
# router with two WAN links to two gateway namespaces.
#  1. failover_bench: the time from the end of the check that crosses the down (up) threshold to
#     the return of `ip route del` (`add`), with the real ip and ping; then again with the pool
#     full of long jobs (a hanging archive tool, a stalled download) and blocking work.
#  2. the agent's resident memory with the engine watching both WANs, beside the same agent
#     with failover off, both confined (tests/tools/failover/confine: stand-ins for uci,
#     conntrack, service, pidof, kill and /sbin/reboot; /etc and /tmp as overlays).
# Prints figures, asserts nothing. Usage: bench/failover.sh [build-dir] [cycles]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cycles=${2:-5}
tools=$root/tests/tools/failover
. "$root/bench/proc_stats.sh"
name=kvfobench-$$
work=$(mktemp -d "$build/failover-bench-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  "$tools/topology" down "$name"
  rm -rf "$work"
}
trap cleanup EXIT
"$tools/topology" up "$name"

echo "== route change after the threshold-crossing check ($cycles cuts and restores of the primary)"
ip netns exec "$name-r" "$build/tests/failover/failover_bench" "$name" "$cycles"
echo "== the same with the pool full of long jobs and blocking work"
ip netns exec "$name-r" "$build/tests/failover/failover_bench" "$name" "$cycles" busy

mkdir -p "$work/uci"
cat >"$work/uci/network" <<NET
network.wan=interface
network.wan.device='wan1'
network.wan.metric='10'
network.wanb=interface
network.wanb.device='wan2'
network.wanb.metric='20'
NET
# Resident memory of the agent after 10 s with failover on or off.
rss() {
  cat >"$work/uci/kavro-agent" <<AGENT
kavro-agent.main=agent
kavro-agent.main.failover_enabled='$1'
kavro-agent.main.failover_check_interval='1'
kavro-agent.main.failover_startup_delay='0'
kavro-agent.main.failover_ping_targets='198.18.0.1'
kavro-agent.main.safety_reboot_enabled='0'
AGENT
  KAVRO_AGENT_STATE_FILE=$work/token.json ip netns exec "$name-r" unshare -m --propagation private \
    "$tools/confine" "$work" "$build/kavro-agent" --socket-url "" --api-addr 127.0.0.1:0 >"$work/agent-$1.log" 2>&1 &
  pid=$!
  sleep 10
  echo "failover_enabled=$1: $(mem)"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}
echo "== resident memory of the agent"
rss 0
rss 1
grep -c 'msg="Failover engine starting" component=failover interfaces=2' "$work/agent-1.log" >/dev/null ||
  echo "(the engine did not start with two WANs: see $work/agent-1.log)"
