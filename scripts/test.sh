#!/bin/sh
# Sets up and builds (scripts/setup.sh), then runs the whole test suite.
# With CI set (.ci/run sets it) it then builds the tree twice more, in
# build-tsan and build-asan, and runs the threaded parts (receiver,
# consumer, server, card) under ThreadSanitizer and the parsing parts
# (inspector, board) under AddressSanitizer and UBSan.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
(cd build && ctest --output-on-failure -j "$(nproc)" "$@")

# sanitized <build directory> <CMake option> <ctest label expression>
sanitized() {
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-D$2=ON"
  cmake --build "$1" -j "$(nproc)"
  (cd "$1" && ctest --output-on-failure -j "$(nproc)" -L "$3")
}
if [ -n "${CI:-}" ]; then
  sanitized build-tsan O4_SANITIZE_THREAD '^(receiver|consumer|server|card)$'
  sanitized build-asan O4_SANITIZE_ADDRESS '^(inspector|board)$'
fi
