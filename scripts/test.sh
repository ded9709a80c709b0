#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite of one preset (for the
# default preset also the check of the installed package).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/deps.sh
scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
# The installed library, used by programs outside the tree.
if [ "$preset" = default ]; then scripts/package-check.sh; fi
