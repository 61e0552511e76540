#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a scratch root and runs the
# installed identity from there; checks that the manual page documents every command and flag
# of --help and that the completion script and README are installed.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb="$(ls "$scratch"/out/*.deb)"
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || { echo "no libssl3 in Depends"; exit 1; }
dpkg -x "$deb" "$scratch/root"
root="$scratch/root/usr"

fail() { echo "FAIL: $*"; exit 1; }
for f in bin/identity bin/kvfile share/man/man1/identity.1 share/man/man1/kvfile.1 \
         share/bash-completion/completions/identity share/doc/identity/README.md; do
  [ -e "$root/$f" ] || fail "missing $f"
done

home="$scratch/home"
mkdir -p "$home"
out="$(cd "$scratch" && HOME="$home" "$root/bin/identity" version)"
[ "${out%%$'\n'*}" = "Development build" ] || [ "${out%%$'\n'*}" = "Release build" ] ||
  fail "identity version printed: $out"

# Every command and flag of the help output is in the manual page.
page="$(sed 's/\\-/-/g' "$root/share/man/man1/identity.1")"
check_help() {
  local help
  help="$(HOME="$home" "$root/bin/identity" "$@" --help)"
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
  MANPAGER=cat man -l "$root/share/man/man1/identity.1" >/dev/null 2>"$scratch/man.err" ||
    fail "man cannot render the page"
  ! grep -q . "$scratch/man.err" || fail "man warns: $(cat "$scratch/man.err")"
fi
echo "package ok: $(basename "$deb")"
