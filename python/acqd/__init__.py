"""Reading acqd's recording files into numpy.

A recording file (data/<name>.dat) holds fixed-size records back to back, no header: a uint32
time in microseconds since its recording started, then 1 to 3 float32 values, all little-endian
(records of 8, 12 or 16 bytes).  A later recording into the same name is appended, its times
starting again at 0.  The number of values is not stored: it is given, or inferred the way
acqd-dump infers it (see infer_values).

The rules, the same as acqd-dump's:

- Recordings: a time of 0 after the first record starts a new recording, except at a wrap: a 0
  whose previous time t came by an advance s with t + s = 2**32 continues the recording (the
  grid runs on across 2**32 us with its step unchanged).
- Fit: every recording (only the last may be a single record) has times that increase, each
  advance forward by less than 2**31 us, its smallest advance at most 1 s, on grids that may
  change: each advance is a whole multiple of the step so far (a gap), or starts a new grid (the
  daemon's shared grid changed) once the old one has advanced at least twice.  Strict: every
  advance a whole multiple of the smallest, the recording's one grid step.
- Tail: torn bytes past the last whole record, and before them a run of two or more all-zero
  records that runs with them to the end of the file, are what a crash leaves: they are skipped
  with a RecordingTailWarning (strict=True makes them an error).
- Inference: the records before the tail, up to INFERENCE_PREFIX bytes, per size; the best kind
  of fit wins (dividing and strict, dividing, torn and strict, torn); 8 over 16; torn 16-byte
  records are not considered for a file that divides into 8-byte records; a size that leaves no
  record is taken only when nothing else fits.

The file is mapped, not read whole: a time window (start_us, end_us) is found by binary search
over the mapped times, and only the records asked for are copied out (uint64 times), so memory
grows with what the caller asks for.
"""

import bisect
import os
import stat
import warnings

import numpy as np

__all__ = ["RecordingFileError", "RecordingTailWarning", "RecordingFile", "open_recordings",
           "read_recordings", "infer_values", "record_dtype"]

# The longest grid step a recording can have (1 sample/s).  Float bit patterns read as times
# almost always make larger steps, which keeps a wrong record size from passing.
MAX_GRID_STEP = 1_000_000
# The bytes at the start of a file that the inference reads.
INFERENCE_PREFIX = 1 << 20
_WRAP = 1 << 32
_BACKWARDS = 1 << 31
_CHUNK_BYTES = 4 << 20
_NO_FIT, _FITS, _STRICT = 0, 1, 2


class RecordingFileError(ValueError):
    """The file cannot be read as a recording file (with the given number of values)."""


class RecordingTailWarning(UserWarning):
    """The file ends in the tail a crash leaves (torn bytes, all-zero records): skipped."""


def record_dtype(values):
    """The on-disk record layout with `values` float32 values."""
    return np.dtype([("time_us", "<u4")] + [(f"v{i}", "<f4") for i in range(values)])


def _out_dtype(values):
    return np.dtype([("time_us", np.uint64)] + [(f"v{i}", np.float32) for i in range(values)])


def _record_size(values):
    return 4 + 4 * values


