#!/bin/busybox sh
# The test guest's init: loads the USB and FTDI drivers, runs acqd without options on the two
# emulated converters and prints what it sees as "@@ <scenario> <key> <value>" lines on the
# console.  Where the host must act (unplug, plug in, restart the sensors) it prints
# "@@ask <what>" and waits for the host's answer line on the console.  At the end the recordings
# and logs go out as a tar stream on the second serial port, and the guest powers off.
# With acqd_hw_mode= on the command line the guest runs a power-cut run instead (powercut.sh).
#
# Sensor A has uin 5001, sensor B uin 5002; their USB serial numbers come from the kernel
# command line (acqd_hw_a=, acqd_hw_b=).  Every wait has a deadline; nothing sleeps for a fixed
# time except between the polls of a wait.

/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
export PATH=/bin

say() { echo "@@ $*"; }
fail() { say "$1" fail "$2"; }

# Hundredths of a second since boot.
now_cs() {
  read -r up _ < /proc/uptime
  echo $(( ${up%.*} * 100 + 1${up#*.} - 100 ))
}

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds; status 1 at the deadline.
wait_for() {
  limit=$(( $(now_cs) + $1 * 100 ))
  shift
  until "$@"; do
    [ "$(now_cs)" -ge "$limit" ] && return 1
    usleep 50000
  done
}

# ask WHAT: the host does WHAT and answers with one line, which goes to $answer.
ask() {
  echo "@@ask $*"
  read -r answer
}

arg() { tr ' ' '\n' < /proc/cmdline | sed -n "s/^$1=//p"; }
SERIAL_A=$(arg acqd_hw_a)
SERIAL_B=$(arg acqd_hw_b)

for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$module.ko || say boot insmod-failed $module
done

# The tty (ttyUSBn) whose USB device has serial number $1.
port_of() {
  for link in /sys/bus/usb-serial/drivers/ftdi_sio/ttyUSB*; do
    [ -e "$link" ] || continue
    dir=$(readlink -f "$link")
    [ "$(cat "$dir/../../serial" 2>/dev/null)" = "$1" ] && basename "$link" && return 0
  done
  return 1
}
ports_ready() { port_of "$SERIAL_A" >/dev/null && port_of "$SERIAL_B" >/dev/null && [ -c /dev/"$(port_of "$SERIAL_B")" ] && [ -c /dev/"$(port_of "$SERIAL_A")" ]; }
wait_for 60 ports_ready || fail boot ports

WORK=/work
listed() { grep -q "\"uin\": $1," "$WORK/settings/sensorList.txt" 2>/dev/null; }
not_listed() { [ -e "$WORK/settings/sensorList.txt" ] && ! listed "$1"; }
size_of() { stat -c %s "$WORK/data/$1.dat" 2>/dev/null || echo 0; }
at_least() { [ "$(size_of "$1")" -ge "$2" ]; }

# request JSON: hands a request to acqd as a controlling program does and waits until taken.
request() {
  echo "$1" > "$WORK/settings/.next"
  mv "$WORK/settings/.next" "$WORK/settings/sensorSettings.txt"
  wait_for 10 test ! -e "$WORK/settings/sensorSettings.txt" || fail request "$1"
}
start_entry() { echo "\"$1\": {\"start\": 1, \"fileName\": \"$2\", \"command\": \"0000000053030101$3\", \"structFormat\": \"int32\"}"; }
stop_entry() { echo "\"$1\": {\"start\": 0}"; }

start_acqd() {  # USER DIR
  cd "$2" || return
  if [ "$1" = root ]; then
    ./acqd > acqd.out 2>&1 &
  else
    su -s /bin/sh "$1" -c 'exec ./acqd' > acqd.out 2>&1 &
  fi
  ACQD=$!
  cd /
}
stop_acqd() {  # SCENARIO: SIGTERM, then the exit status
  kill -TERM "$ACQD"
  wait "$ACQD"
  say "$1" exit $?
}

# The power-cut runs (tests/hw/guest_powercut.sh) instead of the scenarios below.
[ -n "$(arg acqd_hw_mode)" ] && . /powercut.sh

# --- Scenario 1: both converters found by serial number, identified, listed ------------------
cp /bin/acqd "$WORK/acqd"
start_acqd root "$WORK"
if wait_for 60 listed 5001 && wait_for 10 listed 5002; then
  say 1 listed "$(tr -d ' \n' < "$WORK/settings/sensorList.txt")"
else
  fail 1 listed
fi
say 1 port-a "$(port_of "$SERIAL_A")"
say 1 port-b "$(port_of "$SERIAL_B")"
say 1 opened "$(ls -l /proc/$ACQD/fd | grep -o 'ttyUSB[0-9]*' | sort | tr '\n' ' ')"

# --- Scenario 2: line settings and latency timer of the open ports ---------------------------
for which in A B; do
  eval serial=\$SERIAL_$which
  port=$(port_of "$serial")
  say 2 stty-$which "$(stty -a -F /dev/"$port" | tr '\n' ' ')"
  say 2 latency-$which "$(cat /sys/bus/usb-serial/devices/"$port"/latency_timer)"
done

# --- Scenarios 3 (100 samples/s) and 4 (unplug and plug in again during a recording) ---------
request "{$(start_entry 5001 a100 01), $(start_entry 5002 b100 01)}"
wait_for 30 at_least a100 1600 && wait_for 10 at_least b100 1600 || fail 3 slow-start
ask unplug B
wait_for 10 not_listed 5002 && say 4 gone ok || fail 4 gone
listed 5001 && say 4 other-listed ok || fail 4 other-listed
before=$(size_of a100)
wait_for 10 at_least a100 $((before + 800)) && say 4 other-records ok || fail 4 other-records
ask plug B
wait_for 30 listed 5002 && say 4 back ok || fail 4 back
request "{$(start_entry 5002 b100again 01)}"
wait_for 30 at_least b100again 1600 && say 4 recording-again ok || fail 4 recording-again
request "{$(stop_entry 5001), $(stop_entry 5002)}"

# --- Scenario 5: USB reset (unbind and bind the driver within one scan) ----------------------
port=$(port_of "$SERIAL_B")
interface=$(basename "$(dirname "$(readlink -f /sys/bus/usb-serial/devices/"$port")")")
echo "$interface" > /sys/bus/usb/drivers/ftdi_sio/unbind
echo "$interface" > /sys/bus/usb/drivers/ftdi_sio/bind
ask heard B
say 5 heard "$answer"
request "{$(start_entry 5002 bafterreset 01)}"
wait_for 10 at_least bafterreset 800 && say 5 recording ok || fail 5 recording
request "{$(stop_entry 5002)}"

# --- Scenario 3 at 20,000 samples/s, then scenario 7 (SIGTERM while recording) ----------------
ask fast
request "{$(start_entry 5001 a20k 02), $(start_entry 5002 b20k 02)}"
wait_for 60 at_least a20k 160000 && wait_for 30 at_least b20k 160000 || fail 3 fast-records
ask mark
stop_acqd 7

# --- Scenario 6: acqd as an unprivileged user in group dialout -------------------------------
USER_WORK=/home/acqd
mkdir -p $USER_WORK/settings $USER_WORK/logs $USER_WORK/data
cp "$WORK/settings/Types.txt" "$WORK/settings/measuringFrequency.txt" $USER_WORK/settings/
cp /bin/acqd $USER_WORK/acqd
chown -R acqd:acqd $USER_WORK
for which in A B; do
  eval serial=\$SERIAL_$which
  port=$(port_of "$serial")
  chgrp dialout /dev/"$port" && chmod 660 /dev/"$port"  # what udev does on a Debian machine
  timer=/sys/bus/usb-serial/devices/$port/latency_timer
  echo 16 > "$timer"
  say 6 latency-before-$which "$(cat "$timer")"
  su -s /bin/sh acqd -c "test -w $timer" && say 6 timer-writable-$which yes || say 6 timer-writable-$which no
done
start_acqd acqd $USER_WORK
WORK=$USER_WORK
if wait_for 60 listed 5001 && wait_for 10 listed 5002; then say 6 listed ok; else fail 6 listed; fi
say 6 user "$(grep -E '^(Uid|Groups):' /proc/$ACQD/status | tr '\t\n' '  ')"
for which in A B; do
  eval serial=\$SERIAL_$which
  say 6 latency-after-$which "$(cat /sys/bus/usb-serial/devices/"$(port_of "$serial")"/latency_timer)"
done
stop_acqd 6

# --- The results out, then off ----------------------------------------------------------------
stty -F /dev/ttyS1 raw -echo
(cd / && tar -cf /dev/ttyS1 work/data work/logs work/acqd.out home/acqd/logs home/acqd/acqd.out)
say end ok
poweroff -f
