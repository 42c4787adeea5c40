#!/usr/bin/python3
"""Receive cost of acqd against a raw capture with cat, on the same simulated streams, side by side.

Two acqd-sim instances play the same N sensors with the same settings (full line rate, a packet
budget that lasts SECONDS, a sender pacing): one is recorded by acqd, the other is captured by one
`cat` per sensor into plain files.  Both streams are started together (the tool drops acqd's start
request and writes the start command to the cat side's terminals at the same moment) and run at
the same time, so the machine's load is shared alike.  Printed per run:

- CPU seconds of acqd and of all cats together over the same window (from just before the start
  to the end of the streams), as the scheduler counts each thread's run time in nanoseconds, and
  the ratio acqd / cat;
- acqd's resident memory at the end and at its peak;
- records expected and on disk, and whether every record is the one the sensor sent (time k *
  period and the simulator's value of sample k, byte for byte); bytes expected and captured by cat;
- the latency from a sample's arrival to CurData.txt showing it (or a newer sample): for every
  sample, the time from when the simulator handed the last byte of its packet to the terminal (its
  --handover-log) to the modification time of the first rewrite of CurData.txt that shows it or a
  later one, as percentiles; and the time between rewrites (the main cycle's period).

    tools/measure/versus_cat.py [--build DIR] [--acqd PATH] [--sensors N] [--line-rate B]
                                [--pacing MS] [--seconds S] [--layout L] [--runs R] [--strace]

--strace attaches `strace -c -f` to acqd and to the first cat for the streaming window and prints
the system calls of each per read(2) (strace slows both down: its CPU figures are not the ones to
quote).
"""

import argparse
import bisect
import json
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAYOUTS = {"int16": (2, 1), "int32": (4, 1), "2i32": (8, 2), "3i32": (12, 3)}
MEASUREMENT_OVERHEAD = 14  # frame bytes besides the samples: ':' seq code L, 8 header bytes, L LF
MTIME_SLACK_US = 10000  # a file's modification time may lag its write by a clock tick
START_FRAME = bytes([0x3A, 0x01, 0x53, 0x03, 0x01, 0x01, 0x01, 0x03, 0x0A])  # start, data type 1


class Failure(Exception):
    pass


class SenderBehind(Failure):
    """The simulators could not keep their own pace: the run measures nothing."""


