#!/usr/bin/env bash
# Tovrin inside Audacity 3.2, driven through mod-script-pipe under a private Xvfb:
# Audacity's scan finds the plug-in, its command list shows it with two inputs and
# two outputs, and Import2, Export2 (float WAV), SelectAll, "Tovrin:" and Export2 again
# export stereo noise without and then through the effect. Every frame of the second
# export must be the x87 reference of the curve at the default Drive (0.25) applied
# to the first, bit for bit.
#
# Only the default Drive: Audacity 3.2 gives a VST effect's scripting command no
# parameters (its command list shows none for Tovrin), and renders at the default
# whether the command says Drive=, or its settings file holds another Drive as the
# current settings or as a user preset named by Use_Preset= (docs/hosts.md).
#
# usage: process-in-audacity.sh TOVRIN.so RENDER_CHECK WORK_DIR
# (TOVRIN_HOST_TEST_PLUGIN=FILE tests FILE instead of TOVRIN.so.)
#
# The script pipe has a fixed name per user (/tmp/audacity_script_pipe.*.UID), so one
# Audacity at a time (CTest resource lock). On a fresh home Audacity first scans every
# plug-in on the machine: a first run scans (its registry entry shows that Audacity
# found Tovrin) and is stopped; a second one is scripted once its project window is up.
# Its temporary folder is private.
set -euo pipefail
check=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
plugin=$(plugin_under_test "$1")
fresh_work_dir "$3"
readonly default_drive=0.25 module=/usr/lib/audacity/modules/mod-script-pipe.so

require_commands audacity python3 sox timeout xwininfo
[ -f "$module" ] || skip_or_fail "Audacity's mod-script-pipe module is missing"
mkdir -p "$work/plugins" "$work/audacity-temp" "$HOME/.config/audacity"
cp "$plugin" "$work/plugins/Tovrin.so"
export VST_PATH=$work/plugins

# The module is enabled for this file and date (otherwise Audacity asks first), no
# welcome dialog, no save prompt for an emptied project, and Export2 writes float WAV.
cat >"$HOME/.config/audacity/audacity.cfg" <<CFG
PrefsVersion=1.1.1r1
[Version]
Major=3
Minor=2
Micro=4
[GUI]
ShowSplashScreen=0
EmptyCanBeDirty=0
[Module]
mod-script-pipe=1
[ModulePath]
mod-script-pipe=$module
[ModuleDateTime]
mod-script-pipe=$(date -r "$module" +%Y-%m-%dT%H:%M:%S)
[Directories]
TempDir=$work/audacity-temp
[FileFormats]
ExportFormat_SF1=65542
[FileFormats/ExportFormat_SF1_Type]
WAV_10000=6
CFG

sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$work/left.wav" synth 2 whitenoise vol 0.9
sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$work/right.wav" synth 2 pinknoise vol 0.9
sox -M "$work/left.wav" "$work/right.wav" -b 32 -e floating-point "$work/noise.wav"

start_xvfb
pipe_name=/tmp/audacity_script_pipe.to.$(id -u)
audacity_pid=
start_audacity() { # LOG
  rm -f /tmp/audacity_script_pipe.to.$(id -u) /tmp/audacity_script_pipe.from.$(id -u)
  audacity </dev/null >"$1" 2>&1 &
  audacity_pid=$!
}
stop_audacity() {
  [ -n "$audacity_pid" ] || return 0
  kill "$audacity_pid" 2>/dev/null || true
  wait "$audacity_pid" 2>/dev/null || true
  audacity_pid=
}
on_exit stop_audacity
on_exit 'rm -f /tmp/audacity_script_pipe.to.$(id -u) /tmp/audacity_script_pipe.from.$(id -u)'

echo "=== first run: the plug-in scan"
registry=$HOME/.config/audacity/pluginregistry.cfg
start_audacity "$work/scan.log"
if ! wait_for 120 grep -q "^Path=$work/plugins/Tovrin.so" "$registry" 2>/dev/null; then
  echo "FAIL: Audacity's plug-in registry has no entry for Tovrin"
  exit 1
fi
grep -A6 "^Path=$work/plugins/Tovrin.so" "$registry"
sleep 1 # let the registry be written completely before the run is stopped
stop_audacity
# A stopped run leaves its unsaved project in the temporary folder and listed under
# [ActiveProjects]; the next start would then wait on a crash-recovery dialog.
rm -rf "$work/audacity-temp"/*
sed -i '/^\[ActiveProjects\]/,/^\[/{/^\[ActiveProjects\]/d;/^[0-9]*=/d}' "$HOME/.config/audacity/audacity.cfg"

echo "=== second run: scripted"
start_audacity "$work/run.log"
# A command sent before the project window is up is never answered.
project_window_shown() { xwininfo -root -tree | grep -q '"Audacity": ("audacity" "Audacity")'; }
if ! wait_for 60 test -p "$pipe_name" || ! wait_for 60 project_window_shown; then
  echo "FAIL: the script pipe or the project window did not appear"
  tail -n 20 "$work/run.log"
  exit 1
fi
"$here/audacity-pipe.py" 30 "GetInfo: Type=Commands Format=Brief" >"$work/commands.txt"
if ! grep -E '"Tovrin" "Tovrin" "" "Audio In: 2, Audio Out: 2"' "$work/commands.txt"; then
  echo "FAIL: Audacity's effect commands do not show Tovrin with two inputs and two outputs"
  exit 1
fi
"$here/audacity-pipe.py" 60 "Import2: Filename=$work/noise.wav" "Export2: Filename=$work/reference.wav NumChannels=2" \
  "SelectAll:" "Tovrin:" "Export2: Filename=$work/export.wav NumChannels=2" "SelectAll:" "RemoveTracks:" "Exit:"
wait_for 30 sh -c "! kill -0 $audacity_pid 2>/dev/null" || echo "Audacity did not exit by itself"
stop_audacity

echo "=== compare every frame with the curve applied to the export without the effect"
"$check" "$work/reference.wav" "$default_drive=$work/export.wav"
echo "PASS: Audacity's export through Tovrin is the curve at Drive $default_drive, bit for bit"
