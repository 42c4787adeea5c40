"""The Python reader and acqd-plot on generated recording files."""

import json
import os
import re
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from acqd import (RecordingFileError, RecordingTailWarning, infer_values,  # noqa: E402
                  open_recordings, read_recordings)

PLOT = os.path.join(os.path.dirname(HERE), "acqd-plot")
CASES_FILE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "data", "recordings",
                          "reader_cases.json")
with open(CASES_FILE) as cases_file:
    CASES = json.load(cases_file)["cases"]


def records(times, values):
    """Bytes of records: one time and len(values[i]) float32 values each."""
    return b"".join(struct.pack("<I", t % (1 << 32)) + struct.pack(f"<{len(v)}f", *v)
                    for t, v in zip(times, values))


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def test_two_recordings_and_a_wrap(tmp_path):
    # The first recording runs past 2**32 us; the second starts again at 0.
    step = 1_000_000
    times = list(range(0, 4300 * step, step)) + [0, 250, 500]  # 4295 s > 2**32 us
    values = [(float(i), -float(i), 0.5) for i in range(len(times))]
    path = write(tmp_path, "wrap.dat", records(times, values))

    found = read_recordings(path)
    assert [len(r) for r in found] == [4300, 3]
    assert found[0].dtype.names == ("time_us", "v0", "v1", "v2")
    assert found[0]["time_us"].dtype == np.uint64
    assert found[0]["v0"].dtype == np.float32
    np.testing.assert_array_equal(found[0]["time_us"], np.arange(4300, dtype=np.uint64) * step)
    assert found[0]["time_us"][-1] > 1 << 32
    np.testing.assert_array_equal(found[1]["time_us"], [0, 250, 500])
    np.testing.assert_array_equal(found[1]["v1"], [-4300.0, -4301.0, -4302.0])


def test_a_file_with_gaps_is_inferred_and_read(tmp_path):
    times = [0, 1000, 2000, 7000, 8000, 0, 2000, 4000, 10000]
    path = write(tmp_path, "gaps.dat", records(times, [(t / 10.0,) for t in times]))
    assert infer_values(path.read_bytes()) == 1
    found = read_recordings(path)
    assert [list(r["time_us"]) for r in found] == [times[:5], times[5:]]
    np.testing.assert_array_equal(found[1]["v0"], np.float32([0, 200, 400, 1000]))


@pytest.mark.parametrize("data, says", [
    (b"\0" * 13, "not a whole number of 8-, 12- or 16-byte records"),
    (records([5, 10], [(1.0, 2.0), (3.0, 4.0)]), "no record size"),
    (records([0, 1000, 2000, 1500], [(0.0, 1.0)] * 4), "no record size"),
])
def test_files_that_cannot_be_inferred(tmp_path, data, says):
    with pytest.raises(RecordingFileError, match=says):
        read_recordings(write(tmp_path, "bad.dat", data))


def test_a_time_window_is_read_per_recording_across_the_wrap(tmp_path):
    top = 1 << 32
    times = [0, 64, 128, 1 << 31, top - 192, top - 128, top - 64, 0, 64] + list(range(0, 5000, 500))
    path = write(tmp_path, "window.dat", records(times, [(float(i),) for i in range(len(times))]))
    cases = [
        (top - 128, top + 64, [[top - 128, top - 64, top], []]),
        (1000, 2000, [[], [1000, 1500]]),
        (None, 100, [[0, 64], [0]]),
        (top + 64, None, [[top + 64], []]),
        (3000, 3000, [[], []]),
    ]
    for start, end, want in cases:
        found = read_recordings(path, start_us=start, end_us=end)
        assert [r["time_us"].tolist() for r in found] == want, (start, end)
    found = read_recordings(path, start_us=top - 64, end_us=top + 1)
    assert found[0]["v0"].tolist() == [6.0, 7.0]


def test_given_values_must_fit_the_size(tmp_path):
    path = write(tmp_path, "a.dat", records([0, 1000, 2000], [(1.0,)] * 3))
    assert len(read_recordings(path, values=2)) == 1  # 24 bytes: two 12-byte records
    # 24 bytes as 16-byte records: one record and 8 bytes of a torn one.
    with pytest.warns(RecordingTailWarning, match="skipped the last 8 bytes from offset 16"):
        assert [len(r) for r in read_recordings(path, values=3)] == [1]
    with pytest.raises(RecordingFileError, match="8 bytes of a torn record"):
        read_recordings(path, values=3, strict=True)
    with pytest.raises(RecordingFileError, match="1, 2 or 3"):
        read_recordings(path, values=4)
    assert read_recordings(write(tmp_path, "empty.dat", b"")) == []


