#!/usr/bin/env bash
# Turns the case lines of one bench/e2e run into a report a person can look
# at: DIR/results.csv (one row per case, every key as a column), and, where
# gnuplot is installed, DIR/throughput.png (payload MB/s against packet
# size: Quorl with one and with three producers, ZeroMQ with one and three
# senders, plain TCP) and DIR/latency.png (p50, p99 and p99.9 one-way
# latency at 10 000 packets/s, Quorl beside ZeroMQ).
#
#   bench/report.sh RESULTS DIR [TITLE]
#
# RESULTS is the stdout of bench/e2e; TITLE goes above both plots (default:
# the host name, the CPU model and the date).
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,12p' "$0"; exit 2; }
results=$1 dir=$2
title=${3:-"$(hostname), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) cores, $(date -u +%Y-%m-%d)"}
mkdir -p "$dir"

# results.csv: the union of all keys, in order of first appearance.
awk '
  /^case=/ {
    n++
    for (i = 1; i <= NF; i++) {
      split($i, kv, "=")
      k = kv[1]; v = substr($i, length(k) + 2)
      if (!(k in seen)) { seen[k] = 1; keys[++nk] = k }
      val[n, k] = v
    }
  }
  END {
    for (j = 1; j <= nk; j++) printf "%s%s", keys[j], (j < nk ? "," : "\n")
    for (i = 1; i <= n; i++)
      for (j = 1; j <= nk; j++) printf "%s%s", val[i, keys[j]], (j < nk ? "," : "\n")
  }' "$results" >"$dir/results.csv"

# The plots' data: one row per size, and one row per latency case.
# get KEY LINE: the value of KEY= in LINE, or NaN (gnuplot's missing value).
get() {
  local v
  v=$(tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p" | tail -1)
  echo "${v:-NaN}"
}
tcp=$(get tcp_MBps "$(grep '^case=tcp_plain ' "$results" || true)")
: >"$dir/throughput.dat"
for size in 64 256 1024 4096; do
  p1=$(grep "^case=tput_${size}_p1 " "$results" || true)
  p3=$(grep "^case=tput_${size}_p3s12 " "$results" || true)
  printf '%s %s %s %s %s %s\n' "$size" "$(get payload_MBps "$p1")" "$(get payload_MBps "$p3")" \
    "$(get zmq_payload_MBps "$p1")" "$(get zmq_payload_MBps "$p3")" "$tcp" >>"$dir/throughput.dat"
done
: >"$dir/latency.dat"
for c in lat_64_10k lat_1024_10k lat_64_10k_nowake; do
  line=$(grep "^case=$c " "$results" || true)
  [ -n "$line" ] || continue
  printf '%s %s %s %s %s %s %s\n' "$c" "$(get p50_us "$line")" "$(get p99_us "$line")" \
    "$(get p999_us "$line")" "$(get zmq_p50_us "$line")" "$(get zmq_p99_us "$line")" \
    "$(get zmq_p999_us "$line")" >>"$dir/latency.dat"
done

if ! command -v gnuplot >/dev/null; then
  echo "report: gnuplot not installed (Debian gnuplot-nox); wrote $dir/results.csv only" >&2
  exit 0
fi
gnuplot <<EOF
set terminal pngcairo size 900,560 font "sans,10" noenhanced
set datafile missing "NaN"
set output "$dir/throughput.png"
set title "Saturated throughput on loopback\n$title"
set xlabel "packet payload (bytes)"
set ylabel "payload MB/s received"
set logscale x 2
set xrange [48:5600]
set xtics ("64" 64, "256" 256, "1024" 1024, "4096" 4096)
set key top left
set grid
plot "$dir/throughput.dat" using 1:2 with linespoints lw 2 title "Quorl, 1 producer", \
     "" using 1:3 with linespoints lw 2 title "Quorl, 3 producers x 12 streams", \
     "" using 1:4 with linespoints dt 2 title "ZeroMQ PUSH/PULL, 1 sender", \
     "" using 1:5 with linespoints dt 2 title "ZeroMQ PUSH/PULL, 3 senders", \
     "" using 1:6 with lines dt 3 lw 2 title "plain TCP, 1024 B writes"
set output "$dir/latency.png"
set title "One-way latency at 10 000 packets/s\n$title"
unset logscale x
set xrange [*:*]
unset xtics
set xtics nomirror
unset xlabel
set ylabel "microseconds"
set logscale y
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
plot "$dir/latency.dat" using 2:xtic(1) title "Quorl p50", "" using 5 title "ZeroMQ p50", \
     "" using 3 title "Quorl p99", "" using 6 title "ZeroMQ p99", \
     "" using 4 title "Quorl p99.9", "" using 7 title "ZeroMQ p99.9"
EOF
echo "report: $dir/results.csv, $dir/throughput.png, $dir/latency.png" >&2
