#!/usr/bin/env bash
# The demonstration without a display: the group under Xvfb with openbox, the live
# heap region in this terminal for a while (vornish-inspect --watch), a screenshot of
# the four windows, then a clean end: SIGTERM to the members, then to instance 0, so
# that every teardown runs and nothing stays in /dev/shm.
#   VORNISH_WATCH_SECONDS  how long the region is shown (default 10)
#   VORNISH_SCREENSHOT     where the screenshot goes (default build/default/group.png)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/default
shot="${VORNISH_SCREENSHOT:-$bin/group.png}"
watch_seconds="${VORNISH_WATCH_SECONDS:-10}"

if [ -z "${VORNISH_DEMO_DISPLAY:-}" ]; then
  export VORNISH_DEMO_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
if [ $# -gt 0 ]; then  # a benchmark switch: nothing to watch, just run it
  openbox & wm=$!
  trap 'kill $wm 2>/dev/null || true' EXIT
  "$bin/app/vornish" "$@"
  exit
fi

export VORNISH_NAMESPACE="${VORNISH_NAMESPACE:-demo-$$}"
export QT_QPA_PLATFORM=xcb
prefix="vornish.$(id -u).$VORNISH_NAMESPACE."

source scripts/wait-for.sh
# The members of this group that still run, by the inspector's own rule.
members() {
  { "$bin/group/vornish-inspect" --json 2>/dev/null || true; } | jq -r '.slots[]? | select(.alive) | .processId'
}
ended() { ! grep -qx "$1" <<<"$(members)"; }
four_windows() { [ "$(xwininfo -root -tree | grep -c '"Vornish: Instance# [0-3]"')" -eq 4 ]; }
four_members() { [ "$(members | wc -l)" -eq 4 ]; }
left_in_shm() { ls /dev/shm 2>/dev/null | grep -F "$prefix" || true; }
nothing_left() { [ -z "$(left_in_shm)" ]; }

openbox & wm=$!
first=""
cleanup() {
  for p in $(members) $first; do kill -KILL "$p" 2>/dev/null || true; done
  kill "$wm" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
wait_for 30 xprop -root _NET_SUPPORTING_WM_CHECK

"$bin/app/vornish" & first=$!
wait_for 60 four_windows
wait_for 30 four_members  # every slot held by a running member

echo "demo: four members in namespace $VORNISH_NAMESPACE; the live region for ${watch_seconds}s:"
timeout --foreground -s INT "$watch_seconds" "$bin/group/vornish-inspect" --watch 1 || true

mkdir -p "$(dirname "$shot")"
import -window root "png:$shot"
convert "$shot" -trim +repage -bordercolor black -border 16 "$shot"
echo "demo: screenshot of the four windows in $shot"

"$bin/group/vornish-inspect" --check >/dev/null && echo "demo: heap check passed"
others=$(members | grep -vx "$first" || true)
for p in $others; do kill -TERM "$p"; done
for p in $others; do wait_for 30 ended "$p"; done
kill -TERM "$first"
wait "$first" || true
wait_for 30 nothing_left || { echo "demo: left in /dev/shm: $(left_in_shm)" >&2; exit 1; }
echo "demo: the group ended cleanly; nothing left in /dev/shm"
