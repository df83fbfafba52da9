#!/usr/bin/env bash
# Builds the release files into build/packages/:
#   tovrin-vst_VERSION_ARCH.deb     the plug-in, for every architecture below
#   tovrin-render_VERSION_ARCH.deb  the renderer, where it is built
#   tovrin-VERSION-windows.zip      x64/ and x86/Tovrin.dll, README.txt, LICENSE.txt and
#                                   NOTICES.txt
# Each comes from a release build tree of its own under build/package/ (no tests, no
# benchmarks), so the trees of development and testing are left alone. Every Debian
# package must pass lintian with no finding at all (pedantic, info and experimental
# tags included); the findings are printed and saved beside the package.
#
# Reproducible: every time stamp is SOURCE_DATE_EPOCH, else the last commit's date, and
# the same sources give the same bytes, wherever the tree is checked out
# (docs/packaging.md says how that is checked).
# Parallel build jobs: CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
#
# usage: tools/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH
out=build/packages
rm -rf "$out"
mkdir -p "$out"

# The Debian packages: PRESET DEBIAN_ARCH PACKAGE... A plug-in-only architecture
# (a cross-build without the target's libsndfile) lists tovrin-vst alone.
debian_builds=(
  "native  amd64 tovrin-vst tovrin-render"
  "x86-32  i386  tovrin-vst tovrin-render"
  "aarch64 arm64 tovrin-vst"
  "armhf   armhf tovrin-vst"
)

# configure PRESET [CMAKE_ARGUMENT...]: the preset's release tree build/package/PRESET.
configure() {
  local preset=$1
  shift
  cmake --preset "$preset" -B "build/package/$preset" -DTOVRIN_BUILD_TESTS=OFF -DTOVRIN_BUILD_BENCH=OFF \
    -DTOVRIN_RELATIVE_SOURCE_NAMES=ON "$@" >"build/package/$preset.configure.log" 2>&1 ||
    { cat "build/package/$preset.configure.log"; echo "configuring $preset failed" >&2; exit 1; }
}

mkdir -p build/package
host_arch=$(dpkg --print-architecture)
for entry in "${debian_builds[@]}"; do
  read -r preset arch packages <<<"$entry"
  echo "=== $preset ($arch): build"
  options=(-DTOVRIN_BUILD_RENDER=OFF)
  if [[ " $packages " == *" tovrin-render "* ]]; then
    options=(-DTOVRIN_BUILD_RENDER=ON)
    # Another architecture's renderer links that architecture's libsndfile: only the
    # library is installed for it (tools/install-deps.sh), the headers are the same.
    if [ "$arch" != "$host_arch" ]; then
      library=/usr/lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)/libsndfile.so.1
      [ -e "$library" ] || { echo "no $arch libsndfile ($library) for tovrin-render" >&2; exit 1; }
      options+=(-Dpkgcfg_lib_SNDFILE_sndfile="$library")
    fi
  fi
  configure "$preset" "${options[@]}"
  cmake --build "build/package/$preset"
  echo "=== $preset ($arch): Debian packages"
  # shellcheck disable=SC2086 # the package names are words
  for deb in $(bash packaging/make-debs.sh "build/package/$preset" "$arch" "$out" $packages); do
    name=$(basename "$deb")
    echo "--- lintian $name"
    lintian --pedantic -I -E --tag-display-limit 0 "$deb" 2>/dev/null | tee "$out/$name.lintian" || true
    if [ -s "$out/$name.lintian" ]; then
      echo "lintian reports findings in $name" >&2
      exit 1
    fi
  done
done

echo "=== Windows DLLs"
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
stage=build/package/windows-stage
rm -rf "$stage"
for entry in "win64 x64" "win32 x86"; do
  read -r preset folder <<<"$entry"
  configure "$preset"
  cmake --build "build/package/$preset"
  cmake --install "build/package/$preset" --prefix "$stage/$folder" >/dev/null
done
# Windows readers expect CR LF line ends in a text file.
sed 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
sed 's/$/\r/' packaging/windows/NOTICES.txt >"$stage/NOTICES.txt"
# Fixed entries: the files' modes and times (zip stores local time: UTC here), no
# directory entries, no extra attributes (-X), in a fixed order.
chmod 0644 "$stage"/*.txt "$stage"/*/Tovrin.dll
find "$stage" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
zip_file=$PWD/$out/tovrin-$version-windows.zip
(cd "$stage" && TZ=UTC zip -q -X -D "$zip_file" README.txt LICENSE.txt NOTICES.txt x64/Tovrin.dll x86/Tovrin.dll)
rm -rf "$stage"

echo "=== packages"
(cd "$out" && ls -l ./*.deb ./*.zip && sha256sum ./*.deb ./*.zip)
unzip -l "$out/tovrin-$version-windows.zip"
