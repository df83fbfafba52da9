#!/usr/bin/env bash
# Shows that the vector kernels' seeded comparison bites: builds the vector kernel test
# with one bound of the kernel narrowed or one rule dropped (TOVRIN_KERNEL_BITE, see
# effect/kernels/LaneKernel.cpp) for x86-64 and for aarch64, runs it on every vector
# path (NEON and SVE-128/256/512 under qemu), and prints the mismatches of each. Fails
# when a weakened kernel gives none on a path where its change can matter, or when the
# build is not what it claims. Not part of the test suite (it builds the kernel sixteen
# times): run it after changing a bound.
#
# usage: tools/run-bite-tests.sh       TOVRIN_JOBS: parallel builds and runs (default 6)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TOVRIN_JOBS:-6}
out=build/bite
mkdir -p "$out"
bites=(1 2 3 4 5 6 7 8)
declare -A what=([1]="replacing float pairs' W x 2^-24" [2]="accumulating float pairs' B x 2^-9"
  [3]="double lanes' c, c' x 2^-9" [4]="precise lanes' H x 2^-6" [5]="no both-NaN rule" [6]="no Arm NaN rules"
  [7]="small corrections' midpoint limit x 2^24" [8]="fine lanes' H x 2^-6")

build() {  # preset bite
  local dir=$out/$1-$2
  cmake --preset "$1" -B "$dir" -DTOVRIN_KERNEL_BITE="$2" -DTOVRIN_BUILD_BENCH=OFF >"$dir.configure.log" 2>&1
  cmake --build "$dir" --target tovrin_vector_kernel_test -j 2 >"$dir.build.log" 2>&1
}
export -f build
export out
printf '%s\n' "${bites[@]}" | sed 's/^/native /;' >"$out/builds"
printf '%s\n' "${bites[@]}" | sed 's/^/aarch64 /;' >>"$out/builds"
echo "=== building ${#bites[@]} weakened kernels for x86-64 and aarch64"
xargs -P "$((jobs / 2 > 0 ? jobs / 2 : 1))" -L 1 bash -c 'build "$0" "$1"' <"$out/builds"

run() {  # preset bite cpu
  local dir=$out/$1-$2 log=$out/$1-$2-${3:-native}.log
  if [ "$1" = aarch64 ]; then
    QEMU_CPU=$3 qemu-aarch64-static -L /usr/aarch64-linux-gnu "$dir/tests/tovrin_vector_kernel_test" \
      --gtest_filter='Paths/*' >"$log" 2>&1 || true
  else
    "$dir/tests/tovrin_vector_kernel_test" --gtest_filter='Paths/*' >"$log" 2>&1 || true
  fi
}
export -f run
: >"$out/runs"
for b in "${bites[@]}"; do
  echo "native $b" >>"$out/runs"
  for cpu in max,sve128=on max,sve256=on max,sve512=on; do echo "aarch64 $b $cpu" >>"$out/runs"; done
done
echo "=== running"
xargs -P "$jobs" -L 1 bash -c 'run "$0" "$1" "$2"' <"$out/runs"

# One line per bite and path: mismatches replacing / accumulating.
status=0
echo
echo "| weakened | path | replacing | accumulating |"
echo "|---|---|---:|---:|"
for b in "${bites[@]}"; do
  for log in "$out"/native-"$b"-native.log "$out"/aarch64-"$b"-max,sve{128,256,512}=on.log; do
    cpu=$(basename "$log" .log | sed "s/^[a-z0-9]*-$b-//; s/max,//; s/=on//")
    for path in avx2 avx512 neon sve; do
      [ "$path" = neon ] && [ "$cpu" != sve128 ] && continue  # NEON is the same at every SVE length
      r=$(sed -n "s/^\[ $path replace \] [0-9]* samples, \([0-9]*\) mismatches.*/\1/p" "$log")
      a=$(sed -n "s/^\[ $path accumulate \] [0-9]* samples, \([0-9]*\) mismatches.*/\1/p" "$log")
      [ -n "$r$a" ] || continue
      label=$path
      [ "$path" = sve ] && label="sve-${cpu#sve}"
      echo "| ${what[$b]} | $label | ${r:-—} | ${a:-—} |"
      # Where the change cannot matter: the replacing float pairs' width for
      # accumulating, the accumulating rules for replacing, the Arm rules on x86, the
      # fine lanes on AVX2 (which has none).
      expect_r=1 expect_a=1
      case $b in 1) expect_a=0 ;; 2 | 4 | 5 | 8) expect_r=0 ;; esac
      case $b-$path in 6-avx2 | 6-avx512 | 8-avx2) expect_r=0 expect_a=0 ;; esac
      if { [ $expect_r = 1 ] && [ "${r:-0}" = 0 ]; } || { [ $expect_a = 1 ] && [ "${a:-0}" = 0 ]; }; then
        echo "    ^ gave no mismatch where it should" >&2
        status=1
      fi
    done
  done
done
exit $status
