#!/usr/bin/env bash
# The LAN proxy beside nginx in front of the same upstream, in one run on the same machine: small
# replies (1 KB) at 16 connections, a 1 MB binary body, and a ~100 KB HTML page with 1400
# absolute links to rewrite (nginx with sub_filter); each figure with its ratio to nginx, and
# the agent's private dirty memory while it streams the 1 MB bodies at 16 connections.
# Usage: bench/kproxy_vs_nginx.sh [build dir] [seconds per wrk run]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-5}
agent="$build/kavro-agent"
for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (bash scripts/deps.sh)" >&2; exit 1; }
done
[ -x "$agent" ] || { echo "no agent at $agent" >&2; exit 1; }
sync

dir=$(mktemp -d)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
up=$(free_port); ngx=$(free_port); api=$(free_port)

# The upstream's files.
mkdir -p "$dir/www"
head -c 1024 /dev/zero | tr '\0' 'k' >"$dir/www/small.txt"
head -c 1048576 /dev/urandom >"$dir/www/big.bin"
python3 - "$dir/www/page.html" "$up" <<'PY'
import sys
path, port = sys.argv[1], sys.argv[2]
with open(path, "w") as f:
    f.write("<html><body>\n")
    for i in range(1400):
        f.write(f'<p>item {i:04d} <a href="http://127.0.0.1:{port}/items/{i}">open</a> lorem ipsum</p>\n')
    f.write("</body></html>\n")
PY

cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  types { text/html html; text/plain txt; application/octet-stream bin; }
  upstream device { server 127.0.0.1:$up; keepalive 100; }
  server { listen 127.0.0.1:$up; root $dir/www; }
  server {
    listen 127.0.0.1:$ngx;
    location / {
      proxy_pass http://device;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Accept-Encoding "";
      sub_filter 'http://127.0.0.1:$up' 'http://127.0.0.1:$ngx';
      sub_filter_once off;
      sub_filter_types text/html;
    }
  }
}
EOF
nginx -p "$dir" -c "$dir/nginx.conf" 2>"$dir/nginx.start" &
npid=$!
KAVRO_AGENT_STATE_FILE="$dir/state.json" "$agent" --socket-url "" --api-addr "127.0.0.1:$api" >"$dir/agent.log" 2>&1 &
apid=$!
trap 'kill $apid $npid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  grep -q "Agent is running" "$dir/agent.log" 2>/dev/null && curl -sf -o /dev/null "http://127.0.0.1:$up/small.txt" && break
  sleep 0.1
done
token=$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$dir/state.json")
reply=$(curl -s -H "Authorization: Bearer $token" -d "{\"upstream\":\"127.0.0.1:$up\",\"ttl\":3600}" \
  "http://127.0.0.1:$api/kproxy/start")
kp=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["session"]["public_port"])')
sleep 1

pid=$apid
. bench/proc_stats.sh
idle=$(dirty)
echo "agent idle with one session: private dirty ${idle} kB"

# The rewritten page must match nginx's, apart from the port each names.
a=$(curl -s "http://127.0.0.1:$kp/page.html" | sed "s/127.0.0.1:$kp/PROXY/g" | md5sum)
b=$(curl -s "http://127.0.0.1:$ngx/page.html" | sed "s/127.0.0.1:$ngx/PROXY/g" | md5sum)
[ "$a" = "$b" ] && echo "rewritten page: same as nginx's" || echo "rewritten page: DIFFERS from nginx's"

run() {  # port path conns -> "req/s MB/s"
  wrk -t2 -c"$3" -d"${secs}s" "http://127.0.0.1:$1$2" | awk '
    /Requests\/sec/ {r=$2}
    /Transfer\/sec/ {t=$2; if (t ~ /GB/) t*=1024; else if (t ~ /KB/) t/=1024; else t+=0}
    END {printf "%.0f %.1f\n", r, t}'
}

printf "\n%-22s %14s %14s %8s\n" case "kproxy req/s" "nginx req/s" ratio
for c in "small.txt 16 1KB replies, 16 conns" "big.bin 16 1MB body, 16 conns" "page.html 16 100KB page rewrite, 16 conns"; do
  set -- $c
  path=$1 conns=$2 name="${*:3}"
  best_k=0 best_n=0 peak=$idle
  for _ in 1 2; do
    run "$kp" "/$path" "$conns" >"$dir/k" &
    w=$!
    for _ in $(seq $((secs * 4))); do d=$(dirty); [ "$d" -gt "$peak" ] && peak=$d; sleep 0.25; done
    wait $w
    read -r r _ <"$dir/k"; [ "$r" -gt "$best_k" ] && best_k=$r
    read -r r _ < <(run "$ngx" "/$path" "$conns"); [ "$r" -gt "$best_n" ] && best_n=$r
  done
  awk -v n="$name" -v k="$best_k" -v g="$best_n" 'BEGIN {printf "%-22s %14d %14d %7.2fx\n", n, k, g, (g ? k/g : 0)}'
  [ "$path" = big.bin ] && echo "  agent private dirty while streaming: peak ${peak} kB, $((peak - idle)) kB above idle"
done
