#!/usr/bin/env bash
# Cross-builds the agent for a router architecture with Debian's cross compilers and multiarch
# libraries, and runs the unit tests under qemu-user.
# Usage: scripts/cross-build.sh aarch64|mipsel [--release-only]
#   build-cross-<arch>/          the unit tests (built and run under qemu-<arch>)
#   build-cross-<arch>-router/   the router release profile; its executable's size is printed
# SKIP_DEPS=1 skips the package installation (dpkg --add-architecture, apt-get); KAVRO_JOBS
# sets the build's jobs (default 1: the machine is shared); KAVRO_CROSS_TESTS the test
# programs built and run (default: the unit tests that need no network namespace, no panel
# stand-in and no agent process).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
case "$target" in
  aarch64) triple=aarch64-linux-gnu deb=arm64 qemu=qemu-aarch64 ;;
  mipsel) triple=mipsel-linux-gnu deb=mipsel qemu=qemu-mipsel ;;
  *) echo "usage: $0 aarch64|mipsel [--release-only]" >&2; exit 2 ;;
esac
release_only=0
[ "${2:-}" = "--release-only" ] && release_only=1
JOBS=${KAVRO_JOBS:-1}
TESTS=${KAVRO_CROSS_TESTS:-core_test config_test identity_test net_test failover_test tuya_local_test}

# The :$deb libraries must have the very versions of the build machine's own (Multi-Arch:
# same): where this machine's libc6, linux-libc-dev or krb5 lag behind the archive, apt upgrades
# them too, and every build tree that includes their headers rebuilds in full.
if [ "${SKIP_DEPS:-}" != "1" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx "$deb"; then
    $SUDO dpkg --add-architecture "$deb"
  fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "g++-$triple" qemu-user \
    nlohmann-json3-dev libcli11-dev \
    "libboost-dev:$deb" "libssl-dev:$deb" "libcurl4-openssl-dev:$deb" "zlib1g-dev:$deb" \
    "libexpat1-dev:$deb" "libyaml-cpp-dev:$deb" "libgtest-dev:$deb" "libgmock-dev:$deb"
fi

toolchain=$ROOT/cmake/toolchain-cross.cmake
router=$ROOT/build-cross-$target-router
cmake -S "$ROOT" -B "$router" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKAVRO_CROSS_TRIPLE="$triple" -DKAVRO_RELEASE_ROUTER=ON \
  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$router" --target kavro-agent -j "$JOBS"
exe=$router/kavro-agent
bytes=$(stat -c %s "$exe")
echo "== $target: $(file -b "$exe" | cut -d, -f1-2)"
awk -v b="$bytes" -v t="$target" 'BEGIN { printf "kavro-agent (%s, router profile): %d bytes, %.2f MB\n", t, b, b / 1e6 }'
# The executable starts on the emulated processor.
$qemu -L "/usr/$triple" "$exe" version

if [ "$release_only" = 1 ]; then exit 0; fi
tests=$ROOT/build-cross-$target
cmake -S "$ROOT" -B "$tests" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKAVRO_CROSS_TRIPLE="$triple" -DCMAKE_BUILD_TYPE=Release >/dev/null
# shellcheck disable=SC2086
cmake --build "$tests" --target $TESTS -j "$JOBS"
# Each test program under qemu-user, with the target's loader and libraries.
failed=0
for t in $TESTS; do
  bin=$(find "$tests" -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t under $qemu"
  if ! (cd "$ROOT" && KAVRO_TEST_BIN_DIR="$tests" $qemu -L "/usr/$triple" "$bin" --gtest_brief=1); then
    failed=1
  fi
done
exit "$failed"
