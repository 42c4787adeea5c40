#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, then builds and runs every test three
# times: a plain build, one under AddressSanitizer with UndefinedBehaviorSanitizer, and one
# under ThreadSanitizer; then every fuzz target for 30 s (scripts/fuzz.sh).  `scripts/test.sh plain`
# (or address, thread, fuzz) runs one of them.  The plain
# configuration ends with a short run of the demo (scripts/run.sh --seconds 4), which must end in
# order and record both simulated sensors.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain address thread fuzz)

for config in "${configs[@]}"; do
  if [ "$config" = fuzz ]; then
    echo "=== fuzz targets ==="
    scripts/fuzz.sh
    continue
  fi
  case "$config" in
    plain)   dir=build;         sanitizer=""; extra=(-DACQD_BUILD_BENCHMARKS=ON) ;;
    address) dir=build-address; sanitizer=address; extra=() ;;
    thread)  dir=build-thread;  sanitizer=thread; extra=() ;;
    *) echo "unknown configuration: $config (plain, address, thread or fuzz)" >&2; exit 2 ;;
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
    output=$(scripts/run.sh --seconds 4 2>&1) || status=$?
    recorded=$(grep -cE '^ *records: [1-9][0-9]* of' <<<"$output" || true)
    if [ "$status" -ne 0 ] || [ "$recorded" -ne 2 ]; then
      echo "$output"
      echo "demo smoke run failed: exit status $status, $recorded of 2 recordings with records" >&2
      exit 1
    fi
    sed -n '/^Recordings in/,$p' <<<"$output"
  fi
done
