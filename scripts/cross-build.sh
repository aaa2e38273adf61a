#!/usr/bin/env bash
# Cross-builds the agent for a router architecture with Debian's cross compilers and multiarch
# libraries, and runs the unit tests under qemu-user.
# Usage: scripts/cross-build.sh aarch64|mipsel [--release-only|--tests-only]
#   build-cross-<arch>/          the unit tests (built and run under qemu-<arch>)
#   build-cross-<arch>-router/   the router release profile; its executable's size is printed
# SKIP_DEPS=1 skips the package installation (dpkg --add-architecture, apt-get install); KAVRO_JOBS
# sets the build's jobs (default 1: the machine is shared); KAVRO_CROSS_TESTS the test
# programs built and run (default: the unit tests that need no network namespace, no panel
# stand-in and no agent process).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
case "$target" in
  aarch64) triple=aarch64-linux-gnu deb=arm64 qemu=qemu-aarch64 ;;
  mipsel) triple=mipsel-linux-gnu deb=mipsel qemu=qemu-mipsel ;;
  *) echo "usage: $0 aarch64|mipsel [--release-only|--tests-only]" >&2; exit 2 ;;
esac
mode=${2:-all}
case "$mode" in all | --release-only | --tests-only) ;; *) echo "usage: $0 aarch64|mipsel [--release-only|--tests-only]" >&2; exit 2 ;; esac
JOBS=${KAVRO_JOBS:-1}
TESTS=${KAVRO_CROSS_TESTS:-core_test config_test identity_test net_test failover_test tuya_local_test}

# The target's libraries are unpacked into build-cross-<arch>-deps/ (apt-get download and
# dpkg -x), never installed: installed :$deb libraries must have the very versions of this
# machine's own (libc6 among them, whose security updates some targets do not get) and
# libyaml-cpp-dev cannot sit beside the machine's own. The C library and the C++ runtime come
# with the cross compiler. Only the compiler, qemu-user and the headers-only JSON and CLI
# libraries are installed.
deps=$ROOT/build-cross-$target-deps
if [ "${SKIP_DEPS:-}" != "1" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx "$deb"; then
    $SUDO dpkg --add-architecture "$deb"
    $SUDO apt-get update
  fi
  $SUDO apt-get install -y --no-install-recommends "g++-$triple" qemu-user nlohmann-json3-dev libcli11-dev
fi
if [ ! -f "$deps/.unpacked" ]; then
  rm -rf "$deps"
  mkdir -p "$deps/debs"
  wanted="libboost-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libexpat1-dev libyaml-cpp-dev libgtest-dev libgmock-dev"
  # Every library these need, but what the cross compiler brings (C library, compiler
  # runtimes) and what only the C library's development files need.
  # shellcheck disable=SC2046
  pkgs=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
      --no-replaces --no-enhances $(printf "%s:$deb " $wanted) 2>/dev/null |
    sed -n "s/^\([a-z0-9][a-z0-9.+-]*\):$deb\$/\1/p" | sort -u |
    grep -Evx 'libc6(-dev)?|libc-dev-bin|linux-libc-dev|libgcc-s1|libgcc-[0-9]+-dev|libstdc\+\+6|libstdc\+\+-[0-9]+-dev|libatomic1|libgomp1|libcrypt1|libcrypt-dev|libnsl2|libnsl-dev|libtirpc3|libtirpc-dev|rpcsvc-proto|gcc-[0-9]+-base')
  # shellcheck disable=SC2086
  (cd "$deps/debs" && apt-get download $(printf "%s:$deb " $pkgs))
  for f in "$deps"/debs/*.deb; do dpkg -x "$f" "$deps"; done
  # Links to absolute paths (libz.so -> /lib/...) point into the folder instead.
  find "$deps" -type l -lname '/*' | while read -r l; do ln -sfn "$deps$(readlink "$l")" "$l"; done
  touch "$deps/.unpacked"
fi

toolchain=$ROOT/cmake/toolchain-cross.cmake
# The target's programs run on the emulated processor with the target's loader and libraries.
# The cross compiler's C library comes first: a multiarch libc6 of the target installed on this
# machine must not be mixed with the cross compiler's loader.
emulate=($qemu -L "/usr/$triple" -E "LD_LIBRARY_PATH=/usr/$triple/lib:$deps/usr/lib/$triple:$deps/lib/$triple")
router=$ROOT/build-cross-$target-router
if [ "$mode" != --tests-only ]; then
  cmake -S "$ROOT" -B "$router" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKAVRO_CROSS_TRIPLE="$triple" -DKAVRO_CROSS_DEPS="$deps" -DKAVRO_RELEASE_ROUTER=ON \
    -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
  cmake --build "$router" --target kavro-agent -j "$JOBS"
  exe=$router/kavro-agent
  bytes=$(stat -c %s "$exe")
  echo "== $target: $(file -b "$exe" | cut -d, -f1-2)"
  awk -v b="$bytes" -v t="$target" 'BEGIN { printf "kavro-agent (%s, router profile): %d bytes, %.2f MB\n", t, b, b / 1e6 }'
  "${emulate[@]}" "$exe" version
fi

if [ "$mode" = --release-only ]; then exit 0; fi
tests=$ROOT/build-cross-$target
cmake -S "$ROOT" -B "$tests" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKAVRO_CROSS_TRIPLE="$triple" -DKAVRO_CROSS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release >/dev/null
# shellcheck disable=SC2086
cmake --build "$tests" --target $TESTS -j "$JOBS"
# Each test program under qemu-user, with the target's loader and libraries. qemu-user (7.2)
# hands SO_ERROR back in the build machine's numbering: on MIPS, whose ECONNREFUSED is 146, a
# refused connection then reads as error 111, so the one test that checks that text is left out.
skip=""
[ "$target" = mipsel ] && skip="--gtest_filter=-SessionSimTest.ConnectAndResolveFailures"
failed=0
for t in $TESTS; do
  bin=$(find "$tests" -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t under $qemu"
  if ! (cd "$ROOT" && KAVRO_TEST_BIN_DIR="$tests" "${emulate[@]}" "$bin" --gtest_brief=1 $skip); then
    failed=1
  fi
done
exit "$failed"
