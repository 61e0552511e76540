#!/bin/sh
# Long fuzzing runs with libFuzzer under ASan/UBSan.
#   scripts/fuzz.sh DURATION [target...]   every target (or the ones named) for DURATION each
#   scripts/fuzz.sh <target> [seconds]     one target, 300 seconds by default
# DURATION is in seconds, or with a unit: 90s, 10m, 1h. Targets are named fuzz_<name>.
# Builds with clang 16 into build-fuzz/ and fuzzes into a scratch corpus there, seeded from the
# target's corpus directories, which stay as they are. Crashing inputs are written to build-fuzz/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
usage="usage: scripts/fuzz.sh DURATION [target...] | scripts/fuzz.sh <target> [seconds]"
first=${1:?$usage}
case $first in
  [0-9]*)
    d=$first
    shift
    targets="$*"
    ;;
  *)
    d=${2:-300}
    targets=$first
    ;;
esac
case $d in
  *h) seconds=$(( ${d%h} * 3600 )) ;;
  *m) seconds=$(( ${d%m} * 60 )) ;;
  *s) seconds=${d%s} ;;
  *) seconds=$d ;;
esac
# clang 16 compiles libstdc++ 12's std::expected but reports a __cpp_concepts value below the
# one at which that header offers it.
flags="-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DMOXEL_FUZZ=ON -DMOXEL_SANITIZE=address \
  "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
if [ -z "$targets" ]; then
  targets="$(cd "$build/tests/fuzz" && ls ./*.seeds | sed 's|^\./||; s|\.seeds$||') store_damage"
fi
# store_damage is no libFuzzer target: the store engine's random-damage test, run for the time.
built=""
for t in $targets; do
  case $t in
    store_damage) built="$built storage_engine_test" ;;
    *) built="$built $t" ;;
  esac
done
# shellcheck disable=SC2086
ninja -C "$build" $built
cd "$build"
for t in $targets; do
  if [ "$t" = store_damage ]; then
    echo "== random damage of store files for ${seconds}s"
    MOXEL_DAMAGE_SECONDS=$seconds ./tests/storage/engine/storage_engine_test \
      --gtest_filter=ReadCheck.RandomDamageNeverAnswersWrongly
    continue
  fi
  work="$build/tests/fuzz/corpus-${t#fuzz_}"
  mkdir -p "$work"
  echo "== $t for ${seconds}s"
  # shellcheck disable=SC2046
  "./tests/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 "$work" \
    $(cat "$build/tests/fuzz/$t.seeds")
done
