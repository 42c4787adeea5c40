#!/usr/bin/python3
"""Soak test: acqd records N simulated sensors with plug/unplug churn for M minutes.

    tools/soak/soak.py [--build DIR] [--sensors N] [--minutes M] [--keep]

Every sensor runs int32 samples at 1 kHz (10 per packet) on the 1 ms grid, and is unplugged and
plugged in again on a cycle of its own (sensor i: up 15 + 4i s, down 1 + 0.3i s).  Like a
controlling program, the tool starts a new recording (data/<serial>_<n>.dat) whenever a sensor has
identified itself after being plugged in.  Once a second it samples acqd's resident memory, open
descriptors and threads (from /proc).

At the end it unplugs every sensor, stops acqd in order and compares every recording with the simulator's sample log,
record by record: with the sample period equal to the grid step, record i is sample i of that
start (time and value).  It prints one line of figures and fails (exit status 1) on
- loss or corruption: a record that differs from its sample (in time or value), a recording that
  misses samples other than its tail (what was still on the line when the converter went away),
  or a tail of more than TAIL_ALLOWANCE samples;
- drift: descriptors or threads above those of the first quarter of the run by more than one
  converter's worth (a converter back within one cycle is attached before its old Dev is swept, and
  a recording holds its data folder open while it runs, so a sample may catch one Dev more), or
  resident memory more than 25 % + 1 MB above it.
"""
import argparse
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

PERIOD_US = 1000
SAMPLES_PER_PACKET = 10
# Samples a recording may miss at its end: those written to the terminal before the unplug but not
# yet read by acqd (the terminal's buffer goes with the converter).  On an idle machine that is a
# packet or two; with both cores busy (a build beside the soak) acqd's reader was seen up to half
# a second behind.  A second of samples is allowed; the figures report the largest tail.
TAIL_ALLOWANCE = 1000
# What one attached converter holds: its port (opened twice: the reader's blocking reads have
# their own), the port's and the receive event's wake descriptors, the recording's data folder,
# and a recording file during a flush; and its reader and writer threads.  A sample may catch one
# Dev more than the steady state (see the drift rule above), never a growing number.
DEV_DESCRIPTORS = 6
DEV_THREADS = 2


