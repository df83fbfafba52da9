#!/usr/bin/env bash
# Tovrin inside Ardour 7, headless: the VST scanner finds it; a session's stereo track
# plays noise; ardour7-export exports the session once without the plug-in and once
# for each Drive value of host_test_drives, set on the plug-in on the master bus
# through Ardour's parameter control (set-drive.lua). Every frame of each export must
# be the x87 reference of the curve at that Drive applied to the export without the
# plug-in, bit for bit, and no two exports may be equal.
#
# usage: export-through-ardour.sh TOVRIN.so RENDER_CHECK WORK_DIR
# (TOVRIN_HOST_TEST_PLUGIN=FILE tests FILE instead of TOVRIN.so.)
#
# Ardour's Lua API cannot import a file headless, so the track records a take of the
# Dummy backend's silence, and the take's two mono sources are then overwritten with
# noise. Recording runs in real time and now and then leaves two regions: that step is
# retried, and so is every export and Lua run (either now and then finds the Dummy
# engine not running, and ardour7-export now and then aborts with "double free or
# corruption" as its export starts: 4 exports in 20 of a session with no plug-in and
# an empty plug-in path, so Ardour's own). Every Ardour step runs under a timeout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
plugin=$(plugin_under_test "$1")
check=$2
fresh_work_dir "$3"
readonly unique_id=1953919598 # "tvrn"
readonly record_seconds=2.5 attempts=5 min_frames=96000

scanner=/usr/lib/ardour7/ardour-vst-scanner
[ -x "$scanner" ] || skip_or_fail "Ardour 7's VST scanner is not installed"
require_commands ardour7-lua ardour7-export sox soxi stdbuf timeout
mkdir -p "$work/plugins"
export LXVST_PATH=$work/plugins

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
  timeout -k 10 90 stdbuf -oL ardour7-lua "$here/record-take.lua" "$session" "$name" "$record_seconds" \
    </dev/null >"$log" 2>&1 || status=$?
  grep -E '^(region|regions) ' "$log" || true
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

# retry LOG_PREFIX COMMAND...: runs COMMAND up to $attempts times until it succeeds.
retry() {
  local prefix=$1 attempt status
  shift
  for attempt in $(seq "$attempts"); do
    status=0
    timeout -k 10 120 stdbuf -oL "$@" </dev/null >"$prefix-$attempt.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
      cat "$prefix-$attempt.log"
      return 0
    fi
    echo "attempt $attempt of $(basename "$prefix") failed (exit $status); the log ends:"
    tail -n 5 "$prefix-$attempt.log"
  done
  return 1
}
# export_session OUTPUT: the session's master bus, as 32-bit float WAV.
export_session() {
  rm -f "$1"
  if ! retry "${1%.wav}-export" ardour7-export -b float -o "$1" "$session" "$name" >/dev/null || [ ! -s "$1" ]; then
    echo "FAIL: Ardour exported nothing to $1"
    exit 1
  fi
}

# export_all: the take without the plug-in, then through it at each Drive.
export_all() {
  echo "=== export without the plug-in"
  export_session "$work/reference.wav"
  renders=()
  for drive in "${host_test_drives[@]}"; do
    echo "=== Drive $drive on the master bus, export"
    if ! retry "$work/set-drive-$drive" ardour7-lua "$here/set-drive.lua" "$session" "$name" "$unique_id" "$drive" |
      grep -E '^(master bus:|plugin) '; then
      echo "FAIL: could not set Drive $drive in the session"
      exit 1
    fi
    export_session "$work/drive-$drive.wav"
    renders+=("$drive=$work/drive-$drive.wav")
  done
}

export_all
echo "=== compare every frame with the curve applied to the export without the plug-in"
round=1
until "$check" "$work/reference.wav" "${renders[@]}"; do
  # Under the full suite's load, exports have held thousands of frames of silence where
  # the take has signal, and an export without the plug-in once held other samples from
  # frame 257 on (the same builds passed alone): every export again, up to three
  # rounds; a plug-in that computes wrong values fails every one.
  if [ "$round" -ge 3 ]; then
    echo "FAIL: $round rounds of exports differ from the curve"
    exit 1
  fi
  round=$((round + 1))
  echo "=== every export again (round $round), compared again"
  export_all
done
echo "PASS: Ardour's exports through Tovrin are the curve at Drive ${host_test_drives[*]}, bit for bit"
