#!/usr/bin/env bash
# Installs every Debian package the builds, tests, benchmarks and tools need.
# Installs only what is missing (as root); safe to run again.
set -euo pipefail
packages=(
  cmake
  ninja-build
  g++
  g++-multilib
  clang
  libgtest-dev
  libbenchmark-dev
  libclang-rt-14-dev
)
export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}; run 'sudo bash tools/install-deps.sh' first" >&2
    exit 1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
