#!/bin/sh
# Reconnection soak of the socket client against the panel stand-in, in one process:
# prints descriptors, threads and resident memory before and after, and the time per
# reconnection. Usage: bench/socket_reconnect.sh [BUILD_DIR] [ROUNDS]
set -eu
build=${1:-build}
rounds=${2:-1000}
bin="$build/tests/socket/socket_test"
[ -x "$bin" ] || { echo "build socket_test first: cmake --build $build --target socket_test" >&2; exit 1; }
KAVRO_TEST_BIN_DIR="$build" KAVRO_SOCKET_RECONNECTIONS="$rounds" \
  "$bin" --gtest_filter='SocketClientResources.*' 2>/dev/null | grep '^socket-reconnect'
