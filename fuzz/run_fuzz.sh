#!/bin/sh
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers on) and
# runs each for a short while. Usage: fuzz/run_fuzz.sh [seconds per target, default 20]
# Skips with status 0 when clang is not installed; a crash found exits non-zero.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KAVRO_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECS=${1:-20}
TARGETS=${KAVRO_FUZZ_TARGETS:-tuya_frame_fuzz tuya_discovery_fuzz tuya_cloud_fuzz tool_output_fuzz failover_fuzz updater_fuzz http_head_fuzz kproxy_stream_fuzz config_file_fuzz proxy_rewrite_fuzz}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not installed: fuzzing skipped"
  exit 0
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKAVRO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD" --target $TARGETS -j2

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
seeds() {
  # A few well-formed frames so the run starts past the prefix and length checks.
  mkdir -p "$1"
  for hex in \
    000055aa000000010000000a0000000d68656c6c6f06ed37d70000aa55 \
    000055aa000000020000000d0000002968656c6c6f1c8d32ef9c0c2afba03fff9f3c7bc4c089bdeee1a8a0791d4153459d94df7f890000aa55 \
    00006699000000000003000000100000002e000102030405060708090a0b861da06d6d56014dca172520b4e9c5487daaef09eab969c28b8f3af278630721920000009966; do
    printf '%s' "$hex" | xxd -r -p >"$1/$(printf '%s' "$hex" | cut -c1-24)"
  done
}

discovery_seeds() {
  # The discovery target's first byte picks the reader (0: datagram); device announcements in
  # the 55AA/ECB and 6699/GCM forms and a plain JSON broadcast.
  for hex in \
    00000055aa00000000000000130000007c00000000d09766676f3369eb10b5e9f132fd802a70172896956a9e330910344d11ac363fbbadc06c25bf6933f127c9c9ca0ac5162653c850b055fc112f05a1347e26f0fe7e6fd47351a96972bdc91a04690e1ee12ede104287ecf57108d6d2eedba67df07a23e3b2249f5adf48a714f851aaf4395f9fda120000aa55 \
    0000006699000000000007000000130000008c0102030405060708090a0b0ce832b6aa9df057105623e54c25134c744e2fff5683de91732b13e69622be134cfc1a64b1265a13bad51e625ef95e628b594294ec2e7a401f70a2c805ac615e52a62c7a4892210b9511d46f79266727823db210911a5166a5c10a3a722a5fdc23d2182df819e886e32eafdc48802fc2839c202d630478b7d2b6ac5e4ff10ccaf800009966 \
    007b226970223a223139322e3136382e312e3530222c2267774964223a2262663031222c2276657273696f6e223a22332e33227d; do
    printf '%s' "$hex" | xxd -r -p >"$1/disc-$(printf '%s' "$hex" | cut -c1-26)"
  done
}

tool_seeds() {
  # The first byte picks the chunk size of the streamed report; then tool output as it comes.
  mkdir -p "$1"
  printf '\017<?xml version="1.0"?>\n<nmaprun><taskprogress task="Ping Scan" percent="50.00" remaining="2"/><host><status state="up"/><address addr="10.0.0.2" addrtype="ipv4"/><address addr="AA:BB:CC:DD:EE:FF" addrtype="mac" vendor="X"/><hostnames><hostname name="a.lan" type="PTR"/></hostnames></host><runstats/></nmaprun>\n' >"$1/nmap"
  printf '\003<nmaprun><host><status state="up"/><address addr="10.0.0.3" addrtype="ipv4"/><ports><port protocol="tcp" portid="80"><state state="open"/><service name="http"/></port></ports></host></nmaprun>' >"$1/ports"
  printf '\001--- 10.0.0.1 ping statistics ---\n3 packets transmitted, 3 received, 0%% packet loss, time 2003ms\nrtt min/avg/max/mdev = 0.041/0.050/0.061/0.008 ms\n' >"$1/ping"
  printf '\001[{"ifname":"br-lan","operstate":"UP","address":"aa:bb:cc:dd:ee:ff","addr_info":[{"family":"inet","local":"192.168.1.1","prefixlen":24}]}]' >"$1/ip"
  printf "\001network.lan=interface\nnetwork.lan.ipaddr='192.168.1.1'\nfirewall.@zone[0].network='lan' 'iot'\n" >"$1/uci"
}

