#!/usr/bin/env bash
# Builds identity and its tests.
#   scripts/build.sh                 build/       (warnings are errors)
#   scripts/build.sh --sanitize      build-asan/  (AddressSanitizer + UndefinedBehaviorSanitizer)
# Further arguments go to cmake, e.g. -DMOXEL_BUILD_VERSION=v0.15.4.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
opts=(-DMOXEL_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir=build-asan
  opts+=(-DMOXEL_SANITIZE=address)
fi
cmake -S . -B "$dir" -G Ninja "${opts[@]}" "$@" >/dev/null
ninja -C "$dir" -j"$(nproc)"
