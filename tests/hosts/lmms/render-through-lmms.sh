#!/usr/bin/env bash
# Tovrin's 32-bit Windows DLL inside LMMS 1.2 (Debian's lmms:i386 with
# lmms-vst-server, whose VST server runs 32-bit DLLs under wine): LMMS renders a
# project whose sample track plays stereo noise through Tovrin at Drive 0.75, and
# the same project without the effect. The first render must be the drive curve
# applied to the second, bit for bit; Drive 0.74 must not match.
#
# usage: render-through-lmms.sh TOVRIN.dll RENDER_CHECK WORK_DIR
#
# LMMS needs a display even to render (without one it hangs after creating the
# plug-in's editor window): a private Xvfb. The DLL runs in a fresh 32-bit wine prefix.
set -euo pipefail
dll=$1
check=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
fresh_work_dir "$3"
readonly drive=0.75 wrong_drive=0.74

[ -f "$dll" ] || skip_or_fail "no 32-bit Windows DLL was built (g++-mingw-w64-i686-posix is missing)"
require_commands lmms wine wineboot wineserver sox timeout
[ -x /usr/lib/i386-linux-gnu/lmms/RemoteVstPlugin ] ||
  skip_or_fail "LMMS has no VST support here: it needs lmms:i386 and lmms-vst-server:i386"

echo "=== wine prefix (32-bit)"
export WINEARCH=win32 WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
on_exit "WINEPREFIX=$WINEPREFIX timeout 30 wineserver -k"
start_xvfb
timeout 120 wineboot -i >"$work/wineboot.log" 2>&1
timeout 60 wineserver -w
cp "$dll" "$work/Tovrin.dll"

echo "=== projects"
# Different noise on each side, so that crossed channels show; repeatable (-R).
sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$work/left.wav" synth 4 whitenoise vol 0.9
sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$work/right.wav" synth 4 pinknoise vol 0.9
sox -M "$work/left.wav" "$work/right.wav" -b 32 -e floating-point "$work/noise.wav"
effect="<effect on=\"1\" wet=\"1\" name=\"vsteffect\" autoquit=\"1\" gate=\"0\" autoquit_numerator=\"1\"
         autoquit_denominator=\"1\" syncmode=\"0\">
  <vsteffectcontrols numparams=\"1\" param0=\"0:Drive:$drive\"/>
  <key><attribute name=\"file\" value=\"$work/Tovrin.dll\"/></key>
</effect>"
sed -e "s|@NOISE@|$work/noise.wav|" -e "s|@EFFECTS@|1|" -e "/@EFFECT@/{r /dev/stdin" -e "d}" \
  "$here/sample-track.mmp.in" >"$work/through-tovrin.mmp" <<<"$effect"
sed -e "s|@NOISE@|$work/noise.wav|" -e "s|@EFFECTS@|0|" -e "/@EFFECT@/d" \
  "$here/sample-track.mmp.in" >"$work/reference.mmp"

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
echo "=== render through Tovrin"
render "$work/through-tovrin.mmp" "$work/through-tovrin.wav"
grep -E 'inputs:|unique ID' "$work/through-tovrin.wav.log" || true

echo "=== compare with the curve at Drive $drive"
"$check" "$work/reference.wav" "$work/through-tovrin.wav" "$drive"
echo "=== and with Drive $wrong_drive, which must not match"
if "$check" "$work/reference.wav" "$work/through-tovrin.wav" "$wrong_drive"; then
  echo "FAIL: the render matches Drive $wrong_drive as well"
  exit 1
fi
echo "PASS: LMMS's render through the 32-bit Tovrin.dll is the curve at Drive $drive, bit for bit"
