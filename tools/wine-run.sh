#!/usr/bin/env bash
# Runs a cross-built Windows program under wine, as CTest's emulator for the win64 and
# win32 presets: a prefix of its own (TOVRIN_WINEPREFIX, by default next to the
# program's build tree), no debug output, no display, no Mono or Gecko installers.
# The prefix is created on first use; concurrent first uses wait for each other.
#
# usage: tools/wine-run.sh PROGRAM.exe [ARGUMENTS...]
set -euo pipefail
program=$1
if [ -z "${TOVRIN_WINEPREFIX:-}" ]; then
  # The build tree is the nearest parent directory of the program holding CMakeCache.txt.
  dir=$(cd "$(dirname "$program")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$program")" && pwd)
  TOVRIN_WINEPREFIX=$dir/wineprefix
fi
export WINEPREFIX=$TOVRIN_WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
