# Shared by the host test scripts (sourced): what to do when a host is missing, the
# plug-in under test and the Drive values to render, a private virtual display, and
# stopping everything a test started.
#
# Exit status 77 means skipped (CTest's SKIP_RETURN_CODE); under CI a missing host is
# a failure, since tools/install-deps.sh installs every one of them there.

# skip_or_fail MESSAGE: the test cannot run on this machine.
skip_or_fail() {
  echo "SKIP: $1 (tools/install-deps.sh installs it)"
  if [ -n "${CI:-}" ]; then exit 1; else exit 77; fi
}

# require_commands COMMAND...: skip unless every command is on the PATH.
require_commands() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed"
  done
}

# The Drive values a rendering host test sets through the host's own parameter
# mechanism: one stage (Drive at most 0.5) and two stages, each followed by a
# neighbour whose render must differ, so that a Drive that never reaches the plug-in
# shows. All exact in float, so that no host's number parsing can round them apart.
readonly host_test_drives=(0.375 0.390625 0.8125 0.796875)

# plugin_under_test BUILT: prints the plug-in file to test: $TOVRIN_HOST_TEST_PLUGIN
# when it is set (another build, e.g. one broken on purpose, to see the test fail),
# else BUILT, the one this build tree made. Says on standard error which one.
plugin_under_test() {
  local file=${TOVRIN_HOST_TEST_PLUGIN:-$1}
  if [ -n "${TOVRIN_HOST_TEST_PLUGIN:-}" ]; then
    echo "plug-in under test: $file (from TOVRIN_HOST_TEST_PLUGIN)" >&2
  else
    echo "plug-in under test: $file" >&2
  fi
  if [ ! -f "$file" ]; then
    echo "FAIL: no plug-in file $file" >&2
    return 1
  fi
  echo "$file"
}

# Commands run at exit, last registered first.
host_test_cleanups=()
on_exit() { host_test_cleanups=("$*" "${host_test_cleanups[@]}"); }
run_cleanups() {
  local step
  for step in "${host_test_cleanups[@]}"; do eval "$step" || true; done
}
trap run_cleanups EXIT

# start_xvfb: starts a virtual display on a free number, exports DISPLAY, and stops
# the server at exit.
start_xvfb() {
  require_commands Xvfb
  local fifo=$work/xvfb-display
  rm -f "$fifo"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$work/xvfb.log" 2>&1 &
  local pid=$!
  on_exit "kill $pid; wait $pid 2>/dev/null"
  local number
  if ! read -r -t 20 number <"$fifo"; then
    echo "FAIL: Xvfb did not start"
    cat "$work/xvfb.log"
    exit 1
  fi
  export DISPLAY=:$number
  echo "virtual display $DISPLAY"
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds; 1 on timeout.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# fresh_work_dir DIR: an empty directory that is also HOME and TMPDIR, so that the
# host's settings, caches and temporary files stay private to this run.
fresh_work_dir() {
  work=$1
  rm -rf "$work"
  mkdir -p "$work/home" "$work/tmp"
  export HOME=$work/home TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME
}
