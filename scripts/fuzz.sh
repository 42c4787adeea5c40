#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for FUZZ_SECONDS seconds
# (default 30) on a copy of its committed seed corpus (fuzz/corpus/<target>/).  Any finding (a
# crash, a sanitizer report, a broken invariant, a hang of more than 10 s for one input) fails the
# run; the input that caused it is kept in build-fuzz/fuzz-findings/.  One line of figures per
# target: executions, coverage (edges), corpus size.
#   scripts/fuzz.sh [target...]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc 2>/dev/null || echo 2)
dir="$PWD/build-fuzz"  # absolute: the targets work in a scratch folder of their own
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_fuzz dump_reader_fuzz identification_fuzz request_fuzz stream_fuzz)

CC=clang CXX=clang++ cmake -S . -B "$dir" -DACQD_FUZZ=ON -DACQD_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >/dev/null

mkdir -p "$dir/fuzz-findings"
failed=()
for target in "${targets[@]}"; do
  corpus="$dir/fuzz-corpus/$target"
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  output="$dir/fuzz-findings/$target.out"
  status=0
  "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/fuzz-findings/$target-" "$corpus" \
    >"$output" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$output" | tail -1)
  coverage=$(grep -oE 'cov: [0-9]+' "$output" | tail -1 | cut -d' ' -f2 || true)
  printf '%-22s executions %-10s coverage %-6s edges corpus %s inputs\n' "$target" \
    "${executions:-?}" "${coverage:-?}" "$(ls "$corpus" | wc -l)"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    tail -n 60 "$output" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in build-fuzz/fuzz-findings/)" >&2
  exit 1
fi
