#!/usr/bin/env bash
# The release package as a user gets it: scripts/package.sh builds it (a release build of its
# own), dpkg installs it into a scratch root against this machine's installed packages, and the
# installed programs run from there. Checks that lintian finds nothing to fix, the version and
# build strings, release behaviour (no DEBUG line, no debug port, one log line at most without a
# network, status 0), that a bad --defaults value is a usage error, that the manual page
# documents every command and flag of --help, that the completion script and README are
# installed, and identity-signer as its service unit runs it: systemd-analyze verifies the
# unit, and its ExecStart, run by hand as the service's user, signs, reloads its tokens on
# SIGHUP and exits 0 on SIGTERM.
#   package_test.sh SOURCE_DIR BUILD_DIR PROJECT_VERSION [COMPILER_LAUNCHER]
# The package comes from what is already built where it can: an up-to-date build-package/ of the
# source tree is tested as it is; otherwise the release build beside the test build is brought up
# to date, its objects shared through the compiler launcher (ccache when none is set and it is
# installed), with the commit's time as the build time so that a second run rebuilds nothing.
set -euo pipefail
src="$1"
build="$2"
version="$3"
launcher="${4:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The package of an up-to-date build-package/: scripts/package.sh made it from this commit (a
# release build, whose build strings name HEAD), nothing is left to build there, and the package
# is newer than every program it holds. Only read: the developer's package stays as it was.
package_dir_current() {
  local dir="$1" deb="$1/identity_${version}_amd64.deb" cache="$1/CMakeCache.txt" head
  [ -f "$deb" ] && [ -f "$cache" ] || return 1
  head="$(git -C "$src" rev-parse HEAD 2>/dev/null)" || return 1
  grep -qx "MOXEL_BUILD_COMMIT:STRING=$head" "$cache" || return 1
  grep -qx 'MOXEL_BUILD_RELEASE:STRING=true' "$cache" || return 1
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || return 1
  ! grep -q '^MOXEL_SANITIZE:[A-Z]*=.' "$cache" || return 1
  # The configure step is not due: nothing it reads, nor the globbed tool directory, is newer
  # than what it wrote.
  local input
  while read -r _ input; do
    [ ! "$input" -nt "$dir/build.ninja" ] || return 1
  done < <(ninja -C "$dir" -t query build.ninja | grep '^    | ')
  [ ! "$src/src/tools" -nt "$dir/build.ninja" ] || return 1
  # A dry run has nothing to build. It reads a copy of the build file, which nothing rebuilds:
  # the glob check on the build file's own would always stop a dry run before the build.
  cp "$dir/build.ninja" "$scratch/check.ninja"
  [ "$(ninja -C "$dir" -f "$scratch/check.ninja" -n 2>&1 | tail -n 1)" = "ninja: no work to do." ] ||
    return 1
  local program
  for program in identity src/tools/kvfile/kvfile src/tools/identity-signer/identity-signer; do
    [ "$deb" -nt "$dir/$program" ] || return 1
  done
}

deb="$scratch/identity_${version}_amd64.deb"
if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] &&
   package_dir_current "$src/build-package"; then
  echo "note: testing the up-to-date package of build-package/"
  cp "$src/build-package/identity_${version}_amd64.deb" "$deb"
else
  # The release build lives beside the test build, so a second run only rebuilds what changed.
  # Copies of this test running at once take turns at it, each with a package of its own.
  release="$build/package-release"
  mkdir -p "$release"
  cmake_args=()
  if [ -z "$launcher" ] && command -v ccache >/dev/null; then launcher=ccache; fi
  [ -z "$launcher" ] || cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
  # The cache keys on paths relative to the source tree, so that another checkout of the same
  # sources finds the objects this one compiled.
  export CCACHE_BASEDIR="$src"
  if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$src" rev-parse --verify -q HEAD >/dev/null; then
    SOURCE_DATE_EPOCH="$(git -C "$src" log -1 --format=%ct HEAD)"
    export SOURCE_DATE_EPOCH
  fi
  (
    flock 9
    made="$(MOXEL_PACKAGE_DIR="$release" "$src/scripts/package.sh" "${cmake_args[@]}" \
            2>"$scratch/package.log")" || { cat "$scratch/package.log"; fail "package.sh failed"; }
    [ "$made" = "$release/identity_${version}_amd64.deb" ] || fail "package.sh made '$made'"
    cp "$made" "$deb"
  ) 9>"$release/.lock"
