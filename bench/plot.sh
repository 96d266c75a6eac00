#!/usr/bin/env bash
# Draws the figures of docs/performance.md from the data files that
# decode_bench --data DIR writes: perf-ways.png (ms per frame of each stream
# for each way of decoding) and perf-threads.png (frames per second against
# threads, the module beside libavcodec alone), perf-floors.png (each
# way's paired cost over libavcodec alone at the interlaced sizes, the
# floors among them, median with quartiles); and, when DIR holds
# deint_bench.csv (bench/run.sh writes it), perf-kernels.png: ms per frame of
# every kernel, packed and as views, beside yadif, bwdif and the memcpy floor.
# usage: bench/plot.sh DATA_DIR [IMAGE_DIR]   (IMAGE_DIR defaults to docs/images)
set -euo pipefail
data=${1:?usage: bench/plot.sh DATA_DIR [IMAGE_DIR]}
images=${2:-$(dirname "$0")/../docs/images}
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot is needed (Debian: apt-get install gnuplot-nox)" >&2; exit 1; }
mkdir -p "$images"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One row per stream, one column per way ('?' where a way does not apply).
awk '!/^#/ { ms[$1 " " $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
     END {
       split("kestrova libavcodec libavcodec+yadif libavcodec+bwdif", ways, " ")
       for (i = 1; i <= n; ++i) {
         line = order[i]
         for (w = 1; w <= 4; ++w) { k = order[i] " " ways[w]; line = line " " ((k in ms) ? ms[k] : "?") }
         print line
       }
     }' "$data/ways.dat" > "$tmp/ways.txt"

gnuplot <<GP
set terminal pngcairo size 900,520 font ",11"
set output "$images/perf-ways.png"
set title "CPU ms per frame, one thread (medians of interleaved passes)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set datafile missing "?"
set ylabel "ms per frame"
set yrange [0:*]
set key top left
set grid ytics
plot "$tmp/ways.txt" using 2:xtic(1) title "Kestrova (decode + deinterlace)", \
     "" using 3 title "libavcodec alone, one copy", \
     "" using 4 title "libavcodec + yadif", \
     "" using 5 title "libavcodec + bwdif"
GP

# Rows: the ways with a paired ratio at both interlaced sizes; columns: median, lower and upper quartile
# at 576i, then at 1080i.
awk '$1 == "#" && $2 == "paired" && ($3 == "576i" || $3 == "1080i") {
       key = $4 " " $3; q1[key] = $5; med[key] = $6; q3[key] = $7
       if (!($4 in seen)) { seen[$4] = 1; order[++n] = $4 }
     }
     END {
       for (i = 1; i <= n; ++i) {
         w = order[i]; a = w " 576i"; b = w " 1080i"
         if (!(a in med) || !(b in med)) continue
         print w, med[a], q1[a], q3[a], med[b], q1[b], q3[b]
       }
     }' "$data/ways.dat" > "$tmp/floors.txt"
if [[ -s $tmp/floors.txt ]]; then
  gnuplot <<GP
set terminal pngcairo size 1000,520 font ",11"
set output "$images/perf-floors.png"
set title "CPU time over libavcodec + copy, paired (median, quartiles): the module, the kernels on its path, the floors"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.85 border -1
set ylabel "ratio to libavcodec + copy"
set yrange [0.8:*]
set xtics rotate by -20
set key top right
set grid ytics
plot "$tmp/floors.txt" using 2:3:4:xtic(1) title "720x576i", "" using 5:6:7 title "1920x1080i"
GP
fi

for n in 16 128; do
  for way in kestrova kestrova+audio libavcodec; do
    awk -v n="$n" -v w="$way" '!/^#/ && $1 == n && $3 == w { print $2, $4 }' "$data/threads.dat" > "$tmp/t-$n-$way.txt"
  done
done

# The thread counts that were run, as the x axis' tics.
tics=$(awk '!/^#/ && !seen[$2]++ { printf "%s\"%s\" %s", (n++ ? ", " : ""), $2, $2 }' "$data/threads.dat")

gnuplot <<GP
set terminal pngcairo size 900,520 font ",11"
set output "$images/perf-threads.png"
set xtics ($tics)
set title "Many streams: frames per second of all instances against threads"
set xlabel "threads"
set ylabel "frames per second"
set logscale x 2
set key top left
set grid
plot "$tmp/t-16-kestrova.txt" using 1:2 with linespoints lw 2 title "Kestrova, 16 instances", \
     "$tmp/t-16-kestrova+audio.txt" using 1:2 with linespoints dt 2 title "Kestrova + audio, 16 instances", \
     "$tmp/t-16-libavcodec.txt" using 1:2 with linespoints lw 2 title "libavcodec alone, 16 instances", \
     "$tmp/t-128-kestrova.txt" using 1:2 with linespoints lw 2 title "Kestrova, 128 instances", \
     "$tmp/t-128-kestrova+audio.txt" using 1:2 with linespoints dt 2 title "Kestrova + audio, 128 instances", \
     "$tmp/t-128-libavcodec.txt" using 1:2 with linespoints lw 2 title "libavcodec alone, 128 instances"
GP
if [[ -f $data/deint_bench.csv ]]; then
  # Rows: the kernels and the references; columns: 576i packed, 576i views, 1080i packed, 1080i views
  # (medians of the repetitions; the references have no views column).
  awk -F, '$1 ~ /_median"?$/ {
       name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
       split(name, part, "/"); way = part[1]; size = part[2]
       if (way ~ /^slot/) next
       layout = "packed"
       if (way ~ /_views$/) { layout = "views"; sub(/_views$/, "", way) }
       sub(/^kestrova_/, "", way); gsub(/_/, "-", way) # one word: gnuplot splits columns at blanks
       ms[way " " size " " layout] = $3
       if (!(way in seen)) { seen[way] = 1; order[++n] = way }
     }
     END {
       for (i = 1; i <= n; ++i) {
         line = order[i]
         split("720x576i packed,720x576i views,1920x1080i packed,1920x1080i views", cols, ",")
         for (c = 1; c <= 4; ++c) { k = order[i] " " cols[c]; line = line " " ((k in ms) ? ms[k] : "?") }
         print line
       }
     }' "$data/deint_bench.csv" > "$tmp/kernels.txt"
  gnuplot <<GP
set terminal pngcairo size 1000,540 font ",11"
set output "$images/perf-kernels.png"
set title "Deinterlacer ms per frame, one core (median of 3 repetitions)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set datafile missing "?"
set ylabel "ms per frame (log scale)"
set logscale y
set key top right
set grid ytics
plot "$tmp/kernels.txt" using 2:xtic(1) title "720x576i packed", \
     "" using 3 title "720x576i views", \
     "" using 4 title "1920x1080i packed", \
     "" using 5 title "1920x1080i views"
GP
  echo "plot.sh: wrote $images/perf-kernels.png"
fi
echo "plot.sh: wrote $images/perf-ways.png, $images/perf-threads.png and $images/perf-floors.png"
