#!/usr/bin/env bash
# Runs the store's crash tests for a given time each: a writer process is killed with SIGKILL
# again and again, then a writer loses power again and again (unsynced writes kept, lost or
# torn); after every kill and every cut the file must open, pass its check and hold every
# acknowledged write.
# Usage: scripts/crash-test.sh DURATION   (seconds, or with a unit: 90s, 10m, 1h)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOXEL_BUILD_DIR:-$root/build}
d=${1:?usage: scripts/crash-test.sh DURATION}
case $d in
  *h) secs=$(( ${d%h} * 3600 )) ;;
  *m) secs=$(( ${d%m} * 60 )) ;;
  *s) secs=${d%s} ;;
  *) secs=$d ;;
esac
cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" storage_engine_crash_test storage_engine_crash_child >/dev/null
MOXEL_CRASH_SECONDS=$secs MOXEL_POWERCUT_SECONDS=$secs MOXEL_BINARY_DIR=$build MOXEL_SOURCE_DIR=$root \
  "$build/tests/storage/engine/storage_engine_crash_test"
