#!/usr/bin/env bash
# Installs what is needed, builds, and runs the agent on a development machine: the local API
# on loopback, its state under .run/, linked to the local panel stand-in, which also answers
# the public-address look-up (so a development run never reaches outside the machine).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_DEPS:-}" != "1" ]; then bash scripts/deps.sh; fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kavro-agent kavro-panel-standin
mkdir -p .run
export KAVRO_AGENT_STATE_FILE="$PWD/.run/state.json"
export KAVRO_AGENT_TUYA_DATA_DIR="$PWD/.run/tuya"
build/kavro-panel-standin --port 0 --app-key TeluvantPanel >.run/panel.log 2>&1 &
panel=$!
trap 'kill $panel 2>/dev/null || true' EXIT
url="" echo_url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^listening port=[0-9]* url=//p' .run/panel.log | head -n1)
  echo_url=$(sed -n 's/^echo url=//p' .run/panel.log | head -n1)
  [ -n "$url" ] && [ -n "$echo_url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "panel stand-in did not start:"; cat .run/panel.log; exit 1; }
cat >.run/kavro-agent.yaml <<YAML
# Written by scripts/run-agent.sh: the public-address look-up asks the panel stand-in.
netinfo:
  public_ip_url: "$echo_url"
  public_ip_fallback_url: ""
YAML
echo "panel stand-in at $url; what it receives goes to .run/panel.log"
build/kavro-agent --config .run/kavro-agent.yaml --api-addr 127.0.0.1:8743 --socket-url "$url" "$@"
