#!/usr/bin/python3
"""Power cuts: acqd records onto an ext4 disk in the QEMU guest of hw_test.py, and QEMU is killed.

Each cut: a fresh ext4 image made on the host (mkfs.ext4, default mount options in the guest) is
the guest's virtio disk and its data/ folder; both sensors record (100 and 1,000 samples/s, 8-,
12- and 16-byte records, taking turns over the cuts); at a random moment the host kills
QEMU (SIGKILL: the guest's page cache is gone, the image keeps what its disk had completed) and
notes how far the simulator's sample log had got.  On a copy of the image the journal is replayed
(e2fsck -E journal_only) and the files are read without mounting (debugfs dump).  Each file:
- at most --loss-bound seconds lost against what the sensor had sent by the cut;
- every record, up to where a crash's mark begins (a torn record, a run of zero records), is the
  sample the sensor sent for it, record by record;
- readable by acqd-dump and read_recordings: as it is where the readers read what a crash
  leaves (they then have a strict mode), else as the repair leaves it.
Then a second boot on the killed image records anew into each file and stops in order: the file
must hold the first recording's valid records followed by the whole new recording, the tail
repair logged with the bytes it cut.

Prints a table of seconds lost per cut and file; --measure-only reports without failing on the
loss bound (for measuring a daemon that does not sync).
"""

import argparse
import inspect
import os
import queue
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no compiled cache in the source tree
import hw_test as hw  # noqa: E402

# (samples per second) -> (data type in the start command, sample period = grid step in us)
RATES = {100: ("01", 10000), 1000: ("03", 1000)}
# (record bytes) -> (structFormat and simulator layout, values per record)
LAYOUTS = {8: ("int32", 1), 12: ("2i32", 2), 16: ("3i32", 3)}
# The sensors' (rate, record size) per cut, in turn: within four cuts every rate meets every
# record size.  Both sensors of a cut share a rate: the daemon records all sensors on one grid.
PAIRS = [((100, 8), (100, 12)), ((1000, 16), (1000, 8)), ((100, 16), (100, 12)), ((1000, 12), (1000, 16))]
BOOT_DEADLINE_S = 240
SAMPLES_PER_PACKET = 10


def sector_zero_tail(data, end, record):
    """True when the record ending at `end` straddles a 512-byte boundary and is zero from it on."""
    boundary = (end - 1) // 512 * 512
    return end >= record and boundary > end - record and not any(data[boundary:end])


def valid_length(data, record):
    """The bytes in front of a crash's mark, by the daemon's own rule (a torn record; a run of two
    or more all-zero records, with a record only partly written in front of it)."""
    whole = len(data) - len(data) % record
    start = whole
    while start >= record and not any(data[start - record:start]):
        start -= record
    if (whole - start) // record < 2:
        return whole
    return start - record if sector_zero_tail(data, start, record) else start


def parse(data, record):
    values = LAYOUTS[record][1]
    return [struct.unpack_from(f"<I{values}f", data, at) for at in range(0, len(data) - record + 1, record)]


def matches(records, sent, grid, what):
    """Record i is sample i: its time i grid steps, its values the sample's."""
    if len(records) > len(sent):
        raise hw.Failure(f"{what}: {len(records)} records, only {len(sent)} samples sent")
    for i, record in enumerate(records):
        time_us, values = sent[i]
        if record[0] != i * grid or time_us != i * grid or list(record[1:]) != [float(v) for v in values]:
            raise hw.Failure(f"{what} record {i}: {record}, sent ({time_us}, {values})")


def run_checked(command):
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def read_disk(image, names, work, replay):
    """The files `names` from the root of the ext4 image, read without mounting; with `replay`,
    from a copy whose journal was replayed first.  A file that is not there reads as None."""
    if replay:
        copy = image + ".replayed"
        shutil.copyfile(image, copy)
        code, output = run_checked(["e2fsck", "-y", "-E", "journal_only", copy])
        if code >= 4:
            raise hw.Failure(f"e2fsck could not replay the journal ({code}): {output.strip()}")
        image = copy
    files = {}
    for name in names:
        out = os.path.join(work, f"dump-{name}")
        if os.path.exists(out):
            os.remove(out)
        code, output = run_checked(["debugfs", "-R", f"dump -p /{name} {out}", image])
        files[name] = open(out, "rb").read() if code == 0 and os.path.exists(out) else None
    return files


class Readers:
    """acqd-dump and the Python package's read_recordings on a file."""

    def __init__(self, dump, python_dir):
        self.dump = dump
        sys.path.insert(0, python_dir)
        from acqd import read_recordings  # noqa: E402 (the project's package, found above)
        self.read_recordings = read_recordings
        _, usage = run_checked([dump, "--help"])
        # Readers that read what a crash leaves have a strict mode to refuse it.
        self.tolerant = "--strict" in usage and "strict" in inspect.signature(read_recordings).parameters

    def check(self, path, values, want_records):
        result = subprocess.run([self.dump, "--csv", path], capture_output=True, text=True)
        if result.returncode != 0:
            raise hw.Failure(f"acqd-dump refuses {os.path.basename(path)}: {result.stderr.strip()[:300]}")
        lines = len(result.stdout.splitlines()) - 1  # the header
        if lines != want_records:
            raise hw.Failure(f"acqd-dump: {lines} records of {os.path.basename(path)}, {want_records} valid")
        recordings = self.read_recordings(path, values=values)
        got = sum(len(r) for r in recordings)
        if got != want_records:
            raise hw.Failure(f"read_recordings: {got} records of {os.path.basename(path)}, {want_records} valid")


