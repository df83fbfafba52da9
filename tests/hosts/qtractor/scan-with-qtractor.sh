#!/usr/bin/env bash
# Tovrin as Qtractor 0.9 sees it: Qtractor's plug-in scanner, fed the file on standard
# input as it is by Qtractor itself, must list it as the VST plug-in "Tovrin" with 2
# audio inputs, 2 audio outputs, no MIDI, 1 parameter and the unique ID "tvrn".
# The scan only: Qtractor exports audio only from its window (its command line offers
# no render or export), so no processing is tested here.
#
# usage: scan-with-qtractor.sh TOVRIN.so WORK_DIR
# (TOVRIN_HOST_TEST_PLUGIN=FILE scans FILE instead of TOVRIN.so.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
plugin=$(plugin_under_test "$1")
fresh_work_dir "$2"
scanner=/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan
[ -x "$scanner" ] || skip_or_fail "Qtractor is not installed"
require_commands timeout

echo "=== scan"
# One line per plug-in: type|name|audio ins:outs|MIDI ins:outs|parameters in:out|flags|file|index|ID
echo "VST2:$plugin" | QT_QPA_PLATFORM=offscreen timeout 30 "$scanner" >"$work/scan.txt" 2>"$work/scan.log"
cat "$work/scan.txt"
expected="VST|Tovrin|2:2|0:0|1:0|RT|$plugin|0|0x7476726e"
if [ "$(cat "$work/scan.txt")" != "$expected" ]; then
  echo "FAIL: expected the one line: $expected"
  cat "$work/scan.log"
  exit 1
fi
echo "PASS: Qtractor's scanner lists Tovrin with 2 inputs, 2 outputs, 1 parameter and ID 0x7476726e"
