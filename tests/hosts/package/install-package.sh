#!/usr/bin/env bash
# The Debian packages of this build, as a user gets them: made by the rules
# tools/package.sh uses (packaging/make-debs.sh), they must pass lintian with no
# finding at all, carry exactly their files and fields, and install: with dpkg -i when
# running as root (CI), otherwise unpacked with dpkg -x into a scratch root. Then the
# installed tovrin-render must find the installed plug-in by itself and see Tovrin's
# identity, and MusE, with no LXVST_PATH or VST_PATH set, must find
# /usr/lib/vst/Tovrin.so in its default folders (as non-root, the scratch root's
# lib/vst is bind-mounted there in a private user and mount namespace). As root the
# packages are removed again and must leave nothing behind, not even a dpkg record.
#
# usage: install-package.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
fresh_work_dir "$2"
require_commands dpkg dpkg-deb dpkg-gencontrol dpkg-shlibdeps lintian readelf timeout
unset VST_PATH LXVST_PATH
arch=$(dpkg --print-architecture)
packages=(tovrin-vst tovrin-render)

# The build makes the manual page only where help2man was found at configure time.
[ -f "$build/packaging/tovrin-render.1.gz" ] || skip_or_fail "help2man was missing when $build was configured"

echo "=== make the packages"
timeout 120 bash "$here/../../../packaging/make-debs.sh" "$build" "$arch" "$work/packages" "${packages[@]}" \
  >"$work/make-debs.log" 2>&1 || { cat "$work/make-debs.log"; echo "FAIL: no packages made"; exit 1; }
deb_of() {
  local debs=("$work/packages/$1"_*_"$arch".deb)
  echo "${debs[0]}"
}
for package in "${packages[@]}"; do
  deb=$(deb_of "$package")
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
  dpkg-deb --info "$deb" control
done

echo "=== fields and files"
fail=0
# PACKAGE FIELD PATTERN: the field's whole value must match the extended regex.
while read -r package field pattern; do
  value=$(dpkg-deb --field "$(deb_of "$package")" "$field")
  grep -qxE -- "$pattern" <<<"$value" || { echo "FAIL: $package's $field is '$value', not /$pattern/"; fail=1; }
done <<EOF
tovrin-vst    Section      sound
tovrin-vst    Architecture $arch
tovrin-vst    Depends      libc6 \(>= [0-9.]+\)
tovrin-vst    Recommends
tovrin-render Section      sound
tovrin-render Architecture $arch
tovrin-render Depends      .*libc6 \(>= [0-9.]+\).*
tovrin-render Depends      .*libsndfile1 \(>= [0-9.]+\).*
tovrin-render Recommends   tovrin-vst
EOF
# Every regular file with its mode: exactly these, so that nothing lands in the
# wrong package.
while read -r package files; do
  expected=$(tr ' ' '\n' <<<"$files" | sort)
  actual=$(dpkg-deb --contents "$(deb_of "$package")" | awk '$1 ~ /^-/ {print $1 ":" $6}' | sort)
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: $package holds other files than expected:"
    diff <(echo "$expected") <(echo "$actual") || true
    fail=1
  fi
done <<EOF
tovrin-vst -rw-r--r--:./usr/lib/vst/Tovrin.so -rw-r--r--:./usr/share/doc/tovrin-vst/copyright -rw-r--r--:./usr/share/doc/tovrin-vst/changelog.gz -rw-r--r--:./usr/share/doc/tovrin-vst/README.Debian -rw-r--r--:./usr/share/lintian/overrides/tovrin-vst
tovrin-render -rwxr-xr-x:./usr/bin/tovrin-render -rw-r--r--:./usr/share/man/man1/tovrin-render.1.gz -rw-r--r--:./usr/share/doc/tovrin-render/copyright -rw-r--r--:./usr/share/doc/tovrin-render/changelog.gz -rw-r--r--:./usr/share/doc/tovrin-render/README.Debian
EOF
# No maintainer scripts: a plug-in folder needs no ldconfig, and removal leaves nothing.
for package in "${packages[@]}"; do
  members=$(dpkg-deb --ctrl-tarfile "$(deb_of "$package")" | tar -t | sort | tr '\n' ' ')
  [ "$members" = "./ ./control ./md5sums " ] || { echo "FAIL: $package's control archive holds $members"; fail=1; }