http_seeds() {
  # Requests as clients send them: routed and unrouted, a body by length and chunked, pipelined.
  mkdir -p "$1"
  printf 'GET / HTTP/1.1\r\nHost: a\r\n\r\n' >"$1/get"
  printf 'POST /whole HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello' >"$1/post"
  printf 'POST /stream HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n5\r\nhello\r\n0\r\n\r\n' >"$1/chunked"
  printf 'GET http://a/?x=1 HTTP/1.0\r\n\r\nGET /none HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n' >"$1/pipelined"
}

kproxy_seeds() {
  # The first byte picks the size of the pieces the stream comes in; then the agent's event
  # stream: snapshots from starting to stopped, with log lines.
  mkdir -p "$1"
  {
    printf '\006'
    printf 'data: {"data":{"sequence":1,"session":{"state":"starting","detail":"binding"},"logs":[]}}\n\n'
    printf 'data: {"data":{"sequence":2,"session":{"state":"ready","detail":"ok","public_url":"http://192.168.1.1:9000"},"logs":["rewrote Location"]}}\r\n'
    printf ': keep-alive\n'
    printf 'data: {"data":{"sequence":3,"session":{"state":"stopped"},"logs":["rewrote Location","done"]}}\n'
  } >"$1/session"
  printf '\077data: {"data":{"sequence":1}}\n' >"$1/idle"
}

failover_seeds() {
  # The first byte picks the reader: uci show, default routes, addresses, netifd's dump, the
  # state file, and all four tool outputs at once (cut at NUL bytes).
  mkdir -p "$1"
  uci="kavro-agent.agent=agent\nkavro-agent.agent.check_interval='5'\nnetwork.wan=interface\nnetwork.wan.device='eth1'\nnetwork.wan.metric='10'\nnetwork.wan.dns='192.0.2.53'\n"
  routes='[{"dst":"default","gateway":"192.0.2.1","dev":"eth1","metric":10,"protocol":"static"}]'
  addrs='[{"ifname":"eth1","addr_info":[{"family":"inet","local":"192.0.2.2","prefixlen":24}]}]'
  dump='{"interface":[{"interface":"wan","up":true,"l3_device":"eth1","route":[{"target":"0.0.0.0","mask":0,"nexthop":"192.0.2.1"}]}]}'
  printf "\000$uci" >"$1/uci"
  printf '\001%s' "$routes" >"$1/routes"
  printf '\002%s' "$addrs" >"$1/addrs"
  printf '\003%s' "$dump" >"$1/dump"
  printf '\004{"last_reboot_ts":1767000000,"conn_restored":false,"interfaces":{"wan":{"online":true,"since":1767000000}}}' >"$1/state"
  { printf "\005$uci"; printf '\000%s\000%s\000%s' "$routes" "$addrs" "$dump"; } >"$1/discover"
}

updater_seeds() {
  # The first byte picks the reader: the helper's status file, an offer, two versions.
  mkdir -p "$1"
  printf '\000{"phase":"done","target_version":"2.0.1","message":"installed"}' >"$1/status"
  printf '\001{"type":"kavro_agent.update.offer","version":"2.0.1","url":"https://x/kavro-agent.ipk","sha256":"%064d","min_idle_seconds":60}' 0 >"$1/offer"
  printf '\002v1.2.3\0001.10.0-rc1' >"$1/versions"
}

