#!/usr/bin/env bash
# Draws a benchmark's medians as an SVG bar chart through gnuplot: one group of bars per row
# (a fixture shape, a file list), one bar per column (a tool), on a log scale of seconds so that
# a tool ten times slower stays readable next to the rest, each bar labelled with its time.
#
# Usage: bench/chart.sh DATA OUTPUT.svg TITLE
#   DATA  a header line, then one line per group: fields separated by tabs, the first field the
#         group's name, the rest seconds per tool ("failed" for a command that failed, drawn as
#         that word; "NaN" for a figure not measured); the header's first field names the
#         groups, the others the tools.
# Without gnuplot it says so and ends with status 0: the chart is an extra, never a failure.
set -euo pipefail

if [[ $# -ne 3 ]]; then
    echo "usage: bench/chart.sh DATA OUTPUT.svg TITLE" >&2
    exit 1
fi
data=$1 output=$2 title=$3
if ! command -v gnuplot >/dev/null; then
    echo "chart: gnuplot is missing, no $output (apt-get install gnuplot-nox)"
    exit 0
fi
tools=$(($(head -1 "$data" | awk -F'\t' '{print NF}') - 1))
# The y range: from the power of ten below the least figure to well above the greatest, so
# that the labels over the tallest bars fit.
read -r low high < <(awk -F'\t' 'NR > 1 {for (i = 2; i <= NF; i++) if ($i ~ /^[0-9.]+$/ && $i > 0) {
        if (!seen || $i < min) min = $i; if (!seen || $i > max) max = $i; seen = 1 } }
    END {if (!seen) {min = 0.01; max = 1}; printf "%g %g\n", 10 ^ int(log(min) / log(10) - (min < 1 ? 1 : 0)), max * 2.5}' "$data")

# A clustered histogram puts the bars of group j (counted from 0) side by side around x = j, each
# 1 / (tools + gap) wide; the labels go over the bars' centres.
gnuplot <<EOF
set terminal svg size 960,520 dynamic enhanced font "Helvetica,12" background rgb "white"
set output "$output"
set datafile separator "\t"
set datafile missing "NaN"
set title "$title"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 1
set logscale y
set format y "%g"
set ylabel "seconds, median (log scale)"
set grid ytics
set key outside center bottom horizontal
set xtics nomirror
set ytics nomirror
set border 3
set yrange [$low:$high]
n = $tools
width = 1.0 / (n + 1)
plot for [i = 2:n + 1] "$data" using i:xtic(1) title columnheader(i), \
     for [i = 2:n + 1] "$data" using (\$0 + (i - 2 - (n - 1) / 2.0) * width):(column(i)):(sprintf(column(i) < 0.1 ? "%.3f" : column(i) < 10 ? "%.2f" : "%.1f", column(i))) \
         every ::1 with labels offset 0, 0.7 font ",9" notitle, \
     for [i = 2:n + 1] "$data" using (\$0 + (i - 2 - (n - 1) / 2.0) * width):($low * 1.4):(stringcolumn(i) eq "failed" ? "failed" : "") \
         every ::1 with labels rotate by 90 font ",10" textcolor rgb "red" notitle
EOF
echo "chart: $output"
