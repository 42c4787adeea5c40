#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, then builds and runs every test three
# times: a plain build, one under AddressSanitizer with UndefinedBehaviorSanitizer, and one
# under ThreadSanitizer; then a clang build of the programs with -Wthread-safety -Werror, so that
# state a lock guards cannot be touched without it; last every fuzz target for 30 s
# (scripts/fuzz.sh).  `scripts/test.sh plain` (or address, thread, clang, fuzz) runs one of them.
# The plain configuration also runs the hw tests (label hw: acqd on the kernel's FTDI driver in a
# QEMU guest; the first run downloads Debian's kernel and busybox into build/hw-cache), a
# one-minute soak (label soak) and the package test (label package), and it ends with a short run
# of the demo (scripts/run.sh --seconds 4, in build/demo-smoke/), which must end in order and
# record both simulated sensors.
#
# Every configuration runs, even after one failed; each starts with a banner and ends with its
# verdict and time, and the run ends with one line per configuration and the overall line
# "N passed, M failed".  Exit status: 0 when all passed, 1 when any failed, 2 for an unknown
# configuration.
#
# `windows` cross-builds the Windows programs with mingw-w64 and runs their tests under wine
# (scripts/test-windows.sh).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain address thread clang fuzz windows)

for config in "${configs[@]}"; do
  case "$config" in
    plain|address|thread|clang|fuzz|windows) ;;
    *) echo "unknown configuration: $config (plain, address, thread, clang, fuzz or windows)" >&2
       exit 2 ;;
  esac
done

scripts/install-deps.sh || exit 1

# The steps of one configuration; runs in a subshell with `set -e`, so the first failing step
# ends the configuration (and only it).
run_config() {
  local config=$1 dir sanitizer extra=() runner=()
  case "$config" in
    clang)
      # Compile-time lock checking only: the programs, no test run.
      CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DACQD_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
      cmake --build build-clang -j "$jobs"
      return ;;
    fuzz)
      scripts/fuzz.sh
      return ;;
    windows)
      # Cross-built with mingw-w64, statically linked; the tests run under wine.
      scripts/test-windows.sh
      return ;;
    plain)   dir=build;         sanitizer="";      extra=(-DACQD_BUILD_BENCHMARKS=ON) ;;
    address) dir=build-address; sanitizer=address ;;
    thread)  dir=build-thread;  sanitizer=thread ;;
  esac
  echo "--- $config: build"
  cmake -S . -B "$dir" -DACQD_SANITIZER="$sanitizer" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DACQD_BUILD_TESTS=ON "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "--- $config: tests"
  # ThreadSanitizer needs a fixed address-space layout on kernels with high mmap entropy.
  if [ "$config" = thread ] && command -v setarch >/dev/null; then
    runner=(setarch "$(uname -m)" -R)
  fi
  (cd "$dir" && "${runner[@]}" ctest --output-on-failure -j "$jobs")

  if [ "$config" = plain ]; then
    echo "--- $config: demo smoke run"
    local status=0 output recorded
    # In a folder of its own inside the build tree, so that a user's demo-run/ (or daemon-run/)
    # never decides whether the tests pass.
    output=$(scripts/run.sh --seconds 4 --dir "$dir/demo-smoke" 2>&1) || status=$?
    recorded=$(grep -cE '^ *records: [1-9][0-9]* of' <<<"$output" || true)
    if [ "$status" -ne 0 ] || [ "$recorded" -ne 2 ]; then
      echo "$output"
      echo "demo smoke run failed: exit status $status, $recorded of 2 recordings with records" >&2
      return 1
    fi
    sed -n '/^Recordings in/,$p' <<<"$output"
  fi
}

elapsed() {  # seconds as "1 min 05 s"
  if [ "$1" -ge 60 ]; then printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}

# Each configuration's output is kept in test-logs/, so that the end of a failed one can be
# shown again below the summary, where a reader of a long run's last lines finds it.
mkdir -p test-logs
failures=()
summary=()
passed=0
failed=0
total=${#configs[@]}
index=0
for config in "${configs[@]}"; do
  index=$((index + 1))
  echo
  echo "=== [$index/$total] $config: started at $(date +%H:%M:%S) ==="
  started=$SECONDS
  log="test-logs/$config.log"
  ( set -e; run_config "$config" ) 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  took=$(elapsed $((SECONDS - started)))
  if [ $status -eq 0 ]; then
    verdict=passed; passed=$((passed + 1))
  else
    verdict="FAILED (exit status $status)"; failed=$((failed + 1)); failures+=("$config")
  fi
  echo "=== [$index/$total] $config: $verdict in $took ==="
  summary+=("$(printf '%-8s %s in %s' "$config" "$verdict" "$took")")
done

for config in "${failures[@]}"; do
  echo
  echo "=== the end of $config's output (whole: test-logs/$config.log) ==="
  tail -n 60 "test-logs/$config.log"
done

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