cloud_seeds() {
  # The first byte picks the reader (low two bits) and the skeleton (the rest): whole replies.
  mkdir -p "$1"
  devices='{"result":{"devices":[{"id":"bf01","local_key":"0123456789abcdef","name":"Lamp","ip":"192.0.2.9"}],"has_more":false},"success":true}'
  printf '\000{"result":{"access_token":"t","expire_time":7200,"refresh_token":"r","uid":"u"},"success":true,"t":1}' >"$1/token"
  printf '\001%s' "$devices" >"$1/page"
  printf '\002%s' "$devices" >"$1/sync"
  printf '\003aGVsbG8=' >"$1/base64"
}

config_seeds() {
  # The first byte picks the file: even, the YAML configuration; odd, the token state file.
  mkdir -p "$1"
  printf '\000debug: true\nsocket:\n  url: "wss://x/app"\n  client_id: abc\napi:\n  addr: 127.0.0.1:8743\nfailover:\n  ping_targets: [8.8.8.8, 1.1.1.1]\n  check_interval: 0x10\n' >"$1/yaml"
  printf '\000{"Socket": {"URL": "wss://y"}, "failover": {"enabled": "on"}}' >"$1/json"
  printf '\001{"token":"agent-0123456789abcdef0123456789abcdef"}' >"$1/state"
  printf '\001{"token":null}' >"$1/state-null"
}

rewrite_seeds() {
  # The first byte picks the device and the base; then a page with links to it and near misses.
  mkdir -p "$1"
  printf '\000<a href="http://192.168.1.2/x">a</a> http://192.168.1.20/ https://192.168.1.2' >"$1/plain"
  printf '\001<img src="https://192.168.1.2:8443/i.png"> http://192.168.1.2:84430 http://192.168.1.2/y' >"$1/ported"
  printf '\002___KAVRO_PROXY_REPL___/z ___KAVRO_PROXY_REPLhttp://192.168.1.2http://192.168.1.2/' >"$1/marker"
}

# Each target runs its full time; as many run at once as there are processors
# (KAVRO_FUZZ_JOBS), each libFuzzer run being one process on one processor.
JOBS=${KAVRO_FUZZ_JOBS:-$(nproc)}
fuzz_one() {
  # The run's own status decides: a crash or a leak must fail this script.
  status=0
  "$1" -max_total_time="$SECS" -max_len=8192 -print_final_stats=1 "$2" >"$WORK/$3.log" 2>&1 || status=$?
  echo "$status" >"$WORK/$3.status"
}

running=0
for t in $TARGETS; do
  bin=$(find "$BUILD" -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz target $t was not built" >&2
    exit 1
  fi
  corpus="$WORK/$t"
  case "$t" in
    tool_output_fuzz) tool_seeds "$corpus" ;;
    tuya_discovery_fuzz) seeds "$corpus"; discovery_seeds "$corpus" ;;
    http_head_fuzz) http_seeds "$corpus" ;;
    kproxy_stream_fuzz) kproxy_seeds "$corpus" ;;
    config_file_fuzz) config_seeds "$corpus" ;;
    failover_fuzz) failover_seeds "$corpus" ;;
    updater_fuzz) updater_seeds "$corpus" ;;
    tuya_cloud_fuzz) cloud_seeds "$corpus" ;;
    proxy_rewrite_fuzz) rewrite_seeds "$corpus" ;;
    *) seeds "$corpus" ;;
  esac
  echo "== $t for ${SECS}s"
  fuzz_one "$bin" "$corpus" "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait
    running=0
  fi
done
wait

failed=0
for t in $TARGETS; do
  status=$(cat "$WORK/$t.status")
  if [ "$status" -ne 0 ]; then
    tail -n 200 "$WORK/$t.log"
    echo "fuzz target $t failed with status $status" >&2
    failed=$status
  else
    echo "== $t"
    tail -n 15 "$WORK/$t.log"
  fi
done
exit "$failed"
