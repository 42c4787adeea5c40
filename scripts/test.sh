#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, then builds and runs every test three
# times: a plain build, one under AddressSanitizer with UndefinedBehaviorSanitizer, and one
# under ThreadSanitizer; then a clang build of the programs with -Wthread-safety -Werror, so that
# state a lock guards cannot be touched without it; last every fuzz target for 30 s
# (scripts/fuzz.sh).  `scripts/test.sh plain` (or address, thread, clang, fuzz) runs one of them.
# The plain configuration also runs the hw tests (label hw: acqd on the kernel's FTDI driver in a
# QEMU guest; the first run downloads Debian's kernel and busybox into build/hw-cache) and a
# one-minute soak (label soak), and it ends with a short run of the demo (scripts/run.sh
# --seconds 4, in build/demo-smoke/), which must end in order and record both simulated sensors.
# `windows` cross-builds the Windows programs and runs their tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain address thread clang fuzz windows)

for config in "${configs[@]}"; do
  if [ "$config" = clang ]; then
    # Compile-time lock checking only: the programs, no test run.
    echo "=== clang thread-safety build ==="
    CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQD_BUILD_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
    cmake --build build-clang -j "$jobs"
    continue
  fi
  if [ "$config" = windows ]; then
    # Cross-built with mingw-w64, statically linked; the tests run under wine (scripts/test-windows.sh).
    echo "=== windows build and tests (under wine) ==="
    scripts/test-windows.sh
    continue
  fi
  if [ "$config" = fuzz ]; then
    echo "=== fuzz targets ==="
    scripts/fuzz.sh
    continue
  fi
  case "$config" in
    plain)   dir=build;         sanitizer=""; extra=(-DACQD_BUILD_BENCHMARKS=ON) ;;
    address) dir=build-address; sanitizer=address; extra=() ;;
    thread)  dir=build-thread;  sanitizer=thread; extra=() ;;
    *) echo "unknown configuration: $config (plain, address, thread, clang, fuzz or windows)" >&2; exit 2 ;;
  esac
  echo "=== $config build ==="
  cmake -S . -B "$dir" -DACQD_SANITIZER="$sanitizer" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DACQD_BUILD_TESTS=ON "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $config tests ==="
  # ThreadSanitizer needs a fixed address-space layout on kernels with high mmap entropy.
  runner=()
  if [ "$config" = thread ] && command -v setarch >/dev/null; then
    runner=(setarch "$(uname -m)" -R)
  fi
  (cd "$dir" && "${runner[@]}" ctest --output-on-failure -j "$jobs")

  if [ "$config" = plain ]; then
    echo "=== demo smoke run ==="
    status=0
    # In a folder of its own inside the build tree, so that a user's demo-run/ (or daemon-run/)
    # never decides whether the tests pass.
    output=$(scripts/run.sh --seconds 4 --dir "$dir/demo-smoke" 2>&1) || status=$?
    recorded=$(grep -cE '^ *records: [1-9][0-9]* of' <<<"$output" || true)
    if [ "$status" -ne 0 ] || [ "$recorded" -ne 2 ]; then
      echo "$output"
      echo "demo smoke run failed: exit status $status, $recorded of 2 recordings with records" >&2
      exit 1
    fi
    sed -n '/^Recordings in/,$p' <<<"$output"
  fi
done
