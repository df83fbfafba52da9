#!/usr/bin/env bash
# What a sample costs on 64-bit ARM, counted as guest instructions under qemu: builds
# the aarch64 preset's driver and plug-in and the instruction-counting qemu plugin, runs
# every (column, mode, stages, input class) at two block counts, and prints per sample
# (count difference / samples difference, so start-up cancels) less the driver's own
# cost, as Markdown tables: the kernel layer on each forced path, and the plug-in through
# "main" and its record on each emulated processor. What it measures: docs/arm-cost.md.
#
# usage: tools/count-arm-instructions.sh
#   TOVRIN_ARM_COST_BLOCKS  the two block counts (default "10 20": the same number of
#                           digits, so that parsing them costs the same)
#   TOVRIN_ARM_COST_JOBS    qemu processes at a time (default 6)
# Output: the tables on stdout and in build/arm-cost/table.md; every count in
# build/arm-cost/counts.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

read -r blocks_low blocks_high <<<"${TOVRIN_ARM_COST_BLOCKS:-10 20}"
if ! [[ "$blocks_low" =~ ^[0-9]+$ && "$blocks_high" =~ ^[0-9]+$ ]] || [ "$blocks_high" -le "$blocks_low" ]; then
  echo "TOVRIN_ARM_COST_BLOCKS must be two block counts, the second larger" >&2
  exit 2
fi
jobs=${TOVRIN_ARM_COST_JOBS:-6}
build_jobs=$(nproc)
[ "$build_jobs" -le 6 ] || build_jobs=6

echo "=== build" >&2
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$build_jobs" --target tovrin_arm_cost_driver Tovrin >&2
out=build/arm-cost
mkdir -p "$out"
gcc -shared -fPIC -O2 -Wall -Wextra -Werror -fvisibility=hidden \
  -o "$out/libtovrin_insncount.so" tools/arm-cost/insncount.c

export driver=build/aarch64/bench/tovrin_arm_cost_driver
export plugin_file=$PWD/build/aarch64/plugin/Tovrin.so
export counter=$PWD/$out/libtovrin_insncount.so
export runs=$out/runs
rm -rf "$runs"
mkdir -p "$runs"

# The emulated processors: NEON alone, and SVE at three vector lengths (checked below).
cpus=("max,sve=off" "max,sve128=on" "max,sve256=on" "max,sve512=on")
cpu_headings=("NEON only" "SVE-128" "SVE-256" "SVE-512")
cpu_sve_bits=(0 128 256 512)
# The kernel layer's columns: heading, path name, processor.
columns=(
  "emulation (scalar)|scalar|max,sve=off"
  "NEON|neon|max,sve=off"
  "SVE-128|sve|max,sve128=on"
  "SVE-256|sve|max,sve256=on"
  "SVE-512|sve|max,sve512=on"
)
replace_classes=(normal subnormal zero nan infinity huge crossing midpoint near_one)
accumulate_classes=("${replace_classes[@]}" normal+old_zero normal+old_subnormal normal+old_huge
  normal+old_flt_max normal+old_cancelling subnormal+old_subnormal midpoint_adjacent_small_old midpoint_tie_old)

# What each processor offers: "path NAME available|unavailable" lines and the path the
# library prefers, as the driver's own copy of the kernel layer sees them, and the SVE
# vector length the process gets.
declare -A available preferred
for i in "${!cpus[@]}"; do
  cpu=${cpus[$i]}
  listing=$(timeout 600 qemu-aarch64 -L /usr/aarch64-linux-gnu -cpu "$cpu" "$driver" paths)
  sve_bits=
  while read -r what name state; do
    case "$what" in
      path) [ "$state" = available ] && available["$cpu/$name"]=1 ;;
      preferred) preferred[$cpu]=$name ;;
      sve_bits) sve_bits=$name ;;
    esac
  done <<<"$listing"
  if [ "$sve_bits" != "${cpu_sve_bits[$i]}" ]; then
    echo "-cpu $cpu gives SVE vectors of ${sve_bits:-unknown} bits, not ${cpu_sve_bits[$i]}" >&2
    exit 1
  fi
