#!/usr/bin/env bash
# Measures acqd's CPU share and memory while it records two simulated sensors (acqd-sim), once at
# the simulator's default rate (100 samples/s per sensor) and once at its full rate (--full-rate:
# each line filled at 3,000,000 baud).  The daemon's sample period for the sensors' data type is
# set to the simulator's, so that every sample becomes a record.
#
#   tools/measure/measure.sh [BUILD_DIR] [SECONDS] [LAYOUT]
#
# BUILD_DIR: a plain (RelWithDebInfo) build holding acqd, acqd-sim and acqd-ctl (default: build)
# SECONDS:   length of each measurement, after both recordings run (default: 20)
# LAYOUT:    int16, int32, 2i32 or 3i32 (default: int32)
#
# CPU is the daemon's user + system time over the window (from /proc/PID/stat) divided by the
# window's wall time, in percent of one core; memory is the resident set at the end and its peak
# (VmRSS, VmHWM from /proc/PID/status).  The simulator's own CPU share is shown for comparison.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-20}
layout=${3:-int32}
line_rate=300000  # acqd-sim's default: 3,000,000 baud, 10 bits per byte

for program in acqd acqd-sim acqd-ctl; do
  [ -x "$build/$program" ] || { echo "measure: $build/$program is missing (build it first)" >&2; exit 1; }
done
case $layout in
  int16) sample_bytes=2 values=1 ;;
  int32) sample_bytes=4 values=1 ;;
  2i32) sample_bytes=8 values=2 ;;
  3i32) sample_bytes=12 values=3 ;;
  *) echo "measure: layout must be int16, int32, 2i32 or 3i32" >&2; exit 2 ;;
esac

work=$(mktemp -d -t acqd-measure-XXXXXX)
daemon_pid=""
sim_pid=""

stop_pid() {  # PID: SIGTERM, then SIGKILL after 10 s
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_pid "$daemon_pid"
  stop_pid "$sim_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for the shell condition $1.
wait_for() {
  for _ in $(seq 300); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "measure: timed out waiting for: $1" >&2
  exit 1
}

cpu_ticks() {  # utime + stime of PID, in clock ticks (fields 14 and 15 after the command name)
  sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

status_kb() {  # FIELD of /proc/PID/status in kB
  awk -v field="$2:" '$1 == field {print $2}' "/proc/$1/status"
}

now() { date +%s.%N; }

ctl() {  # acqd-ctl on the current run; a request returns once the daemon has taken it
  "$build/acqd-ctl" --dir "$run" --timeout 30 "$@"
}

# measure NAME SAMPLES_PER_PACKET PERIOD_US [acqd-sim options]
measure() {
  local name=$1 samples=$2 period=$3
  shift 3
  run="$work/$name"
  mkdir -p "$run/settings" "$run/logs" "$run/data"
  printf '[{"type": 1, "subType": 1, "dataFormat": "%s"}]' "$layout" > "$run/settings/Types.txt"
  printf '{"1": %d}' $((1000000 / period)) > "$run/settings/measuringFrequency.txt"

  "$build/acqd-sim" --dir "$run/devices" --sensors 2 --layout "$layout" "$@" \
    > "$run/sim.out" 2> "$run/sim.err" &
  sim_pid=$!
  (cd "$run" && exec "$build/acqd" --device-dir devices > acqd.out 2> acqd.err) &
  daemon_pid=$!

  # Both listed, and the stop command that follows each identification written (the daemon's log
  # traces every frame it writes), so that it cannot overtake the start.
  wait_for "ctl status | grep -q '^uin 1002 '"
  wait_for "[ \$(cat '$run'/logs/*.log | grep -c 'To UIN 100[12]-9 bytes: 3A [0-9A-F]* 43 ') -ge 2 ]"
  ctl start 1001 a --format "$layout" --command "53 03 01 01 01"
  ctl start 1002 b --format "$layout" --command "53 03 01 01 01"
  wait_for "[ -s '$run/data/a.dat' ] && [ -s '$run/data/b.dat' ]"

  local ticks0 sim0 bytes0 t0 ticks1 sim1 bytes1 t1
  ticks0=$(cpu_ticks "$daemon_pid"); sim0=$(cpu_ticks "$sim_pid")
  bytes0=$(( $(stat -c %s "$run/data/a.dat") + $(stat -c %s "$run/data/b.dat") ))
  t0=$(now)
  sleep "$seconds"
  ticks1=$(cpu_ticks "$daemon_pid"); sim1=$(cpu_ticks "$sim_pid")
  bytes1=$(( $(stat -c %s "$run/data/a.dat") + $(stat -c %s "$run/data/b.dat") ))
  t1=$(now)
  local rss hwm threads
  rss=$(status_kb "$daemon_pid" VmRSS); hwm=$(status_kb "$daemon_pid" VmHWM)
  threads=$(status_kb "$daemon_pid" Threads)

  ctl stop 1001 1002
  stop_pid "$daemon_pid"; daemon_pid=""
  stop_pid "$sim_pid"; sim_pid=""

  local hz
  hz=$(getconf CLK_TCK)
  awk -v name="$name" -v d="$((ticks1 - ticks0))" -v s="$((sim1 - sim0))" -v hz="$hz" \
      -v t0="$t0" -v t1="$t1" -v bytes="$((bytes1 - bytes0))" -v record=$((4 + 4 * values)) \
      -v rss="$rss" -v hwm="$hwm" -v threads="$threads" -v period="$period" -v samples="$samples" \
      'BEGIN {
         wall = t1 - t0
         printf "%-9s %2d samples/packet, %5d us: acqd %6.2f %% CPU, RSS %6d kB, peak %6d kB, %d threads; " \
                "records %8.0f/s (%.0f kB/s); acqd-sim %5.2f %% CPU\n",
                name, samples, period, 100 * d / hz / wall, rss, hwm, threads,
                bytes / record / wall, bytes / 1024 / wall, 100 * s / hz / wall
       }'
  if grep -q dropped "$run/sim.err"; then echo "  acqd-sim: $(cat "$run/sim.err")"; fi
}

full_samples=$(( 247 / sample_bytes ))
full_frame=$(( 14 + sample_bytes * full_samples ))
full_period=$(( (full_frame * 1000000 + line_rate * full_samples - 1) / (line_rate * full_samples) ))

echo "$("$build/acqd" --version | head -n 1), layout $layout, ${seconds} s each, $(nproc) cores"
measure default 10 10000
measure full-rate "$full_samples" "$full_period" --full-rate
