#!/usr/bin/env bash
# The acqd demo: sets up the machine, builds acqd and its tools, and shows a whole recording with
# two simulated sensors, driven through the settings files exactly as a controlling program does.
#
#   scripts/run.sh                 run until Ctrl-C
#   scripts/run.sh --seconds N     run N seconds, then stop as on Ctrl-C
#   scripts/run.sh --dir DIR       work in DIR instead of demo-run/ (with or without --daemon-only)
#   scripts/run.sh --daemon-only [-- ACQD-ARGS...]
#                                  only run acqd in daemon-run/ (real converters); ACQD-ARGS go to
#                                  acqd
#
# The demo works in demo-run/, made fresh on every run: settings/ logs/ data/ for acqd, sensors/
# with acqd-sim's by-id style links, acqd.out and sim.out with the programs' console output.  It
# marks the folder as its own (.acqd-demo) and wipes only a folder so marked, or an empty one; a
# --daemon-only run works in a folder of its own (daemon-run/) and marks it .acqd-daemon-only.
# Requests and status go through acqd-ctl.  On Ctrl-C (or after --seconds) it asks acqd to stop
# both recordings, waits until the request is taken, stops acqd with SIGTERM, then the simulator,
# prints a summary of each recording and plots both with python/acqd-plot.
# Exit status: 0 when everything ran and ended in order, 1 otherwise, 2 for bad options.
set -euo pipefail
caller=$PWD  # a --dir DIR is taken from where the demo was started
cd "$(dirname "$0")/.."

usage() {
  sed -n '5,10s/^# \{0,1\}//p' "$0"
}

