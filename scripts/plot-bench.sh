#!/usr/bin/env bash
# Turns the JSON of vornish-bench --json into a PNG bar chart (default: docs/bench.png).
#   scripts/plot-bench.sh results.json [chart.png]
set -euo pipefail
json="${1:?usage: scripts/plot-bench.sh results.json [chart.png]}"
png="${2:-$(dirname "$0")/../docs/bench.png}"
for tool in jq gnuplot; do
  command -v "$tool" >/dev/null || { echo "plot-bench.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Rows that ran, labelled "allocator mode format cached" (no mode for the mallocs; the
# format and "cached" only for the library's heaps).
label='(.allocator + (if .mode == "-" then "" else " " + .mode end)
        + (if .allocator == "vornish library" then " " + .format + (if .cached then " cached" else "" end) else "" end))'
sizes="$(jq -r '[.rows[] | select(.error == null) | .slots] | unique | map(tostring) | join(" ")' "$json")"
main_size="$(jq -r '[.rows[] | select(.error == null) | .slots] | if index(8192) then 8192 else .[0] end' "$json")"
title="$(jq -r '"\(.rounds) rounds of \(.steps) steps, seed \(.seed)"' "$json")"

# Panel 1: ns per step of every allocator at the main table size.
jq -r --argjson s "$main_size" ".rows[] | select(.error == null and .slots == \$s) | [\"\\\"\" + $label + \"\\\"\", .ns_per_step] | @tsv" \
  "$json" >"$work/main.dat"

# Panel 2: ns per step of glibc malloc and the heap at each table size.
{
  printf '"allocator"'; for s in $sizes; do printf '\t"%s slots"' "$s"; done; printf '\n'
  jq -r "[.rows[] | select(.error == null and (.allocator == \"glibc malloc\" or .allocator == \"vornish\"))]
         | group_by($label) | .[] | [\"\\\"\" + (.[0] | $label) + \"\\\"\"] + (sort_by(.slots) | map(.ns_per_step)) | @tsv" "$json"
} >"$work/scaling.dat"
columns=$(( $(wc -w <<<"$sizes") + 1 ))

# Panel 3: total steps per second of N workers (processes on one shared region, or threads).
procs="$(jq -r '[.contention[] | select(.error == null) | .procs] | unique | map(tostring) | join(" ")' "$json")"
{
  printf '"allocator"'; for p in $procs; do [ "$p" = 1 ] && printf '\t"1 worker"' || printf '\t"%s workers"' "$p"; done; printf '\n'
  jq -r '[.contention[] | select(.error == null)] | group_by([.allocator, .mode, .format // "", .releases]) | .[]
         | ["\"" + ([.[0].allocator, .[0].mode, .[0].format // empty, .[0].releases] | join(" ")) + "\""]
           + (sort_by(.procs) | map(.steps_per_second / 1e6)) | @tsv' "$json"
} >"$work/contention.dat"
pcolumns=$(( $(wc -w <<<"$procs") + 1 ))

panels=1
[ "$columns" -gt 2 ] && panels=$((panels + 1))
[ "$pcolumns" -gt 1 ] && panels=$((panels + 1))

gnuplot <<GNUPLOT
set terminal pngcairo noenhanced size $((560 * panels)),520 font "DejaVu Sans,10"
set output "$png"
set multiplot layout 1,$panels title "vornish-bench: $title"
set style data histograms
set style fill solid 0.85 border -1
set boxwidth 0.8
set grid ytics
set yrange [0:*]
set offsets 0, 0, graph 0.25, 0  # room for the key above the bars
set xtics rotate by -35 left nomirror
set key top left

set title "ns per step, $main_size slots (lower is better)"
set style histogram clustered gap 1
plot "$work/main.dat" using 2:xtic(1) notitle linecolor rgb "#3b75af"

if ($columns > 2) {
  set title "ns per step by table size"
  set style histogram clustered gap 1
  plot for [c=2:$columns] "$work/scaling.dat" using c:xtic(1) title columnheader(c)
}

if ($pcolumns > 1) {
  set title "million steps per second, all workers together"
  set style histogram clustered gap 1
  plot for [c=2:$pcolumns] "$work/contention.dat" using c:xtic(1) title columnheader(c)
}
unset multiplot
GNUPLOT
echo "$png"
