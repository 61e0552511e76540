#!/usr/bin/env bash
# The release package as a user gets it: scripts/package.sh builds it (a release build of its
# own), dpkg installs it into a scratch root against this machine's installed packages, and the
# installed programs run from there. Checks the version and build strings, release behaviour
# (no DEBUG line, no debug port, one log line at most without a network, status 0), that a bad
# --defaults value is a usage error, that the manual page documents every command and flag of
# --help, and that the completion script and README are installed.
#   package_test.sh SOURCE_DIR BUILD_DIR PROJECT_VERSION [COMPILER_LAUNCHER]
set -euo pipefail
src="$1"
build="$2"
version="$3"
launcher="${4:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The release build lives beside the test build, so a second run only rebuilds what changed.
cmake_args=()
[ -z "$launcher" ] || cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
deb="$(MOXEL_PACKAGE_DIR="$build/package-release" "$src/scripts/package.sh" "${cmake_args[@]}" \
       2>"$scratch/package.log")" || { cat "$scratch/package.log"; fail "package.sh failed"; }
[ "$deb" = "$build/package-release/identity_${version}_amd64.deb" ] || fail "package.sh made '$deb'"
[ "$(dpkg-deb -f "$deb" Package)" = identity ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "no libssl3 in Depends"

# apt resolves the package's dependencies from this machine (a simulation changes nothing).
apt-get install --simulate "$deb" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "apt cannot install the package"; }
# dpkg installs it into a scratch root, its Depends checked against this machine's packages.
admin="$scratch/dpkg"
root="$scratch/root"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root"
cp /var/lib/dpkg/status "$admin/status"
touch "$admin/available"
dpkg --admindir="$admin" --instdir="$root" --force-not-root --force-script-chrootless \
  -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }
usr="$root/usr"
for f in bin/identity bin/kvfile bin/identity-signer share/man/man1/identity.1 \
         share/man/man1/kvfile.1 share/bash-completion/completions/identity \
         share/doc/identity/README.md; do
  [ -e "$usr/$f" ] || fail "missing $f"
done

home="$scratch/home"
mkdir -p "$home"
as_user() { (cd "$scratch" && env -i HOME="$home" PATH=/usr/bin:/bin TZ=UTC "$@"); }
identity() { as_user "$usr/bin/identity" "$@"; }

# A release build: the project's version, a build time and, from a checkout, the commit.
out="$(identity version)"
mapfile -t lines <<<"$out"
[ "${lines[0]}" = "Release build" ] || fail "identity version printed: $out"
[ "${lines[1]}" = "Version: v$version" ] || fail "identity version printed: $out"
[[ "${lines[2]}" =~ ^Build\ timestamp:\ [0-9]{2}\ [A-Z][a-z]{2}\ [0-9]{2}\ [0-9]{2}:[0-9]{2}\ UTC$ ]] ||
  fail "identity version printed: $out"
if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
  [ "${lines[3]}" = "Git commit: $(git -C "$src" rev-parse HEAD)" ] || fail "identity version: $out"
fi

# create without a network (where this machine lets a process have a network namespace of its
# own; otherwise the reserved version host still does not resolve). strace shows any listener.
nonet=()
if unshare -n true 2>/dev/null; then
  nonet=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  nonet=(unshare -rn)
else
  echo "note: no network namespace here; create runs with the machine's network"
fi
command -v strace >/dev/null || fail "strace is not installed (scripts/install.sh installs it)"
rc=0
as_user "${nonet[@]}" strace -f -qq -e trace=listen -o "$scratch/trace" "$usr/bin/identity" \
  create keeper >"$scratch/create.out" 2>"$scratch/create.err" || rc=$?
[ "$rc" = 0 ] || { cat "$scratch/create.err"; fail "create keeper exited $rc"; }
# Off a terminal the search's progress goes to standard error as whole lines; the rest there is
# the log, and standard output holds the results alone.
grep -q '^Found a key with difficulty' "$scratch/create.err" || fail "create printed: $(cat "$scratch/create.err")"
! grep -q 'Generat\|Found a key' "$scratch/create.out" || fail "create's results: $(cat "$scratch/create.out")"
grep -v -e '^Generating key with a minimum' -e '^Generated [0-9]* keys; best difficulty so far: ' \
  -e '^Found a key with difficulty' "$scratch/create.err" >"$scratch/create.log" || true
for f in ca.cert ca.key identity.cert identity.key; do
  [ -s "$home/.local/share/moxel/identity/keeper/$f" ] || fail "create wrote no $f"
done
! grep -q DEBUG "$scratch/create.log" || fail "create logged at debug level: $(cat "$scratch/create.log")"
[ "$(grep -c . "$scratch/create.log")" -le 1 ] || fail "create logged: $(cat "$scratch/create.log")"
if grep -q . "$scratch/create.log"; then
  grep -q 'Failed to do periodic version check: ' "$scratch/create.log" ||
    fail "create logged: $(cat "$scratch/create.log")"
fi
! grep -q 'listen(' "$scratch/trace" || fail "create listened: $(grep 'listen(' "$scratch/trace")"

# A bad --defaults value is a usage error like any bad flag value.
rc=0
identity --defaults bogus version >"$scratch/bogus.out" 2>"$scratch/bogus.err" || rc=$?
[ "$rc" = 2 ] || fail "--defaults bogus exited $rc"
grep -q '^Error: .*unsupported defaults value "bogus"' "$scratch/bogus.err" || fail "$(cat "$scratch/bogus.err")"
grep -q '^Usage:' "$scratch/bogus.err" || fail "no usage: $(cat "$scratch/bogus.err")"

# Every command and flag of the help output is in the manual page.
page="$(sed 's/\\-/-/g' "$usr/share/man/man1/identity.1")"
check_help() {
  local help
  help="$(identity "$@" --help)"
  for flag in $(grep -oE -- '--[a-z0-9][a-z0-9._-]*' <<<"$help" | sort -u); do
    grep -qF -- "$flag" <<<"$page" || fail "$flag of '$*' not in the manual page"
  done
  for cmd in $(awk '/^Available Commands:/ {on = 1; next} /^$/ {on = 0} on {print $1}' <<<"$help"); do
    grep -qF -- ".SS \"identity ${*:+$* }$cmd" <<<"$page" || fail "command '$* $cmd' not in the page"
    check_help "$@" "$cmd"
  done
}
check_help
if command -v man >/dev/null; then
  MANPAGER=cat man -l "$usr/share/man/man1/identity.1" >/dev/null 2>"$scratch/man.err" ||
    fail "man cannot render the page"
  ! grep -q . "$scratch/man.err" || fail "man warns: $(cat "$scratch/man.err")"
fi
echo "package ok: $(basename "$deb")"
