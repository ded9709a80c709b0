#!/usr/bin/env bash
# Runs the examples in DIR as real processes (two or three each) and checks what they
# print; an example that DIR lacks (not built: no Boost, or no C compiler) is skipped.
#   examples/run.sh DIR    (DIR holds the programs counters, mailbox, twice and tally)
set -euo pipefail
dir="$1"
export VORNISH_NAMESPACE="examples-$$"
out="$(mktemp -d)"
trap 'rm -rf "$out"; rm -f /dev/shm/vornish.$(id -u).$VORNISH_NAMESPACE.*' EXIT
ran=()

if [ -x "$dir/counters" ]; then
  "$dir/counters" a 20000 2 >"$out/a" & a=$!
  "$dir/counters" b 20000 2 >"$out/b" & b=$!
  wait "$a" && wait "$b"
  grep -qx "a total=40000" "$out/a" && grep -qx "b a=20000" "$out/b" && grep -qx "a b=20000" "$out/a" || {
    echo "counters: unexpected output"; cat "$out/a" "$out/b"; exit 1; }
  ran+=(counters)
fi

if [ -x "$dir/mailbox" ]; then
  "$dir/mailbox" consume >"$out/c" & c=$!
  "$dir/mailbox" produce 5000 & p=$!
  wait "$p" && wait "$c"
  grep -qx 'received 5000 messages, the last "message 4999"' "$out/c" || {
    echo "mailbox: unexpected output"; cat "$out/c"; exit 1; }
  ran+=(mailbox)
fi

if [ -x "$dir/twice" ]; then
  "$dir/twice" >"$out/t1" & t1=$!
  "$dir/twice" >"$out/t2" & t2=$!
  wait "$t1" && wait "$t2"
  sort "$out/t1" "$out/t2" | tr '\n' '|' | grep -qx 'counter 42 is 1|counter 42 is 2|' || {
    echo "twice: unexpected output"; cat "$out/t1" "$out/t2"; exit 1; }
  ran+=(twice)
fi

if [ -x "$dir/tally" ]; then
  pids=()
  for i in 1 2 3; do "$dir/tally" 10000 3 >"$out/t$i" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p"; done
  for i in 1 2 3; do grep -qx "total=30000" "$out/t$i" || { echo "tally: unexpected output"; cat "$out/t$i"; exit 1; }; done
  ran+=(tally)
fi

[ ${#ran[@]} -gt 0 ] || { echo "examples: none found in $dir"; exit 1; }
echo "examples: ${ran[*]} ran as several processes each"
