#!/usr/bin/env bash
# The program without a display, under Xvfb with openbox (scripts/openbox-rc.xml).
#
# Without a switch, the demonstration: the group, the live heap region in this terminal
# for a while (vornish-inspect --watch), a screenshot of the four windows, then a clean
# end: SIGTERM to the members, then to instance 0, so that every teardown runs and
# nothing stays in /dev/shm.
# With a benchmark switch (/t, /tc, /tm): the run, then the result box's text on the
# standard output, a screenshot with the box, and the same clean end.
#   VORNISH_WATCH_SECONDS  how long the region is shown (default 10)
#   VORNISH_SCREENSHOT     where the screenshot goes (default build/default/group.png,
#                          or build/default/benchmark.png for a switch)
#   VORNISH_BUILD          the build directory (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VORNISH_BUILD:-build/default}"
watch_seconds="${VORNISH_WATCH_SECONDS:-10}"
benchmark=""
case "${1:-}" in [/][tT] | [/][tT][cC] | [/][tT][mM]) benchmark=1 ;; esac
shot="${VORNISH_SCREENSHOT:-$bin/$([ -n "$benchmark" ] && echo benchmark || echo group).png}"

if [ -z "${VORNISH_DEMO_DISPLAY:-}" ]; then
  export VORNISH_DEMO_DISPLAY=1
  # -noreset: the server would reset whenever its last client leaves, and drop a
  # client that connects meanwhile (openbox, while wait_for polls with xprop).
  exec xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$0" "$@"
fi

export VORNISH_NAMESPACE="${VORNISH_NAMESPACE:-demo-$$}"
export QT_QPA_PLATFORM=xcb
prefix="vornish.$(id -u).$VORNISH_NAMESPACE."

source scripts/wait-for.sh
# The members of this group that still run, by the inspector's own rule.
members() {
  { "$bin/inspect/vornish-inspect" --json 2>/dev/null || true; } | jq -r '.slots[]? | select(.alive) | .processId'
}
ended() { ! grep -qx "$1" <<<"$(members)"; }
four_windows() { [ "$(xwininfo -root -tree | grep -c '"Vornish: Instance# [0-3]"')" -eq 4 ]; }
four_members() { [ "$(members | wc -l)" -eq 4 ]; }
left_in_shm() { ls /dev/shm 2>/dev/null | grep -F "$prefix" || true; }
nothing_left() { [ -z "$(left_in_shm)" ]; }

window_up() { xwininfo -name "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
take_screenshot() {
  mkdir -p "$(dirname "$shot")"
  import -window root "png:$shot"
  convert "$shot" -trim +repage -bordercolor black -border 16 "$shot"
}

# An absolute path: openbox changes to the home directory before it reads the file, so
# with a relative one it would run with its usual configuration, where Alt+Space opens
# openbox's menu instead of the program's.
openbox --config-file "$PWD/scripts/openbox-rc.xml" 2>/dev/null & wm=$!
first=""
output=""
cleanup() {
  for p in $(members) $first; do kill -KILL "$p" 2>/dev/null || true; done
  kill "$wm" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -z "$output" ] || rm -f "$output" "$output.err"
}
trap cleanup EXIT
wait_for 30 xprop -root _NET_SUPPORTING_WM_CHECK

if [ -n "$benchmark" ]; then
  # A process that ended (a zombie until it is waited for); a benchmark holds no slot.
  exited() { ! [ -e "/proc/$1/stat" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }
  output="$(mktemp)"
  VORNISH_PRINT_RESULT=1 "$bin/app/vornish" "$@" >"$output" 2>"$output.err" & first=$!
  # The result box is up (its text printed), the set-up failed (its box is up), or the
  # program ended by itself.
  finished() { grep -q "^malloc = " "$output" || grep -q "heap set-up failed" "$output.err" || exited "$first"; }
  wait_for 1800 finished
  status=0
  if grep -q "^malloc = " "$output"; then
    wait_for 30 window_up "Time taken"
  elif ! exited "$first"; then
    status=1
    wait_for 30 window_up "Vornish"
  fi
  if ! exited "$first"; then
    sleep 1  # let the box and the dialog below it finish painting
    take_screenshot
    kill -TERM "$first"
  fi
  wait "$first" || status=$?
  cat "$output"
  cat "$output.err" >&2
  [ -f "$shot" ] && echo "benchmark: screenshot of the result in $shot"
  wait_for 30 test -z "$(left_in_shm)" || { echo "benchmark: left in /dev/shm: $(left_in_shm)" >&2; exit 1; }
  exit "$status"
fi

"$bin/app/vornish" "$@" & first=$!
wait_for 60 four_windows
wait_for 30 four_members  # every slot held by a running member

echo "demo: four members in namespace $VORNISH_NAMESPACE; the live region for ${watch_seconds}s:"
timeout --foreground -s INT "$watch_seconds" "$bin/inspect/vornish-inspect" --watch 1 || true

take_screenshot
echo "demo: screenshot of the four windows in $shot"

"$bin/inspect/vornish-inspect" --check >/dev/null && echo "demo: heap check passed"
others=$(members | grep -vx "$first" || true)
for p in $others; do kill -TERM "$p"; done
for p in $others; do wait_for 30 ended "$p"; done
kill -TERM "$first"
wait "$first" || true
wait_for 30 nothing_left || { echo "demo: left in /dev/shm: $(left_in_shm)" >&2; exit 1; }
echo "demo: the group ended cleanly; nothing left in /dev/shm"
