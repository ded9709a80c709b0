# Sourced by the scripts that wait for windows and processes.
# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds; when SECONDS
# have passed first, says what it waited for and fails.
wait_for() {
  local seconds="$1"; shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "$(basename "$0"): timed out waiting for: $*" >&2; return 1; }
    sleep 0.2
  done
}
