#!/bin/sh
# The tests of the code that runs on several threads (contexts, the store engine, the RPC layer,
# TLS options, transport, the signing service), built with ThreadSanitizer into build-tsan/ and
# run; any data race or misused lock fails the run.
#   scripts/tsan.sh [test name regex]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXEL_SANITIZE=thread \
  >/dev/null
targets="base_test storage_engine_test storage_kvfile_test rpc_test rpc_interop_test tlsopts_test
  transport_test signing_test signer_test"
# shellcheck disable=SC2086
ninja -C "$build" $targets
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "${1:-.}" \
  -E "Crash|[Ff]uzz|Redis" -L "unit|net"
