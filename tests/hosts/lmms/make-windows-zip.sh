#!/usr/bin/env bash
# Makes the 32-bit half of the Windows archive the way tools/package.sh makes the
# release zip: the DLL of a build tree of the win32 preset, installed stripped
# (cmake --install --strip), as x86/Tovrin.dll in a zip made with zip -X. The LMMS
# test takes its DLL out of this archive, or out of the release zip itself
# (TOVRIN_HOST_TEST_WINDOWS_ZIP).
#
# usage: make-windows-zip.sh WIN32_BUILD_DIR ZIP
set -euo pipefail
tree=$1
zip_file=$(realpath -m "$2")
stage=$zip_file.stage
rm -rf "$stage" "$zip_file"
cmake --install "$tree" --prefix "$stage/x86" --strip >/dev/null
(cd "$stage" && zip -q -X "$zip_file" x86/Tovrin.dll)
rm -rf "$stage"
