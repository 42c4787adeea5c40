"""The Python reader and acqd-plot on generated recording files."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from acqd import RecordingFileError, infer_values, read_recordings  # noqa: E402

PLOT = os.path.join(os.path.dirname(HERE), "acqd-plot")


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


def test_given_values_must_fit_the_size(tmp_path):
    path = write(tmp_path, "a.dat", records([0, 1000, 2000], [(1.0,)] * 3))
    assert len(read_recordings(path, values=2)) == 1  # 24 bytes: two 12-byte records
    with pytest.raises(RecordingFileError, match="not a whole number of 16-byte records"):
        read_recordings(path, values=3)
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


def test_acqd_plot_reports_bad_files(tmp_path):
    bad = write(tmp_path, "bad.dat", b"\0" * 13)
    done = subprocess.run([sys.executable, PLOT, str(bad), str(tmp_path / "missing.dat")],
                          capture_output=True, text=True)
    assert done.returncode == 1
    assert "bad.dat: size 13 bytes" in done.stderr and "missing.dat" in done.stderr
    assert not (tmp_path / "bad.png").exists()
    usage = subprocess.run([sys.executable, PLOT, str(bad), str(bad), "-o", "x.png"],
                           capture_output=True, text=True)
    assert usage.returncode == 2
