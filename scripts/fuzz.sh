#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each on a copy of its committed
# seed corpus (fuzz/corpus/<target>/).  Any finding (a crash, a sanitizer report, a broken
# invariant, a hang of more than 10 s for one input) fails the run; the input that caused it is
# kept in build-fuzz/fuzz-findings/.  One line of figures per target: executions, coverage
# (edges), corpus size.
#
# The suite's run is repeatable: a fixed seed (FUZZ_SEED, default 1) and a fixed number of inputs
# per target (FUZZ_RUNS overrides it), with FUZZ_SECONDS (default 30) only as a cap for a slow
# machine, so that a change is judged on the same inputs each time and a finding can be replayed.
# Exploration with fresh seeds, for as long as one likes:
#   FUZZ_SEED=0 FUZZ_RUNS=-1 FUZZ_SECONDS=600 scripts/fuzz.sh
#   scripts/fuzz.sh [target...]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
seed=${FUZZ_SEED:-1}
# About 30 s of each on this project's 2-core CI machines.
runs_for() {
  if [ -n "${FUZZ_RUNS:-}" ]; then echo "$FUZZ_RUNS"; return; fi
  case "$1" in
    json_fuzz) echo 400000 ;;
    dump_reader_fuzz | request_fuzz) echo 100000 ;;
    identification_fuzz) echo 40000 ;;
    *) echo 3000 ;;
  esac
}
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
  "$dir/fuzz/$target" -seed="$seed" -runs="$(runs_for "$target")" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 \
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