def read_status(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


class SimLog:
    """acqd-sim's event log, read incrementally."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.offset = 0

    def refresh(self):
        try:
            with open(self.path) as log:
                log.seek(self.offset)
                text = log.read()
        except FileNotFoundError:
            return
        complete = text[: text.rfind("\n") + 1]
        self.offset += len(complete.encode())
        self.lines.extend(complete.splitlines())

    def last_index(self, prefix):
        for i in range(len(self.lines) - 1, -1, -1):
            if self.lines[i].startswith(prefix):
                return i
        return -1


def request(work, entries):
    """Hands a request to acqd (written beside its place and renamed) and waits until it is taken."""
    body = ", ".join(
        f'"{uin}": {{"start": 1, "fileName": "{name}", "command": "000000005303010101", '
        f'"structFormat": "int32"}}'
        for uin, name in entries)
    settings = os.path.join(work, "settings")
    with open(os.path.join(settings, ".next"), "w") as out:
        out.write("{" + body + "}")
    os.rename(os.path.join(settings, ".next"), os.path.join(settings, "sensorSettings.txt"))
    deadline = time.monotonic() + 10
    while os.path.exists(os.path.join(settings, "sensorSettings.txt")):
        if time.monotonic() > deadline:
            raise RuntimeError("acqd did not take a request within 10 s")
        time.sleep(0.05)


def sessions(lines, serial):
    """The samples (time, value) of every start of `serial`, in order."""
    result = []
    current = None
    for line in lines:
        parts = line.split(",")
        if len(parts) < 2 or parts[1] != serial:
            continue
        if parts[0] == "start":
            current = []
            result.append(current)
        elif parts[0] in ("unplug", "stop"):
            current = None
        elif parts[0] == "sample" and current is not None:
            current.append((int(parts[2]), int(parts[3])))
    return result


def check_recording(path, samples):
    """(records checked, tail shortfall, error text or None)."""
    data = open(path, "rb").read() if os.path.exists(path) else b""
    if len(data) % 8:
        return 0, 0, f"{path}: {len(data)} bytes is not a whole number of records"
    records = [struct.unpack_from("<If", data, at) for at in range(0, len(data), 8)]
    if len(records) > len(samples):
        return len(records), 0, f"{path}: {len(records)} records, only {len(samples)} samples sent"
    for i, (time_us, value) in enumerate(records):
        expected_time, expected_value = samples[i]
        if time_us != expected_time or value != struct.unpack("<f", struct.pack("<f", expected_value))[0]:
            return len(records), 0, (f"{path}: record {i} is ({time_us}, {value}), "
                                     f"sample {i} was ({expected_time}, {expected_value})")
    shortfall = len(samples) - len(records)
    if shortfall > TAIL_ALLOWANCE:
        return len(records), shortfall, f"{path}: {shortfall} of {len(samples)} samples missing"
    return len(records), shortfall, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--sensors", type=int, default=10)
    parser.add_argument("--minutes", type=float, default=15)
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()

    acqd = os.path.join(os.path.abspath(args.build), "acqd")
    sim = os.path.join(os.path.abspath(args.build), "acqd-sim")
    work = tempfile.mkdtemp(prefix="acqd-soak-")
    for folder in ("settings", "logs", "data", "devices"):
        os.mkdir(os.path.join(work, folder))
    with open(os.path.join(work, "settings", "Types.txt"), "w") as out:
        out.write('[{"type": 1, "subType": 1, "dataFormat": "int32"}]')
    with open(os.path.join(work, "settings", "measuringFrequency.txt"), "w") as out:
        out.write('{"1": 1000}')

    serials = [f"SOAK{i:02d}" for i in range(1, args.sensors + 1)]
    uins = {serial: 7000 + i for i, serial in enumerate(serials, 1)}
    sim_args = [sim, "--dir", "devices", "--log", "sim.log", "--period", str(PERIOD_US),
                "--samples", str(SAMPLES_PER_PACKET)]
    for i, serial in enumerate(serials):
        up, down = 15000 + 4000 * i, 1000 + 300 * i
        sim_args += ["--sensor", f"serial={serial},uin={uins[serial]},plug={up}/{down}"]
    out = lambda name: open(os.path.join(work, name), "w")
    simulator = subprocess.Popen(sim_args, cwd=work, stdout=out("sim.out"), stderr=subprocess.STDOUT)
    daemon = subprocess.Popen([acqd, "--device-dir", "devices"], cwd=work, stdout=out("acqd.out"),
                              stderr=subprocess.STDOUT)
    log = SimLog(os.path.join(work, "sim.log"))
    started = {serial: 0 for serial in serials}  # recordings requested
    samples_taken = []
    errors = []
    end = time.monotonic() + args.minutes * 60
    next_sample = time.monotonic()
    try:
        while time.monotonic() < end:
            if daemon.poll() is not None:
                raise RuntimeError(f"acqd ended by itself with status {daemon.returncode}")
            log.refresh()
            pending = []
            for serial in serials:
                ident = log.last_index(f"ident,{serial},")
                stop = log.last_index(f"command,{serial},43 ")
                start = log.last_index(f"start,{serial},")
                unplug = log.last_index(f"unplug,{serial}")
                # Identified since its last start, the daemon's stop after the answer has gone out,
                # and still plugged in: time for a new recording.
                if ident > start and stop > ident and unplug < ident:
                    pending.append((uins[serial], f"{serial}_{started[serial] + 1}"))
            if pending:
                request(work, pending)
                for uin, name in pending:
                    started[name.split("_")[0]] += 1
                # Wait until those starts reached the sensors (or they went away) before looking again.
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    log.refresh()
                    if all(log.last_index(f"start,{n.split('_')[0]},") > log.last_index(f"ident,{n.split('_')[0]},")
                           or log.last_index(f"unplug,{n.split('_')[0]}") > log.last_index(f"ident,{n.split('_')[0]},")
                           for _, n in pending):
                        break
                    time.sleep(0.05)
            if time.monotonic() >= next_sample:
                samples_taken.append((time.monotonic(), *read_status(daemon.pid)))
                next_sample += 1
            time.sleep(0.1)
    finally:
        # The end of the run is one more unplug of every sensor (acqd-sim's SIGUSR1), so the last
        # recordings end as the others did; then acqd stops in order.
        simulator.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and os.listdir(os.path.join(work, "devices")):
            time.sleep(0.05)
        # acqd deletes its sensor list once no converter is attached.
        sensor_list = os.path.join(work, "settings", "sensorList.txt")
        while time.monotonic() < deadline + 5 and os.path.exists(sensor_list):
            time.sleep(0.05)
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
        try:
            status = daemon.wait(30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            status = daemon.wait()
        simulator.send_signal(signal.SIGTERM)
        try:
            simulator.wait(30)
        except subprocess.TimeoutExpired:
            simulator.kill()
            simulator.wait()
    if status != 0:
        errors.append(f"acqd exited with status {status}")

    log.refresh()
    checked = shortfall = recordings = longest_tail = 0
    for serial in serials:
        runs = sessions(log.lines, serial)
        # A start may miss a sensor unplugged right after the request; more starts than
        # requests cannot be.
        if len(runs) > started[serial]:
            errors.append(f"{serial}: {started[serial]} recordings requested, {len(runs)} starts seen")
        for n, samples in enumerate(runs, 1):
            path = os.path.join(work, "data", f"{serial}_{n}.dat")
            count, short, error = check_recording(path, samples)
            recordings += 1
            checked += count
            shortfall += short
            longest_tail = max(longest_tail, short)
            if error:
                errors.append(error)

    quarter = max(1, len(samples_taken) // 4)
    first, last = samples_taken[:quarter], samples_taken[-quarter:]
    base = [max(s[i] for s in first) for i in (1, 2, 3)]
    late = [max(s[i] for s in last) for i in (1, 2, 3)]
    if late[1] > base[1] + DEV_DESCRIPTORS or late[2] > base[2] + DEV_THREADS:
        errors.append(f"descriptors or threads grew: fds {base[1]} -> {late[1]}, threads {base[2]} -> {late[2]}")
    if late[0] > base[0] * 1.25 + 1024:
        errors.append(f"resident memory grew: {base[0]} kB -> {late[0]} kB")

    print(f"soak: {args.sensors} sensors, {args.minutes:g} min, {recordings} recordings, "
          f"{checked} records checked, {shortfall} tail samples not recorded (at most {longest_tail}), "
          f"rss {base[0]}->{late[0]} kB (peak {max(s[1] for s in samples_taken)}), "
          f"fds {base[1]}->{late[1]}, threads {base[2]}->{late[2]}: "
          f"{'FAIL' if errors else 'PASS'}")
    for error in errors[:20]:
        print("  " + error, file=sys.stderr)
    if args.keep or errors:
        print(f"  working folder: {work}", file=sys.stderr)
    else:
        subprocess.run(["rm", "-rf", work], check=False)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
