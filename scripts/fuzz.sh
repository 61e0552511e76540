#!/bin/sh
# Long fuzzing run of one target with libFuzzer under ASan/UBSan.
#   scripts/fuzz.sh <target> [seconds]     e.g. scripts/fuzz.sh fuzz_revocation 600
# Builds with clang 16 into build-fuzz/ and fuzzes a copy of the target's seed corpus, so the
# corpus in the source tree stays as it is. Crashing inputs are written to build-fuzz/.
set -eu
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
# clang 16 compiles libstdc++ 12's std::expected but reports a __cpp_concepts value below the
# one at which that header offers it.
flags="-fsanitize=fuzzer-no-link -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DMOXEL_FUZZ=ON -DMOXEL_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
ninja -C "$build" "$target"
corpus_name=${target#fuzz_}
work="$build/corpus-$corpus_name"
mkdir -p "$work"
cp -n "$root/tests/fuzz/corpus/$corpus_name"/* "$work"/ 2>/dev/null || true
cd "$build"
exec "./tests/fuzz/$target" -max_total_time="$seconds" "$work"
