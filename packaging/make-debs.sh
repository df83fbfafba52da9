#!/usr/bin/env bash
# Makes Debian packages of one Linux build tree, from its install components
# (cmake/Packaging.cmake):
#   tovrin-vst_VERSION_ARCH.deb      the plug-in in /usr/lib/vst
#   tovrin-render_VERSION_ARCH.deb   the renderer and its manual page
# Each component is installed into a staging tree; dpkg-gencontrol writes its control
# file from packaging/debian/control and the changelog; dpkg-deb builds it with root as
# the owner, every file time at the build tree's time stamp (packaging/source-date-epoch
# there) and one compressor thread, so that the same build gives the same bytes. No
# maintainer scripts: nothing needs doing at install or removal.
#
# Dependencies are dpkg-shlibdeps' where the architecture's C library is installed
# (amd64, and i386 with multiarch). Elsewhere (a cross-build) a package may need
# nothing but the C library, and depends on libc6 of the newest GLIBC symbol version
# its programs use.
#
# usage: packaging/make-debs.sh BUILD_DIR DEBIAN_ARCH OUT_DIR PACKAGE...
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 BUILD_DIR DEBIAN_ARCH OUT_DIR PACKAGE..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
arch=$2
mkdir -p "$3"
out=$(cd "$3" && pwd)
shift 3
control=$here/debian/control
changelog=$here/debian/changelog

fail() { echo "make-debs: $*" >&2; exit 1; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build tree"
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
[ "$(cache_value CMAKE_PROJECT_VERSION)" = "$version" ] ||
  fail "the build's version $(cache_value CMAKE_PROJECT_VERSION) is not the changelog's $version"
maintainer=$(cache_value TOVRIN_PACKAGE_MAINTAINER)
epoch=$(cat "$build/packaging/source-date-epoch")
export SOURCE_DATE_EPOCH=$epoch
# The target architecture's variables for dpkg-gencontrol and dpkg-shlibdeps.
eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)"
umask 022
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# dpkg-shlibdeps reads debian/control below its working directory.
mkdir -p "$scratch/source/debian"
cp "$control" "$scratch/source/debian/control"

# libc_only_depends FILE...: "libc6 (>= V)", V the newest GLIBC_ version the files use;
# fails if they need any other library.
libc_only_depends() {
  local needed newest
  needed=$(LC_ALL=C readelf -d "$@" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
  if grep -qvE '^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$' <<<"$needed"; then
    fail "cannot state the dependencies of $* without dpkg-shlibdeps: they need $(tr '\n' ' ' <<<"$needed")"
  fi
  newest=$(LC_ALL=C readelf -W --dyn-syms "$@" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  [ -n "$newest" ] || fail "no GLIBC symbol version in $*"
  echo "libc6 (>= $newest)"
}

for package in "$@"; do
  case "$package" in
    tovrin-vst) programs=(usr/lib/vst/Tovrin.so) others=() ;;
    tovrin-render) programs=(usr/bin/tovrin-render) others=(usr/share/man/man1/tovrin-render.1.gz) ;;
    *) fail "unknown package $package" ;;
  esac
  stage=$scratch/$package
  DESTDIR=$stage cmake --install "$build" --component "$package" --prefix /usr >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; fail "cmake --install of $package failed"; }
  for file in "${programs[@]}" "${others[@]}" "usr/share/doc/$package/copyright"; do
    [ -f "$stage/$file" ] || fail "$build installs no $file for $package"
  done

  # Findings of lintian that do not apply, each with its reason (Debian's place for them).
  if [ -f "$here/debian/$package.lintian-overrides" ]; then
    install -D -m 0644 "$here/debian/$package.lintian-overrides" "$stage/usr/share/lintian/overrides/$package"
  fi
  files=("${programs[@]/#/$stage/}")
  substvars=$scratch/$package.substvars
  if dpkg-query -W -f='${Status}\n' "libc6:$arch" 2>/dev/null | grep -q ' installed$'; then
    (cd "$scratch/source" && dpkg-shlibdeps -T"$substvars" "${files[@]/#/-e}" 2>"$scratch/shlibdeps.log") ||
      { cat "$scratch/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed for $package"; }
  else
    echo "shlibs:Depends=$(libc_only_depends "${files[@]}")" >"$substvars"
  fi

  mkdir -p "$stage/DEBIAN"
  (cd "$scratch/source" && dpkg-gencontrol -p"$package" -c"$control" -l"$changelog" -T"$substvars" \
    -P"$stage" -f"$scratch/files" -DMaintainer="$maintainer" 2>"$scratch/gencontrol.log") ||
    { cat "$scratch/gencontrol.log" >&2; fail "dpkg-gencontrol failed for $package"; }
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    xargs -d '\n' md5sum) >"$stage/DEBIAN/md5sums"
  find "$stage" -type d -exec chmod 0755 {} +
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  find "$stage" -exec touch -h -d "@$epoch" {} +
  deb=$out/${package}_${version}_${arch}.deb
  dpkg-deb --root-owner-group --threads-max=1 -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb"
done
