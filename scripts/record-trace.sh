#!/usr/bin/env bash
# Records every allocation of one run of a program as glibc's mtrace log, for vornish-bench --trace.
# usage: scripts/record-trace.sh [-o FILE] -- PROGRAM [ARGS...]
# The log goes to FILE (default build/traces/PROGRAM.mtrace). Only the first process is
# recorded, not the programs it starts: record the program that does the work, not a
# wrapper script that execs it. A program that forks without exec mixes its children's
# allocations into the log; such a log is not a trace of one process.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() { echo "usage: $0 [-o FILE] -- PROGRAM [ARGS...]"; }

out=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) [ $# -ge 2 ] || { usage >&2; exit 2; }; out="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    *) usage >&2; exit 2 ;;
  esac
done
[ $# -ge 1 ] || { usage >&2; exit 2; }

starter="${VORNISH_MTRACE_LIB:-$root/build/default/bench/libvornish-mtrace.so}"
[ -f "$starter" ] || { echo "record-trace.sh: $starter is missing: build first (scripts/build.sh)" >&2; exit 1; }
ldconfig="$(command -v ldconfig || echo /sbin/ldconfig)"  # /sbin is not in every user's PATH
if [ -x "$ldconfig" ] && ! "$ldconfig" -p | grep -q 'libc_malloc_debug.so.0 '; then
  echo "record-trace.sh: glibc's libc_malloc_debug.so.0 is not installed (glibc 2.34 or later)" >&2
  exit 1
fi

[ -n "$out" ] || out="$root/build/traces/$(basename "$1").mtrace"
mkdir -p "$(dirname "$out")"
rm -f "$out"
set +e
MALLOC_TRACE="$out" LD_PRELOAD="libc_malloc_debug.so.0 $starter${LD_PRELOAD:+ $LD_PRELOAD}" "$@"
status=$?
set -e
[ -s "$out" ] || { echo "record-trace.sh: nothing was recorded in $out" >&2; exit 1; }
echo "record-trace.sh: $out: $(wc -l < "$out") lines (the program exited with $status)" >&2
exit "$status"
