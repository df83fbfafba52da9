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
  clang-format
  libgtest-dev
  libbenchmark-dev
  locales
  libsndfile1-dev
  gnuplot-nox
  fonts-dejavu-core
  sox
  dpf-plugins-vst
  lsp-plugins-vst
  ardour
  libstdc++-12-dev-arm64-cross
  libgcc-12-dev-arm64-cross
  libc6-dev-arm64-cross
  binutils-aarch64-linux-gnu
  # armhf: the libraries and binutils only; g++-arm-linux-gnueabihf would remove
  # g++-multilib (clang is the armhf compiler).
  libstdc++-12-dev-armhf-cross
  libgcc-12-dev-armhf-cross
  libc6-dev-armhf-cross
  binutils-arm-linux-gnueabihf
  qemu-user-static
  # qemu-user's dynamic qemu-aarch64 loads TCG plugins (the static one cannot):
  # tools/count-arm-instructions.sh counts guest instructions with it.
  qemu-user
  g++-mingw-w64-x86-64-posix
  g++-mingw-w64-i686-posix
  wine
  wine64
  wine32:i386
  libclang-rt-14-dev
  libhwy-dev
  # Packages and third-party hosts (tests/hosts/).
  # LMMS's VST support is 32-bit only: lmms:i386 with its wine VST server replaces
  # the amd64 lmms (which has none) and keeps ardour and wine.
  lmms:i386
  lmms-vst-server:i386
  audacity
  qtractor
  muse
  xvfb
  x11-utils
  python3
  lintian
  dpkg-dev
  zip
  help2man
  # The i386 tovrin-render links the i386 libsndfile, headers from libsndfile1-dev
  # (the same on every architecture). Only the library: an i386 libsndfile1-dev would
  # make every 32-bit build tree build tovrin-render and its tests, which load the
  # machine's 64-bit plug-ins.
  libsndfile1:i386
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
  # wine32 and lmms are i386 packages: that architecture must be known before apt-get update.
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Locales the decimal-separator tests run under: "," (de_DE) and a two-byte decimal
# symbol (ps_AF, U+066B). Listed in /etc/locale.gen so that a later locale-gen keeps
# them; generated only when one is missing.
test_locales=(de_DE ps_AF)
missing_locales=()
for name in "${test_locales[@]}"; do
  locale -a 2>/dev/null | grep -qix "$name\.utf-\?8" || missing_locales+=("$name.UTF-8")
done
if [ ${#missing_locales[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing locales: ${missing_locales[*]}; run 'sudo bash tools/install-deps.sh' first" >&2
    exit 1
  fi
  for entry in "${missing_locales[@]}"; do
    line="$entry UTF-8"
    if grep -qx "# *$line" /etc/locale.gen; then
      sed -i "s/^# *$line\$/$line/" /etc/locale.gen
    elif ! grep -qx "$line" /etc/locale.gen; then
      echo "$line" >> /etc/locale.gen
    fi
  done
  locale-gen
fi
