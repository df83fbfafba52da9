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
  libstdc++-12-dev-arm64-cross
  libgcc-12-dev-arm64-cross
  libc6-dev-arm64-cross
  binutils-aarch64-linux-gnu
  qemu-user-static
  g++-mingw-w64-x86-64-posix
  g++-mingw-w64-i686-posix
  wine
  wine64
  wine32:i386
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
  # --- Platforms: wine32 is an i386 package ---
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  # --- end of platforms block ---
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
