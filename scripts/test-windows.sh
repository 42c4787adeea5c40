#!/usr/bin/env bash
# The Windows configuration of the test suite (scripts/test.sh windows): installs the mingw-w64
# cross compiler and wine when missing, cross-builds acqd.exe, acqd-dump.exe, acqd-ctl.exe and
# the portable unit tests (statically linked: no DLL beside them) in build-windows/, and runs the
# tests there under wine.  The whole-daemon tests (label windows) also need a Linux acqd-sim, which
# they run on pseudo-terminals mapped to COM ports: they are built and run from a Linux build in
# build-windows/linux-host.
#
# Wine runs headless in a prefix of its own inside the build tree (build-windows/wine-prefix,
# made afresh on every run), with one wine server kept running for the whole test run so that
# each test program starts in a fraction of a second; the server is ended afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --windows

jobs=$(nproc 2>/dev/null || echo 2)
dir=build-windows

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQD_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j "$jobs"

# No DLL may be needed beside the programs but the system's own.
for program in "$dir"/*.exe; do
  if x86_64-w64-mingw32-objdump -p "$program" | grep -iE 'DLL Name: (lib|msvcp|vcruntime)'; then
    echo "$program needs a DLL that Windows does not have" >&2
    exit 1
  fi
done

export WINEPREFIX="$PWD/$dir/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install .NET or Gecko
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# One wine server for the whole run (a program then starts in 0.1-0.2 s instead of 1 s); ended
# on any exit.  It is started before wineboot: -p refuses to start beside wineboot's own server,
# and wine's system processes (started by wineboot, kept by the persistent server) must not be
# started later by a test program, whose output pipe they would inherit and hold open, so that
# ctest's reading of a test list would wait for them until it timed out.
wineserver -p >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot --init >/dev/null 2>&1

(cd "$dir" && ctest --output-on-failure -j "$jobs")

# The whole-daemon tests: acqd.exe and acqd-ctl.exe under wine with a Linux acqd-sim, from a Linux
# build of its own inside the Windows build tree.
host="$dir/linux-host"
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQD_BUILD_TESTS=ON \
  -DACQD_WINDOWS_BUILD="$PWD/$dir" >/dev/null
cmake --build "$host" -j "$jobs" --target acqd-sim acqd-dump acqd-ctl windows_tests
(cd "$host" && ctest --output-on-failure -L windows)