class Layout:
    """Where a file's records end when read with `values` values (see the tail rule)."""

    def __init__(self, size, trailing_zeros, values):
        record = _record_size(values)
        whole = size // record
        self.values = values
        self.torn_bytes = size - whole * record
        self.records = whole
        self.zero_records = 0
        if trailing_zeros >= self.torn_bytes:
            first_zero = -(-(size - trailing_zeros) // record)
            zero_records = max(0, whole - first_zero)
            if zero_records >= 2:
                self.records = whole - zero_records
                self.zero_records = zero_records

    @property
    def valid_bytes(self):
        return self.records * _record_size(self.values)

    @property
    def skipped_bytes(self):
        return self.zero_records * _record_size(self.values) + self.torn_bytes

    def tail_text(self):
        parts = []
        if self.zero_records:
            parts.append(f"{self.zero_records} all-zero records")
        if self.torn_bytes:
            parts.append(f"{self.torn_bytes} bytes of a torn record")
        return (f"the last {self.skipped_bytes} bytes from offset {self.valid_bytes} "
                f"({' and '.join(parts)})")


def _trailing_zero_bytes(read_at, size):
    end = size
    while end > 0:
        begin = max(0, end - _CHUNK_BYTES)
        chunk = np.frombuffer(read_at(begin, end - begin), dtype=np.uint8)
        nonzero = np.flatnonzero(chunk)
        if len(nonzero):
            return size - (begin + int(nonzero[-1]) + 1)
        end = begin
    return size


def _wraps_and_starts(times, carry=()):
    """Masks over `times` (uint32): records where the time wraps past 2**32, and records that
    start a recording.

    `carry` holds up to two times that came before `times` in the file (none: the file's start).
    """
    ext = np.concatenate((np.asarray(carry, dtype=np.uint32), times)).astype(np.uint32)
    lead = len(carry)
    prev = np.empty_like(ext)
    prev[1:] = ext[:-1]
    before = np.empty_like(ext)
    before[2:] = ext[:-2]
    to_wrap = (np.uint32(0) - prev).astype(np.uint32)
    index = np.arange(len(ext))
    wrap = ((ext == 0) & (index >= 2) & (prev != 0) & (to_wrap <= MAX_GRID_STEP) &
            ((prev - before).astype(np.uint32) == to_wrap))
    starts = (ext == 0) & ~wrap
    if lead == 0 and len(ext):
        starts[0] = True
    # Within a recording, a drop by more than 2**31 is the time running on past 2**32.
    turns = ~starts & (index >= 1) & (ext < prev) & (prev - ext > np.uint32(_BACKWARDS))
    return turns[lead:], starts[lead:]


def _grids_fit(advances):
    """Each advance a whole multiple of the grid step so far, or the start of a new grid once the
    old one has advanced at least twice."""
    if len(advances) < 2:
        return True
    # Walk runs of equal advances: a grid file has few of them, and other bytes fail early.
    firsts = np.concatenate(([0], np.flatnonzero(np.diff(advances)) + 1))
    lengths = np.diff(np.concatenate((firsts, [len(advances)])))
    step, on_step = 0, 0
    for advance, length in zip(advances[firsts].tolist(), lengths.tolist()):
        if step == 0 or advance % step:
            if step and on_step < 2:
                return False
            step, on_step = advance, 0
        on_step += length
    return True


def _fit_level(times):
    """How well `times` (uint32, a file's first records) fit: _NO_FIT, _FITS or _STRICT."""
    times = np.asarray(times, dtype=np.uint32)
    if len(times) == 0:
        return _STRICT
    if times[0] != 0:
        return _NO_FIT
    starts = np.flatnonzero(_wraps_and_starts(times)[1])
    if np.any(np.diff(starts) == 1):  # a single record only as the last recording
        return _NO_FIT
    advances = np.diff(times).astype(np.uint64)  # uint32 differences: modulo 2**32
    across = starts[1:] - 1  # advances from one recording into the next
    inside = np.ones(len(advances), dtype=bool)
    inside[across] = False
    if np.any(inside & ((advances == 0) | (advances >= _BACKWARDS))):
        return _NO_FIT
    firsts = starts[starts < len(advances)]
    if len(firsts) == 0:
        return _STRICT
    smallest = np.minimum.reduceat(np.where(inside, advances, np.uint64(_WRAP)), firsts)
    divisors = np.gcd.reduceat(np.where(inside, advances, np.uint64(0)), firsts)
    if np.any(smallest > MAX_GRID_STEP):
        return _NO_FIT
    if np.all(divisors == smallest):
        return _STRICT
    ends = np.concatenate((starts[1:] - 1, [len(advances)]))[:len(firsts)]
    changing = divisors != smallest  # recordings not on one grid
    for first, end in zip(firsts[changing], ends[changing]):
        if not _grids_fit(advances[first:end]):
            return _NO_FIT
    return _FITS


def times_fit(times):
    """True when `times` fit (see the fit rule in the module's text)."""
    return _fit_level(times) != _NO_FIT


def _infer(read_at, size, trailing_zeros):
    if size == 0:
        return 1
    best_rank, best, divisible, empty = -1, [], [], None
    for values in (1, 2, 3):
        record = _record_size(values)
        divides = size % record == 0
        if divides:
            divisible.append(record)
        layout = Layout(size, trailing_zeros, values)
        if layout.records == 0:
            empty = empty or values
            continue
        # 16-byte records cut short at 8 bytes read every second time of 8-byte records.
        if values == 3 and not divides and size % 8 == 0:
            continue
        count = min(layout.records, INFERENCE_PREFIX // record)
        times = np.frombuffer(read_at(0, count * record), dtype=record_dtype(values))["time_us"]
        level = _fit_level(times)
        if level == _NO_FIT:
            continue
        rank = 2 * divides + (level == _STRICT)
        if rank > best_rank:
            best_rank, best = rank, []
        if rank == best_rank:
            best.append(values)
    # Where 8-byte records fit, every second time fits as well, so 16 fits too: the shorter
    # record is the reading that explains all the times.
    if best == [1, 3]:
        best = [1]
    if len(best) == 1:
        return best[0]
    if not best and empty:
        return empty
    what = f"size {size} bytes"
    if not divisible:
        raise RecordingFileError(f"{what} is not a whole number of 8-, 12- or 16-byte records")
    if not best:
        raise RecordingFileError(
            f"{what}: no record size ({', '.join(map(str, divisible))} bytes) gives "
            "times that run from 0 in grid steps; give values=")
    sizes = " and ".join(str(_record_size(v)) for v in best)
    raise RecordingFileError(f"{what}: records of {sizes} bytes both fit; give values=")


def _bytes_reader(data):
    return lambda offset, length: bytes(data[offset:offset + length])


def infer_values(data):
    """The values per record (1 to 3) that fit the bytes `data`, as acqd-dump infers them."""
    read_at = _bytes_reader(data)
    return _infer(read_at, len(data), _trailing_zero_bytes(read_at, len(data)))


class RecordingFile:
    """A recording file, mapped: its record layout, its recordings, and their records on demand.

    Opening scans the times once, a chunk at a time (memory stays bounded), to find where the
    recordings start and where the time wraps.  Use as a context manager or call close().
    """

    def __init__(self, path, values=None, strict=False):
        self.name = os.fspath(path)
        # Not blocking: opening a FIFO would wait for a writer.
        self._fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
        try:
            if not stat.S_ISREG(os.fstat(self._fd).st_mode):
                raise RecordingFileError(f"{self.name}: not a regular file")
            self._open(values, strict)
        except BaseException:
            os.close(self._fd)
            raise

    def _read_at(self, offset, length):
        data = os.pread(self._fd, length, offset)
        if len(data) != length:
            raise RecordingFileError(f"{self.name}: the file shrank while it was read")
        return data

    def _open(self, values, strict):
        size = os.fstat(self._fd).st_size
        zeros = _trailing_zero_bytes(self._read_at, size)
        if values is None:
            try:
                values = _infer(self._read_at, size, zeros)
            except RecordingFileError as error:
                raise RecordingFileError(f"{self.name}: {error}") from None
        if values not in (1, 2, 3):
            raise RecordingFileError(f"{self.name}: values must be 1, 2 or 3, not {values!r}")
        self.values = values
        self.layout = Layout(size, zeros, values)
        if self.layout.skipped_bytes:
            tail = self.layout.tail_text()
            if strict:
                raise RecordingFileError(
                    f"{self.name}: {tail} are not whole records; with strict=False they are "
                    "skipped")
            warnings.warn(f"{self.name}: skipped {tail}, the tail a crash leaves",
                          RecordingTailWarning, stacklevel=3)
        self.skipped = ((self.layout.valid_bytes, self.layout.skipped_bytes)
                        if self.layout.skipped_bytes else None)
        self._raw = np.empty(0, dtype=record_dtype(values))
        if self.layout.records:
            with open(self._fd, "rb", closefd=False) as file:  # the file opened, mapped
                self._raw = np.memmap(file, dtype=record_dtype(values), mode="r",
                                      shape=(self.layout.records,))
        self._scan()

    def _scan(self):
        starts, wraps, carry = [], [], ()
        for first, times in self._time_chunks():
            wrap, start = _wraps_and_starts(times, carry)
            starts.append(np.flatnonzero(start) + first)
            wraps.append(np.flatnonzero(wrap) + first)
            carry = tuple(np.concatenate((np.asarray(carry, dtype=np.uint32), times))[-2:])
        starts = np.concatenate(starts) if starts else np.empty(0, dtype=np.int64)
        self._wraps = np.concatenate(wraps) if wraps else np.empty(0, dtype=np.int64)
        ends = np.concatenate((starts[1:], [self.layout.records]))
        self.recordings = [(int(a), int(b)) for a, b in zip(starts, ends)]

    def _time_chunks(self):
        record = _record_size(self.values)
        per_chunk = max(1, _CHUNK_BYTES // record)
        for first in range(0, self.layout.records, per_chunk):
            count = min(per_chunk, self.layout.records - first)
            data = self._read_at(first * record, count * record)
            yield first, np.frombuffer(data, dtype=record_dtype(self.values))["time_us"]

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        self._raw = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __len__(self):
        return len(self.recordings)

    @property
    def raw(self):
        """All valid records as stored (uint32 times), mapped."""
        return self._raw

    def _wraps_in(self, first, end):
        lo, hi = np.searchsorted(self._wraps, [first, end])
        return self._wraps[lo:hi]

    def index_at(self, number, time_us):
        """The first record index of recording `number` at or after `time_us` (unrolled)."""
        first, end = self.recordings[number]
        bounds = [first] + [int(w) for w in self._wraps_in(first, end)] + [end]
        turn, local = divmod(max(0, int(time_us)), _WRAP)
        if turn >= len(bounds) - 1:
            return end
        # bisect reads single times; numpy's searchsorted would copy the strided column whole.
        return bisect.bisect_left(self._raw["time_us"], local, bounds[turn], bounds[turn + 1])

    def end_time_us(self, number):
        """The last time of recording `number`, the wrap unrolled."""
        first, end = self.recordings[number]
        return int(self._raw["time_us"][end - 1]) + _WRAP * len(self._wraps_in(first, end))

    def _records(self, number, first, end):
        """Records [first, end) of recording `number` as an array, time_us uint64 unrolled.

        Copied from the file a chunk at a time, not through the map: the map's pages would stay
        resident beside the copy."""
        out = np.empty(end - first, dtype=_out_dtype(self.values))
        start = self.recordings[number][0]
        at = first
        for part in self._raw_chunks(first, end):
            view = out[at - first:at - first + len(part)]
            view["time_us"] = part["time_us"]
            for i in range(self.values):
                view[f"v{i}"] = part[f"v{i}"]
            at += len(part)
        turns = len(self._wraps_in(start, first + 1))
        if turns:
            out["time_us"] += np.uint64(_WRAP * turns)
        for wrap in self._wraps_in(first + 1, end):
            out["time_us"][wrap - first:] += np.uint64(_WRAP)
        return out

    def _raw_chunks(self, first, end):
        """Records [first, end) as stored, read from the file in chunks."""
        record = _record_size(self.values)
        per_chunk = max(1, _CHUNK_BYTES // record)
        for a in range(first, end, per_chunk):
            b = min(end, a + per_chunk)
            yield np.frombuffer(self._read_at(a * record, (b - a) * record),
                                dtype=record_dtype(self.values))

    def read(self, number, start_us=None, end_us=None):
        """Recording `number` as an array, or its records with start_us <= time_us < end_us."""
        first, end = self.recordings[number]
        a = first if start_us is None else self.index_at(number, start_us)
        b = end if end_us is None else max(a, self.index_at(number, end_us))
        return self._records(number, a, b)

    def chunks(self, number, per_chunk=1 << 18):
        """Recording `number` in arrays of at most `per_chunk` records, read from the file (not
        the map), so that going through a whole recording takes bounded memory."""
        first, end = self.recordings[number]
        for a in range(first, end, per_chunk):
            yield self._records(number, a, min(end, a + per_chunk))


def open_recordings(path, values=None, strict=False):
    """The file at `path` as a RecordingFile (see read_recordings for the arguments)."""
    return RecordingFile(path, values, strict)


def read_recordings(path, values=None, strict=False, start_us=None, end_us=None):
    """The recordings of the file at `path`, as a list of numpy structured arrays.

    Each array has the fields time_us (uint64, the uint32 wrap unrolled) and v0.. (float32, one
    per value).  `values` (1 to 3) gives the values per record; without it the record size is
    inferred.  A tail a crash leaves is skipped with a RecordingTailWarning, or raises
    RecordingFileError with strict=True.  With start_us and/or end_us each recording holds only
    its records with start_us <= time_us < end_us (its own times, from its start), and the rest
    of the file is not read.  Raises RecordingFileError when no record size can be inferred.
    """
    with RecordingFile(path, values, strict) as file:
        return [file.read(k, start_us, end_us) for k in range(len(file))]
