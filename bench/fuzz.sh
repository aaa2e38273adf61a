#!/usr/bin/env bash
# Runs every libFuzzer target for the given minutes each (fuzz/run_fuzz.sh builds them with
# clang, address and undefined-behaviour sanitizers on) and prints, per target, the inputs run,
# their rate, the inputs that reached new code and whether it found a crash, a leak or a time-out.
# Usage: bench/fuzz.sh MINUTES   (KAVRO_FUZZ_TARGETS and KAVRO_FUZZ_BUILD_DIR as for run_fuzz.sh;
# the input of a failure is kept in KAVRO_FUZZ_ARTIFACTS, default build-fuzz-artifacts/)
# Exits non-zero when any target failed.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MINUTES=${1:?usage: bench/fuzz.sh MINUTES}
# (libFuzzer reads a time of 0 as no limit.)
case "$MINUTES" in "" | *[!0-9]* | 0*) echo "MINUTES must be a whole number from 1" >&2; exit 2 ;; esac
secs=$((MINUTES * 60))
targets=${KAVRO_FUZZ_TARGETS:-$(sed -n 's/^TARGETS=\${KAVRO_FUZZ_TARGETS:-\(.*\)}$/\1/p' "$ROOT/fuzz/run_fuzz.sh")}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# libFuzzer writes the input of a crash, leak or time-out into its working directory.
artifacts=${KAVRO_FUZZ_ARTIFACTS:-$ROOT/build-fuzz-artifacts}
mkdir -p "$artifacts"
cd "$artifacts"

failed=0
printf '%-22s %8s %14s %10s %10s  %s\n' target seconds executions exec/s "new units" outcome
for t in $targets; do
  status=0
  KAVRO_FUZZ_TARGETS=$t sh "$ROOT/fuzz/run_fuzz.sh" "$secs" >"$logs/$t" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logs/$t" | tail -n 1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$logs/$t" | tail -n 1)
  outcome=ok
  if [ "$status" -ne 0 ]; then
    failed=1
    outcome="FAILED (status $status): $(grep -m 1 -E 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error|deadly signal|fuzz target .* not built' "$logs/$t" | cut -c1-120)"
  fi
  printf '%-22s %8s %14s %10s %10s  %s\n' "$t" "$secs" "${execs:-?}" "${rate:-?}" "${added:-?}" "$outcome"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$logs/$t" | sed "s/^/  $t: /" >&2
    echo "  $t: the failing input is in $artifacts" >&2
  fi
done
exit "$failed"
