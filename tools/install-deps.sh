#!/usr/bin/env bash
# Installs every Debian package the builds, tests, benchmarks and tools need.
# Run as root; safe to run again.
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
