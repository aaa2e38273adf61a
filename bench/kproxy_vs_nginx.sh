#!/usr/bin/env bash
# The LAN proxy beside the peers a user would reach for, all in front of the same upstream and
# all on loopback: the upstream in an nginx of its own (one worker); nginx proxying with one
# worker, upstream keep-alive and sub_filter; Go's net/http/httputil.ReverseProxy with
# GOMAXPROCS=1, keeping 100 idle connections and replacing the base URL in text bodies as the
# agent does (built here from the standard library); the agent with its one loop. Three sizes at
# 32 connections: 1 KiB replies, a ~100 KB HTML page with 1 400 absolute links to rewrite, a
# 1 MB binary body. Each round runs the three proxies one after the other, so that a busy
# machine weighs on all of them alike; the medians of the rounds and the agent's ratios to each
# peer are printed, with the agent's private dirty memory at idle and at its peak under load.
# Beside the rates, each proxy's own CPU time per request (user and system, its processes only):
# a figure that a machine busy with other work moves far less than the rates.
# Everything runs in a network namespace of its own (loopback only), the agent confined in a
# mount namespace (tests/tools/failover/confine); root. Prints figures, asserts nothing.
# With PERF=1 the agent's first run of each case is also sampled with perf, and its busiest
# functions printed. CASES (a space-separated list of small.txt, page.html, big.bin) runs only
# those.
# Usage: [PERF=1] [CASES=...] bench/kproxy_vs_nginx.sh [build dir] [seconds per wrk run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
secs=${2:-5}
rounds=${3:-3}
conns=32
agent="$build/kavro-agent"
for tool in wrk nginx python3 curl go; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (apt-get install wrk nginx golang-go)" >&2; exit 1; }
done
[ -x "$agent" ] || { echo "no agent at $agent" >&2; exit 1; }
sync

dir=$(mktemp -d "$build/kproxy-bench-XXXXXX")
chmod 755 "$dir"  # nginx's workers read the files as another user
ns=kvproxybench-$$
up=18081; ngx=18082; gop=18083; api=18084

# The upstream's files.
mkdir -p "$dir/www" "$dir/up" "$dir/px"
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

common() {  # prefix
  cat <<EOF
worker_processes 1;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
EOF
}
{ common "$dir/up"; cat <<EOF
http {
  access_log off;
  client_body_temp_path $dir/up; proxy_temp_path $dir/up; fastcgi_temp_path $dir/up; uwsgi_temp_path $dir/up; scgi_temp_path $dir/up;
  types { text/html html; text/plain txt; application/octet-stream bin; }
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$up; root $dir/www; }
}
EOF
} >"$dir/up/nginx.conf"
{ common "$dir/px"; cat <<EOF
http {
  access_log off;
  client_body_temp_path $dir/px; proxy_temp_path $dir/px; fastcgi_temp_path $dir/px; uwsgi_temp_path $dir/px; scgi_temp_path $dir/px;
  keepalive_requests 1000000;
  upstream device { server 127.0.0.1:$up; keepalive 100; keepalive_requests 1000000; }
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
} >"$dir/px/nginx.conf"

mkdir -p "$dir/go"
cat >"$dir/go/go.mod" <<'EOF'
module goproxy

go 1.19
EOF
cat >"$dir/go/main.go" <<'EOF'
// A reverse proxy as one writes it with Go's standard library: the base URL replaced in text
// bodies (HTML, JSON, untyped), everything else streamed.
package main

import (
	"bytes"
	"io"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"strconv"
	"strings"
	"time"
)

func main() {
	up, err := url.Parse(os.Args[1])
	if err != nil {
		panic(err)
	}
	listen := os.Args[2]
	from, to := []byte("http://"+up.Host), []byte("http://"+listen)
	rp := httputil.NewSingleHostReverseProxy(up)
	rp.Transport = &http.Transport{MaxIdleConns: 100, MaxIdleConnsPerHost: 100, IdleConnTimeout: 90 * time.Second}
	rp.ModifyResponse = func(r *http.Response) error {
		ct := r.Header.Get("Content-Type")
		if ct != "" && !strings.Contains(ct, "text/html") && !strings.Contains(ct, "application/json") {
			return nil
		}
		b, err := io.ReadAll(r.Body)
		if err != nil {
			return err
		}
		r.Body.Close()
		b = bytes.ReplaceAll(b, from, to)
		r.Body = io.NopCloser(bytes.NewReader(b))
		r.ContentLength = int64(len(b))
		r.Header.Set("Content-Length", strconv.Itoa(len(b)))
		r.Header.Del("Transfer-Encoding")
		return nil
	}
	panic(http.ListenAndServe(listen, rp))
}
EOF
(cd "$dir/go" && GOFLAGS=-mod=mod GOPROXY=off go build -o "$dir/goproxy" .) || { echo "go build failed" >&2; exit 1; }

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
ip netns exec "$ns" nginx -p "$dir/up" -c "$dir/up/nginx.conf" 2>"$dir/up/start" & pids+=($!)
ip netns exec "$ns" nginx -p "$dir/px" -c "$dir/px/nginx.conf" 2>"$dir/px/start" & pids+=($!)
ngxpid=$!
GOMAXPROCS=1 ip netns exec "$ns" "$dir/goproxy" "http://127.0.0.1:$up" "127.0.0.1:$gop" 2>"$dir/go.log" & pids+=($!)
gopid=$!
mkdir -p "$dir/uci"
printf "kavro-agent.main=agent\nkavro-agent.main.failover_enabled='0'\n" >"$dir/uci/kavro-agent"
KAVRO_AGENT_STATE_FILE=$dir/state.json ip netns exec "$ns" unshare -m --propagation private \
  "$root/tests/tools/failover/confine" "$dir" "$build/kavro-agent" --socket-url "" \
  --api-addr "127.0.0.1:$api" >"$dir/agent.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do
  grep -q "Agent is running" "$dir/agent.log" 2>/dev/null && inns curl -sf -o /dev/null "http://127.0.0.1:$up/small.txt" &&
    inns curl -sf -o /dev/null "http://127.0.0.1:$gop/small.txt" && break
  sleep 0.1
done
inns curl -sf -o /dev/null "http://127.0.0.1:$ngx/small.txt" || { echo "the peers do not serve the files" >&2; exit 1; }
# The agent is the last process of the chain (unshare and confine exec it).
apid=$(pgrep -n -f "$build/kavro-agent --socket-url")
token=$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$dir/state.json")
reply=$(inns curl -s -H "Authorization: Bearer $token" -d "{\"upstream\":\"127.0.0.1:$up\",\"ttl\":3600}" \
  "http://127.0.0.1:$api/kproxy/start")
kp=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["session"]["public_port"])')
sleep 1

