#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo, in build-perf/), runs deint_bench
# and decode_bench, then decode_bench's one-thread ways again from a build
# whose module takes another kernel (build-perf-KERNEL/, the kernel from
# KESTROVA_BENCH_OTHER_KERNEL, avx512 by default: the one the default
# leaves on this Zen 5 machine), and draws the plots of
# docs/performance.md. The results go to out/perf/ (deint_bench.txt,
# decode_bench.txt, decode_bench_KERNEL.txt, the plot data) and the
# plots to docs/images/. Run as root on a fresh Debian 12 machine, it first
# installs what the benchmarks need beyond test.sh's packages.
# usage: bench/run.sh [decode_bench options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# missing_packages and install_packages, shared with test.sh.
source scripts/packages.sh
install_packages run.sh ffmpeg x264 gnuplot-nox

cmake -S . -B build-perf -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=${KESTROVA_JOBS:-4}
other=${KESTROVA_BENCH_OTHER_KERNEL:-avx512}
cmake --build build-perf --target deint_bench decode_bench -j"$jobs"
out=out/perf
mkdir -p "$out"
# One core for the deinterlacer alone; the decode benchmark picks its own threads.
taskset -c 3 build-perf/bin/deint_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/deint_bench.csv" --benchmark_out_format=csv | tee "$out/deint_bench.txt"
BRANTEL_LOG_FILE="$out/module.log" build-perf/bin/decode_bench --data "$out" "$@" | tee "$out/decode_bench.txt"
# The decode path once more with the module taking the other kernel (a build of its own,
# KESTROVA_DEINT_KERNEL); decode_bench's deint ways compare the kernels within one process as well.
cmake -S . -B "build-perf-$other" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_DEINT_KERNEL="$other" >/dev/null
cmake --build "build-perf-$other" --target decode_bench -j"$jobs"
BRANTEL_LOG_FILE="$out/module-$other.log" "build-perf-$other/bin/decode_bench" --only ways --streams 576i,1080i "$@" |
  tee "$out/decode_bench_$other.txt"
bench/plot.sh "$out" docs/images
