#!/usr/bin/env bash
# Installs what is needed, builds, and runs the agent on a development machine: the local API
# on loopback, its state under .run/, linked to the local panel stand-in when it is built.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_DEPS:-}" != "1" ]; then bash scripts/deps.sh; fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kavro-agent kavro-panel-standin
mkdir -p .run
export KAVRO_AGENT_STATE_FILE="$PWD/.run/state.json"
export KAVRO_AGENT_TUYA_DATA_DIR="$PWD/.run/tuya"
url=""
if [ -x build/kavro-panel-standin ]; then
  build/kavro-panel-standin --port 0 --app-key TeluvantPanel >.run/panel.log 2>&1 &
  panel=$!
  trap 'kill $panel 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening port=[0-9]* url=//p' .run/panel.log | head -n1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "panel stand-in did not start:"; cat .run/panel.log; exit 1; }
  echo "panel stand-in at $url; what it receives goes to .run/panel.log"
fi
build/kavro-agent --api-addr 127.0.0.1:8743 --socket-url "$url" "$@"