seconds=""
work=""
daemon_only=0
acqd_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
        echo "run.sh: --seconds needs a whole number of seconds (1 or more)" >&2
        exit 2
      fi
      seconds=$2
      shift 2 ;;
    --dir)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "run.sh: --dir needs a folder" >&2
        exit 2
      fi
      work=${2%/}
      shift 2 ;;
    --daemon-only) daemon_only=1; shift ;;
    --) shift; acqd_args=("$@"); break ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if [ ${#acqd_args[@]} -gt 0 ] && [ $daemon_only -eq 0 ]; then
  echo "run.sh: arguments after -- are for acqd and go with --daemon-only" >&2
  exit 2
fi

if [ -z "$work" ]; then
  if [ $daemon_only -eq 1 ]; then work=$PWD/daemon-run; else work=$PWD/demo-run; fi
elif [[ "$work" != /* ]]; then
  work=$caller/$work
fi
# Every path the demo prints is absolute, so it is right wherever the reader stands.
work=$(realpath -m "$work")

# A checkout first used by another user (often root) leaves folders this user cannot change:
# say so once, with the way out, instead of a screen of failed removals.
cannot_write() {
  echo "run.sh: $1 belongs to another user ($(stat -c %U "$1" 2>/dev/null || echo unknown)) and" \
       "cannot be changed by $(id -un); $2" >&2
  exit 1
}
if [ -e build ] && [ -n "$(find build -maxdepth 2 ! -writable -print -quit 2>/dev/null)" ]; then
  cannot_write "$PWD/build" "remove it as its owner, or build in a copy of the source tree"
fi
if [ -e "$work" ] && [ -n "$(find "$work" ! -writable -print -quit 2>/dev/null)" ]; then
  cannot_write "$work" "remove it as its owner, or run the demo elsewhere: scripts/run.sh --dir DIR"
fi
if [ ! -e "$work" ] && [ ! -w "$(dirname "$work")" ]; then
  cannot_write "$(dirname "$work")" "run the demo elsewhere: scripts/run.sh --dir DIR"
fi
demo_marker=$work/.acqd-demo            # a folder the demo made, so the next demo may wipe it
daemon_marker=$work/.acqd-daemon-only   # a folder of a --daemon-only run: never wiped

# Only what the programs need; the test libraries are scripts/test.sh's business.
scripts/install-deps.sh --demo
# A fresh tree is built without the tests; a configured one keeps its settings (scripts/test.sh
# shares build/), and only the three programs are built.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQD_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target acqd acqd-sim acqd-dump acqd-ctl
bin=$PWD/build
top=$PWD

if [ $daemon_only -eq 1 ]; then
  mkdir -p "$work/settings" "$work/logs" "$work/data"
  rm -f "$demo_marker"  # from now on its recordings are real ones
  touch "$daemon_marker"
  cd "$work"
  exec "$bin/acqd" "${acqd_args[@]}"
fi

# The demo wipes only a folder it made itself (or an empty one): never real recordings.
if [ -e "$work" ] && [ ! -f "$demo_marker" ] && [ -n "$(ls -A "$work" 2>/dev/null)" ]; then
  if [ -f "$daemon_marker" ]; then
    echo "run.sh: $work/ is the folder of a 'scripts/run.sh --daemon-only' run, which the demo" \
         "never wipes; move it away, or run the demo in another folder: scripts/run.sh --dir DIR" >&2
  else
    echo "run.sh: $work/ was not made by the demo, so the demo does not wipe it; move it away," \
         "or run the demo in another folder: scripts/run.sh --dir DIR" >&2
  fi
  exit 1
fi
rm -rf "$work"
mkdir -p "$work/settings" "$work/logs" "$work/data"
touch "$demo_marker"
cd "$work"

# From here on every failure is handled in place, so that the processes are always stopped.
set +e

# The two simulated sensors: uin, acqd-sim settings, sample layout, data type of the start command.
uins=(1001 1002)
declare -A sim_keys=(
  [1001]="serial=SIM001,uin=1001,type=1,subtype=1,id=1,layout=int32"
  [1002]="serial=SIM002,uin=1002,type=2,subtype=1,id=2,layout=3i32,offset=2000")
declare -A layout=([1001]=int32 [1002]=3i32)
declare -A values=([1001]=1 [1002]=3)
declare -A data_type=([1001]=1 [1002]=2)

# The type table: acqd looks a sensor's layout up here when it identifies itself.
cat > settings/Types.txt <<'EOF'
[
    {"type": 1, "subType": 1, "dataFormat": "int32"},
    {"type": 2, "subType": 1, "dataFormat": "3i32"}
]
EOF

now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }
stamp() { printf '%(%H:%M:%S)T' -1; }

# True while the process runs (a finished child that the shell has not collected yet counts as
# gone).
alive() {
  local stat
  [ -n "${1:-}" ] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Waits until the process has ended (at most $2 ms); its exit status in $exit_status.
exit_status=""
wait_exit() {
  local deadline=$(( $(now_ms) + $2 ))
  while alive "$1"; do
    [ "$(now_ms)" -lt $deadline ] || return 1
    sleep 0.05
  done
  wait "$1" 2>/dev/null
  exit_status=$?
  return 0
}

# Stops a child with SIGTERM and waits for it (at most $3 s, then SIGKILL); true when it ended by
# itself with status 0.
terminate() {
  kill -TERM "$2" 2>/dev/null
  if wait_exit "$2" $(( $3 * 1000 )); then
    echo "  $1 ended (exit status $exit_status)"
    [ "$exit_status" -eq 0 ]
  else
    echo "$1 did not end within $3 s of SIGTERM; killing it" >&2
    kill -KILL "$2" 2>/dev/null
    wait_exit "$2" 5000
    return 1
  fi
}

ctl() { "$bin/acqd-ctl" "$@"; }

# The sensor and value rows from `acqd-ctl status`, whose table rows begin
# "1001  1   1/1   -9951.0 ..." (UIN, ID, TYPE, VALUE; "-" for no value yet): sets $sensors
# ("uin 1001 (id 1, type 1/1), ...", "none" while nothing is listed), $current
# ("uin 1001:    -9951   uin 1002: ...") and $listed_uins.
read_status() {
  local text uin id type value
  sensors=""; current=""; listed_uins=" "
  text=$(ctl status 2>/dev/null) || return 1
  while read -r uin id type value _; do
    [[ "$uin" =~ ^[0-9]+$ ]] || continue
    sensors+="${sensors:+, }uin $uin (id $id, type $type)"
    listed_uins+="$uin "
    [ "${value:--}" = - ] || current+="${current:+   }$(printf 'uin %s: %8s' "$uin" "$value")"
  done <<<"$text"
  [ -n "$sensors" ] || sensors="none"
}

listed() {  # all demo sensors are in the sensor list
  local uin
  for uin in "${uins[@]}"; do
    [[ "$listed_uins" == *" $uin "* ]] || return 1
  done
}

stop_wanted=0
trap 'stop_wanted=1' INT TERM

sim_pid=""
acqd_pid=""
# Whatever ends the script, no child is left behind.
cleanup() {
  alive "$acqd_pid" && kill -TERM "$acqd_pid" 2>/dev/null
  alive "$sim_pid" && kill -TERM "$sim_pid" 2>/dev/null
}
trap cleanup EXIT

sim_args=()
for uin in "${uins[@]}"; do sim_args+=(--sensor "${sim_keys[$uin]}"); done
# Their own sessions keep Ctrl-C in the terminal from reaching them: the demo stops them in order.
setsid "$bin/acqd-sim" --dir sensors "${sim_args[@]}" > sim.out 2>&1 < /dev/null &
sim_pid=$!
setsid "$bin/acqd" --quiet --device-dir sensors > acqd.out 2>&1 < /dev/null &
acqd_pid=$!

started=$(now_ms)
limit_ms=$(( ${seconds:-0} * 1000 ))
echo "acqd demo in $work/: acqd (pid $acqd_pid) with two sensors played by acqd-sim (pid $sim_pid)"
if [ -n "$seconds" ]; then
  echo "Stops after $seconds s."
else
  echo "Press Ctrl-C to stop."
fi

failed=0
recording=0
daemon_died=0
last_sensors="none"  # nothing attached is news only once sensors were there
last_values=""
while :; do
  [ $stop_wanted -eq 0 ] || break
  if [ $limit_ms -gt 0 ] && [ $(( $(now_ms) - started )) -ge $limit_ms ]; then break; fi
  if ! alive "$acqd_pid"; then daemon_died=1; break; fi
  if ! alive "$sim_pid"; then
    echo "$(stamp)  acqd-sim ended by itself; see $work/sim.out"
    failed=1
    break
  fi

  read_status || sensors=""
  if [ -n "$sensors" ] && [ "$sensors" != "$last_sensors" ]; then
    echo "$(stamp)  sensors: $sensors"
    last_sensors=$sensors
  fi

  if [ $recording -eq 0 ] && listed; then
    # Each sensor gets the start command 53 03 01 01 <data type>.  The grid step follows the
    # highest data type of the latest start, so the sensor with the highest one comes last.
    for uin in "${uins[@]}"; do
      command=$(printf '53 03 01 01 %02X' "${data_type[$uin]}")
      # acqd-ctl waits until acqd reports the recording started (or why it did not).
      if ! ctl start "$uin" "uin$uin" --format "${layout[$uin]}" --command "$command" >/dev/null; then
        echo "$(stamp)  acqd did not start the recording of uin $uin" >&2
        failed=1
        break 2
      fi
      echo "$(stamp)  recording uin $uin (${layout[$uin]}) into $work/data/uin$uin.dat"
    done
    recording=1
  fi

  if [ -n "$current" ] && [ "$current" != "$last_values" ]; then
    echo "$(stamp)  $current"
    last_values=$current
  fi
  sleep 0.25
done

echo
if [ $daemon_died -eq 1 ]; then
  wait "$acqd_pid" 2>/dev/null
  echo "acqd ended by itself (exit status $?); its output is in $work/acqd.out"
  acqd_pid=""
  failed=1
else
  echo "Stopping."
  if [ $recording -eq 1 ]; then
    if ctl --timeout 5 stop "${uins[@]}" >/dev/null; then
      echo "  both recordings stopped"
    else
      failed=1
    fi
  fi
  terminate acqd "$acqd_pid" 10 || failed=1
  acqd_pid=""
fi
terminate acqd-sim "$sim_pid" 5 || failed=1
sim_pid=""

echo
echo "Recordings in $work/data/ (log: $work/logs/, console output: $work/acqd.out):"
for uin in "${uins[@]}"; do
  file=data/uin$uin.dat
  echo "== $work/$file: uin $uin, ${layout[$uin]}"
  if [ -s "$file" ]; then
    "$bin/acqd-dump" --summary --values "${values[$uin]}" "$file" | sed 's/^/   /'
  else
    echo "   no records"
  fi
done
echo "CSV of a recording: $bin/acqd-dump $work/data/uin${uins[0]}.dat"

plots=()
for uin in "${uins[@]}"; do [ -s data/uin$uin.dat ] && plots+=(data/uin$uin.dat); done
if [ ${#plots[@]} -gt 0 ]; then
  echo "Plots (python/acqd-plot):"
  if pictures=$(/usr/bin/python3 "$top/python/acqd-plot" --out-dir "$work" "${plots[@]}"); then
    sed "s|^|   |" <<<"$pictures"
  else
    failed=1
  fi
fi
exit $failed
