"""Reading acqd's recording files into numpy.

A recording file (data/<name>.dat) holds fixed-size records back to back, no header: a uint32
time in microseconds since its recording started, then 1 to 3 float32 values, all little-endian
(records of 8, 12 or 16 bytes).  A later recording into the same name is appended, its times
starting again at 0.  The number of values is not stored: it is given, or inferred the way
acqd-dump infers it (see infer_values).
"""

import os

import numpy as np

__all__ = ["RecordingFileError", "read_recordings", "infer_values", "record_dtype"]

# The longest grid step a recording can have (1 sample/s).  Float bit patterns read as times
# almost always make larger steps, which keeps a wrong record size from passing.
MAX_GRID_STEP = 1_000_000
_WRAP = 1 << 32


class RecordingFileError(ValueError):
    """The file cannot be read as a recording file (with the given number of values)."""


def record_dtype(values):
    """The on-disk record layout with `values` float32 values."""
    return np.dtype([("time_us", "<u4")] + [(f"v{i}", "<f4") for i in range(values)])


def _record_size(values):
    return 4 + 4 * values


def _recording_starts(times):
    """Indices where a recording starts: the first record and every later time 0."""
    starts = np.flatnonzero(times == 0)
    if len(times) and (len(starts) == 0 or starts[0] != 0):
        starts = np.concatenate(([0], starts))
    return starts


def times_fit(times):
    """True when `times` run from 0, recording after recording, in multiples of one grid step.

    A recording's grid step is its smallest time difference (at most MAX_GRID_STEP); gaps are
    whole multiples of it.  Differences are taken modulo 2**32, so a wrap of the uint32 time is
    one more step.  Only the last recording may consist of a single record.
    """
    times = np.asarray(times, dtype=np.uint32)
    if len(times) == 0 or times[0] != 0:
        return False
    bounds = list(_recording_starts(times)) + [len(times)]
    for first, end in zip(bounds[:-1], bounds[1:]):
        if end - first == 1:
            if end != len(times):
                return False
            continue
        steps = np.diff(times[first:end])  # uint32: modulo 2**32
        step = steps.min()
        if step == 0 or step > MAX_GRID_STEP or np.any(steps % step):
            return False
    return True


def infer_values(data):
    """The values per record (1 to 3) that fit the bytes `data`, as acqd-dump infers them."""
    size = len(data)
    if size == 0:
        return 1
    divisible, fitting = [], []
    for values in (1, 2, 3):
        record = _record_size(values)
        if size % record:
            continue
        divisible.append(record)
        times = np.frombuffer(data, dtype=record_dtype(values))["time_us"]
        if times_fit(times):
            fitting.append(values)
    # Where 8-byte records fit, every second time fits as well, so 16 fits too: the shorter
    # record is the reading that explains all the times.
    if fitting == [1, 3]:
        fitting = [1]
    if len(fitting) == 1:
        return fitting[0]
    if not divisible:
        raise RecordingFileError(
            f"size {size} bytes is not a whole number of 8-, 12- or 16-byte records")
    if not fitting:
        raise RecordingFileError(
            f"size {size} bytes: no record size ({', '.join(map(str, divisible))} bytes) gives "
            "times that run from 0 in grid steps; give values=")
    sizes = " and ".join(str(_record_size(v)) for v in fitting)
    raise RecordingFileError(f"size {size} bytes: records of {sizes} bytes both fit; give values=")


def _unrolled(times):
    """uint64 times with the uint32 wrap unrolled: a drop by more than 2**31 is a wrap."""
    wide = times.astype(np.uint64)
    if len(wide) < 2:
        return wide
    drops = np.concatenate(([0], (times[1:] < times[:-1]) &
                            (times[:-1] - times[1:] > (1 << 31)))).astype(np.uint64)
    return wide + np.cumsum(drops, dtype=np.uint64) * np.uint64(_WRAP)


def read_recordings(path, values=None):
    """The recordings of the file at `path`, as a list of numpy structured arrays.

    Each array has the fields time_us (uint64, the uint32 wrap unrolled) and v0.. (float32, one
    per value).  The file is split where a later record's time is 0.  `values` (1 to 3) gives the
    values per record; without it the record size is inferred.  Raises RecordingFileError when
    the file is not a whole number of records or no record size can be inferred.
    """
    with open(path, "rb") as file:
        data = file.read()
    name = os.fspath(path)
    if values is None:
        try:
            values = infer_values(data)
        except RecordingFileError as error:
            raise RecordingFileError(f"{name}: {error}") from None
    if values not in (1, 2, 3):
        raise RecordingFileError(f"{name}: values must be 1, 2 or 3, not {values!r}")
    record = _record_size(values)
    if len(data) % record:
        raise RecordingFileError(
            f"{name}: size {len(data)} bytes is not a whole number of {record}-byte records")
    raw = np.frombuffer(data, dtype=record_dtype(values))
    out_type = np.dtype([("time_us", np.uint64)] + [(f"v{i}", np.float32) for i in range(values)])
    bounds = list(_recording_starts(raw["time_us"])) + [len(raw)]
    recordings = []
    for first, end in zip(bounds[:-1], bounds[1:]):
        part = raw[first:end]
        out = np.empty(len(part), dtype=out_type)
        out["time_us"] = _unrolled(part["time_us"])
        for i in range(values):
            out[f"v{i}"] = part[f"v{i}"]
        recordings.append(out)
    return recordings
