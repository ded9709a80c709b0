#!/usr/bin/env bash
# Builds the library alone (no program, tools, tests), installs it into a temporary
# prefix, builds the examples out of tree against it with find_package and with
# pkg-config, and runs each build's examples as two real processes.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc)"

cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNISH_BUILD_APP=OFF -DVORNISH_BUILD_TOOLS=OFF \
  -DVORNISH_BUILD_TESTS=OFF -DVORNISH_BUILD_BENCHMARKS=OFF -DVORNISH_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null

cmake -S examples -B "$work/cmake-examples" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-examples" -j "$jobs" >/dev/null
examples/run.sh "$work/cmake-examples"

mkdir -p "$work/pc-examples"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
for example in counters mailbox; do
  # shellcheck disable=SC2046  # the flags are separate words
  c++ -std=c++17 -O2 -o "$work/pc-examples/$example" "examples/$example.cpp" $(pkg-config --cflags --libs vornish)
done
examples/run.sh "$work/pc-examples"
echo "package: installed, and the examples built with find_package and with pkg-config"
