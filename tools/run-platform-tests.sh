#!/usr/bin/env bash
# Cross-builds the plug-in for the other platforms we ship and runs their test suites:
# ARM64 and 32-bit ARM (armhf) Linux under qemu, 64-bit and 32-bit Windows under wine
# (each with a fresh prefix). Then prints the render checksum of every platform, the
# native builds' included, and fails unless all are the same. Every step is bounded in
# time.
#
# usage: tools/run-platform-tests.sh [PRESET...]   (default: aarch64 armhf win64 win32)
# TOVRIN_JOBS caps the build's and ctest's parallel jobs (default: every core).
# The native, x86-32 and clang builds are expected to exist (tools/run-all-tests.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TOVRIN_JOBS:-$(nproc)}
limit=${TOVRIN_PLATFORM_STEP_TIMEOUT:-1200}
cross=("$@")
[ ${#cross[@]} -gt 0 ] || cross=(aarch64 armhf win64 win32)

for preset in "${cross[@]}"; do
  start=$SECONDS
  echo "=== $preset: build"
  timeout "$limit" cmake --preset "$preset" >/dev/null
  timeout "$limit" cmake --build --preset "$preset" -j "$jobs"
  case "$preset" in win*) rm -rf "build/$preset/wineprefix" ;; esac
  echo "=== $preset: test"
  timeout "$limit" ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = aarch64 ]; then
    # qemu's default processor has 512-bit SVE; the vector kernels again at the other
    # SVE lengths (NEON runs in every one of them).
    for length in 128 256; do
      echo "=== aarch64: vector kernels with SVE-$length"
      QEMU_CPU="max,sve$length=on" timeout "$limit" ctest --preset aarch64 -j "$jobs" -R 'VectorPathTest|ArrangementTest'
    done
  fi
  case "$preset" in win*) WINEPREFIX="$PWD/build/$preset/wineprefix" timeout 60 wineserver --wait || true ;; esac
  echo "=== $preset: $((SECONDS - start)) s"
done

# The checksum test of every build there is, run through its emulator where needed.
declare -A checksum
for preset in native x86-32 clang "${cross[@]}"; do
  dir=build/$preset/tests
  case "$preset" in
    aarch64) run=(qemu-aarch64-static -L /usr/aarch64-linux-gnu "$dir/tovrin_portable_host_test") ;;
    armhf) run=(qemu-arm-static -L /usr/arm-linux-gnueabihf "$dir/tovrin_portable_host_test") ;;
    win*) run=(tools/wine-run.sh "$dir/tovrin_portable_host_test.exe") ;;
    *) run=("$dir/tovrin_portable_host_test") ;;
  esac
  [ -e "${run[-1]}" ] || { echo "=== $preset: not built, no checksum"; continue; }
  line=$(timeout "$limit" "${run[@]}" --gtest_filter='*RendersTheReferenceChecksum*' | grep -o 'render checksum: 0x[0-9a-f]*' || true)
  echo "=== $preset: ${line:-no checksum printed}"
  checksum[$preset]=${line:-none}
done
distinct=$(printf '%s\n' "${checksum[@]}" | sort -u | wc -l)
if [ "$distinct" -ne 1 ] || [ "${checksum[native]:-none}" = none ]; then
  echo "=== render checksums differ between platforms" >&2
  exit 1
fi
echo "=== render checksums identical on ${!checksum[*]}"
