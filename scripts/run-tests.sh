#!/usr/bin/env bash
# Installs what is needed (apt, unless SKIP_DEPS=1), builds and runs the whole test suite. With
# --sanitize LIST (e.g. address,undefined or thread) it uses a separate build directory built
# with those sanitizers. KAVRO_TEST_TARGETS (test executables, space-separated) narrows a run to
# those suites: only they are built and run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_DEPS:-}" != "1" ]; then bash scripts/deps.sh; fi
dir=build
extra=()
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=$2
  dir="build-${2//,/-}"
  # Line tables are all a sanitizer's report needs: without the rest of the debug information
  # the build is quicker and its programs (hundreds of megabytes each) a good deal smaller.
  extra=(-DKAVRO_SANITIZE="$2" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
fi
if command -v ccache >/dev/null 2>&1; then
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
run=()
if [[ "$sanitize" == *thread* ]]; then
  # ThreadSanitizer's shadow memory needs the address-space layout it was built for; kernels
  # that randomise mappings with more bits than it knows stop every instrumented program at
  # start with "unexpected memory mapping". A small probe shows it; then the build (whose test
  # discovery runs the test programs) and the tests run without address randomisation
  # (setarch -R: a personality flag of this process and its children, nothing system-wide).
  mkdir -p "$dir"
  printf '#include <thread>\nint v;\nint main() { std::thread t([] { v = 1; }); t.join(); return v - 1; }\n' >"$dir/tsan-probe.cpp"
  c++ -fsanitize=thread -pthread "$dir/tsan-probe.cpp" -o "$dir/tsan-probe"
  if ! "$dir/tsan-probe" 2>"$dir/tsan-probe.log"; then
    if grep -q "unexpected memory mapping" "$dir/tsan-probe.log" && setarch "$(uname -m)" -R "$dir/tsan-probe"; then
      echo "ThreadSanitizer: address randomisation too wide for its layout; running under setarch -R"
      run=(setarch "$(uname -m)" -R)
    else
      cat "$dir/tsan-probe.log" >&2
      exit 1
    fi
  fi
  # Races reported in libraries the agent does not own are listed in tests/tsan.supp; a report
  # fails the test that shows it.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
fi
"${run[@]}" cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
targets=()
if [ -n "${KAVRO_TEST_TARGETS:-}" ]; then
  # shellcheck disable=SC2206
  targets=(--target ${KAVRO_TEST_TARGETS})
fi
"${run[@]}" cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
select=()
if [ -n "${KAVRO_TEST_TARGETS:-}" ]; then
  # The tests of the executables built, by their label.
  select=(-L "^($(echo ${KAVRO_TEST_TARGETS} | tr ' ' '|'))\$")
fi
"${run[@]}" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 "${select[@]}"
