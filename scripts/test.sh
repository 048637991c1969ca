#!/bin/sh
# Sets up and builds (scripts/setup.sh), then runs the whole test suite.
# With CI set (.ci/run sets it) it then builds the tree twice more, in
# build-tsan and build-asan, and runs the threaded parts (receiver,
# consumer, server, card, board) under ThreadSanitizer and the parsing parts
# (inspector, board) and the server's end with a stream set aside (setaside)
# under AddressSanitizer and UBSan.
# Every set runs even when one before it failed; the script then ends with
# a summary naming each failing set and its failed tests, and exit code 1.
set -u
cd "$(dirname "$0")/.." || exit 1

summary=""
failed=0

# note <set> <result>: the summary's entry for a set
note() {
  summary="$summary$1: $2
"
}

# tests_in <build directory> <set>: runs ctest there with the remaining
# arguments and notes the set's result with the names of its failed tests.
tests_in() {
  dir=$1
  set_name=$2
  shift 2
  list="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$list"
  if (cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@"); then
    note "$set_name" passed
    return
  fi
  failed=1
  if [ -s "$list" ]; then
    # Lines are "<number>:<test name>"; the summary lists one name a line.
    note "$set_name" "FAILED
$(sed 's/^[0-9]*:/  /' "$list")"
  else
    note "$set_name" "FAILED: ctest ended without a list of failed tests"
  fi
}

# sanitized <set> <build directory> <CMake option> <ctest label expression>
sanitized() {
  if cmake -S . -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-D$3=ON" &&
     cmake --build "$2" -j "$(nproc)"; then
    tests_in "$2" "$1" -L "$4"
  else
    failed=1
    note "$1" "FAILED: the build in $2 failed"
  fi
}

if scripts/setup.sh; then
  tests_in build plain "$@"
else
  failed=1
  note plain "FAILED: scripts/setup.sh failed"
fi
if [ -n "${CI:-}" ]; then
  sanitized thread-sanitizer build-tsan O4_SANITIZE_THREAD '^(receiver|consumer|server|card|board)$'
  sanitized address-sanitizer build-asan O4_SANITIZE_ADDRESS '^(inspector|board|setaside)$'
fi

printf '\nTest sets:\n%s' "$summary"
exit "$failed"
