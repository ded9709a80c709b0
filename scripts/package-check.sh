#!/usr/bin/env bash
# Builds the library alone (no program, tools, tests) twice, static and shared, installs
# each into a temporary prefix and uses it from outside the tree: the examples built
# with find_package and with pkg-config and run as real processes, the C interface from
# a C program built with pkg-config and (shared) from Python's ctypes, and what the
# libraries export: nothing outside the vornish namespace (and the C interface's
# vornish_ names), so that a user program with classes of its own named like the
# library's internals links and runs beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc)"
library_only=(-DCMAKE_BUILD_TYPE=Release -DVORNISH_BUILD_APP=OFF -DVORNISH_BUILD_TOOLS=OFF
  -DVORNISH_BUILD_TESTS=OFF -DVORNISH_BUILD_BENCHMARKS=OFF)

# install KIND [cmake options...]: the library-only build, with CMake's own choice of
# build tool and no preset, installed into $work/KIND.
install_library() {
  local kind="$1"; shift
  cmake -S . -B "$work/build-$kind" "${library_only[@]}" "$@" >/dev/null
  cmake --build "$work/build-$kind" -j "$jobs" >"$work/build-$kind.log" 2>&1 || { cat "$work/build-$kind.log"; exit 1; }
  cmake --install "$work/build-$kind" --prefix "$work/$kind" >/dev/null
}

# The examples, out of tree, with find_package and with pkg-config.
check_examples() {
  local prefix="$1" kind="$2"
  cmake -S examples -B "$work/cmake-examples-$kind" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cmake-examples-$kind" -j "$jobs" >/dev/null
  examples/run.sh "$work/cmake-examples-$kind"

  local pc="$work/pc-examples-$kind" flags
  mkdir -p "$pc"
  flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vornish)"
  local rpath="-Wl,-rpath,$prefix/lib"
  for example in counters mailbox twice workqueue keycount ledger; do
    # shellcheck disable=SC2086  # the flags are separate words
    c++ -std=c++17 -O2 -o "$pc/$example" "examples/$example.cpp" $flags "$rpath"
  done
  # shellcheck disable=SC2086
  cc -std=c11 -O2 -o "$pc/tally" examples/tally.c $flags "$rpath"
  examples/run.sh "$pc"
}

# Without Boost the package still works, and only the examples that need it are left out.
check_examples_without_boost() {
  local prefix="$1"
  cmake -S examples -B "$work/no-boost-examples" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON >/dev/null
  cmake --build "$work/no-boost-examples" -j "$jobs" >/dev/null
  [ ! -e "$work/no-boost-examples/counters" ] && [ -x "$work/no-boost-examples/tally" ] || {
    echo "package: without Boost the examples should be tally alone"; exit 1; }
  examples/run.sh "$work/no-boost-examples"
}

# The C interface from a C11 program built with the installed pkg-config file.
check_c_interface() {
  local prefix="$1" kind="$2" flags
  flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vornish)"
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/capi-user-$kind" tests/capi/CApiUser.c $flags "-Wl,-rpath,$prefix/lib"
  "$work/capi-user-$kind"
}

check_python_ctypes() {
  local prefix="$1"
  local python=python3
  [ -x /usr/bin/python3 ] && python=/usr/bin/python3  # Debian's, which scripts/deps.sh installs
  "$python" tests/capi/capi_ctypes.py "$prefix/lib/libvornish.so" 2>"$work/ctypes.log" || { cat "$work/ctypes.log"; exit 1; }
  echo "C interface from Python's ctypes: $(tail -1 "$work/ctypes.log")"
}

# What the public headers' inline code and templates call in vornish::detail (heap.hpp,
# allocator.hpp, memory_resource.hpp), by name: the only detail symbols that
# libvornish.so exports. The rest of vornish::detail (heap_core's members, the
# library's error helpers) is the library's own and hidden (lib/HeapCore.h).
allowed_detail_symbols='vornish::detail::allocate
vornish::detail::core_at
vornish::detail::deallocate
vornish::detail::named_scope::named_scope
vornish::detail::named_scope::publish
vornish::detail::named_scope::release
vornish::detail::named_scope::reserve
vornish::detail::named_scope::unpublish
vornish::detail::named_scope::~named_scope
vornish::detail::region_base
vornish::detail::throw_allocation_failure'

