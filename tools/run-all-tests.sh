#!/usr/bin/env bash
# Builds every configuration and runs its whole test suite: the native 64-bit build
# (g++), the 32-bit x86 build, and the clang build; then the cross-built platforms
# (tools/run-platform-tests.sh), the sanitizer builds and fuzzing. First checks that
# every C++ file is formatted (tools/check-format.sh). Fails when any check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
echo "=== format"
bash tools/check-format.sh
jobs=$(nproc)
for preset in native x86-32 clang; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  # The third-party hosts and the package test (label "host", tests/hosts/) run with
  # the native build only (about 25 s together).
  label_filter=()
  [ "$preset" = native ] || label_filter=(-LE host)
  ctest --preset "$preset" -j "$jobs" "${label_filter[@]}"
done

# aarch64 Linux under qemu, Windows under wine, and the render checksums of all builds.
bash tools/run-platform-tests.sh

# Sanitizer builds and fuzzing: the whole suite again under AddressSanitizer +
# UndefinedBehaviorSanitizer (with LeakSanitizer), then every fuzz target of that build
# for TOVRIN_FUZZ_SECONDS (default 60), all at once, then the whole suite under
# ThreadSanitizer. The allocation-counting test is left out of both, since the
# sanitizer owns malloc there.
for preset in asan tsan; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = asan ]; then
    echo "=== fuzz"
    bash tools/run-fuzzers.sh build/asan "${TOVRIN_FUZZ_SECONDS:-60}"
  fi
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"  # what the presets leave out, and why: CMakePresets.json
done