done

# One run: counts the guest instructions of the driver with these arguments and writes
# one line of counts.tsv into its own file.
run_one() {
  local cpu=$1 layer=$2 mode=$3 stages=$4 class=$5 blocks=$6
  local name
  name=$(printf '%s_%s_%s_%s_%s_%s' "$cpu" "$layer" "$mode" "$stages" "$class" "$blocks" | tr -c 'A-Za-z0-9_\n' '-')
  local log=$runs/$name.log output
  if ! output=$(timeout 600 qemu-aarch64 -L /usr/aarch64-linux-gnu -cpu "$cpu" -plugin "$counter" -d plugin \
    -D "$log" "$driver" "$layer" "$mode" "$stages" "$class" "$blocks" "$plugin_file"); then
    echo "failed: -cpu $cpu $driver $layer $mode $stages $class $blocks" >&2
    return 1
  fi
  local total vcpus checksum
  total=$(sed -n 's/^insncount: total=\([0-9]*\) vcpus=[0-9]*$/\1/p' "$log")
  vcpus=$(sed -n 's/^insncount: total=[0-9]* vcpus=\([0-9]*\)$/\1/p' "$log")
  checksum=$(sed -n 's/^checksum \(0x[0-9a-f]*\)$/\1/p' <<<"$output")
  if [ -z "$total" ] || [ -z "$checksum" ]; then
    echo "no count or no checksum: -cpu $cpu $layer $mode $stages $class $blocks" >&2
    return 1
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$cpu" "$layer" "$mode" "$stages" "$class" "$blocks" \
    "$total" "$vcpus" "$checksum" >"$runs/$name.tsv"
}
export -f run_one

# Every run: the driver's own cost and the plug-in on every processor, each column's
# path where that processor has it.
joblist=$out/jobs.txt
: >"$joblist"
kernel_columns=()
for column in "${columns[@]}"; do
  IFS='|' read -r heading path cpu <<<"$column"
  if [ -n "${available[$cpu/$path]:-}" ]; then
    kernel_columns+=("$column")
  fi
done
for mode in replace accumulate; do
  if [ "$mode" = replace ]; then classes=("${replace_classes[@]}"); else classes=("${accumulate_classes[@]}"); fi
  for stages in 1 2; do
    for class in "${classes[@]}"; do
      for blocks in "$blocks_low" "$blocks_high"; do
        for cpu in "${cpus[@]}"; do
          echo "$cpu none $mode $stages $class $blocks" >>"$joblist"
          echo "$cpu plugin $mode $stages $class $blocks" >>"$joblist"
        done
        for column in "${kernel_columns[@]}"; do
          IFS='|' read -r heading path cpu <<<"$column"
          echo "$cpu kernel:$path $mode $stages $class $blocks" >>"$joblist"
        done
      done
    done
  done
done
echo "=== $(wc -l <"$joblist") qemu runs, $jobs at a time" >&2
start=$SECONDS
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$joblist"
echo "=== counted in $((SECONDS - start)) s" >&2
cat "$runs"/*.tsv >"$out/counts.tsv"

# The columns as the table maker takes them: heading|path|processor, with "-" for a
# path its processor does not offer (yet); the plug-in's with the path each processor
# makes the library prefer.
table_args=()
for column in "${columns[@]}"; do
  IFS='|' read -r heading path cpu <<<"$column"
  if [ -n "${available[$cpu/$path]:-}" ]; then
    table_args+=(--kernel "$heading|$path|$cpu")
  else
    table_args+=(--kernel "$heading|-|$cpu")
  fi
done
for i in "${!cpus[@]}"; do
  table_args+=(--plugin "${cpu_headings[$i]}|${preferred[${cpus[$i]}]}|${cpus[$i]}")
done
python3 tools/arm-cost/make-table.py "$out/counts.tsv" "$blocks_low" "$blocks_high" "${table_args[@]}" |
  tee "$out/table.md"