def wait_for(condition, what, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def run_times_ns(pid):
    """Each thread's time on a CPU so far, in nanoseconds, from the scheduler's own count.

    /proc/PID/stat would give user and system time in whole clock ticks (10 ms), each cut down
    separately: over ten short-lived cats that loses up to 0.2 s, more than the difference to be
    measured.  The first field of a thread's schedstat is its exact run time."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                times[tid] = int(stat.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return times


def cpu_seconds_between(before, after, who):
    """CPU seconds of a process between two run_times_ns readings; its threads must be the same."""
    if set(before) != set(after):
        raise Failure(f"{who}'s threads changed while it was measured")
    return sum(after[tid] - before[tid] for tid in after) / 1e9


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def stop(process, timeout=10.0):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wave(k, j=0):
    return ((k + 1000 * j) % 20000) - 10000


class Stream:
    """The streams' shape: what the simulator sends per sensor with --full-rate."""

    def __init__(self, args):
        self.sample_bytes, self.values = LAYOUTS[args.layout]
        self.samples = 247 // self.sample_bytes
        self.frame = MEASUREMENT_OVERHEAD + self.sample_bytes * self.samples
        rate = args.line_rate
        self.period = -(-self.frame * 1000000 // (rate * self.samples))
        self.packets = max(1, args.seconds * 1000000 // (self.period * self.samples))
        self.records = self.packets * self.samples
        self.record_size = 4 + 4 * self.values
        # The daemon writes its records once they pass 100 ms of grid steps, counted in bytes:
        # at the end of a stream at most this many bytes of records wait for the stop request.
        self.held_at_most = 100000 // self.period

    def expected_recording(self):
        """The bytes of one sensor's recording: record k holds sample k at time k * period."""
        if not hasattr(self, "_expected"):
            layout = struct.Struct("<I" + "f" * self.values)
            self._expected = b"".join(
                layout.pack((k * self.period) & 0xFFFFFFFF,
                            *[float(wave(k, j)) for j in range(self.values)])
                for k in range(self.records))
        return self._expected


def sim_config(path, folder, args, stream):
    config = {"dir": folder, "layout": args.layout, "fullRate": True, "lineRate": args.line_rate,
              "pacing": args.pacing,
              "sensors": [{"packets": stream.packets} for _ in range(args.sensors)]}
    with open(path, "w") as out:
        json.dump(config, out)


def check_recording(path, stream):
    """(records on disk, whether every one is the record the sensor's sample k makes)."""
    with open(path, "rb") as recording:
        data = recording.read()
    return len(data) // stream.record_size, data == stream.expected_recording()


class CurDataWatch:
    """Rewrites of CurData.txt: (time of the rewrite in us since 1970, {uin: value})."""

    def __init__(self, path):
        self.path = path
        self.seen = []
        self.last_mtime = None

    def poll(self):
        try:
            mtime = os.stat(self.path).st_mtime_ns
            if mtime == self.last_mtime:
                return
            with open(self.path) as text:
                content = text.read()
            if not content.rstrip().endswith("]"):
                return  # being written: taken at the next poll
            entries = json.loads(content)
        except (OSError, ValueError):
            return
        self.last_mtime = mtime
        self.seen.append((mtime // 1000, {e["uin"]: e["data"] for e in entries}))


def latencies_ms(watch, arrivals, stream):
    """Per-sample latencies (ms) weighted by sample count, as a sorted list of (ms, samples).

    `arrivals[uin]` holds, per packet index, when its last byte went to the terminal (us since
    1970).  A sample's latency runs from its packet's arrival to the first rewrite of CurData.txt
    that shows it or a later sample of the same sensor."""
    weighted = []
    for uin, handed in arrivals.items():
        shown = -1  # the newest sample index CurData.txt has shown for this sensor
        for written_us, values in watch.seen:
            if uin not in values:
                continue
            # The sample shown: the latest k with that value whose packet had arrived by then.  A
            # file time may lag the write by a clock tick: packets of the next few milliseconds
            # count as arrived, so that the value is not taken for one a wave period older.
            arrived = bisect.bisect_right(handed, written_us + MTIME_SLACK_US)
            if arrived == 0:
                continue
            newest = arrived * stream.samples - 1
            residue = (int(values[uin]) + 10000) % 20000
            k = newest - ((newest - residue) % 20000)
            if k <= shown:
                continue
            # Samples shown + 1 .. k were first visible now; one latency per packet part.
            first = shown + 1
            while first <= k:
                packet = first // stream.samples
                last = min(k, (packet + 1) * stream.samples - 1)
                weighted.append((max(0, written_us - handed[packet]) / 1000.0, last - first + 1))
                first = last + 1
            shown = k
    weighted.sort()
    return weighted


def percentile(weighted, fraction):
    total = sum(count for _, count in weighted)
    target = fraction * total
    running = 0
    for value, count in weighted:
        running += count
        if running >= target:
            return value
    return float("nan")


def strace_summary(path):
    """(calls per syscall name, total calls) from a strace -c summary."""
    calls = {}
    with open(path) as summary:
        for line in summary:
            parts = line.split()
            if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    return calls


def run_once(args, stream, index):
    work = tempfile.mkdtemp(prefix="acqd-versus-cat-")
    daemon_dir = os.path.join(work, "acqd")
    cat_dir = os.path.join(work, "cat")
    for folder in ("settings", "logs", "data"):
        os.makedirs(os.path.join(daemon_dir, folder))
    os.makedirs(os.path.join(cat_dir, "capture"))
    with open(os.path.join(daemon_dir, "settings", "Types.txt"), "w") as types:
        types.write(json.dumps([{"type": 1, "subType": 1, "dataFormat": args.layout}]))
    with open(os.path.join(daemon_dir, "settings", "measuringFrequency.txt"), "w") as frequency:
        frequency.write(json.dumps({"1": 1000000 // stream.period}))
    processes = []
    try:
        sims = {}
        for side, folder in (("acqd", daemon_dir), ("cat", cat_dir)):
            config = os.path.join(folder, "sim.json")
            sim_config(config, os.path.join(folder, "devices"), args, stream)
            out = open(os.path.join(folder, "sim.out"), "w")
            command = [args.sim, "--config", config]
            if side == "acqd":
                command += ["--handover-log", os.path.join(folder, "handover.csv")]
            sims[side] = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
            processes.append(sims[side])
        links = lambda folder: sorted(os.listdir(os.path.join(folder, "devices")))
        for folder in (daemon_dir, cat_dir):
            wait_for(lambda: os.path.isdir(os.path.join(folder, "devices")) and
                     len(links(folder)) == args.sensors, "the simulated sensors")

        daemon = subprocess.Popen([args.acqd, "--device-dir", "devices"], cwd=daemon_dir,
                                  stdout=open(os.path.join(daemon_dir, "acqd.out"), "w"),
                                  stderr=subprocess.STDOUT)
        processes.append(daemon)
        cats = []
        for link in links(cat_dir):
            source = open(os.path.join(cat_dir, "devices", link), "rb")
            target = open(os.path.join(cat_dir, "capture", link), "wb")
            cats.append(subprocess.Popen(["cat"], stdin=source, stdout=target))
            source.close()
            target.close()
        processes.extend(cats)

        uins = [1001 + i for i in range(args.sensors)]
        sensor_list = os.path.join(daemon_dir, "settings", "sensorList.txt")

        def listed():
            try:
                with open(sensor_list) as text:
                    return {e["uin"] for e in json.loads(text.read())} >= set(uins)
            except (OSError, ValueError):
                return False

        def stops_written():  # the stop command after each identification went out
            count = 0
            logs = os.path.join(daemon_dir, "logs")
            for name in os.listdir(logs):
                with open(os.path.join(logs, name), errors="replace") as log:
                    count += len(re.findall(r"To UIN \d+-9 bytes: 3A [0-9A-F]+ 43 ", log.read()))
            return count >= args.sensors

        wait_for(listed, "every sensor in sensorList.txt")
        wait_for(stops_written, "the stop command after each identification")

        def request(entries):
            settings = os.path.join(daemon_dir, "settings")
            with open(os.path.join(settings, ".next"), "w") as text:
                text.write(json.dumps(entries))
            os.rename(os.path.join(settings, ".next"), os.path.join(settings, "sensorSettings.txt"))
            wait_for(lambda: not os.path.exists(os.path.join(settings, "sensorSettings.txt")),
                     "acqd to take sensorSettings.txt")

        tracers = []
        if args.strace:
            for name, pid in (("acqd", daemon.pid), ("cat", cats[0].pid)):
                output = os.path.join(work, f"strace-{name}.txt")
                tracers.append((name, output, subprocess.Popen(
                    ["strace", "-c", "-f", "-o", output, "-p", str(pid)],
                    stderr=subprocess.DEVNULL)))
            time.sleep(0.5)  # strace attaches asynchronously; nothing is measured before it

        # Both sides are measured over the same window: from just before the start to the end
        # of the streams.
        daemon_times0 = run_times_ns(daemon.pid)
        cat_times0 = [run_times_ns(c.pid) for c in cats]
        start = "0000000053030101" + "01"
        entries = {str(uin): {"start": 1, "fileName": f"uin{uin}", "command": start,
                              "structFormat": args.layout} for uin in uins}
        for link in links(cat_dir):
            port = os.open(os.path.join(cat_dir, "devices", link), os.O_WRONLY | os.O_NOCTTY)
            os.write(port, START_FRAME)
            os.close(port)
        request(entries)

        watch = CurDataWatch(os.path.join(daemon_dir, "settings", "CurData.txt"))
        recordings = [os.path.join(daemon_dir, "data", f"uin{uin}.dat") for uin in uins]
        captures = [os.path.join(cat_dir, "capture", link) for link in links(cat_dir)]
        wanted_bytes = stream.records * stream.record_size
        capture_bytes = stream.packets * stream.frame

        def size(path):
            return os.path.getsize(path) if os.path.exists(path) else 0

        def streams_done():
            watch.poll()
            daemon_done = all(size(p) >= wanted_bytes - stream.held_at_most for p in recordings)
            return daemon_done and all(size(p) >= capture_bytes for p in captures)

        try:
            wait_for(streams_done, "the streams to end", timeout=args.seconds * 3 + 30, step=0.01)
        except Failure:
            args.keep = True
            for path, wanted in [(p, wanted_bytes) for p in recordings] + \
                                [(p, capture_bytes) for p in captures]:
                if size(path) < wanted - (stream.held_at_most if path in recordings else 0):
                    print(f"  short: {path}: {size(path)} of {wanted} bytes")
            dropped = []
            for side, folder in (("acqd", daemon_dir), ("cat", cat_dir)):
                stop(sims[side])  # a simulator names its dropped packets as it ends
                with open(os.path.join(folder, "sim.out")) as out:
                    dropped += [f"  {side} side: {line.strip()}" for line in out if "dropped" in line]
            print("\n".join(dropped))
            if dropped:
                raise SenderBehind(f"run {index}: not valid: the simulators fell behind (the "
                                   "machine is overloaded) and dropped packets")
            raise
        daemon_cpu = cpu_seconds_between(daemon_times0, run_times_ns(daemon.pid), "acqd")
        cat_cpu = sum(cpu_seconds_between(before, run_times_ns(c.pid), "cat")
                      for before, c in zip(cat_times0, cats))
        request({str(uin): {"start": 0} for uin in uins})  # writes what acqd still holds
        watch.poll()
        rss = status_kb(daemon.pid, "VmRSS")
        peak = status_kb(daemon.pid, "VmHWM")
        for _, _, tracer in tracers:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(10)

        arrivals = {uin: [] for uin in uins}
        with open(os.path.join(daemon_dir, "handover.csv")) as handover:
            for line in handover:
                serial, packet, us = line.strip().split(",")
                handed = arrivals[1000 + int(serial[3:])]
                if int(packet) == len(handed):  # packets go out in order
                    handed.append(int(us))

        for process in [daemon] + cats:
            stop(process)
        status = daemon.returncode
        checked = [check_recording(p, stream) if os.path.exists(p) else (0, False)
                   for p in recordings]
        captured = sum(size(p) for p in captures)
        weighted = latencies_ms(watch, arrivals, stream)
        rewrites = [t for t, _ in watch.seen]
        intervals = sorted((b - a) / 1000.0 for a, b in zip(rewrites, rewrites[1:]))
        result = {
            "acqd_cpu": daemon_cpu, "cat_cpu": cat_cpu, "rss": rss, "peak": peak,
            "records": sum(c for c, _ in checked), "exact": all(e for _, e in checked),
            "captured": captured, "status": status,
            "p50": percentile(weighted, 0.5), "p99": percentile(weighted, 0.99),
            "max": weighted[-1][0] if weighted else float("nan"),
            "cycle": statistics.median(intervals) if intervals else float("nan"),
            "cycle_max": intervals[-1] if intervals else float("nan"),
        }
        print(f"run {index}: acqd {daemon_cpu:5.2f} s CPU, cat {cat_cpu:5.2f} s, ratio "
              f"{daemon_cpu / max(cat_cpu, 1e-9):4.2f}; RSS {rss} kB (peak {peak} kB); records "
              f"{result['records']}/{stream.records * args.sensors} "
              f"{'identical' if result['exact'] else 'DIFFERENT'}; cat bytes "
              f"{captured}/{capture_bytes * args.sensors}; CurData latency ms p50 "
              f"{result['p50']:.0f} p99 {result['p99']:.0f} max {result['max']:.0f} (rewritten "
              f"every {result['cycle']:.0f} ms, at most {result['cycle_max']:.0f}); "
              f"acqd exit {status}", flush=True)
        for name, output, _ in tracers:
            calls = strace_summary(output)
            reads = calls.get("read", 0)
            listing = ", ".join(f"{n} {c}" for n, c in
                                sorted(calls.items(), key=lambda item: -item[1])[:10])
            print(f"  strace -c -f {name}: {sum(calls.values())} calls, "
                  f"{sum(calls.values()) / max(reads, 1):.2f} per read; {listing}")
        return result
    finally:
        for process in reversed(processes):
            stop(process)
        if args.keep:
            print(f"  kept {work}")
        else:
            subprocess.run(["rm", "-rf", work])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--acqd", help="the daemon to measure (default: BUILD/acqd)")
    parser.add_argument("--sensors", type=int, default=10)
    parser.add_argument("--line-rate", type=int, default=300000, help="bytes per second and line")
    parser.add_argument("--pacing", type=int, default=5, help="sender hand-over interval, ms")
    parser.add_argument("--seconds", type=int, default=15)
    parser.add_argument("--layout", choices=sorted(LAYOUTS), default="int32")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--strace", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    args.acqd = os.path.abspath(args.acqd or os.path.join(args.build, "acqd"))
    args.sim = os.path.abspath(os.path.join(args.build, "acqd-sim"))
    for program in (args.acqd, args.sim):
        if not os.access(program, os.X_OK):
            sys.exit(f"versus_cat: {program} is missing (build it first)")
    if args.sensors < 1 or args.sensors > 64 or args.line_rate < 1:
        sys.exit("versus_cat: --sensors 1..64 and a positive --line-rate")

    stream = Stream(args)
    print(f"{args.sensors} sensors, {args.layout} x {stream.samples} samples, period "
          f"{stream.period} us (= grid), line {args.line_rate} B/s, pacing {args.pacing} ms, "
          f"{stream.packets} packets ({stream.packets * stream.samples * stream.period / 1e6:.1f} s)"
          f" per sensor, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}", flush=True)
    results = []
    try:
        for index in range(1, args.runs + 1):
            try:
                results.append(run_once(args, stream, index))
            except SenderBehind as behind:
                print(behind, flush=True)
    except Failure as failure:
        sys.exit(f"versus_cat: {failure}")
    if len(results) > 1:
        median = lambda key: statistics.median(r[key] for r in results)
        ratios = [r["acqd_cpu"] / max(r["cat_cpu"], 1e-9) for r in results]
        print(f"median of {len(results)}: acqd {median('acqd_cpu'):.2f} s, cat "
              f"{median('cat_cpu'):.2f} s, ratio {statistics.median(ratios):.2f}; RSS "
              f"{median('rss'):.0f} kB; CurData p99 {median('p99'):.0f} ms")
    good = bool(results) and all(r["exact"] and r["status"] == 0 for r in results)
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main()