pid=$apid
. bench/proc_stats.sh
idle=$(dirty)
echo "agent idle with one session: private dirty ${idle} kB"

# The rewritten page must be the same through every proxy, apart from the port each names.
same() { inns curl -s "http://127.0.0.1:$1/page.html" | sed "s/127.0.0.1:$1/PROXY/g" | md5sum; }
k=$(same "$kp"); n=$(same "$ngx"); g=$(same "$gop")
[ "$k" = "$n" ] && [ "$k" = "$g" ] && echo "rewritten page: the same through all three" || echo "rewritten page: DIFFERS (agent $k nginx $n go $g)"

# CPU time so far (user and system, in clock ticks) of a process and its children.
cputicks() {
  local t=0 p
  for p in "$1" $(pgrep -P "$1"); do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
hz=$(getconf CLK_TCK)
run() {  # port path pid -> "req/s CPU-µs-per-request" (a run with failed requests is reported and counts as none)
  local before after
  before=$(cputicks "$3")
  inns wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$1$2" >"$dir/wrk.out"
  after=$(cputicks "$3")
  if grep -q "Non-2xx\|Socket errors" "$dir/wrk.out"; then
    echo "  port $1 $2: $(grep "Non-2xx\|Socket errors" "$dir/wrk.out" | tr -s ' ' | tr '\n' ' ')" >&2
  fi
  awk -v ticks=$((after - before)) -v hz="$hz" '/Requests\/sec/ {r = $2} / requests in / {n = $1} /Non-2xx/ {bad = 1}
    END {printf "%.0f %.0f\n", bad ? 0 : r, n ? ticks * 1e6 / hz / n : 0}' "$dir/wrk.out"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

peak=$idle
printf "\n%-28s %12s %12s %12s %9s %9s\n" "case ($conns conns, median of $rounds)" "agent req/s" "nginx req/s" "go req/s" "/nginx" "/go"
for c in "small.txt 1 KiB replies" "page.html 100 KB page, 1400 links" "big.bin 1 MB binary body"; do
  set -- $c
  path=$1 name="${*:2}"
  if [ -n "${CASES:-}" ] && [[ " $CASES " != *" $path "* ]]; then continue; fi
  : >"$dir/k"; : >"$dir/n"; : >"$dir/g"
  for _ in $(seq "$rounds"); do
    run "$kp" "/$path" "$apid" >>"$dir/k" &
    w=$!
    if [ "${PERF:-}" = 1 ] && [ ! -e "$dir/perf.$path" ]; then
      perf record -q -F 499 -g -p "$apid" -o "$dir/perf.$path" -- sleep "$secs" >/dev/null 2>&1 &
      perfpid=$!
    fi
    for _ in $(seq $((secs * 4))); do d=$(dirty); [ "$d" -gt "$peak" ] && peak=$d; sleep 0.25; done
    wait $w
    if [ -n "${perfpid:-}" ]; then
      wait "$perfpid" || true
      perfpid=
      echo "  agent's busiest functions ($path):"
      perf report -i "$dir/perf.$path" --no-children --stdio -g none --percent-limit 2 2>/dev/null |
        awk '/%/ && !/^#/ {printf "    %s\n", $0}' | head -15
    fi
    run "$ngx" "/$path" "$ngxpid" >>"$dir/n"
    run "$gop" "/$path" "$gopid" >>"$dir/g"
  done
  k=$(cut -d' ' -f1 "$dir/k" | median); n=$(cut -d' ' -f1 "$dir/n" | median); g=$(cut -d' ' -f1 "$dir/g" | median)
  awk -v name="$name" -v k="$k" -v n="$n" -v g="$g" \
    'BEGIN {printf "%-28s %12d %12d %12d %8.2fx %8.2fx\n", name, k, n, g, (n ? k / n : 0), (g ? k / g : 0)}'
  echo "  runs: agent $(cut -d' ' -f1 "$dir/k" | tr '\n' ' ')| nginx $(cut -d' ' -f1 "$dir/n" | tr '\n' ' ')| go $(cut -d' ' -f1 "$dir/g" | tr '\n' ' ')"
  k=$(cut -d' ' -f2 "$dir/k" | median); n=$(cut -d' ' -f2 "$dir/n" | median); g=$(cut -d' ' -f2 "$dir/g" | median)
  echo "  CPU per request (µs, median): agent $k | nginx $n | go $g"

done
echo "agent private dirty: peak ${peak} kB under load, $((peak - idle)) kB above idle"
