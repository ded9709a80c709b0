#!/usr/bin/env bash
# Runs the examples in DIR as two real processes each and checks what they print.
#   examples/run.sh DIR    (DIR holds the programs counters, mailbox and twice)
set -euo pipefail
dir="$1"
export VORNISH_NAMESPACE="examples-$$"
out="$(mktemp -d)"
trap 'rm -rf "$out"; rm -f /dev/shm/vornish.$(id -u).$VORNISH_NAMESPACE.*' EXIT

"$dir/counters" a 20000 2 >"$out/a" & a=$!
"$dir/counters" b 20000 2 >"$out/b" & b=$!
wait "$a" && wait "$b"
grep -qx "a total=40000" "$out/a" && grep -qx "b a=20000" "$out/b" && grep -qx "a b=20000" "$out/a" || {
  echo "counters: unexpected output"; cat "$out/a" "$out/b"; exit 1; }

"$dir/mailbox" consume >"$out/c" & c=$!
"$dir/mailbox" produce 5000 & p=$!
wait "$p" && wait "$c"
grep -qx 'received 5000 messages, the last "message 4999"' "$out/c" || {
  echo "mailbox: unexpected output"; cat "$out/c"; exit 1; }

"$dir/twice" >"$out/t1" & t1=$!
"$dir/twice" >"$out/t2" & t2=$!
wait "$t1" && wait "$t2"
sort "$out/t1" "$out/t2" | tr '
' '|' | grep -qx 'counter 42 is 1|counter 42 is 2|' || {
  echo "twice: unexpected output"; cat "$out/t1" "$out/t2"; exit 1; }
echo "examples: counters, mailbox and twice ran as two processes each"