def test_reader_and_acqd_dump_agree_record_for_record(tmp_path):
    dump = os.environ.get("ACQD_DUMP")
    if not dump:
        pytest.skip("ACQD_DUMP names the built acqd-dump (set by CTest)")
    rng = np.random.default_rng(7)
    times = list(range(0, 50_000, 1000)) + [0, 500, 1000, 3500, 4000]
    values = [tuple(rng.normal(0, 1e4, 3).astype(np.float32)) for _ in times]
    values[3] = (float("inf"), -0.0, 1e-45)
    path = write(tmp_path, "three.dat", records(times, values))

    csv = subprocess.run([dump, "--csv", str(path)], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    assert csv[0] == "time_us,v0,v1,v2"
    rows = [line.split(",") for line in csv[1:]]
    found = np.concatenate(read_recordings(path))
    assert len(rows) == len(found) == len(times)
    for row, record in zip(rows, found):
        assert int(row[0]) == int(record["time_us"])
        for i in range(3):
            assert np.float32(float(row[1 + i])).tobytes() == record[f"v{i}"].tobytes()


def test_acqd_plot_writes_a_png_per_file(tmp_path):
    one = write(tmp_path, "one.dat", records([0, 10, 20, 60, 0, 10], [(1.0,)] * 6))
    three = write(tmp_path, "three.dat",
                  records([0, 10, 20], [(1.0, 2.0, 3.0), (2.0, 3.0, 4.0), (3.0, 4.0, 5.0)]))
    # By default into the current folder, not beside the recordings.
    here = tmp_path / "here"
    here.mkdir()
    done = subprocess.run([sys.executable, PLOT, str(one), str(three)], capture_output=True,
                          text=True, cwd=here)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["./one.png", "./three.png"]
    assert not (tmp_path / "one.png").exists()
    pictures = tmp_path / "pictures"
    pictures.mkdir()
    done = subprocess.run([sys.executable, PLOT, "--out-dir", str(pictures), str(one), str(three)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [str(pictures / "one.png"), str(pictures / "three.png")]
    for png in (here / "one.png", pictures / "one.png", pictures / "three.png"):
        head = png.read_bytes()[:24]
        assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
        width, height = struct.unpack(">II", head[16:24])
        assert width > 100 and height > 100

    out = tmp_path / "chosen.png"
    done = subprocess.run([sys.executable, PLOT, str(one), "-o", str(out)], capture_output=True)
    assert done.returncode == 0 and out.read_bytes()[:4] == b"\x89PNG"


def load_plot():
    """acqd-plot as a module (its file name has no .py)."""
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("acqd_plot", PLOT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_acqd_plot_draws_long_recordings_as_min_max_columns(tmp_path):
    plot = load_plot()
    # Min and max per column, across chunk edges; a column the records skip (a gap) is NaN.
    times = np.concatenate((np.arange(0, 6000, 10), np.arange(8000, 10000, 10))).astype(np.uint64)
    values = np.sin(times / 300.0).astype(np.float32)
    values[123] = 50.0  # a spike a decimated plot must keep
    table = np.empty(len(times), dtype=[("time_us", np.uint64), ("v0", np.float32)])
    table["time_us"], table["v0"] = times, values
    chunks = [table[:77], table[77:500], table[500:]]
    low, high = plot.min_max_columns(chunks, ["v0"], 9990, columns=10)
    for column in range(10):
        inside = (times >= column * 1000) & (times < (column + 1) * 1000)
        if inside.any():
            assert low["v0"][column] == values[inside].min()
            assert high["v0"][column] == values[inside].max()
        else:
            assert np.isnan(low["v0"][column]) and np.isnan(high["v0"][column])
    assert np.isnan(low["v0"][6]) and high["v0"][1] == 50.0

    # A recording longer than the exact limit is plotted through the decimation.
    count = plot.EXACT_RECORDS * 3
    long = write(tmp_path, "long.dat", records(range(0, count * 100, 100),
                                                [(float(i % 97),) for i in range(count)]))
    done = subprocess.run([sys.executable, PLOT, "--out-dir", str(tmp_path), str(long)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "long.png").read_bytes()[:4] == b"\x89PNG"


def test_acqd_plot_warns_of_a_crash_tail_and_refuses_it_when_strict(tmp_path):
    torn = write(tmp_path, "torn.dat", records([0, 10, 20], [(1.0,)] * 3) + b"\x11\x11\x11")
    done = subprocess.run([sys.executable, PLOT, "--out-dir", str(tmp_path), str(torn)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "acqd-plot: warning: " in done.stderr and "skipped the last 3 bytes" in done.stderr
    done = subprocess.run([sys.executable, PLOT, "--strict", str(torn), "-o",
                           str(tmp_path / "strict.png")], capture_output=True, text=True)
    assert done.returncode == 1 and "3 bytes of a torn record" in done.stderr
    assert not (tmp_path / "strict.png").exists()


def test_a_fifo_or_a_folder_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "fifo.dat"
    os.mkfifo(fifo)
    for path in (fifo, tmp_path):
        with pytest.raises(RecordingFileError, match="not a regular file"):
            read_recordings(path)
    dump = os.environ.get("ACQD_DUMP")
    if dump:
        done = subprocess.run([dump, str(fifo)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 1 and "is not a regular file" in done.stderr


def test_acqd_plot_reports_bad_files(tmp_path):
    bad = write(tmp_path, "bad.dat", b"\0" * 13)
    done = subprocess.run([sys.executable, PLOT, "--out-dir", str(tmp_path), str(bad),
                           str(tmp_path / "missing.dat")], capture_output=True, text=True)
    assert done.returncode == 1
    assert "bad.dat: size 13 bytes" in done.stderr and "missing.dat" in done.stderr
    assert not (tmp_path / "bad.png").exists()
    usage = subprocess.run([sys.executable, PLOT, str(bad), str(bad), "-o", "x.png"],
                           capture_output=True, text=True)
    assert usage.returncode == 2


def case_bytes(case):
    """The file of a case of the shared reader table (see its "about")."""
    times = []
    for item in case["times"]:
        if isinstance(item, list):
            first, step, count = item
            times.extend(first + step * k for k in range(count))
        else:
            times.append(item)
    values = case["values"]
    data = records(times, [[i + 0.5 + v for v in range(values)] for i in range(len(times))])
    data += bytes((4 + 4 * values) * case.get("zero_records", 0) + case.get("zero_bytes", 0))
    return data + b"\x11" * case.get("torn_bytes", 0)


def dump_summary(path, *options):
    dump = os.environ.get("ACQD_DUMP")
    if not dump:
        return None
    return subprocess.run([dump, "--summary", *options, str(path)], capture_output=True,
                          text=True)


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_shared_reader_cases(tmp_path, case):
    """Both readers on the shared table: the record size, the recordings (a time of 0 after
    the first record starts one, unless the time wraps onto it), the grid that turns finer, and
    the tail a crash leaves."""
    path = write(tmp_path, "case.dat", case_bytes(case))
    expect = case["expect"]
    summary = dump_summary(path)
    if "error" in expect:
        with pytest.raises(RecordingFileError, match=re.escape(expect["error"])):
            read_recordings(path)
        if summary:
            assert summary.returncode == 1 and expect["error"] in summary.stderr, summary.stderr
        return

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = read_recordings(path)
    assert [len(r) for r in found] == expect["recordings"]
    assert [int(r["time_us"][-1]) for r in found] == expect["last_us"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RecordingTailWarning)
        with open_recordings(path) as file:
            assert file.values == expect["values"]
            assert file.skipped == (tuple(expect["skipped"]) if expect["skipped"] else None)
    said = [str(w.message) for w in caught]
    if expect["skipped"]:
        offset, length = expect["skipped"]
        tail = f"skipped the last {length} bytes from offset {offset}"
        assert len(said) == 1 and tail in said[0], said
        with pytest.raises(RecordingFileError, match=f"the last {length} bytes"):
            read_recordings(path, strict=True)
    else:
        assert said == []

    if summary is None:
        return
    assert summary.returncode == 0, summary.stderr
    lines = summary.stdout.splitlines()
    size = 4 + 4 * expect["values"]
    assert lines[0].startswith(f"records: {sum(expect['recordings'])} of {size} bytes")
    assert lines[1] == f"recordings: {len(expect['recordings'])}"
    shown = [line for line in lines if line.startswith("recording ")]
    for line, count, last in zip(shown, expect["recordings"], expect["last_us"], strict=True):
        assert f": records {count}, " in line and f"duration {last} us" in line, line
    if expect["skipped"]:
        assert f"warning: {path}: {tail}" in summary.stderr, summary.stderr
        strict = dump_summary(path, "--strict")
        assert strict.returncode == 1 and f"the last {length} bytes" in strict.stderr
    else:
        assert summary.stderr == ""


def test_large_files_are_read_in_bounded_memory(tmp_path):
    """A 256 MiB recording and 256 MiB of zeros: acqd-dump streams, read_recordings maps (a time
    window reads little), acqd-plot decimates.  The bounds are generous (the machine's
    allocator and libraries vary); what matters is that they lie far below the file size."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "dump"))
    import measure_memory
    valid, zeros = str(tmp_path / "valid.dat"), str(tmp_path / "zeros.dat")
    measure_memory.make_valid(valid, 256)
    measure_memory.make_zeros(zeros, 256)
    bounds = {"acqd-dump": 48, "read_recordings 1 s window": 160, "acqd-plot": 256}
    dump = os.environ.get("ACQD_DUMP")
    for name, command in measure_memory.measurements(dump or "", os.path.dirname(HERE), valid,
                                                     zeros):
        if "whole file" in name or "--csv" in name or (not dump and "acqd-dump" in name):
            continue
        rss, _, code = measure_memory.peak_rss(command)
        bound = next(mib for key, mib in bounds.items() if name.startswith(key))
        assert code == 0 and rss < bound, f"{name}: {rss:.0f} MiB, exit {code}"
