#!/usr/bin/env bash
# Tovrin's 32-bit Windows DLL, as the Windows archive ships it, inside LMMS 1.2
# (Debian's lmms:i386 with lmms-vst-server, whose VST server runs 32-bit DLLs under
# wine): LMMS renders a project whose sample track plays stereo noise, once without
# an effect and once through Tovrin for each Drive value of host_test_drives, set as
# the project's VST parameter (param0). Every frame of each render must be the x87
# reference of the curve at that Drive applied to the render without the effect, bit
# for bit, and no two renders may be equal.
#
# usage: render-through-lmms.sh WIN32_BUILD_DIR RENDER_CHECK WORK_DIR
#
# The DLL comes out of a zip: the one TOVRIN_HOST_TEST_WINDOWS_ZIP names (the release
# archive of tools/package.sh, or any other build's), else one made from the
# WIN32_BUILD_DIR tree by make-windows-zip.sh, as tools/package.sh makes its x86 half.
# LMMS needs a display even to render (without one it hangs after creating the
# plug-in's editor window): a private Xvfb. The DLL runs in a fresh 32-bit wine prefix.
set -euo pipefail
tree=$1
check=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
fresh_work_dir "$3"

require_commands lmms wine wineboot wineserver sox timeout unzip zip
[ -x /usr/lib/i386-linux-gnu/lmms/RemoteVstPlugin ] ||
  skip_or_fail "LMMS has no VST support here: it needs lmms:i386 and lmms-vst-server:i386"

echo "=== the DLL, out of the Windows archive"
if [ -n "${TOVRIN_HOST_TEST_WINDOWS_ZIP:-}" ]; then
  zip_file=$TOVRIN_HOST_TEST_WINDOWS_ZIP
  echo "archive: $zip_file (from TOVRIN_HOST_TEST_WINDOWS_ZIP)"
else
  [ -f "$tree/plugin/Tovrin.dll" ] ||
    skip_or_fail "no 32-bit Windows DLL was built (g++-mingw-w64-i686-posix is missing)"
  zip_file=$work/tovrin-windows.zip
  "$here/make-windows-zip.sh" "$tree" "$zip_file"
  echo "archive: $zip_file (made from $tree)"
fi
unzip -l "$zip_file"
if ! unzip -p "$zip_file" x86/Tovrin.dll >"$work/Tovrin.dll" || [ ! -s "$work/Tovrin.dll" ]; then
  echo "FAIL: $zip_file holds no x86/Tovrin.dll"
  exit 1
fi
# A 32-bit x86 PE file: "PE\0\0" at the offset in bytes 60 to 63, then machine 0x014c.
pe_offset=$(od -An -t u4 -j 60 -N 4 "$work/Tovrin.dll" | tr -d ' ')
if [ "$(od -An -t x1 -j "$pe_offset" -N 6 "$work/Tovrin.dll" | tr -d ' ')" != 504500004c01 ]; then
  echo "FAIL: x86/Tovrin.dll is not a 32-bit x86 Windows DLL"
  exit 1
fi
sha256sum "$work/Tovrin.dll"

echo "=== wine prefix (32-bit)"
export WINEARCH=win32 WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
on_exit "WINEPREFIX=$WINEPREFIX timeout 30 wineserver -k"
start_xvfb
timeout 120 wineboot -i >"$work/wineboot.log" 2>&1
timeout 60 wineserver -w

echo "=== projects"
# Different noise on each side, so that crossed channels show; repeatable (-R).
sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$work/left.wav" synth 4 whitenoise vol 0.9
sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$work/right.wav" synth 4 pinknoise vol 0.9
sox -M "$work/left.wav" "$work/right.wav" -b 32 -e floating-point "$work/noise.wav"
sed -e "s|@NOISE@|$work/noise.wav|" -e "s|@EFFECTS@|0|" -e "/@EFFECT@/d" \
  "$here/sample-track.mmp.in" >"$work/reference.mmp"
for drive in "${host_test_drives[@]}"; do
  effect="<effect on=\"1\" wet=\"1\" name=\"vsteffect\" autoquit=\"1\" gate=\"0\" autoquit_numerator=\"1\"
         autoquit_denominator=\"1\" syncmode=\"0\">
  <vsteffectcontrols numparams=\"1\" param0=\"0:Drive:$drive\"/>
  <key><attribute name=\"file\" value=\"$work/Tovrin.dll\"/></key>
</effect>"
  sed -e "s|@NOISE@|$work/noise.wav|" -e "s|@EFFECTS@|1|" -e "/@EFFECT@/{r /dev/stdin" -e "d}" \
    "$here/sample-track.mmp.in" >"$work/drive-$drive.mmp" <<<"$effect"
done

render() { # PROJECT OUTPUT
  local status=0
  timeout -k 10 120 lmms --allowroot render "$1" -a -s 48000 -o "$2" </dev/null >"$2.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$2" ]; then
    echo "FAIL: LMMS did not render $1 (exit $status); its log ends:"
    tail -n 20 "$2.log"
    exit 1
  fi
}
echo "=== render without the effect"
render "$work/reference.mmp" "$work/reference.wav"
renders=()
for drive in "${host_test_drives[@]}"; do
  echo "=== render through Tovrin at Drive $drive"
  render "$work/drive-$drive.mmp" "$work/drive-$drive.wav"
  grep -E 'inputs:|unique ID' "$work/drive-$drive.wav.log" || true
  renders+=("$drive=$work/drive-$drive.wav")
done

echo "=== compare every frame with the curve applied to the render without the effect"
"$check" "$work/reference.wav" "${renders[@]}"
echo "PASS: LMMS's renders through the archive's 32-bit Tovrin.dll are the curve at Drive ${host_test_drives[*]}, bit for bit"
