#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build with all labels, then
# the AddressSanitizer + UndefinedBehaviorSanitizer build. Prints a summary; fails if any test
# fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
"$root/scripts/install.sh" || exit 1

# Labels that make no sense under the sanitizers: crash tests kill writers on purpose at random
# points, which the sanitizer's own bookkeeping would turn into noise and hours; the package
# test packs the same programs a second time.
sanitizer_excluded='^(crash|package)$'

declare -A result
run_suite() {
  local name="$1" dir="$2"
  shift 2
  if ! "$root/scripts/build.sh" "$@"; then
    result[$name]="build failed"
    return 1
  fi
  local ctest_args=(--test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600)
  if [ "$name" = sanitizers ]; then ctest_args+=(-LE "$sanitizer_excluded"); fi
  local log
  log="$(mktemp)"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest "${ctest_args[@]}" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  result[$name]="$(grep -E 'tests passed|No tests were found' "$log" | tail -1)"
  rm -f "$log"
  [ -n "${result[$name]}" ] || result[$name]="no summary"
  return "$rc"
}

status=0
run_suite normal build || status=1
run_suite sanitizers build-asan --sanitize || status=1

echo
echo "== Summary"
echo "normal build:     ${result[normal]}"
echo "sanitizer build:  ${result[sanitizers]}"
if [ $status -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit $status
