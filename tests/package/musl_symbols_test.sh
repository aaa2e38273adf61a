#!/usr/bin/env bash
# The agent against musl, OpenWrt's C library: every C library function the executable imports
# (a glibc-versioned symbol) must exist in musl's libc.so too, or sit behind a configure-time
# check whose musl branch does without it. Skipped (status 77) where musl is not installed
# (Debian: musl-dev).
# Usage: musl_symbols_test.sh AGENT_EXECUTABLE
set -uo pipefail
exe=$1
musl=""
for f in /lib/*-linux-musl/libc.so /usr/lib/*-linux-musl/libc.so /usr/lib/musl/lib/libc.so; do
  if [ -f "$f" ]; then musl=$f; break; fi
done
if [ -z "$musl" ]; then
  echo "musl's libc.so is not installed: skipped"
  exit 77
fi

# Imports that never reach a musl build:
#   malloc_trim             called only with KAVRO_HAVE_MALLOC_TRIM (glibc)
#   mallopt                 called only with KAVRO_HAVE_M_TRIM_THRESHOLD (glibc)
#   pthread_cond_clockwait, __libc_single_threaded
#                           put in by libstdc++'s headers configured for glibc (condition
#                           variables on the steady clock, reference counts of a process with
#                           one thread); its musl configuration does without
allowed="malloc_trim mallopt pthread_cond_clockwait __libc_single_threaded"

imports=$(nm -D --undefined-only "$exe" | awk '{ print $2 }' | grep '@GLIBC_' | sed 's/@.*//' | sort -u)
exports=$(nm -D --defined-only "$musl" | awk '{ print $3 }' | sort -u)
count=$(wc -l <<<"$imports")
if [ "$count" -lt 50 ]; then
  echo "FAIL: only $count C library imports found in $exe" >&2
  exit 1
fi
missing=$(comm -23 <(echo "$imports") <(echo "$exports") | grep -vxF -f <(tr ' ' '\n' <<<"$allowed") || true)
if [ -n "$missing" ]; then
  echo "FAIL: imports of $exe that musl ($musl) lacks:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  exit 1
fi
echo "musl: all $count C library imports of the agent exist in $musl or are guarded"
