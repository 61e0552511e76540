#!/usr/bin/env bash
# Installs what is missing, builds, and runs identity with the given arguments:
#   scripts/run.sh create keeper
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install.sh"
"$root/scripts/build.sh" >/dev/null
exec "$root/build/identity" "$@"
