#!/usr/bin/env bash
# Builds the plug-in and runs the main job: load Tovrin.so as a host does and push
# a test tone through it at several Drive settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"
./build/native/bin/tovrin-probe build/native/plugin/Tovrin.so
