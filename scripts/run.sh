#!/usr/bin/env bash
# Installs what is missing, builds, and starts the demonstration: four vornish windows
# that exchange messages through one shared heap. Arguments go to vornish (/t, /tc, /tm).
# Without a display the group runs under Xvfb (see scripts/demo-headless.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh default
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/default/app/vornish "$@"
fi
exec scripts/demo-headless.sh "$@"
