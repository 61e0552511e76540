#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need. Does nothing when
# they are all installed already.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev openssl libnghttp2-dev libprotobuf-dev protobuf-compiler
  libhiredis-dev redis-server libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libtermbox-dev
  libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev libsqlite3-dev
  python3 python3-cryptography python3-grpcio
  libgoogle-perftools-dev google-perftools
  clang libclang-rt-14-dev tmux tar curl
  # The package test: watches for listening sockets, checks the package and the service unit,
  # shares compiled objects between release builds.
  strace lintian systemd ccache
  # Machine output: /metrics checked by a real exposition parser, completion loaded by each shell.
  python3-prometheus-client bash-completion zsh fish
  # Long fuzzing runs (scripts/fuzz.sh): clang 14 cannot compile libstdc++'s std::expected.
  clang-16 libclang-rt-16-dev
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
# Installing needs root: sudo is asked only when not root already, and only where it exists.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install.sh: these packages are missing: ${missing[*]}" >&2
    echo "install.sh: installing them needs root; run this script as root (sudo is not installed)" >&2
    exit 1
  fi
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
