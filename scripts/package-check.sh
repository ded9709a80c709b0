#!/usr/bin/env bash
# Builds the library alone (no program, tools, tests), installs it into a temporary
# prefix, builds the examples out of tree against it with find_package and with
# pkg-config, and runs each build's examples as two real processes. Then checks that
# the installed libraries define nothing outside the vornish namespace (and the C
# interface's vornish_ names), and that a user program with classes of its own named
# like the library's internals links and runs beside them.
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

# Every symbol that a user's program could define too lives in namespace vornish (the
# C interface's begin with vornish_). Weak definitions (inline functions, template
# instantiations) count as well: the linker would silently take a user's definition of
# the same name for the library's. What may remain are std's own instantiations, which
# every program shares alike.
defined() {
  for library in "$work/prefix/lib"/*.a "$work/prefix/lib"/*.so; do
    [ -e "$library" ] || continue  # no library of that kind
    case "$library" in
      *.a) nm -g --defined-only "$library" ;;
      *) nm -D --defined-only "$library" ;;  # what the dynamic linker sees
    esac
  done
}
strays="$(defined |
  awk 'NF == 3 { print $3 }' | sort -u |
  grep -Ev '^_Z(Z|T[VIS]|GV|TH|TW)?N?K?(7vornish|St|S[absiod])|7vornish|^vornish_|^DW\.ref\.' | c++filt || true)"
if [ -n "$strays" ]; then
  echo "package: the installed libraries define symbols outside the vornish namespace:" >&2
  echo "$strays" >&2
  exit 1
fi

cmake -S tests/package -B "$work/cmake-user" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-user" -j "$jobs" >/dev/null
"$work/cmake-user/user-names"
# shellcheck disable=SC2046  # the flags are separate words
c++ -std=c++17 -O2 -o "$work/pc-user-names" tests/package/UserNames.cpp $(pkg-config --cflags --libs vornish)
"$work/pc-user-names"
echo "package: installed, the examples built with find_package and with pkg-config, no symbol outside vornish, a user's own CHeap, CHandle, CLock, CMemory and g_pHeap link beside it"
