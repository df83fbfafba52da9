#!/usr/bin/env bash
# Builds the release files into build/packages/:
#   tovrin_VERSION_amd64.deb   the native 64-bit build (plug-in and tovrin-render)
#   tovrin_VERSION_arm64.deb   the aarch64 cross-build (plug-in only: no arm64 libsndfile)
#   tovrin-VERSION-windows.zip x64/Tovrin.dll, x86/Tovrin.dll and README.txt
# Only what is installed is built (in each preset's build tree), and each Debian
# package is checked with lintian; its findings are printed, an error fails the script.
#
# usage: tools/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
out=build/packages
rm -rf "$out"
mkdir -p "$out"

for preset in native aarch64; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  targets=(Tovrin tovrin_package_docs)
  [ "$preset" = native ] && targets+=(tovrin-render)
  cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
  echo "=== $preset: Debian package"
  cpack --config "build/$preset/CPackConfig.cmake" -B "build/$preset/cpack" >/dev/null
  deb=$(ls "build/$preset/cpack"/tovrin_*.deb)
  cp "$deb" "$out/"
  echo "--- lintian $(basename "$deb")"
  lintian "$out/$(basename "$deb")" 2>/dev/null | tee "$out/$(basename "$deb").lintian" || true
  if grep -q '^E: ' "$out/$(basename "$deb").lintian"; then
    echo "lintian reports errors in $(basename "$deb")" >&2
    exit 1
  fi
done

echo "=== Windows DLLs"
version=$(sed -n 's/^project(Tovrin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=build/packages/windows-stage
rm -rf "$stage"
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target Tovrin
  case "$preset" in win64) folder=x64 ;; win32) folder=x86 ;; esac
  cmake --install "build/$preset" --prefix "$stage/$folder" --strip >/dev/null
done
# Windows readers expect CR LF line ends in a text file.
sed 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"
zip_file=$PWD/$out/tovrin-$version-windows.zip
(cd "$stage" && zip -q -X "$zip_file" README.txt x64/Tovrin.dll x86/Tovrin.dll)
rm -rf "$stage"

echo "=== packages"
ls -l "$out"
unzip -l "$out/tovrin-$version-windows.zip"
