#!/bin/sh
# Long fuzzing run of one target with libFuzzer under ASan/UBSan.
#   scripts/fuzz.sh <target> [seconds]     e.g. scripts/fuzz.sh fuzz_revocation 600
# Builds with clang into build-fuzz/ and fuzzes with a copy of the target's seed corpus, so the
# corpus in the source tree is left as it is. Crashing inputs are written to build-fuzz/.
set -eu
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
# clang 14 leaves __cpp_concepts below the value at which libstdc++ 12 offers std::expected,
# although it compiles that header correctly.
concepts_fix="-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DMOXEL_FUZZ=ON -DMOXEL_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $concepts_fix" >/dev/null
ninja -C "$build" "$target"
corpus_name=${target#fuzz_}
work="$build/corpus-$corpus_name"
mkdir -p "$work"
cp -n "$root/tests/fuzz/corpus/$corpus_name"/* "$work"/ 2>/dev/null || true
cd "$build"
exec "./tests/fuzz/$target" -max_total_time="$seconds" "$work"
