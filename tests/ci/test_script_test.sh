#!/bin/sh
# scripts/test.sh as CI runs it, over stand-ins for setup.sh, cmake and
# ctest: every set runs although one before it failed, and the script ends
# with a summary naming each failing set and test, and exit code 1.
# Usage: test_script_test.sh <source directory>
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
errors=0

fail() {
  echo "FAIL: $*" >&2
  errors=1
}

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir/scripts/test.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nmkdir -p build\n' >"$work/tree/scripts/setup.sh"
# cmake: fails the build of the directory named in $BROKEN_BUILD.
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
if [ "$1" = --build ]; then
  [ "$2" != "${BROKEN_BUILD:-}" ] || exit 2
else
  mkdir -p "$4"
fi
STUB
# ctest: logs where it ran; fails with the tests that $FAILING_<dir> lists.
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
dir=$(basename "$PWD")
echo "$dir $*" >>"$RUN_LOG"
eval "tests=\${FAILING_$(echo "$dir" | tr - _):-}"
[ -n "$tests" ] || exit 0
mkdir -p Testing/Temporary
n=0
for t in $tests; do n=$((n + 1)); echo "$n:$t"; done >Testing/Temporary/LastTestsFailed.log
exit 8
STUB
chmod +x "$work/tree/scripts/test.sh" "$work/tree/scripts/setup.sh" \
  "$work/bin/cmake" "$work/bin/ctest"

# run <expected exit code> <expected summary> [VAR=value...]
run() {
  code=$1
  expected=$2
  shift 2
  rm -rf "$work/tree/build"* "$work/run.log"
  env PATH="$work/bin:$PATH" RUN_LOG="$work/run.log" CI=true "$@" \
    "$work/tree/scripts/test.sh" >"$work/out" 2>&1
  got=$?
  [ "$got" -eq "$code" ] || fail "$*: exit code $got, expected $code"
  summary=$(sed -n '/^Test sets:$/,$p' "$work/out")
  [ "$summary" = "$expected" ] ||
    fail "$*: summary
$summary
expected
$expected"
}

run 0 "Test sets:
plain: passed
thread-sanitizer: passed
address-sanitizer: passed"
runs=$(cat "$work/run.log")
[ "$runs" = "build --output-on-failure -j $(nproc)
build-tsan --output-on-failure -j $(nproc) -L ^(receiver|consumer|server|card|board)$
build-asan --output-on-failure -j $(nproc) -L ^(inspector|board|setaside)$" ] ||
  fail "ctest runs:
$runs"

run 1 "Test sets:
plain: FAILED
  FileWriterTest.RollsOver
thread-sanitizer: passed
address-sanitizer: FAILED
  InspectorTest.A
  InspectorTest.B" FAILING_build=FileWriterTest.RollsOver \
  FAILING_build_asan="InspectorTest.A InspectorTest.B"
[ "$(wc -l <"$work/run.log")" -eq 3 ] || fail "not every set ran"

run 1 "Test sets:
plain: passed
thread-sanitizer: FAILED: the build in build-tsan failed
address-sanitizer: passed" BROKEN_BUILD=build-tsan

exit "$errors"
