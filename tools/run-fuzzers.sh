#!/usr/bin/env bash
# Fuzzes every libFuzzer target of a fuzzing build for a bounded time, all targets
# at once, each from a scratch copy of its seed corpus (the repository's corpus is
# left as it is). Fails on any crash, leak or sanitizer report; prints each
# target's executions.
#
# usage: tools/run-fuzzers.sh [BUILD_DIR] [SECONDS]   (default: build/asan 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
seconds=${2:-60}
corpus_root=tests/fuzz/corpus
work=$(mktemp -d "${TMPDIR:-/tmp}/tovrin-fuzz.XXXXXX")
targets=(dispatcher program_name processing)

pids=()
for target in "${targets[@]}"; do
  cp -r "$corpus_root/$target" "$work/$target"
  "$build/fuzz/tovrin_fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/$target-" "$work/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$target.log")
  echo "fuzz $target: $status, ${runs:-?} executions in ${seconds} s (${speed:-?}/s), corpus $(ls "$work/$target" | wc -l) inputs"
  if [ "$status" != ok ]; then
    tail -n 60 "$work/$target.log"
    ls "$work"/"$target"-* 2>/dev/null || true
  fi
done
if [ "$failed" -eq 0 ]; then rm -rf "$work"; else echo "fuzz logs and crash inputs kept in $work"; fi
exit "$failed"
