#!/usr/bin/python3
"""acqd on the kernel's own FTDI driver: a QEMU guest with two emulated FTDI converters.

Boots Debian's kernel under qemu-system-x86_64 (TCG) with a small initramfs (busybox, the USB and
ftdi_sio modules, a statically linked acqd and tests/hw/guest_init.sh as init).  Each converter's
serial line is a unix socket that acqd-sim connects to, so the simulator's sample log is the
truth for every recording.  The guest prints its observations as "@@ <scenario> <key> <value>"
lines and asks for host actions with "@@ask ..."; this script answers them (QMP device_del and
device_add, restarting the simulator), then checks each scenario and exits with 1 if any fails.

Kernel and busybox are Debian packages fetched with `apt-get download` into --cache and unpacked
with `dpkg-deb -x`; nothing is installed on the host.  A QEMU that cannot start is a failure.
"""

import argparse
import glob
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

SERIAL_A = "ACQDHW01"
SERIAL_B = "ACQD-HW-LONG-SERIAL-02"  # longer than the 15 characters of the device-info record
UIN = {"A": 5001, "B": 5002}
SERIAL = {"A": SERIAL_A, "B": SERIAL_B}
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio",
           # the virtio disk and ext4 of the power-cut runs (powercut_test.py)
           "virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
           "virtio_blk", "crc16", "mbcache", "jbd2", "crc32c_generic", "ext4"]
SLOW_PERIOD_US = 10000  # 100 samples/s, the grid step of data type 1
FAST_PERIOD_US = 50     # 20,000 samples/s, the grid step of data type 2
RUN_DEADLINE_S = 900


class Failure(Exception):
    pass


# --- Kernel, busybox and the initramfs --------------------------------------------------------

def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def kernel_package():
    """The versioned image package that linux-image-amd64 currently depends on."""
    for line in run(["apt-cache", "depends", "linux-image-amd64"]).splitlines():
        line = line.strip()
        if line.startswith("Depends:") and "linux-image-" in line:
            return line.split()[1]
    raise Failure("apt-cache names no image package for linux-image-amd64")


def fetch(cache):
    """Downloads (once) the kernel image and busybox-static packages into `cache`, unpacks them
    and keeps what the guest needs in cache/guest-<kernel version>/: vmlinuz, busybox and the
    modules as plain .ko files.  Returns that folder."""
    os.makedirs(cache, exist_ok=True)
    image = kernel_package()
    version = image[len("linux-image-"):]
    kept = os.path.join(cache, f"guest-{version}")
    if os.path.exists(os.path.join(kept, "complete")) and all(
            os.path.exists(os.path.join(kept, f"{name}.ko")) for name in MODULES):
        return kept
    wanted = {image: f"{image}_*.deb", "busybox-static": "busybox-static_*.deb"}
    missing = [name for name, pattern in wanted.items() if not glob.glob(os.path.join(cache, pattern))]
    if missing:
        print(f"hw: downloading {' '.join(missing)}", flush=True)
        run(["apt-get", "download", *missing], cwd=cache)
    shutil.rmtree(kept, ignore_errors=True)
    os.makedirs(kept)
    with tempfile.TemporaryDirectory(dir=cache) as unpacked:
        for pattern in wanted.values():
            run(["dpkg-deb", "-x", sorted(glob.glob(os.path.join(cache, pattern)))[-1], unpacked])
        kernel = os.path.join(unpacked, "boot", f"vmlinuz-{version}")
        if not os.path.exists(kernel):
            raise Failure(f"no boot/vmlinuz-{version} in {image}")
        shutil.copy(kernel, os.path.join(kept, "vmlinuz"))
        shutil.copy(os.path.join(unpacked, "bin", "busybox"), os.path.join(kept, "busybox"))
        modules = os.path.join(unpacked, "lib", "modules", version, "kernel")
        for name in MODULES:
            with open(os.path.join(kept, f"{name}.ko"), "wb") as out:
                out.write(find_module(modules, name))
    open(os.path.join(kept, "complete"), "w").close()
    return kept


