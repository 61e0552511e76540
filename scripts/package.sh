#!/usr/bin/env bash
# Builds the Debian package of a release: a Release build in build-package/ with the release
# build strings, then cpack. Prints the package's path, build-package/identity_<version>_amd64.deb.
#   scripts/package.sh [cmake arguments...]     e.g. -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
# The version is the project's (CMakeLists.txt). The build time is $SOURCE_DATE_EPOCH when set,
# else now; the commit is git's HEAD when the source tree is a checkout, else $MOXEL_BUILD_COMMIT.
# Without a commit the programs are not release builds (they say "Development build").
# MOXEL_PACKAGE_DIR moves the build directory, MOXEL_JOBS limits the parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${MOXEL_PACKAGE_DIR:-$root/build-package}"
jobs="${MOXEL_JOBS:-$(nproc)}"

timestamp="${SOURCE_DATE_EPOCH:-$(date +%s)}"
commit="${MOXEL_BUILD_COMMIT:-}"
# Only the tree's own repository counts, not one that a copy of the sources happens to sit in.
if [ -z "$commit" ] && command -v git >/dev/null &&
   [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  commit="$(git -C "$root" rev-parse HEAD)"
fi
if [ -z "$commit" ]; then
  echo "package.sh: no git checkout and no MOXEL_BUILD_COMMIT: the package will hold" \
       "development builds" >&2
fi

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOXEL_WERROR=ON \
  -DMOXEL_BUILD_TESTS=OFF -DMOXEL_BUILD_RELEASE=true \
  -DMOXEL_BUILD_TIMESTAMP="$timestamp" -DMOXEL_BUILD_COMMIT="$commit" "$@" >/dev/null
ninja -C "$dir" -j"$jobs" >&2
rm -f "$dir"/identity_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/identity_*_amd64.deb
