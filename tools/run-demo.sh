#!/usr/bin/env bash
# The main job: builds everything, renders the demo signals through Tovrin with
# tovrin-render at five Drive settings, and draws what the plug-in did to them.
#
# Output, all under build/demo/:
#   input/        the demo signals (decaying chord, sine sweep, ramp, 750 Hz tone)
#   drive-D/      each signal rendered at Drive D (0, 0.25, 0.5, 0.75, 1), float WAV
#   tovrin-demo.png  transfer curves and harmonic spectra, measured from those renders
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"

bin=build/native/bin
out=build/demo
rm -rf "$out"
mkdir -p "$out/input" "$out/data"
period=$("$bin/tovrin-demo-data" signals "$out/input")

"$bin/tovrin-render" --info | sed 's/^/  /'
for drive in 0 0.25 0.5 0.75 1; do
  mkdir -p "$out/drive-$drive"
  for signal in chord sweep ramp tone; do
    "$bin/tovrin-render" --quiet --param "Drive=$drive" "$out/input/$signal.wav" "$out/drive-$drive/$signal.wav"
  done
  "$bin/tovrin-demo-data" transfer "$out/input/ramp.wav" "$out/drive-$drive/ramp.wav" >"$out/data/transfer-$drive.dat"
  "$bin/tovrin-demo-data" harmonics "$out/drive-$drive/tone.wav" "$period" 15 >"$out/data/harmonics-$drive.dat"
done

gnuplot -e "data='$out/data'; png='$out/tovrin-demo.png'" tools/demo/plot.gp

echo
echo "Harmonics of a 750 Hz sine at 0.9 of full scale (dB of full scale):"
printf '  %-6s %8s %8s %8s %8s\n' Drive H1 H3 H5 H7
for drive in 0 0.25 0.5 0.75 1; do
  awk -v d="$drive" '$1==1{h1=$2} $1==3{h3=$2} $1==5{h5=$2} $1==7{h7=$2}
    END{printf "  %-6s %8.2f %8.2f %8.2f %8.2f\n", d, h1, h3, h5, h7}' "$out/data/harmonics-$drive.dat"
done
echo
echo "Renders:  $out/drive-*/{chord,sweep,ramp,tone}.wav (inputs in $out/input/)"
echo "Picture:  $out/tovrin-demo.png"
