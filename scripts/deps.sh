#!/usr/bin/env bash
# Installs the Debian packages that Vornish needs, quietly, and only those missing.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev
  qt6-base-dev libgl-dev libxcb1-dev xvfb xauth openbox x11-utils xdotool
  libcli11-dev libfmt-dev nlohmann-json3-dev
  libboost-dev libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev
  gnuplot-nox jq imagemagick bsdextrautils python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
