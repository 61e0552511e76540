# The build preamble of bench/run and of every bench/<name>/run, which source this file.
# Sets root (the source tree) and build (the Release build with the benchmarks: build-bench/,
# or $MOXEL_BENCH_BUILD), and defines bench_build.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MOXEL_BENCH_BUILD:-$root/build-bench}

# bench_build [target...]: configures the benchmark build and brings the targets (all of them
# when none is named) up to date. bench/run builds everything once and then sets
# MOXEL_BENCH_BUILT=1 for the scripts it runs, which makes this a no-op there.
bench_build() {
  [ "${MOXEL_BENCH_BUILT:-}" = 1 ] && return 0
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXEL_BUILD_BENCH=ON \
    -DMOXEL_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" "$@" >/dev/null
}
