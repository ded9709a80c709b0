#!/usr/bin/env bash
# Runs vornish-bench several times and prints, per row, the median over the runs of
# each ratio to glibc malloc (every ratio is taken within its own run).
#   scripts/bench-medians.sh RUNS [vornish-bench options...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:?usage: scripts/bench-medians.sh RUNS [vornish-bench options...]}"
shift
bench="${VORNISH_BENCH:-$root/build/default/bench/vornish-bench}"
command -v jq >/dev/null || { echo "bench-medians.sh: jq is missing (scripts/deps.sh installs it)" >&2; exit 1; }
# A namespace of its own, so that other runs of the tool at the same time keep their shared regions.
export VORNISH_NAMESPACE="${VORNISH_NAMESPACE:-bench-medians-$$}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for r in $(seq 1 "$runs"); do
  if ! "$bench" --quiet "$@" --json "$work/run$r.json" >"$work/run$r.txt"; then
    echo "bench-medians.sh: run $r exited with an error; its rows that ran still count" >&2
    grep -E 'not run|\*' "$work/run$r.txt" >&2 || true
  fi
done
echo "medians of $runs runs: ratio to glibc malloc of the whole pass, the steps, the final release per block;"
echo "contention: total steps per second over N times one worker's (whole), and millions of steps per second (steps)"
jq -rs '
  def median: sort | if length == 0 then null else .[(length - 1) / 2 | floor] end;
  def fmt: if . == null then "-" else (. * 100 | round / 100 | tostring) end;
  (["workload", "allocator", "mode", "format", "cached", "whole", "steps", "release"] | @tsv),
  ([.[] | .rows[] | select(.error == null)]
   | group_by([(.trace // ""), .slots, .allocator, .mode, (.format // "-"), .cached])
   | .[]
   | [(.[0].trace // (.[0].slots | tostring)), .[0].allocator, .[0].mode, (.[0].format // "-"), (.[0].cached | tostring),
      (map(.ratio_to_malloc // empty) | median | fmt), (map(.steps_ratio_to_malloc // empty) | median | fmt),
      (map(.release_ratio_to_malloc // empty) | median | fmt)]
   | @tsv),
  ([.[] | .contention[]? | select(.error == null)]
   | group_by([.allocator, .mode, (.format // "-"), .releases, .procs]) | .[]
   | ["contention", .[0].allocator, .[0].mode, (.[0].format // "-"), "\(.[0].releases) releases, \(.[0].procs) workers",
      (map(.ratio_to_n_times_one // empty) | median | fmt), (map(.steps_per_second / 1e6) | median | fmt), "-"]
   | @tsv)
' "$work"/run*.json | column -t -s $'\t'
