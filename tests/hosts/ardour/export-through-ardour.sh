#!/usr/bin/env bash
# Tovrin inside Ardour 7, headless: the VST scanner finds it, a session puts it on a
# stereo track at Drive 0.75, Ardour exports the track, and the export must match
# the drive kernel's curve applied to the track's noise.
#
# usage: export-through-ardour.sh TOVRIN.so EXPORT_CHECK WORK_DIR
#
# Ardour's Lua API cannot import a file headless, so the track records a take of the
# Dummy backend's silence, and the take's two mono sources are then overwritten with
# noise. Recording runs in real time and now and then leaves two regions: that step is
# retried. Every Ardour step runs under a timeout. Exit 77 (skipped) when Ardour is not
# installed, except under CI, where that is a failure.
set -euo pipefail

plugin=$1
check=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
readonly drive=0.75 wrong_drive=0.74 unique_id=1953919598 # "tvrn"
readonly fade_frames=24000 tolerance=1e-6 record_seconds=2.5 attempts=3
readonly min_frames=$((3 * fade_frames)) # enough to compare well past the fade-in

scanner=/usr/lib/ardour7/ardour-vst-scanner
for tool in ardour7-lua ardour7-export sox soxi stdbuf timeout; do
  if ! command -v "$tool" >/dev/null || [ ! -x "$scanner" ]; then
    echo "Ardour 7 or sox is not installed (tools/install-deps.sh installs them)"
    if [ -n "${CI:-}" ]; then exit 1; else exit 77; fi
  fi
done

rm -rf "$work"
mkdir -p "$work/home" "$work/plugins"
export HOME=$work/home # Ardour's caches and settings stay private to this run
export LXVST_PATH=$work/plugins
export TMPDIR=$work

# The session tools ignore a cache entry older than the plug-in file.
cp "$plugin" "$work/plugins/Tovrin.so"
touch -d '2001-01-01 00:00:00' "$work/plugins/Tovrin.so"

echo "=== scan"
scan_log=$work/scan.log
LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 60 "$scanner" -f "$work/plugins/Tovrin.so" </dev/null >"$scan_log" 2>&1 || true
cat "$scan_log"
cache=$(find "$HOME/.cache/ardour7/vst" -name '*.v2i' 2>/dev/null | head -n 1)
# The scanner exits 0 even when it fails: the cache entry is the proof.
if grep -q '\[ERROR\]' "$scan_log" || [ -z "$cache" ] || ! grep -q "id=\"$unique_id\"" "$cache"; then
  echo "FAIL: the scanner made no cache entry for Tovrin"
  exit 1
fi
echo "--- cache entry $cache"
cat "$cache"

echo "=== record a silent take"
session=$work/session
name=drive
recorded=false
for attempt in $(seq "$attempts"); do
  rm -rf "$session"
  log=$work/record-$attempt.log
  status=0
  timeout -k 10 90 stdbuf -oL ardour7-lua "$here/record-take.lua" "$session" "$name" "$unique_id" "$drive" \
    "$record_seconds" </dev/null >"$log" 2>&1 || status=$?
  grep -E '^(plugin|region|regions) ' "$log" || true
  sources=("$session"/interchange/*/audiofiles/*%L.wav)
  if [ "$status" -eq 0 ] && grep -qx 'regions 1' "$log" && [ ${#sources[@]} -eq 1 ] && [ -f "${sources[0]}" ] &&
    [ "$(soxi -s "${sources[0]}" 2>/dev/null)" -ge "$min_frames" ]; then
    recorded=true
    break
  fi
  echo "attempt $attempt failed (exit $status); the log ends:"
  tail -n 5 "$log"
done
if [ "$recorded" != true ]; then
  echo "FAIL: no clean take after $attempts attempts"
  exit 1
fi
left=${sources[0]}
right=${left%\%L.wav}%R.wav
frames=$(soxi -s "$left")
echo "take: $frames frames"

echo "=== replace the take with noise"
# Different noise on each side, so that crossed channels show; repeatable (-R).
sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$left" synth "${frames}s" whitenoise vol 0.9
sox -R -n -r 48000 -c 1 -b 32 -e floating-point "$right" synth "${frames}s" pinknoise vol 0.9

echo "=== export"
export_file=$work/export.wav
exported=false
for attempt in 1 2; do
  status=0
  timeout -k 10 120 stdbuf -oL ardour7-export -b float -o "$export_file" "$session" "$name" </dev/null \
    >"$work/export-$attempt.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ] && [ -s "$export_file" ]; then
    exported=true
    break
  fi
  echo "export attempt $attempt failed (exit $status):"
  tail -n 5 "$work/export-$attempt.log"
done
if [ "$exported" != true ]; then
  echo "FAIL: Ardour exported nothing"
  exit 1
fi

echo "=== compare with the curve at Drive $drive"
"$check" "$left" "$right" "$export_file" "$drive" "$fade_frames" "$tolerance"
# The comparison must be able to fail: a neighbouring setting is far outside it.
echo "=== and with Drive $wrong_drive, which must not match"
if "$check" "$left" "$right" "$export_file" "$wrong_drive" "$fade_frames" "$tolerance"; then
  echo "FAIL: the export matches Drive $wrong_drive as well"
  exit 1
fi
echo "PASS: Ardour's export through Tovrin is the curve at Drive $drive"