# libvornish.so: a soname with the version, and nothing exported but vornish:: (not
# its internals in vornish::core, and of vornish::detail only the allowed names above)
# and the C interface's vornish_ names.
check_shared_exports() {
  local so="$1/lib/libvornish.so" version
  version="$(sed -n 's/^project(vornish VERSION \([0-9]*\).*/\1/p' CMakeLists.txt)"
  readelf -d "$so" | grep -q "Library soname: \[libvornish.so.$version\]" || {
    echo "package: libvornish.so has no soname libvornish.so.$version"; exit 1; }
  local foreign
  foreign="$(nm -D --defined-only -C "$so" | cut -d' ' -f3- |
    grep -Ev '^(vornish_[a-z_]+$|vornish::|(typeinfo|typeinfo name|vtable) for vornish::)' || true)"
  foreign+="$(nm -D --defined-only -C "$so" | cut -d' ' -f3- | grep -E '(^| )vornish::core::' || true)"
  [ -z "$foreign" ] || { echo "package: libvornish.so exports more than the public interfaces:"; echo "$foreign"; exit 1; }
  local detail expected
  # Function names without their parameters; type information and tables keep their whole name.
  detail="$(nm -D --defined-only -C "$so" | cut -d' ' -f3- | grep -E '(^| )vornish::detail::' | sed 's/(.*//' | LC_ALL=C sort -u)"
  expected="$(LC_ALL=C sort -u <<<"$allowed_detail_symbols")"
  [ "$detail" = "$expected" ] || {
    echo "package: libvornish.so's vornish::detail symbols are not those that the public headers call"
    echo "(< allowed and missing, > exported and not allowed):"
    diff <(echo "$expected") <(echo "$detail") || true
    exit 1
  }
  echo "package: libvornish.so.$version exports $(nm -D --defined-only "$so" | wc -l) symbols, all public (of vornish::detail only what the headers call)"
}

# Every symbol that a user's program could define too lives in namespace vornish (the
# C interface's begin with vornish_). Weak definitions (inline functions, template
# instantiations) count as well: the linker would silently take a user's definition of
# the same name for the library's. What may remain are std's own instantiations, which
# every program shares alike.
check_symbols() {
  local prefix="$1" strays
  strays="$(for library in "$prefix/lib"/*.a "$prefix/lib"/*.so; do
      [ -e "$library" ] || continue  # no library of that kind
      case "$library" in
        *.a) nm -g --defined-only "$library" ;;
        *) nm -D --defined-only "$library" ;;  # what the dynamic linker sees
      esac
    done |
    awk 'NF == 3 { print $3 }' | sort -u |
    grep -Ev '^_Z(Z|T[VIS]|GV|TH|TW)?N?K?(7vornish|St|S[absiod])|7vornish|^vornish_|^DW\.ref\.' | c++filt || true)"
  if [ -n "$strays" ]; then
    echo "package: the installed libraries define symbols outside the vornish namespace:" >&2
    echo "$strays" >&2
    exit 1
  fi
}

# A user's own CHeap, CHandle, CLock, CMemory and g_pHeap beside the library.
check_user_names() {
  local prefix="$1" kind="$2" flags
  cmake -S tests/package -B "$work/cmake-user-$kind" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cmake-user-$kind" -j "$jobs" >/dev/null
  "$work/cmake-user-$kind/user-names"
  flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vornish)"
  # shellcheck disable=SC2086  # the flags are separate words
  c++ -std=c++17 -O2 -o "$work/pc-user-names-$kind" tests/package/UserNames.cpp $flags "-Wl,-rpath,$prefix/lib"
  "$work/pc-user-names-$kind"
}

install_library static
check_symbols "$work/static"
check_user_names "$work/static" static
check_examples "$work/static" static
check_examples_without_boost "$work/static"
check_c_interface "$work/static" static

install_library shared -DBUILD_SHARED_LIBS=ON -DVORNISH_BUILD_EXAMPLES=OFF -G Ninja
check_shared_exports "$work/shared"
check_symbols "$work/shared"
check_user_names "$work/shared" shared
check_examples "$work/shared" shared
check_c_interface "$work/shared" shared
check_python_ctypes "$work/shared"

echo "package: static and shared installs used by the examples (find_package, pkg-config), C and Python;" \
  "no symbol outside vornish, a user's own CHeap, CHandle, CLock, CMemory and g_pHeap link beside them"