class PowerCuts:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.rng = random.Random(args.seed)
        self.rows = []   # (cut, which, rate, record, seconds lost, what the tail held)
        self.notes = []
        self.loss_failures = []  # of the current cut
        self.readers = Readers(args.dump, args.python)
        guest_files = hw.fetch(args.cache)
        self.kernel = os.path.join(guest_files, "vmlinuz")
        self.initramfs = os.path.join(self.work, "initramfs.cpio")
        hw.build_initramfs(self.initramfs, os.path.join(guest_files, "busybox"), guest_files,
                           args.acqd, args.init)

    def boot(self, name, mode, pair, image, answer):
        """Boots the guest in `mode` on `image` with the sensors of `pair`; `answer(line, guest,
        sim)` answers its asks and returns True once the boot is over.  Returns the simulator."""
        cmdline = [f"acqd_hw_mode={mode}"]
        keys = {}
        for which, (rate, record) in zip(("A", "B"), pair):
            data_type, period = RATES[rate]
            layout = LAYOUTS[record][0]
            cmdline += [f"acqd_hw_type_{which.lower()}={data_type}", f"acqd_hw_format_{which.lower()}={layout}"]
            keys[which] = f"period={period},layout={layout}"
        tmp = tempfile.mkdtemp(prefix="acqd-powercut-")
        guest = sim = None
        try:
            guest = hw.Guest(self.args, self.work, tmp, self.kernel, self.initramfs, " ".join(cmdline),
                             image, name)
            sim = hw.Sim(self.args.sim, guest.sockets, os.path.join(self.work, f"{name}-sim.log"),
                         10000, SAMPLES_PER_PACKET, keys)
            deadline = time.monotonic() + BOOT_DEADLINE_S
            while True:
                try:
                    line = guest.lines.get(timeout=max(1, deadline - time.monotonic()))
                except queue.Empty:
                    raise hw.Failure(f"{name}: the guest did not finish in time")
                if line is None:
                    raise hw.Failure(f"{name}: the guest's console ended early")
                line = line[line.find("@@"):] if "@@" in line else ""
                parts = line.split()
                if len(parts) >= 3 and parts[0] == "@@" and parts[2] == "fail":
                    raise hw.Failure(f"{name}: guest: {' '.join(parts[1:])}")
                if line and answer(line, guest, sim):
                    return sim
        finally:
            if sim:
                sim.stop()
            if guest:
                guest.stop()
            shutil.rmtree(tmp, ignore_errors=True)

    def cut(self, number):
        pair = PAIRS[number % len(PAIRS)]
        image = os.path.join(self.work, f"cut{number}.img")
        # 4 KiB blocks as on a user's disk (a small image would get 1 KiB ones); the inode tables
        # are written here, not by the guest's background initialisation.
        hw.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                image, "64M"])
        lo, hi = self.args.cut_after
        after = self.rng.uniform(lo, hi)
        mark = {}

        def at_cut(line, guest, sim):
            if line.startswith("@@ask cut"):
                time.sleep(after)  # the random moment of the power cut
                mark["log_bytes"] = os.path.getsize(sim.log)
                guest.process.kill()
                guest.process.wait()
                return True
            return False

        sim = self.boot(f"cut{number}-record", "record", pair, image, at_cut)
        files = read_disk(image, ["a.dat", "b.dat"], self.work, replay=True)
        kept, cut = {}, {}
        failures = []
        for which, (rate, record) in zip(("A", "B"), pair):
            try:
                kept[which] = self.check_cut(number, which, rate, record, files, sim, mark["log_bytes"], after)
                cut[which] = len(files[f"{which.lower()}.dat"] or b"") - len(kept[which])
            except hw.Failure as error:
                failures.append(f"cut {number} {which}: {error}")
        if failures:
            raise hw.Failure("; ".join(failures))
        self.append(number, pair, image, kept, cut)
        if self.loss_failures:
            failures, self.loss_failures = self.loss_failures, []
            raise hw.Failure("; ".join(failures))

    def check_cut(self, number, which, rate, record, files, sim, log_bytes, after):
        name = f"{which.lower()}.dat"
        data = files[name] or b""
        _, grid = RATES[rate]
        sent = sim.samples_per_start(hw.SERIAL[which], up_to=log_bytes, all_values=True)
        sent = sent[-1] if sent else []
        keep = valid_length(data, record)
        records = parse(data[:keep], record)
        what = f"cut {number} {name}"
        matches(records, sent, grid, what)
        lost = (len(sent) - len(records)) / rate
        tail = f"{len(data) - keep} bytes cut" if keep < len(data) else "clean"
        if files[name] is None:
            tail = "no file"
        self.rows.append((number, which, rate, record, after, lost, tail))
        if not self.args.measure_only and lost > self.args.loss_bound:
            # Reported after the second boot, which checks the repair whatever was lost.
            self.loss_failures.append(f"{what}: {lost:.2f} s lost ({len(records)} of {len(sent)} samples "
                                      f"on the disk, more than {self.args.loss_bound} s)")
        if files[name] is not None:
            path = os.path.join(self.work, f"cut{number}-{name}")
            with open(path, "wb") as out:
                out.write(data if self.readers.tolerant else data[:keep])
            self.readers.check(path, LAYOUTS[record][1], len(records))
        return data[:keep]

    def append(self, number, pair, image, kept, cut):
        mark = {}

        def at_mark(line, guest, sim):
            if line.startswith("@@ask mark"):
                mark["sent"] = {w: len(sim.samples_per_start(hw.SERIAL[w])[-1]) for w in ("A", "B")}
                guest.answer("ok")
            elif line.startswith("@@ append repaired"):
                mark["repaired"] = line[len("@@ append repaired"):]
            elif line.startswith("@@ end ok"):
                guest.process.wait(timeout=60)
                return True
            return False

        sim = self.boot(f"cut{number}-append", "append", pair, image, at_mark)
        files = read_disk(image, ["a.dat", "b.dat"], self.work, replay=False)
        for which, (rate, record) in zip(("A", "B"), pair):
            name = f"{which.lower()}.dat"
            data = files[name] or b""
            what = f"cut {number} {name} after the second boot"
            old = kept[which]
            if len(data) % record or not data.startswith(old):
                raise hw.Failure(f"{what}: {len(data)} bytes, not the {len(old)} valid bytes of the cut "
                                 "followed by whole records")
            _, grid = RATES[rate]
            sent = sim.samples_per_start(hw.SERIAL[which], all_values=True)[-1]
            new = parse(data[len(old):], record)
            matches(new, sent, grid, what)
            # What was still on its way through the emulated converter at the stop may be missing.
            if len(new) < mark["sent"][which] - rate // 4:
                raise hw.Failure(f"{what}: {len(new)} records, {mark['sent'][which]} samples sent")
            repaired = f"{name}: {cut[which]} bytes cut from its end"
            if cut[which] and repaired not in mark.get("repaired", ""):
                raise hw.Failure(f"{what}: the daemon's log does not say '{repaired}'")
            path = os.path.join(self.work, f"cut{number}-append-{name}")
            with open(path, "wb") as out:
                out.write(data)
            self.readers.check(path, LAYOUTS[record][1], len(data) // record)
        self.notes.append(f"cut {number}: repairs logged by the second boot:{mark.get('repaired', '')}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--acqd", required=True, help="statically linked acqd")
    parser.add_argument("--sim", required=True, help="acqd-sim")
    parser.add_argument("--dump", required=True, help="acqd-dump")
    parser.add_argument("--python", default=os.path.join(here, "..", "..", "python"),
                        help="folder of the acqd Python package")
    parser.add_argument("--cache", required=True, help="folder for the downloaded packages")
    parser.add_argument("--work", required=True, help="folder for this run's files (made anew)")
    parser.add_argument("--init", default=os.path.join(here, "guest_init.sh"))
    parser.add_argument("--cuts", type=int, default=4, help="power cuts (default 4)")
    parser.add_argument("--cut-after", type=lambda s: tuple(float(x) for x in s.split(":")), default=(1.0, 6.0),
                        metavar="LO:HI", help="seconds of recording before the cut, drawn from LO..HI (default 1:6)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the cut moments (default: random)")
    parser.add_argument("--loss-bound", type=float, default=1.0, help="seconds a file may lose (default 1)")
    parser.add_argument("--measure-only", action="store_true", help="report the loss, do not fail on it")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    started = time.monotonic()
    failed = []
    try:
        cuts = PowerCuts(args)
        print(f"powercut: seed {args.seed}; readers {'tolerant' if cuts.readers.tolerant else 'strict: checked on the files as repaired'}",
              flush=True)
        for number in range(args.cuts):
            try:
                cuts.cut(number)
                print(f"powercut: cut {number}: passed", flush=True)
            except (hw.Failure, OSError, subprocess.SubprocessError, KeyError, IndexError) as error:
                failed.append(number)
                print(f"powercut: cut {number}: FAILED: {error}", flush=True)
    except (hw.Failure, OSError, subprocess.SubprocessError) as error:
        print(f"powercut: FAILED before the cuts: {error}")
        return 1
    print("powercut: cut sensor rate/s record cut-after-s lost-s tail")
    for number, which, rate, record, after, lost, tail in cuts.rows:
        print(f"powercut: {number:3} {which:6} {rate:6} {record:6} {after:10.1f} {lost:6.2f} {tail}")
    for note in cuts.notes:
        print(f"powercut: {note}")
    print(f"powercut: {time.monotonic() - started:.0f} s in all; files in {args.work}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
