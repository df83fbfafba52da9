#!/usr/bin/env bash
# Builds every configuration and runs its whole test suite: the native 64-bit build
# (g++), the 32-bit x86 build, and the clang build; then the cross-built platforms
# (tools/run-platform-tests.sh). Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
for preset in native x86-32 clang; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  # Ardour hosts only the native build's plug-in (it takes about 10 s).
  label_filter=()
  [ "$preset" = native ] || label_filter=(-LE ardour)
  ctest --preset "$preset" -j "$jobs" "${label_filter[@]}"
done
# --- Platforms: aarch64 Linux under qemu, Windows under wine, and the checksums of all ---
bash tools/run-platform-tests.sh
