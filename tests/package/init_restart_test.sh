#!/usr/bin/env bash
# `/etc/init.d/kavro-agent restart` as a router runs it: the init script started through its
# `#!/bin/sh /etc/rc.common` line with BusyBox as /bin/sh and BusyBox's applets (pidof, sleep,
# readlink) first on PATH, a stand-in rc.common and procd (tests/tools/package/rc.common) and a
# stand-in agent at /usr/bin/kavro-agent that takes a while to exit after TERM. All of it lives
# in a mount namespace of the test's own: /etc and /usr/bin are overlays whose changes vanish
# with it. Each case checks that the new agent starts only after the old one has exited and that
# restart stops waiting once it has: the script's one-second waits are counted (a `sleep` that
# notes each), so that no wait is done with no agent running and at most one more than the old
# agent's exit time in seconds otherwise, never the script's full 16.
# Usage: init_restart_test.sh SOURCE_DIR AGENT_STANDIN   (exit 77: skipped)
set -uo pipefail
src=$1 standin=$2
if [ "${KAVRO_INIT_TEST_INSIDE:-}" != 1 ]; then
  busybox=$(command -v busybox) || { echo "busybox is not installed (Debian: busybox): skipped"; exit 77; }
  if ! unshare -m true 2>/dev/null; then
    echo "no right to make a mount namespace: skipped"
    exit 77
  fi
  KAVRO_INIT_TEST_INSIDE=1 BUSYBOX=$busybox exec unshare -m --propagation private bash "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
mount -t tmpfs tmpfs "$work" || { echo "FAIL: tmpfs" >&2; exit 1; }
for d in /etc /usr/bin; do
  n=${d//\//_}
  mkdir -p "$work/$n-upper" "$work/$n-work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$work/$n-upper,workdir=$work/$n-work" "$d" ||
    { echo "FAIL: overlay on $d" >&2; exit 1; }
done
mkdir -p /etc/init.d "$work/bin" "$work/state"
cp "$src/tests/tools/package/rc.common" /etc/rc.common
cp "$src/packaging/openwrt/kavro-agent/files/kavro-agent.init" /etc/init.d/kavro-agent
chmod 755 /etc/rc.common /etc/init.d/kavro-agent
ln -sf "$BUSYBOX" /usr/bin/sh
for applet in pidof readlink mkdir chmod kill cat rm; do ln -s "$BUSYBOX" "$work/bin/$applet"; done
# BusyBox's sleep, noting each one-second wait (the init script's) in the case's count.
cat >"$work/bin/sleep" <<EOF
#!$BUSYBOX sh
[ "\$1" = 1 ] && echo 1 >>"$work/state/waits"
exec "$BUSYBOX" sleep "\$@"
EOF
chmod 755 "$work/bin/sleep"
export PATH="$work/bin:/usr/bin" KAVRO_STANDIN_DIR=$work/state
# The log's value for "what" of the given pid, or of the last such line.
logged() { # what [pid]
  awk -v w="$1" -v p="${2:-}" '$1 == w && (p == "" || $2 == p) { t = $3 } END { print t }' "$work/state/agent.log"
}
wait_logged() { # what pid
  local tries=100
  while [ "$tries" -gt 0 ]; do
    [ -n "$(logged "$1" "$2")" ] && return 0
    sleep 0.05
    tries=$((tries - 1))
  done
  return 1
}

# name  agent running before  its exit time after TERM (ms)  what else happens
while read -r name running exit_ms extra; do
  [ -n "$name" ] || continue
  rm -f "$work/state/"*
  install -m 755 "$standin" /usr/bin/kavro-agent
  export KAVRO_STANDIN_EXIT_MS=$exit_ms
  old=""
  if [ "$running" = yes ]; then
    /etc/init.d/kavro-agent start || fail "$name: start"
    old=$(cat "$work/state/instance.pid" 2>/dev/null)
    wait_logged start "$old" || { fail "$name: the agent did not start"; continue; }
  fi
  launcher=""
  case "$extra" in
    upgraded)
      # opkg puts a new file in place: the running agent's executable shows as deleted.
      rm -f /usr/bin/kavro-agent
      install -m 755 "$standin" /usr/bin/kavro-agent ;;
    kproxy)
      # A kproxy launcher runs the same executable under its own name and outlives the restart.
      ln -sf kavro-agent /usr/bin/kproxy
      KAVRO_STANDIN_DIR=$work/kproxy /usr/bin/kproxy &
      launcher=$! ;;
  esac
  rm -f "$work/state/waits"
  /etc/init.d/kavro-agent restart
  status=$?
  waits=$(cat "$work/state/waits" 2>/dev/null | wc -l)
  [ "$status" = 0 ] || fail "$name: restart exited $status"
  new=$(cat "$work/state/instance.pid" 2>/dev/null)
  [ -n "$new" ] && [ "$new" != "$old" ] || fail "$name: no new instance"
  wait_logged start "$new" || fail "$name: the new agent did not start"
  if [ -n "$old" ]; then
    old_exit=$(logged exit "$old")
    if [ -z "$old_exit" ]; then
      fail "$name: the old agent had not exited when restart returned"
    else
      [ "$(logged start "$new")" -ge "$old_exit" ] || fail "$name: the new agent started before the old one exited"
      most=$(((exit_ms + 999) / 1000 + 1))
      [ "$waits" -le "$most" ] || fail "$name: restart waited $waits s for an agent that exits after $exit_ms ms"
    fi
  else
    [ "$waits" -eq 0 ] || fail "$name: restart waited $waits s with no agent running"
  fi
  [ -n "$launcher" ] && { kill -KILL "$launcher"; wait "$launcher"; } 2>/dev/null
  kill -KILL "$new" 2>/dev/null
  rm -f /usr/bin/kproxy
done <<'CASES'
no-agent          no  0
quick-exit        yes 300
slow-exit         yes 3000
upgraded-binary   yes 1500 upgraded
kproxy-running    yes 300  kproxy
CASES

umount /etc /usr/bin "$work" 2>/dev/null
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "init script restart: all cases passed"
