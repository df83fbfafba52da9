#!/usr/bin/env bash
# The Debian package of this build, as a user gets it: cpack makes it, lintian must
# report no error, its files and fields are checked, and it is installed: with dpkg -i
# when running as root (CI), otherwise unpacked with dpkg -x into a scratch root.
# Then the installed tovrin-render must find the installed plug-in by itself, and
# MusE, with no LXVST_PATH or VST_PATH set, must find /usr/lib/vst/Tovrin.so in its
# default folders (as non-root, the scratch root's lib/vst is bind-mounted there in a
# private user and mount namespace). The package is removed again afterwards.
#
# usage: install-package.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
fresh_work_dir "$2"
require_commands cpack dpkg dpkg-deb lintian timeout
unset VST_PATH LXVST_PATH

echo "=== cpack"
timeout 120 cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack made no package"; exit 1; }
debs=("$work"/packages/tovrin_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "FAIL: no amd64 package in $work/packages"; exit 1; }
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb --info "$deb" control

echo "=== fields and files"
fail=0
for field in "Package: tovrin" "Section: sound" "Architecture: amd64"; do
  dpkg-deb --field "$deb" | grep -qx "$field" || { echo "FAIL: the control file lacks '$field'"; fail=1; }
done
depends=$(dpkg-deb --field "$deb" Depends)
grep -q 'libc6 (>=' <<<"$depends" || { echo "FAIL: Depends names no C library: $depends"; fail=1; }
dpkg-deb --contents "$deb" | awk '{print $1, $6}' >"$work/contents.txt"
for entry in "-rw-r--r-- ./usr/lib/vst/Tovrin.so" "-rwxr-xr-x ./usr/bin/tovrin-render" \
  "-rw-r--r-- ./usr/share/doc/tovrin/copyright" "-rw-r--r-- ./usr/share/doc/tovrin/changelog.gz"; do
  grep -qxF -- "$entry" "$work/contents.txt" || { echo "FAIL: the package lacks $entry"; fail=1; }
done
[ "$fail" -eq 0 ] || { cat "$work/contents.txt"; exit 1; }

echo "=== lintian"
status=0
timeout 300 lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>"$work/lintian.log" || status=$?
cat "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then
  echo "FAIL: lintian reports errors"
  exit 1
fi
# lintian exits 1 for errors only (checked above); anything else is lintian failing.
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
  cat "$work/lintian.log"
  echo "FAIL: lintian did not run (exit $status)"
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "=== dpkg -i"
  if dpkg-query -W -f='${Status}' tovrin 2>/dev/null | grep -q 'installed' || [ -e /usr/lib/vst/Tovrin.so ]; then
    skip_or_fail "a Tovrin is already installed in /usr/lib/vst; this test does not replace it"
  fi
  # Another apt-get or dpkg may hold the lock for a while: wait for it.
  dpkg_locked() { grep -q 'lock' "$1"; }
  on_exit "timeout 300 dpkg --purge tovrin >/dev/null 2>&1"
  for attempt in $(seq 60); do
    status=0
    timeout 120 dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || status=$?
    [ "$status" -ne 0 ] && dpkg_locked "$work/dpkg.log" || break
    sleep 5
  done
  cat "$work/dpkg.log"
  [ "$status" -eq 0 ] || { echo "FAIL: dpkg -i failed"; exit 1; }
  root=
else
  echo "=== dpkg -x (not root)"
  root=$work/root
  dpkg -x "$deb" "$root"
fi

echo "=== the installed tovrin-render finds the installed plug-in"
info=$("$root/usr/bin/tovrin-render" --info)
echo "$info"
grep -q 'Tovrin' <<<"$info" || { echo "FAIL: tovrin-render --info did not show Tovrin"; exit 1; }

echo "=== MusE finds it in its default folders"
if [ -z "$root" ]; then
  "$here/../muse/scan-with-muse.sh" "$work/muse"
else
  unshare --user --map-root-user --mount true 2>/dev/null && [ -d /usr/lib/vst ] ||
    { echo "SKIP: no private mount namespace to show the scratch root's /usr/lib/vst to MusE"; exit 77; }
  unshare --user --map-root-user --mount bash -c \
    'mount --bind "$1/usr/lib/vst" /usr/lib/vst && exec "$2" "$3"' _ "$root" "$here/../muse/scan-with-muse.sh" "$work/muse"
fi

if [ -z "$root" ]; then
  echo "=== dpkg --purge"
  timeout 300 dpkg --purge tovrin
  [ ! -e /usr/lib/vst/Tovrin.so ] || { echo "FAIL: /usr/lib/vst/Tovrin.so is still there after removal"; exit 1; }
  echo "PASS: the package lints without errors, installs, is found by MusE in /usr/lib/vst and is removed"
else
  echo "PASS: the package lints without errors, unpacks, and is found by MusE in /usr/lib/vst (bind-mounted)"
fi
