# Transfer curves and harmonic spectra of Tovrin, from the renders of tools/run-demo.sh.
# Call with: gnuplot -e "data='DIR'; png='FILE'" plot.gp
set terminal pngcairo size 1400,560 enhanced font "DejaVu Sans,11"
set output png
drives = "0 0.25 0.5 0.75 1"
colors = "#1b9e77 #d95f02 #7570b3 #e7298a #66a61e"
set multiplot layout 1,2 title "Tovrin soft saturation, measured from the plug-in's own output" font ",14"

set title "Transfer curve"
set xlabel "input"
set ylabel "output"
set xrange [-1:1]
set yrange [-1.05:1.05]
set grid
set key top left
set size ratio -1
plot for [i=1:5] sprintf("%s/transfer-%s.dat", data, word(drives, i)) using 1:2 with lines lw 2 \
     lc rgb word(colors, i) title sprintf("Drive %s", word(drives, i))

set title "Harmonics of a 750 Hz sine at 0.9 of full scale"
set size noratio
set xlabel "harmonic"
set ylabel "level (dB of full scale)"
set xrange [0.3:15.7]
set yrange [-160:5]
set xtics 1
set key top right
set label 1 "no bar: below -160 dB (float rounding)" at graph 0.98, graph 0.62 right font ",10"
set style fill solid 1.0 noborder
# Bars rise from the floor of the plot, so that a louder harmonic has a taller bar.
floor = -160
offset(i) = (i - 3) * 0.16
plot for [i=1:5] sprintf("%s/harmonics-%s.dat", data, word(drives, i)) \
     using ($1 + offset(i)):2:($1 + offset(i) - 0.075):($1 + offset(i) + 0.075):(floor):2 \
     with boxxyerror lc rgb word(colors, i) title sprintf("Drive %s", word(drives, i))
unset multiplot
