#!/usr/bin/env bash
# Builds the Debian package acqd_<version>_amd64.deb.
#
#   scripts/package.sh                       configure and build build-package/ (Release, no
#                                            tests) and pack it there
#   scripts/package.sh --build-dir DIR       pack an already configured build tree instead
#   scripts/package.sh --out DIR             put the .deb into DIR (default: the build tree)
#
# It prints the path of the package on its last line.
#
# Why CPack's DEB generator and not dpkg-buildpackage: the build is CMake's, and its install
# rules (packaging/CMakeLists.txt) say once where each file goes; CPack packs exactly those, with
# the control fields and maintainer scripts set there, and needs nothing beyond cmake and dpkg.
# dpkg-buildpackage would need a debian/ tree (rules, control, changelog, copyright) that repeats
# the same layout, and debhelper on every machine that builds the package.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=${2:?--build-dir needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    -h|--help) sed -n '4,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done

jobs=$(nproc 2>/dev/null || echo 2)
if [ -z "$build" ]; then
  build=build-package
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DACQD_BUILD_TESTS=OFF >/dev/null
fi
[ -f "$build/CPackConfig.cmake" ] || { echo "package.sh: $build is not a configured build tree" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target acqd acqd-ctl acqd-dump acqd-sim acqd_man_pages
out=${out:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The package is made in a folder of its own, so that nothing of an earlier run gets into it.
(cd "$build" && cpack -G DEB -B "$out/_cpack" >/dev/null)
package=$(find "$out/_cpack" -maxdepth 1 -name 'acqd_*_amd64.deb' -print -quit)
[ -n "$package" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
mv -f "$package" "$out/"
rm -rf "$out/_cpack"
echo "$out/$(basename "$package")"
