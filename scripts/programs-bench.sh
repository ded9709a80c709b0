#!/usr/bin/env bash
# Runs the three programs (workqueue, keycount, ledger), each written with Vornish
# (examples/) and with Boost.Interprocess (bench/programs/), in turn, Vornish then Boost,
# several times, and prints per program the median of each one's time, the median of
# the pairs' ratios (Vornish over Boost) and, for the ledger, how many restarts
# survived the SIGKILL. Every program checks its own result; one that fails fails this.
#   scripts/programs-bench.sh [--runs N] [--smoke] [--build DIR]
#   --runs N   pairs of runs per program (5)
#   --smoke    small sizes, one run: that each program works (seconds), for the tests
#   --build D  the build tree (build/default)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=5 smoke=0 build="$root/build/default"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --smoke) smoke=1 runs=1; shift ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: scripts/programs-bench.sh [--runs N] [--smoke] [--build DIR]" >&2; exit 2 ;;
  esac
done
if [ "$smoke" = 1 ]; then
  queue_args=(2000) map_args=(8 2000 100) ledger_args=(20000) hang=3
else
  queue_args=(200000) map_args=(8 100000 1000) ledger_args=(1000000) hang=10
fi

# The Vornish programs' heaps go into a namespace of this run, removed at the end.
export VORNISH_NAMESPACE="${VORNISH_NAMESPACE:-programs-$$}"
work="$(mktemp -d)"
trap 'rm -rf "$work"; rm -f /dev/shm/vornish.$(id -u).$VORNISH_NAMESPACE.*' EXIT

# run NAME LIMIT PROGRAM ARGS...: runs it with a bound of LIMIT seconds and appends its
# figures line to $work/NAME; a Boost program's segment, named by its process id, is
# removed after it whatever happened. Exit status 3 is a ledger that did not survive:
# a result for Boost's, a failure for Vornish's.
run() {
  local name="$1" limit="$2"; shift 2
  local program="$1" status=0
  "$@" >"$work/out" 2>&1 &
  local pid=$!
  # The watchdog's sleep goes with it, and holds none of this script's outputs open.
  ( trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$limit" & nap=$!
    wait "$nap" && kill -KILL "$pid" 2>/dev/null ) >/dev/null 2>&1 </dev/null &
  local watchdog=$!
  wait "$pid" || status=$?
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  rm -f "/dev/shm/$(basename "$program")-$pid"
  # Only Boost's ledger may fail to survive the kill; the Vornish one must.
  if [ "$status" != 0 ] && { [ "$status" != 3 ] || [ "$(basename "$program")" != boost-ledger ]; }; then
    echo "programs-bench: $* failed (status $status):" >&2
    cat "$work/out" >&2
    exit 1
  fi
  grep '^figures ' "$work/out" >>"$work/$name" || { echo "programs-bench: $* printed no figures" >&2; cat "$work/out" >&2; exit 1; }
  [ "$smoke" = 1 ] && sed "s/^/  $(basename "$program"): /" "$work/out"
  return 0
}

examples="$build/examples" boost="$build/bench/programs"
for program in "$examples/workqueue" "$examples/keycount" "$examples/ledger" \
  "$boost/boost-workqueue" "$boost/boost-keycount" "$boost/boost-ledger"; do
  [ -x "$program" ] || { echo "programs-bench: $program is not built (cmake --build --preset default)" >&2; exit 1; }
done

for r in $(seq 1 "$runs"); do
  run queue-vornish 300 "$examples/workqueue" "${queue_args[@]}"
  run queue-boost 300 "$boost/boost-workqueue" "${queue_args[@]}"
  run map-vornish 300 "$examples/keycount" "${map_args[@]}"
  run map-boost 300 "$boost/boost-keycount" "${map_args[@]}"
  run ledger-vornish 300 "$examples/ledger" "${ledger_args[@]}"
  run ledger-boost 300 "$boost/boost-ledger" "${ledger_args[@]}" "$hang"
done

# field FILE KEY: the values of KEY=..., one a line, in run order ("-" where absent).
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p;t;s/.*/-/p" "$1"; }
median() { grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }
ratios() { paste "$1" "$2" | awk '$1 != "-" && $2 != "-" && $2 > 0 { printf "%.3f\n", $1 / $2 }'; }
survived() { grep -c 'survived=yes' "$1" || true; }

for pair in "queue drain_ms" "map update_ms" "ledger total_ms"; do
  set -- $pair
  field "$work/$1-vornish" "$2" >"$work/$1-v.ms"
  field "$work/$1-boost" "$2" >"$work/$1-b.ms"
done
for figure in write_ns restart_ms open_ms; do
  field "$work/ledger-vornish" "$figure" >"$work/ledger-v.$figure"
  field "$work/ledger-boost" "$figure" >"$work/ledger-b.$figure"
done

echo "medians of $runs runs (ms); ratio: the median of each pair's Vornish/Boost"
printf '%-34s %12s %12s %8s  %s\n' program Vornish Boost ratio notes
row() {  # LABEL KEY NOTES
  printf '%-34s %12s %12s %8s  %s\n' "$1" "$(median <"$work/$2-v.ms")" "$(median <"$work/$2-b.ms")" \
    "$(ratios "$work/$2-v.ms" "$work/$2-b.ms" | median)" "$3"
}
row "work queue ${queue_args[0]} jobs, 4 consumers" queue "time to drain; every job taken once"
row "key map ${map_args[0]} x ${map_args[1]} over ${map_args[2]} keys" map "time of all increments; counts checked"
row "ledger ${ledger_args[0]} updates, kill, restart" ledger \
  "whole run; survived the kill: Vornish $(survived "$work/ledger-vornish")/$runs, Boost $(survived "$work/ledger-boost")/$runs"
printf '%-34s %12s %12s %8s  %s\n' "  ledger: one update (ns)" "$(median <"$work/ledger-v.write_ns")" \
  "$(median <"$work/ledger-b.write_ns")" "$(ratios "$work/ledger-v.write_ns" "$work/ledger-b.write_ns" | median)" \
  "the first writer, before the kill: lock, record, commit"
printf '%-34s %12s %12s %8s  %s\n' "  ledger: restart to state checked" "$(median <"$work/ledger-v.restart_ms")" \
  "$(median <"$work/ledger-b.restart_ms")" "" "Vornish: the heap open after $(median <"$work/ledger-v.open_ms") ms"
echo "each run, Vornish | Boost:"
for name in queue map ledger; do
  echo "  $name: $(tr '\n' ' ' <"$work/$name-v.ms")| $(tr '\n' ' ' <"$work/$name-b.ms")"
done
echo "ledger restarts that took the mutex over from the killed writer: Vornish" \
  "$(grep -c 'took_over=yes' "$work/ledger-vornish" || true)/$runs;" \
  "Boost restarts that hung on the killed writer's mutex (given ${hang} s): $(grep -c 'survived=no' "$work/ledger-boost" || true)/$runs"