fi
[ "$(dpkg-deb -f "$deb" Package)" = identity ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "no libssl3 in Depends"
[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

# Nothing a Debian maintainer would fix: no error, no warning (hardening of every program,
# changelog, copyright, description, compressed pages, maintainer scripts, the unit).
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install.sh installs it)"
lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log"; fail "lintian"; }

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
for f in bin/identity bin/kvfile bin/identity-signer share/man/man1/identity.1.gz \
         share/man/man1/kvfile.1.gz share/man/man1/identity-signer.1.gz \
         share/bash-completion/completions/identity share/doc/identity/README.md \
         share/doc/identity/copyright share/doc/identity/changelog.gz \
         lib/systemd/system/identity-signer.service lib/sysusers.d/identity-signer.conf \
         lib/tmpfiles.d/identity-signer.conf; do
  [ -e "$usr/$f" ] || fail "missing $f"
done
[ -f "$root/etc/identity-signer/config.yaml" ] || fail "missing /etc/identity-signer/config.yaml"
zcat "$usr/share/doc/identity/changelog.gz" | head -n 1 | grep -qF "identity ($version)" ||
  fail "the changelog's last entry is not $version"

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
page="$(zcat "$usr/share/man/man1/identity.1.gz" | sed 's/\\-/-/g')"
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
  MANPAGER=cat man -l "$usr/share/man/man1/identity.1.gz" >/dev/null 2>"$scratch/man.err" ||
    fail "man cannot render the page"
  ! grep -q . "$scratch/man.err" || fail "man warns: $(cat "$scratch/man.err")"
fi
# identity-signer as its unit runs it. The package registers the unit but enables nothing.
unit="$usr/lib/systemd/system/identity-signer.service"
[ -z "$(ls -A "$root/etc/systemd" 2>/dev/null)" ] || fail "the package enables units: $(ls -R "$root/etc/systemd")"
grep -qx 'ConditionPathExists=/var/lib/identity-signer/root.key' "$unit" ||
  fail "the unit starts before setup"
command -v systemd-analyze >/dev/null ||
  fail "systemd-analyze is not installed (scripts/install.sh installs systemd)"
# verify looks for ExecStart's program on this machine: where a mount namespace of its own is
# allowed, the installed /usr/bin is laid over this machine's; otherwise a copy of the unit names
# the installed program by its scratch path.
export MANPATH="$usr/share/man"
if unshare -m sh -c "mount -t overlay overlay -o lowerdir=$usr/bin:/usr/bin /usr/bin" 2>/dev/null; then
  unshare -m sh -c "mount -t overlay overlay -o lowerdir=$usr/bin:/usr/bin /usr/bin &&
    systemd-analyze verify '$unit'" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; fail "systemd-analyze verify"; }
else
  mkdir -p "$scratch/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$usr/bin/|" "$unit" >"$scratch/unit/identity-signer.service"
  systemd-analyze verify "$scratch/unit/identity-signer.service" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; fail "systemd-analyze verify"; }
fi
unset MANPATH

# The user and state directory made by the package's sysusers.d and tmpfiles.d entries.
uid="$(awk -F: '$1 == "identity-signer" {print $3}' "$root/etc/passwd")"
gid="$(awk -F: '$1 == "identity-signer" {print $4}' "$root/etc/passwd")"
[ -n "$uid" ] && [ "$uid" != 0 ] || fail "no system user identity-signer: $(cat "$root/etc/passwd")"
state="$root/var/lib/identity-signer"
[ "$(stat -c '%u %a' "$state")" = "$uid 750" ] || fail "state directory: $(stat -c '%u %a' "$state")"
# As that user where this test may change users (root with setpriv), else as this one.
as_service=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  as_service=(setpriv --reuid="$uid" --regid="$gid" --clear-groups)
  chmod 755 "$scratch" "$root" "$root/var" "$root/var/lib"
