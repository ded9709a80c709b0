#!/usr/bin/env bash
# Takes docs/benchmark.png: `vornish /t` under Xvfb with openbox (real frames, titles and
# placement), once the run has ended and its result box is up.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/benchmark.png}"

if [ -z "${VORNISH_SCREENSHOT_DISPLAY:-}" ]; then
  scripts/deps.sh
  scripts/build.sh default
  export VORNISH_SCREENSHOT_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$out"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

source scripts/wait-for.sh
window_titled() { local tree; tree="$(xwininfo -root -tree)"; grep -q "\"$1\"" <<<"$tree"; }

openbox & pids+=($!)
wait_for 30 xprop -root _NET_SUPPORTING_WM_CHECK

VORNISH_NAMESPACE="screenshot-$$" build/default/app/vornish /t >/dev/null & pids+=($!)
wait_for 300 window_titled "Time taken"
sleep 1  # let the box and the dialog below it finish painting
mkdir -p "$(dirname "$out")"
import -window root "png:$out"
convert "$out" -trim +repage -bordercolor black -border 16 "$out"
echo "screenshot: $out"