done
# The installed programs: stripped of symbols and compiler notes, relocations
# read-only after loading.
mkdir -p "$work/contents"
for package in "${packages[@]}"; do dpkg-deb -x "$(deb_of "$package")" "$work/contents"; done
for file in usr/lib/vst/Tovrin.so usr/bin/tovrin-render; do
  sections=$(readelf -SW "$work/contents/$file")
  for name in .comment .symtab .debug_info; do
    ! grep -qF " $name " <<<"$sections" || { echo "FAIL: $file has a $name section"; fail=1; }
  done
  readelf -lW "$work/contents/$file" | grep -q GNU_RELRO || { echo "FAIL: $file has no RELRO segment"; fail=1; }
  readelf -dW "$work/contents/$file" | grep -qE '\(FLAGS(_1)?\).* NOW' || { echo "FAIL: $file binds lazily"; fail=1; }
done
[ "$fail" -eq 0 ] || exit 1

echo "=== lintian"
status=0
timeout 300 lintian --pedantic -I -E --tag-display-limit 0 "$(deb_of tovrin-vst)" "$(deb_of tovrin-render)" \
  >"$work/lintian.txt" 2>"$work/lintian.log" || status=$?
cat "$work/lintian.txt"
if [ -s "$work/lintian.txt" ]; then
  echo "FAIL: lintian has findings"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$work/lintian.log"
  echo "FAIL: lintian did not run (exit $status)"
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "=== dpkg -i"
  for package in "${packages[@]}" tovrin; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
      skip_or_fail "the package $package is installed; this test does not replace it"
    fi
  done
  [ ! -e /usr/lib/vst/Tovrin.so ] || skip_or_fail "a Tovrin is already in /usr/lib/vst; this test does not replace it"
  # Another apt-get or dpkg may hold the lock for a while: wait for it.
  dpkg_locked() { grep -q 'lock' "$1"; }
  on_exit "timeout 300 dpkg --purge ${packages[*]} >/dev/null 2>&1"
  for attempt in $(seq 60); do
    status=0
    timeout 120 dpkg -i "$(deb_of tovrin-vst)" "$(deb_of tovrin-render)" >"$work/dpkg.log" 2>&1 || status=$?
    [ "$status" -ne 0 ] && dpkg_locked "$work/dpkg.log" || break
    sleep 5
  done
  cat "$work/dpkg.log"
  [ "$status" -eq 0 ] || { echo "FAIL: dpkg -i failed"; exit 1; }
  root=
else
  echo "=== dpkg -x (not root)"
  root=$work/root
  for package in "${packages[@]}"; do dpkg -x "$(deb_of "$package")" "$root"; done
fi

echo "=== the installed tovrin-render finds the installed plug-in"
info=$("$root/usr/bin/tovrin-render" --info)
echo "$info"
# LABEL PATTERN: the value on the --info line of that label ("_" for a space) must
# match the extended regex.
while read -r label pattern; do
  label=${label//_/ }
  value=$(sed -n -E "s/^$label  +//p" <<<"$info" | head -n 1)
  grep -qxE -- "$pattern" <<<"$value" || { echo "FAIL: tovrin-render --info shows $label '$value', not /$pattern/"; fail=1; }
done <<EOF
plug-in     $(realpath -m "$root/usr/lib/vst/Tovrin.so")
unique_ID   "tvrn" = 1953919598 \(0x7476726E\)
inputs      2
outputs     2
parameters  1
parameter_0 name " *Drive *", .*
EOF
[ "$fail" -eq 0 ] || exit 1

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
  echo "=== dpkg --remove"
  timeout 300 dpkg --remove "${packages[@]}"
  for package in "${packages[@]}"; do
    # A package without configuration files or maintainer scripts leaves no record
    # ("rc", removed but configured) that would need a purge.
    state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = "un " ] || { echo "FAIL: $package is left in dpkg state '$state' after removal"; exit 1; }
  done
  for file in /usr/lib/vst/Tovrin.so /usr/bin/tovrin-render; do
    [ ! -e "$file" ] || { echo "FAIL: $file is still there after removal"; exit 1; }
  done
  echo "PASS: the packages lint clean, install, are found by MusE in /usr/lib/vst and are removed without a trace"
else
  echo "PASS: the packages lint clean, unpack, and are found by MusE in /usr/lib/vst (bind-mounted)"
fi
