#!/usr/bin/env bash
# Takes docs/benchmark.png: `vornish /t` under Xvfb with openbox (real frames, titles and
# placement), once the run has ended and its result box is up.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/benchmark.png}"
scripts/deps.sh
scripts/build.sh default
VORNISH_NAMESPACE="screenshot-$$" VORNISH_SCREENSHOT="$out" scripts/demo-headless.sh /t >/dev/null
echo "screenshot: $out"