def find_module(modules, name):
    """The module file; a compressed one is decompressed, since busybox insmod wants plain .ko."""
    for suffix in (".ko", ".ko.xz", ".ko.zst"):
        found = glob.glob(os.path.join(modules, "**", name + suffix), recursive=True)
        if found:
            path = found[0]
            if suffix == ".ko":
                return open(path, "rb").read()
            tool = {".ko.xz": "xz", ".ko.zst": "zstd"}[suffix]
            return subprocess.run([tool, "-dc", path], check=True, capture_output=True).stdout
    raise Failure(f"module {name} not in the kernel package")


class Cpio:
    """An uncompressed newc archive, built in memory (no root needed for device nodes)."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = [self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
        self.inode += 1
        self.data += b"070701" + b"".join(b"%08X" % f for f in fields) + name_bytes
        self.data += b"\0" * (-len(self.data) % 4) + body
        self.data += b"\0" * (-len(self.data) % 4)

    def dir(self, name):
        self._entry(name, 0o040755)

    def file(self, name, body, mode=0o644):
        self._entry(name, 0o100000 | mode, body)

    def chardev(self, name, major, minor):
        self._entry(name, 0o020600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def build_initramfs(path, busybox, modules, acqd, init_script):
    archive = Cpio()
    for name in ["bin", "dev", "etc", "lib", "lib/modules", "proc", "sys", "tmp", "home",
                 "work", "work/settings", "work/logs", "work/data"]:
        archive.dir(name)
    archive.chardev("dev/console", 5, 1)
    archive.file("bin/busybox", open(busybox, "rb").read(), 0o755)
    archive.file("bin/acqd", open(acqd, "rb").read(), 0o755)
    archive.file("init", open(init_script, "rb").read(), 0o755)
    powercut = os.path.join(os.path.dirname(init_script), "guest_powercut.sh")
    archive.file("powercut.sh", open(powercut, "rb").read(), 0o755)
    for name in MODULES:
        archive.file(f"lib/modules/{name}.ko", open(os.path.join(modules, f"{name}.ko"), "rb").read())
    archive.file("etc/passwd", b"root:x:0:0:root:/:/bin/sh\nacqd:x:1000:1000:acqd:/home/acqd:/bin/sh\n")
    archive.file("etc/group", b"root:x:0:\ndialout:x:20:acqd\nacqd:x:1000:\n")
    archive.file("work/settings/Types.txt", b'[{"type": 1, "subType": 1, "dataFormat": "int32"}]')
    archive.file("work/settings/measuringFrequency.txt", b'{"1": 100, "2": 20000, "3": 1000}')
    with open(path, "wb") as out:
        out.write(archive.finish())


# --- The simulator and its sample log ----------------------------------------------------------

class Sim:
    """acqd-sim serving both sensors on the converters' sockets, logging to `log`."""

    def __init__(self, program, sockets, log, period_us, samples, keys=None):
        """`keys` maps "A" and "B" to more sensor keys ("layout=2i32,period=1000")."""
        self.log = log
        args = [program, "--log", log, "--line-rate", "0"]
        for which in ("A", "B"):
            more = f",{keys[which]}" if keys and keys.get(which) else ""
            args += ["--sensor", f"serial={SERIAL[which]},uin={UIN[which]},id={1 if which == 'A' else 2},"
                     f"period={period_us},samples={samples},socket={sockets[which]}{more}"]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def lines(self, up_to=None):
        """The log's complete lines; with `up_to`, only those within its first `up_to` bytes."""
        try:
            with open(self.log) as log:
                text = log.read() if up_to is None else log.read(up_to)
        except FileNotFoundError:
            return []
        return text[: text.rfind("\n") + 1].splitlines()

    def count(self, prefix):
        return sum(1 for line in self.lines() if line.startswith(prefix))

    def samples_per_start(self, serial, up_to=None, all_values=False):
        """For each start command of `serial`: the (time, value) samples sent after it (within the
        log's first `up_to` bytes); with `all_values`, (time, (v0, ...)) with every value."""
        runs = []
        for line in self.lines(up_to):
            if line.startswith(f"start,{serial},"):
                runs.append([])
            elif line.startswith(f"sample,{serial},") and runs:
                fields = line.split(",")
                values = tuple(int(v) for v in fields[3:]) if all_values else int(fields[3])
                runs[-1].append((int(fields[2]), values))
        return runs

    def identified_after(self, serial, since_line):
        """An identification answer at or after line `since_line`, followed by a stop command."""
        lines = self.lines()[since_line:]
        answer = next((i for i, line in enumerate(lines) if line.startswith(f"ident,{serial},")), None)
        if answer is None:
            return False
        return any(line.startswith(f"command,{serial},43 ") for line in lines[answer:])


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.02)


