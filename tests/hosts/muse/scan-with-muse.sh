#!/usr/bin/env bash
# Tovrin as MusE 4 sees it: MusE, started with its dummy audio driver under a private
# Xvfb and made to rebuild its plug-in cache (-R), must list Tovrin in its Linux VST
# scan cache with 2 inputs, 2 outputs, 1 control input and the unique ID "tvrn".
# The scan only: MusE exports audio only from its window (its command line offers no
# render or export), so no processing is tested here.
#
# usage: scan-with-muse.sh WORK_DIR [TOVRIN.so]
# With TOVRIN.so, MusE looks in a folder holding a copy of it (LXVST_PATH); without,
# in its default folders (~/.vst, /usr/local/lib/vst, /usr/lib/vst), where the
# package test has installed it, and the entry must name /usr/lib/vst/Tovrin.so.
# (With TOVRIN.so, TOVRIN_HOST_TEST_PLUGIN=FILE scans FILE instead.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../host-test-lib.sh"
fresh_work_dir "$1"
require_commands muse timeout
unset VST_PATH LXVST_PATH
if [ $# -ge 2 ]; then
  mkdir -p "$work/plugins"
  plugin=$(plugin_under_test "$2")
  cp "$plugin" "$work/plugins/Tovrin.so"
  export LXVST_PATH=$work/plugins
  expected_file=$work/plugins/Tovrin.so
else
  expected_file=/usr/lib/vst/Tovrin.so
fi

start_xvfb
echo "=== scan"
cache=$HOME/.cache/MusE/MusE/scanner/linux_vst_plugins.scan
# -a: no JACK, -R: rebuild the cache; -p -S -I -2: no LADSPA, MESS, DSSI or LV2 scan.
muse -a -R -D -p -S -I -2 </dev/null >"$work/muse.log" 2>&1 &
muse_pid=$!
on_exit "kill $muse_pid 2>/dev/null; wait $muse_pid 2>/dev/null"
if ! wait_for 90 grep -q '</muse>' "$cache" 2>/dev/null; then
  echo "FAIL: MusE wrote no complete Linux VST scan cache"
  tail -n 20 "$work/muse.log"
  exit 1
fi
# The cache entry of our file, from its <plugin> line to its </plugin>.
entry=$(sed -n "\\|<plugin file=\"$expected_file\"|,\\|</plugin>|p" "$cache")
echo "$entry"
for field in '<name>Tovrin</name>' '<uniqueID>1953919598</uniqueID>' '<inports>2</inports>' \
  '<outports>2</outports>' '<ctlInports>1</ctlInports>'; do
  if ! grep -qF "$field" <<<"$entry"; then
    echo "FAIL: MusE's cache entry for $expected_file lacks $field"
    exit 1
  fi
done
echo "PASS: MusE lists $expected_file as Tovrin with 2 inputs, 2 outputs and 1 parameter"
