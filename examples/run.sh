#!/usr/bin/env bash
# Runs the examples in DIR as real processes (two or three each) and checks what they
# print; an example that DIR lacks (not built: no Boost, or no C compiler) is skipped.
#   examples/run.sh DIR    (DIR holds the programs counters, mailbox, twice, workqueue,
#                          keycount, ledger and tally)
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

# The three that start processes of their own and check their own results.
if [ -x "$dir/workqueue" ]; then
  "$dir/workqueue" 3000 4 >"$out/q" || { echo "workqueue: failed"; cat "$out/q"; exit 1; }
  grep -q "^3000 jobs through 4 consumers in .* ms; taken exactly once: 3000$" "$out/q" || {
    echo "workqueue: unexpected output"; cat "$out/q"; exit 1; }
  ran+=(workqueue)
fi

if [ -x "$dir/keycount" ]; then
  "$dir/keycount" 8 2000 100 >"$out/k" || { echo "keycount: failed"; cat "$out/k"; exit 1; }
  grep -q "^8 processes, 2000 increments each over 100 keys in .* ms; total 16000, wrong counts 0$" "$out/k" || {
    echo "keycount: unexpected output"; cat "$out/k"; exit 1; }
  ran+=(keycount)
fi

if [ -x "$dir/ledger" ]; then
  "$dir/ledger" 20000 >"$out/l" || { echo "ledger: failed"; cat "$out/l"; exit 1; }
  grep -q "^first writer: SIGKILLed after" "$out/l" && grep -qx "ledger: 20000 records, whole" "$out/l" || {
    echo "ledger: unexpected output"; cat "$out/l"; exit 1; }
  ran+=(ledger)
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