# --- QEMU ---------------------------------------------------------------------------------------

class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rw")
        self.events = []
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise Failure("QMP connection closed")
        return json.loads(line)

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = self._read()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise Failure(f"QMP {name}: {reply['error']}")
            elif "return" in reply:
                return reply["return"]

    def wait_event(self, name, seconds):
        deadline = time.monotonic() + seconds
        self.sock.settimeout(seconds)
        while not any(e["event"] == name for e in self.events):
            if time.monotonic() > deadline:
                raise Failure(f"no QMP event {name}")
            self.events.append(self._read())
        self.events = [e for e in self.events if e["event"] != name]


class Guest:
    def __init__(self, args, work, tmp, kernel, initramfs, cmdline="", disk=None, name="console"):
        """`cmdline` is added to the kernel's command line; `disk` is a raw image file the guest
        gets as its virtio disk /dev/vda; `name` names the console's log file in `work`."""
        self.sockets = {w: os.path.join(tmp, f"{w.lower()}.sock") for w in ("A", "B")}
        self.qmp_path = os.path.join(tmp, "qmp.sock")
        self.dump = os.path.join(work, "guest.tar")
        command = [
            "qemu-system-x86_64", "-machine", "accel=tcg", "-m", "256", "-nodefaults",
            "-display", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", f"console=ttyS0 loglevel=4 panic=-1 acqd_hw_a={SERIAL_A} acqd_hw_b={SERIAL_B} {cmdline}",
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-chardev", f"file,id=dump,path={self.dump}", "-serial", "chardev:dump",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
        ]
        if disk:
            # A killed QEMU leaves in the image what the guest's disk had completed; the host's
            # own syncs would only make the run slower (cache=unsafe).
            command += ["-drive", f"file={disk},if=virtio,format=raw,cache=unsafe"]
        for which in ("A", "B"):
            command += ["-chardev", f"socket,id=line{which},path={self.sockets[which]},server=on,wait=off"]
            command += ["-device", self.converter(which)]
        self.console_log = open(os.path.join(work, f"{name}.log"), "w")
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, errors="replace")
        except OSError as error:
            raise Failure(f"QEMU could not start: {error} (scripts/install-deps.sh installs qemu-system-x86)")
        self.lines = queue.Queue()
        threading.Thread(target=self._read_console, daemon=True).start()
        try:
            wait_until(lambda: os.path.exists(self.qmp_path) and all(map(os.path.exists, self.sockets.values()))
                       or self.process.poll() is not None, 60, "QEMU to open its sockets")
        except Failure:
            self.process.kill()
            raise
        if self.process.poll() is not None:
            raise Failure(f"QEMU could not start (exit {self.process.returncode}): {self.process.stderr.read().strip()}")
        self.qmp = Qmp(self.qmp_path)

    @staticmethod
    def converter(which):
        return f"usb-serial,id=conv{which},bus=xhci.0,serial={SERIAL[which]},chardev=line{which}"

    def _read_console(self):
        for line in self.process.stdout:
            self.console_log.write(line)
            self.console_log.flush()
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def answer(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def unplug(self, which):
        self.qmp.command("device_del", id=f"conv{which}")
        self.qmp.wait_event("DEVICE_DELETED", 30)

    def plug(self, which):
        options = dict(item.split("=", 1) for item in self.converter(which).split(",")[1:])
        self.qmp.command("device_add", driver="usb-serial", **options)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


# --- The run --------------------------------------------------------------------------------------

class Run:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.results = {}   # (scenario, key) -> value
        self.marks = {}     # what the host noted when asked
        self.sims = {}      # phase -> Sim

    def serve(self, guest):
        """Answers the guest's asks and collects its results until it is done."""
        sim = self.sims["slow"]
        deadline = time.monotonic() + RUN_DEADLINE_S
        while True:
            try:
                line = guest.lines.get(timeout=max(1, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure("the guest did not finish in time")
            if line is None:
                raise Failure("the guest's console ended before the end of the run")
            marker = line.find("@@")
            if marker < 0:
                continue
            line = line[marker:]
            if line.startswith("@@ask "):
                what = line[len("@@ask "):].split()
                print(f"hw: guest asks: {' '.join(what)}", flush=True)
                guest.answer(self.act(guest, what, sim))
                sim = self.sims.get("fast", sim)
            elif line.startswith("@@ "):
                parts = line[3:].split(" ", 2)
                if len(parts) >= 2:
                    self.results[(parts[0], parts[1])] = parts[2] if len(parts) > 2 else ""
                if parts[:2] == ["end", "ok"]:
                    return

    def act(self, guest, what, sim):
        started = time.monotonic()
        if what[0] == "unplug":
            self.marks["unplug_sent"] = len(sim.samples_per_start(SERIAL_B)[-1])
            guest.unplug(what[1])
        elif what[0] == "plug":
            guest.plug(what[1])
        elif what[0] == "heard":
            # The guest has just unbound and bound the driver: the new port must be opened and
            # the sensor asked who it is, and must answer.
            base = sim.count(f"ident,{SERIAL_B},")
            try:
                wait_until(lambda: sim.count(f"ident,{SERIAL_B},") > base, 10, "an identification after the reset")
            except Failure:
                return "never"
            return f"{int((time.monotonic() - started) * 1000)}ms"
        elif what[0] == "fast":
            # New sensors at 20,000 samples/s: the converters go away with the old simulator's
            # lines and come back with the new one's; the answer waits for both identifications.
            sim.stop()
            fast = Sim(self.args.sim, guest.sockets, os.path.join(self.work, "sim-fast.log"), FAST_PERIOD_US, 50)
            self.sims["fast"] = fast
            for which in ("A", "B"):
                wait_until(lambda: fast.identified_after(SERIAL[which], 0), 60, f"sensor {which} identified again")
        elif what[0] == "mark":
            self.marks["sigterm_sent"] = {w: len(sim.samples_per_start(SERIAL[w])[-1]) for w in ("A", "B")}
        return "ok"

    def extract(self, guest):
        target = os.path.join(self.work, "guest")
        shutil.rmtree(target, ignore_errors=True)
        try:
            with tarfile.open(guest.dump) as archive:
                archive.extractall(target, filter="data") if hasattr(tarfile, "data_filter") else archive.extractall(target)
        except (tarfile.TarError, OSError) as error:
            raise Failure(f"the guest's results could not be read: {error}")
        return target

    def execute(self):
        guest_files = fetch(self.args.cache)
        kernel = os.path.join(guest_files, "vmlinuz")
        modules, busybox = guest_files, os.path.join(guest_files, "busybox")
        initramfs = os.path.join(self.work, "initramfs.cpio")
        build_initramfs(initramfs, busybox, modules, self.args.acqd, self.args.init)
        tmp = tempfile.mkdtemp(prefix="acqd-hw-")
        guest = None
        try:
            guest = Guest(self.args, self.work, tmp, kernel, initramfs)
            self.sims["slow"] = Sim(self.args.sim, guest.sockets, os.path.join(self.work, "sim-slow.log"),
                                    SLOW_PERIOD_US, 10)
            self.serve(guest)
            guest.process.wait(timeout=60)
            return self.extract(guest)
        finally:
            for sim in self.sims.values():
                sim.stop()
            if guest:
                guest.stop()
            shutil.rmtree(tmp, ignore_errors=True)


# --- The checks -------------------------------------------------------------------------------------

def records(path):
    data = open(path, "rb").read()
    if len(data) % 8:
        raise Failure(f"{os.path.basename(path)}: {len(data)} bytes, not whole 8-byte records")
    return [struct.unpack_from("<If", data, at) for at in range(0, len(data), 8)]


def compare(path, sent, period_us):
    """The records equal the samples sent, record by record: record i is sample i at i periods."""
    got = records(path)
    if not got:
        raise Failure(f"{os.path.basename(path)} is empty")
    if len(got) > len(sent):
        raise Failure(f"{os.path.basename(path)}: {len(got)} records, only {len(sent)} samples sent")
    for i, (time_us, value) in enumerate(got):
        want_time, want_value = sent[i]
        if time_us != i * period_us or want_time != i * period_us or value != float(want_value):
            raise Failure(f"{os.path.basename(path)} record {i}: ({time_us}, {value}), "
                          f"sent ({want_time}, {want_value})")
    return len(got)


class Checks:
    def __init__(self, run_, guest_dir):
        self.r = run_.results
        self.marks = run_.marks
        self.sims = run_.sims
        self.data = os.path.join(guest_dir, "work", "data")
        self.guest_dir = guest_dir
        self.notes = []

    def value(self, scenario, key):
        if (scenario, "fail") in self.r:
            raise Failure(f"guest: {self.r[(scenario, 'fail')]} failed")
        if (scenario, key) not in self.r:
            raise Failure(f"guest reported no '{key}'")
        return self.r[(scenario, key)]

    def log(self, folder):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.guest_dir, folder, "logs", "*.log"))):
            text += open(path, errors="replace").read()
        return text

    def s1(self):
        listed = self.value("1", "listed")
        for uin in UIN.values():
            if f'"uin":{uin},' not in listed:
                raise Failure(f"uin {uin} not in the sensor list {listed}")
        # Each port is open twice: once for writing and control, once for the reader's blocking
        # reads.  No other tty may be held.
        opened = self.value("1", "opened").split()
        ports = [self.value("1", "port-a"), self.value("1", "port-b")]
        if sorted(opened) != sorted(ports * 2):
            raise Failure(f"acqd holds {opened}, the converters are {ports} (each open twice)")
        if SERIAL_B not in self.log("work"):
            raise Failure(f"the log never names the long serial number {SERIAL_B}")

    def s2(self):
        for which in ("A", "B"):
            stty = self.value("2", f"stty-{which}").split()
            want = ["speed", "3000000", "cs8", "-cstopb", "-parenb", "crtscts", "-icanon", "-echo",
                    "-isig", "-opost", "-icrnl", "-ixon"]
            missing = [w for w in want if w not in stty]
            if missing:
                raise Failure(f"converter {which}: stty -a lacks {missing}: {' '.join(stty)}")
            if self.value("2", f"latency-{which}") != "1":
                raise Failure(f"converter {which}: latency timer {self.value('2', f'latency-{which}')} ms")

    def s3(self):
        slow, fast = self.sims["slow"], self.sims["fast"]
        a_slow = slow.samples_per_start(SERIAL_A)
        b_slow = slow.samples_per_start(SERIAL_B)
        counts = [compare(os.path.join(self.data, "a100.dat"), a_slow[0], SLOW_PERIOD_US),
                  compare(os.path.join(self.data, "b100.dat"), b_slow[0], SLOW_PERIOD_US)]
        for which in ("A", "B"):
            name = f"{which.lower()}20k.dat"
            counts.append(compare(os.path.join(self.data, name), fast.samples_per_start(SERIAL[which])[-1],
                                  FAST_PERIOD_US))
        self.notes.append(f"records a100 {counts[0]}, b100 {counts[1]}, a20k {counts[2]}, b20k {counts[3]}")

    def s4(self):
        for key in ("gone", "other-listed", "other-records", "back", "recording-again"):
            self.value("4", key)
        slow = self.sims["slow"]
        b_runs = slow.samples_per_start(SERIAL_B)
        before = compare(os.path.join(self.data, "b100.dat"), b_runs[0], SLOW_PERIOD_US)
        # Everything the sensor sent up to the unplug was recorded, but for what was still on
        # its way through the emulated converter (a few packets).
        sent = self.marks["unplug_sent"]
        if before < sent - 30:
            raise Failure(f"b100: {before} records, {sent} samples sent before the unplug")
        after = compare(os.path.join(self.data, "b100again.dat"), b_runs[1], SLOW_PERIOD_US)
        compare(os.path.join(self.data, "a100.dat"), slow.samples_per_start(SERIAL_A)[0], SLOW_PERIOD_US)
        self.notes.append(f"unplug: {before} of {sent} samples recorded, {after} after the replug")

    def s5(self):
        heard = self.value("5", "heard")
        if not heard.endswith("ms") or int(heard[:-2]) > 2000:
            raise Failure(f"after the reset the sensor was heard: {heard}")
        self.value("5", "recording")
        self.notes.append(f"reset: identified again after {heard}")

    def s6(self):
        self.value("6", "listed")
        user = self.value("6", "user").split()
        if user[1:5] != ["1000"] * 4 or "20" not in user[user.index("Groups:") + 1:]:
            raise Failure(f"acqd ran as {' '.join(user)}")
        for which in ("A", "B"):
            if self.value("6", f"timer-writable-{which}") != "no":
                raise Failure("the latency timer file is writable by the user")
            if self.value("6", f"latency-before-{which}") != "16":
                raise Failure("the latency timer could not be set to 16 before the run")
            after = self.value("6", f"latency-after-{which}")
            if after != "1":
                raise Failure(f"converter {which}: latency {after} ms with the fallback")
        if self.value("6", "exit") != "0":
            raise Failure(f"exit status {self.value('6', 'exit')}")

    def s7(self):
        if self.value("7", "exit") != "0":
            raise Failure(f"exit status {self.value('7', 'exit')} after SIGTERM")
        fast = self.sims["fast"]
        for which in ("A", "B"):
            name = f"{which.lower()}20k.dat"
            got = compare(os.path.join(self.data, name), fast.samples_per_start(SERIAL[which])[-1], FAST_PERIOD_US)
            sent = self.marks["sigterm_sent"][which]
            # 0.25 s of samples may still be on their way through the emulated USB converter.
            if got < sent - 5000:
                raise Failure(f"{name}: {got} records, {sent} samples sent before SIGTERM")
            self.notes.append(f"SIGTERM: {name} {got} records, {sent} samples sent before it")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--acqd", required=True, help="statically linked acqd")
    parser.add_argument("--sim", required=True, help="acqd-sim")
    parser.add_argument("--cache", required=True, help="folder for the downloaded packages")
    parser.add_argument("--work", required=True, help="folder for this run's files (made anew)")
    parser.add_argument("--init", default=os.path.join(here, "guest_init.sh"))
    parser.add_argument("--only", type=int, choices=range(1, 8), help="check only this scenario")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    started = time.monotonic()
    run_ = Run(args)
    try:
        guest_dir = run_.execute()
    except (Failure, OSError, subprocess.SubprocessError) as error:
        print(f"hw: FAILED before the checks: {error}")
        console = os.path.join(args.work, "console.log")
        if os.path.exists(console):
            print("hw: the guest's console, last lines:")
            print("".join(open(console, errors="replace").readlines()[-40:]), end="")
        return 1
    checks = Checks(run_, guest_dir)
    failed = 0
    for number in range(1, 8):
        if args.only and number != args.only:
            continue
        try:
            getattr(checks, f"s{number}")()
            print(f"hw: scenario {number}: passed")
        except (Failure, KeyError, IndexError, OSError) as error:
            failed += 1
            print(f"hw: scenario {number}: FAILED: {error}")
    for note in checks.notes:
        print(f"hw: {note}")
    if failed:
        print("hw: the guest's reports:")
        for (scenario, key), value in run_.results.items():
            print(f"  {scenario} {key} {value[:300]}")
    print(f"hw: {time.monotonic() - started:.0f} s in all; files in {args.work}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
