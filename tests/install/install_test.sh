#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as an integrator would:
# checks what was installed and that every library finds its dependencies,
# builds an application with pkg-config alone and runs it against the
# simulated scanner from the installed tree, and finds the tree as the CMake
# package ZQ.
#
#   install_test.sh <cmake> <build folder> <C compiler> <generator> <libdir> open|ready
set -euo pipefail
cmake=$1 build=$2 cc=$3 generator=$4 libdir=$5 session=$6
here=$(cd "$(dirname "$0")" && pwd)

work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/zq_install_test.XXXXXX")")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
lib=$prefix/$libdir
fail() { echo "FAILED: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

# What is installed: the stack's libraries and nothing else that runs.
libraries="libKVMgr.so libKVOMgr.so libPrandek.so libkvdriver.so libkvdriver_sim.so libkvmgrhooks.so libsimdocuments.so libzqcommon.so libzqplatform.so"
actual=$(cd "$prefix" && find . -type f \( -name '*.so*' -o -perm -u+x \) -printf '%f\n' | sort | tr '\n' ' ')
[[ "$actual" == "$libraries " ]] || fail "installed programs and libraries: $actual; expected: $libraries"
for f in include/zq/zq.h include/zq/zq_properties.def "$libdir/pkgconfig/zq.pc" "$libdir/cmake/ZQ/ZQConfig.cmake" \
         "$libdir/cmake/ZQ/ZQConfigVersion.cmake" "$libdir/cmake/ZQ/ZQTargets.cmake" \
         lib/udev/rules.d/60-quindle-scanner.rules share/quindle/settings.example.ini; do
  [[ -f "$prefix/$f" ]] || fail "$f not installed"
done
rules=$(grep -c '^SUBSYSTEM=="usb", ATTR{idVendor}==' "$prefix/lib/udev/rules.d/60-quindle-scanner.rules" || true)
[[ "$rules" == 4 ]] || fail "the udev rule holds $rules device lines, expected 4"

# Every library finds its dependencies with no help from the environment, the
# stack's own ones inside the prefix; no run path leads back into the build.
for f in "$lib"/*.so; do
  env -u LD_LIBRARY_PATH ldd "$f" | awk -v own=" $libraries " -v lib="$lib" -v f="$f" '
    /not found/ { print "FAILED: ldd " f ": " $0; bad = 1 }
    index(own, " " $1 " ") && $3 != lib "/" $1 { print "FAILED: " f " takes " $1 " from " $3; bad = 1 }
    END { exit bad }' >&2 || exit 1
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$(realpath "$build")"; then
    fail "$f has a run path into the build folder"
  fi
done

# An application built with pkg-config alone (the run path is where the
# installed library lives, so that nothing is taken from the environment).
export PKG_CONFIG_PATH=$lib/pkgconfig
read -r -a zq_flags <<<"$(pkg-config --cflags --libs zq)"
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -o "$work/session" "$here/session.c" \
  "${zq_flags[@]}" "-Wl,-rpath,$(pkg-config --variable=libdir zq)" || fail "building with pkg-config"

# The README's example builds the same way.
awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' "$here/../../README.md" >"$work/readme_example.c"
[[ -s "$work/readme_example.c" ]] || fail "no C example in the README"
"$cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -o "$work/readme_example" "$work/readme_example.c" \
  "${zq_flags[@]}" || fail "building the README's example"

# The installed example settings file selects the simulated scanner.
grep -q '^UsbDriver=sz:simulator' "$prefix/share/quindle/settings.example.ini" ||
  fail "the example settings do not select the simulator"
mkdir "$work/write"
env -u LD_LIBRARY_PATH ZQ_SETTINGS_FILE="$prefix/share/quindle/settings.example.ini" \
  ZQ_OBJECT_PREFIX=install_tree_ "$work/session" "$lib" "$work/write" "$session" || fail "the session ($session)"

# find_package(ZQ) gives ZQ::Prandek, the installed library with the header.
"$cmake" -S "$here/find_package" -B "$work/package" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXPECTED_LIBRARY="$lib/libPrandek.so" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "find_package(ZQ)"; }
echo "installed tree in order: $session session passed"
