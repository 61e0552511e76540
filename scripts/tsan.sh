#!/bin/sh
# Every test of the normal suite built with ThreadSanitizer into build-tsan/ and run; any data
# race or misused lock fails the run. Tests are chosen by label, so a new test is covered from
# the day it is labelled: all but the crash tests (which kill writers on purpose), the fuzz
# targets and the package test.
#   scripts/tsan.sh [test name regex]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXEL_SANITIZE=thread \
  >/dev/null
ninja -C "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900 -R "${1:-.}" \
  -LE '^(crash|fuzz|package)$'