else
  echo "note: not root; the service runs as $(id -un)"
fi
# The unit's command line and environment, with the installed paths in the scratch root; the
# state directory, token file and address of config.yaml are moved by environment variables.
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
exec_start="${exec_start//\/usr\/bin\//$usr/bin/}"
exec_start="${exec_start//\/etc\/identity-signer/$root/etc/identity-signer}"
unit_env="$(sed -n 's/^Environment=//p' "$unit")"
service_env=(HOME=/nonexistent PATH=/usr/bin:/bin TZ=UTC $unit_env MOXEL_DIR="$state"
             MOXEL_TOKENS="$state/tokens" MOXEL_ADDR=127.0.0.1:0)
signer() { (cd / && umask 077 && "${as_service[@]}" env -i "${service_env[@]}" "$usr/bin/identity-signer" "$@"); }
signer setup "$state" >"$scratch/setup.out" 2>&1 || { cat "$scratch/setup.out"; fail "setup"; }
token1="$(signer token add --tokens "$state/tokens")" || fail "token add"
[[ "$token1" =~ ^[0-9a-f]{64}$ ]] || fail "token add printed '$token1'"
[ "$(stat -c '%u %a' "$state/tokens")" = "$uid 600" ] || fail "token file: $(stat -c '%u %a' "$state/tokens")"

# shellcheck disable=SC2086 # the unit's command line is split into words as systemd splits it
(cd / && umask 077 && exec "${as_service[@]}" env -i "${service_env[@]}" $exec_start) \
  >"$scratch/serve.out" 2>"$scratch/serve.err" &
serve_pid=$!
wait_for() {  # file, text: waits (a minute at most) until the file holds the text
  local deadline=$((SECONDS + 60))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    kill -0 "$serve_pid" 2>/dev/null || { cat "$scratch/serve.err"; fail "serve ended"; }
    [ $SECONDS -lt $deadline ] || { cat "$scratch/serve.err"; fail "no '$2' in $1"; }
    sleep 0.1
  done
}
wait_for "$scratch/serve.out" "listening on "
addr="$(sed -n 's/^listening on //p' "$scratch/serve.out")"
grep -qF "Configuration loaded from: $root/etc/identity-signer/config.yaml" "$scratch/serve.err" ||
  fail "serve did not read config.yaml: $(cat "$scratch/serve.err")"
! grep -qE '^[0-9]{4}-[0-9]{2}-' "$scratch/serve.err" || fail "log lines carry a time: $(cat "$scratch/serve.err")"
authorize() { identity authorize keeper "$1" --signer.address "$addr" --version.server-address= "${@:2}"; }
authorize "$token1" >"$scratch/auth1.out" 2>&1 || { cat "$scratch/auth1.out"; fail "authorize"; }
grep -q '^Identity successfully authorized' "$scratch/auth1.out" || fail "$(cat "$scratch/auth1.out")"

# A token added while it runs works after a reload (systemctl reload sends SIGHUP).
token2="$(signer token add --tokens "$state/tokens")" || fail "token add"
! authorize "$token2" >"$scratch/auth2.out" 2>&1 || fail "a token worked before the reload"
kill -HUP "$serve_pid"
wait_for "$scratch/serve.err" "token file reloaded"
authorize "$token2" >"$scratch/auth3.out" 2>&1 || { cat "$scratch/auth3.out"; fail "authorize after reload"; }

# SIGTERM: the service stops with status 0 and leaves only the spent tokens behind.
kill -TERM "$serve_pid"
rc=0
wait "$serve_pid" || rc=$?
[ "$rc" = 0 ] || { cat "$scratch/serve.err"; fail "serve exited $rc after SIGTERM"; }
[ -z "$(signer token list --tokens "$state/tokens")" ] || fail "spent tokens still listed"

echo "package ok: $(basename "$deb")"
