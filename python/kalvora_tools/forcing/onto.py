"""Wind and currents onto a map, in the core's units, before every step.

Where and when
    Before step k (k = 1, 2, ...) the fields are taken at the step's start, ``(k - 1) * dt`` seconds after
    the run's start (plus a member's time offset in an ensemble): linearly in time between the two file
    times around it (exactly the file's values at its own times), and bilinearly in space at each cell
    centre's latitude and longitude (exact on a field linear in latitude and longitude).
Land and gaps
    Values the file lacks (NaN, ``_FillValue``: land) take no part: a cell's value is the weighted mean of
    the corners that have one, and zero when none has. So a coast in the file never drags the sea's
    current towards zero or spreads NaN. Outside the file's times or box a run is refused before it
    starts, unless ``fill`` is "zero" (no wind or current there) or "nearest" (the nearest time or edge).
Into the core's units
    The drift of a cell is current + wind drift factor x wind (m/s, east and north). The core moves a
    particle by (kc * v + kw * wind) * dt + a random offset, in cells, v along x (rows, southwards) and u
    along y (columns, eastwards). The core holds one wind vector per map, so a wind that varies in space is
    folded into the per-cell field: v = -north / (north-south cell size), u = east / (east-west cell size
    of the cell's row), both in cells per second, with kc = 1, the core's wind zero and dt in seconds.
Diffusion
    A horizontal diffusivity K (m2/s) sets the core's random-walk amplitude gamma: each step adds to
    each coordinate a value uniform on [-2 gamma, 2 gamma), of variance 4 gamma^2 / 3 cells^2, and a
    random walk of diffusivity K spreads by 2 K dt m^2 per step, so gamma = sqrt(3 K dt / 2) / L with L
    the north-south cell size in metres.
"""

from __future__ import annotations

import bisect
import datetime as _dt
import math
import threading
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.forcing.clock import iso
from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.forcing.readers import ConstantReader, GridReader, Reader

__all__ = ["Place", "Drive", "FILLS", "gamma_for", "bilinear_weights"]

FILLS = ("zero", "nearest")
# what a refusal of a run outside its forcing suggests, in the words of the command line and of a file
FILL_HINT = "--forcing-fill zero or nearest (fill = \"zero\" or \"nearest\" in a scenario file)"
EARTH_RADIUS_M = 6371008.8
Array = NDArray[np.float64]


def gamma_for(diffusivity: float, dt: float, cell_m: float) -> float:
    """The core's random-walk amplitude (cells) of a diffusivity in m2/s over steps of ``dt`` seconds."""
    if not (math.isfinite(diffusivity) and diffusivity >= 0.0):
        raise ForcingError(f"diffusivity must be 0 or more m2/s, not {diffusivity!r}")
    return math.sqrt(1.5 * diffusivity * dt) / cell_m


@dataclass(frozen=True)
class Place:
    """Where the cells of a map lie: latitude of each row x (north to south), longitude of each column y
    (west to east), the north-south cell size and the east-west size of each row, in metres."""

    latitudes: Array  # (X,)
    longitudes: Array  # (Y,)
    cell_ns_m: float
    cell_ew_m: Array  # (X,)

    @classmethod
    def of(cls, grid: Any) -> Place:
        """The place of a map on the globe (a ``GeoGrid``: regular in latitude and longitude)."""
        lats = np.asarray(grid.latitudes(), dtype=np.float64)
        dlon = math.radians(grid.dlon)
        ew = EARTH_RADIUS_M * np.cos(np.radians(lats)) * dlon
        return cls(lats, np.asarray(grid.longitudes(), dtype=np.float64), grid.box.cell_km * 1000.0, ew)

    @property
    def shape(self) -> tuple[int, int]:
        return (self.latitudes.size, self.longitudes.size)


def bilinear_weights(axis: Array, points: Array, fill: str | None) -> tuple[NDArray[np.intp], NDArray[np.intp], Array, Array]:
    """For points on a sorted axis: the lower and upper neighbour, the weight of the upper one, and a
    factor that is 0 where the point lies outside the axis and ``fill`` is "zero" (else 1)."""
    n = axis.size
    if n == 1:
        low = np.zeros(points.size, dtype=np.intp)
        inside = points == axis[0]
        return low, low, np.zeros(points.size), np.where(inside | (fill != "zero"), 1.0, 0.0)
    low = np.clip(np.searchsorted(axis, points, side="right") - 1, 0, n - 2).astype(np.intp)
    high = low + 1
    weight = (points - axis[low]) / (axis[high] - axis[low])
    inside = (points >= axis[0]) & (points <= axis[-1])
    weight = np.clip(weight, 0.0, 1.0)  # "nearest" past the edges; "zero" is masked below
    keep = np.where(inside | (fill != "zero"), 1.0, 0.0)
    return low, high, weight, keep


# frames of one reader read at once: fewer, larger reads, at most this many bytes of them kept
BLOCK_BYTES = 8 * 2**20
BLOCK_FRAMES = 24
# the frames a whole run spans are read before it starts (so its steps read no file) when they take at
# most this many bytes as float64; longer runs read blocks as they go
PRELOAD_BYTES = 64 * 2**20


def span_frames(times: Array, first: float, last: float) -> tuple[int, int]:
    """The file frames k0 .. k1 - 1 that a run sampling times first .. last (seconds on ``times``) can
    take: the pair around every time between, a file time's own pair either way, the nearest ends."""
    n = int(times.size)
    k0 = min(max(int(np.searchsorted(times, first, side="left")) - 1, 0), n - 1)
    k1 = max(min(int(np.searchsorted(times, last, side="right")) + 1, n), min(k0 + 2, n))
    return k0, k1


class _Sampler:
    """Gridded readers of one file (so one grid and one time axis) sampled at a map's cell centres: the
    file rows and columns around each map row and column with their weights, and a block of time frames
    of the window the map needs, every reader's east and north side by side."""

    def __init__(self, readers: Sequence[GridReader], place: Place, fill: str | None) -> None:
        self.readers = list(readers)
        self.reader = reader = readers[0]
        self.components = 2 * len(self.readers)
        lat_low, lat_high, self.wy, keep_y = bilinear_weights(reader.lat, place.latitudes, fill)
        lon_low, lon_high, self.wx, keep_x = bilinear_weights(reader.lon, place.longitudes, fill)
        # only the rows and columns of the file that some cell needs are ever read
        self.rows, row_pos = np.unique(np.concatenate([lat_low, lat_high]), return_inverse=True)
        self.cols, col_pos = np.unique(np.concatenate([lon_low, lon_high]), return_inverse=True)
        nx, ny = place.shape
        self.r0, self.r1 = row_pos[:nx], row_pos[nx:]
        self.c0, self.c1 = col_pos[:ny], col_pos[ny:]
        self.keep_y, self.keep_x = keep_y, keep_x
        self.keeps_all = bool((keep_y == 1.0).all() and (keep_x == 1.0).all())
        self.frame_bytes = frame_bytes = 8 * self.components * self.rows.size * self.cols.size
        self.block_frames = max(2, min(BLOCK_FRAMES, BLOCK_BYTES // max(frame_bytes, 1)))
        self.first = -1
        self.block = np.zeros((0, self.components, self.rows.size, self.cols.size))
        self.block_gaps = np.zeros(0, dtype=bool)
        self.gap_list: list[bool] = []  # the same, for the drive's look-up before every step
        self.steady_block: Array | None = None
        self.steady_gaps = False
        self.steady_points = self.block_points = np.zeros((self.rows.size * self.cols.size, 0))
        # the frames in use (which the choice between two equal pairs at a file time keeps) and those
        # of the table built for ``sample``
        self.pair_key: tuple[int | None, int] | None = None
        self.table_key: tuple[int | None, int] | None = None
        self.pair = np.zeros((0, 2))
        self.pair_gaps = False
        self.lock = threading.Lock()
        self._native: Any = None

    @property
    def native(self) -> Any:
        """The same geometry in the companion module, which samples the frames natively (bit for bit as
        ``sample``, whose NumPy arithmetic it repeats in the same order)."""
        if self._native is None:
            from kalvora_tools import _native

            keeps = (None, None) if self.keeps_all else (self.keep_y, self.keep_x)
            self._native = _native.CellSampler(self.r0, self.r1, self.c0, self.c1, self.wy, self.wx, *keeps)
        return self._native

    def frames(self, k: int | None, count: int) -> tuple[Array, bool]:
        """Frames k .. k + count - 1 (count 1 or 2; k None for a field without time) as one table
        (window rows x columns, components x count): every reader's east and north of each frame side by
        side for each file point, so that the points around a cell are read in one gather; and whether
        any value is missing."""
        with self.lock:
            return self._frames(k, count)

    def _frames(self, k: int | None, count: int) -> tuple[Array, bool]:
        key = (k, count)
        self.pair_key = key
        if key != self.table_key:
            if k is None:
                self._planes(None, 1)
                table, gaps = self.steady_points, self.steady_gaps
            else:
                _, first, gaps = self._planes(k, count)
                c = self.components
                table = np.ascontiguousarray(self.block_points[:, first * c : (first + count) * c])
            self.table_key, self.pair, self.pair_gaps = key, table, gaps
        return self.pair, self.pair_gaps

    def held(self, k: int | None, count: int) -> tuple[Array, int, bool]:
        """The table of every frame held (window points x frames' components) in place, the column of
        frame k's first component in it, and whether any value of frames k .. k + count - 1 is missing:
        the same values ``frames`` copies out, for the native drive to read without the copy."""
        with self.lock:
            self.pair_key = (k, count)
            if k is None:
                self._planes(None, 1)
                return self.steady_points, 0, self.steady_gaps
            first = k - self.first
            if 0 <= first and first + count <= len(self.gap_list):  # held already: no read, no NumPy call
                return self.block_points, first * self.components, any(self.gap_list[first : first + count])
            _, first, gaps = self._planes(k, count)
            return self.block_points, first * self.components, gaps

    def _planes(self, k: int | None, count: int) -> tuple[Array, int, bool]:
        """The block (frames x components x window rows x columns) that holds frames k .. k + count - 1,
        the index of frame k in it, and whether any value of those frames is missing."""
        if k is None:
            if self.steady_block is None:
                stack = np.concatenate([np.stack(r.frame(None, self.rows, self.cols)) for r in self.readers])[None]
                self.steady_block = np.ascontiguousarray(stack, dtype=np.float64)
                self.steady_points = np.ascontiguousarray(self.steady_block.reshape(self.components, -1).T)
                self.steady_gaps = not bool(np.isfinite(self.steady_block).all())
            return self.steady_block, 0, self.steady_gaps
        block = self._block(k, count)
        first = k - self.first
        return block, first, bool(self.block_gaps[first : first + count].any())

    def _block(self, k: int, count: int) -> Array:
        """The block of frames read that holds frames k .. k + count - 1 (read when none does)."""
        if not (self.first <= k and k + count <= self.first + self.block.shape[0]):
            times = self.reader.times
            assert times is not None
            self._hold(self._read(k, min(times.size, k + max(self.block_frames, count))), k)
        return self.block

    def _read(self, start: int, stop: int) -> Array:
        """Frames start .. stop - 1 of every reader (frames x components x window rows x columns)."""
        block = np.concatenate(
            [np.stack(r.frame(slice(start, stop), self.rows, self.cols), axis=1) for r in self.readers], axis=1
        )
        return np.ascontiguousarray(block, dtype=np.float64)

    def _hold(self, block: Array, first: int) -> None:
        self.block = block
        self.block_gaps = np.asarray(~np.isfinite(block).reshape(block.shape[0], -1).all(axis=1))
        self.gap_list = [bool(gap) for gap in self.block_gaps]
        # each point's components of every frame side by side: a cell's corners are four short reads
        self.block_points = np.ascontiguousarray(block.reshape(-1, self.rows.size * self.cols.size).T)
        self.first = first
        self.table_key = None

    def preload(self, k0: int, k1: int) -> bool:
        """Holds frames k0 .. k1 - 1 in the block before a run, with those already held and any between
        (the members of an ensemble at other time offsets), when all fit ``PRELOAD_BYTES``; only frames
        not held are read, and they are the ones a block read gives. False when they do not fit: the
        block is left as it was and the run reads blocks as it goes."""
        with self.lock:
            held = self.block.shape[0]
            end = self.first + held
            if held:
                if self.first <= k0 and k1 <= end:
                    return True
                k0, k1 = min(k0, self.first), max(k1, end)
            if (k1 - k0) * self.frame_bytes > PRELOAD_BYTES:
                return False
            if not held:
                self._hold(self._read(k0, k1), k0)
                return True
            pieces = [self._read(k0, self.first)] if k0 < self.first else []
            pieces.append(self.block)
            if end < k1:
                pieces.append(self._read(end, k1))
            self._hold(np.ascontiguousarray(np.concatenate(pieces)), k0)
            return True

    def sample(self, table: Array, gaps: bool, xs: NDArray[np.intp], ys: NDArray[np.intp]) -> Array:
        """(n, columns of the table) at the cells (xs, ys), bilinearly."""
        wy = self.wy[xs][:, None]
        wx = self.wx[ys][:, None]
        width = self.cols.size
        top_row, bottom_row = self.r0[xs] * width, self.r1[xs] * width
        c0, c1 = self.c0[ys], self.c1[ys]

        def corners(values: Array) -> Array:
            top = values[top_row + c0] * (1.0 - wx) + values[top_row + c1] * wx
            bottom = values[bottom_row + c0] * (1.0 - wx) + values[bottom_row + c1] * wx
            return np.asarray(top * (1.0 - wy) + bottom * wy)

        if not gaps:
            result = corners(table)
        else:
            valid = np.isfinite(table)
            weight = corners(valid.astype(np.float64))
            missing = corners((~valid).astype(np.float64)) > 0.0
            total = corners(np.where(valid, table, 0.0))
            with np.errstate(invalid="ignore", divide="ignore"):
                result = np.where(missing, np.where(weight > 0.0, total / np.where(weight > 0.0, weight, 1.0), 0.0), total)
        if self.keeps_all:
            return result
        return np.asarray(result * (self.keep_y[xs] * self.keep_x[ys])[:, None], dtype=np.float64)


# Samplers shared by the drives of one process (ensemble members on one map and forcing), so that a
# forcing's frames are read and kept once per process, not once per member.
_SAMPLERS: dict[tuple[Any, ...], _Sampler] = {}
_SAMPLERS_LOCK = threading.Lock()


def shared_sampler(readers: Sequence[GridReader], place: Place, fill: str | None) -> _Sampler:
    key = (tuple(map(id, readers)), place.shape, float(place.latitudes[0]), float(place.longitudes[0]), place.cell_ns_m, fill)
    with _SAMPLERS_LOCK:
        found = _SAMPLERS.get(key)
        if found is None or any(a is not b for a, b in zip(found.readers, readers)):
            if len(_SAMPLERS) >= 8:
                _SAMPLERS.pop(next(iter(_SAMPLERS)))
            found = _SAMPLERS[key] = _Sampler(readers, place, fill)
        return found


def _groups(readers: Sequence[Reader]) -> list[list[int]]:
    """The gridded readers (by index) that one sampler can serve: those of one file."""
    groups: dict[int, list[int]] = {}
    for k, reader in enumerate(readers):
        if isinstance(reader, GridReader):
            groups.setdefault(reader.dataset_id, []).append(k)
    return list(groups.values())


class Drive:
    """Drives one simulator's current field from wind and current readers, step after step.

    ``readers`` holds at most one current and one wind; with neither, the simulator keeps the fields
    its reset drew (the built-in fields) and ``update`` does nothing."""

    def __init__(
        self,
        readers: Sequence[Reader],
        place: Place | None,
        *,
        dt: float,
        start: _dt.datetime,
        wind_drift_factor: float = 0.03,
        fill: str | None = None,
        time_offset: float = 0.0,
    ) -> None:
        if fill is not None and fill not in FILLS:
            raise ForcingError(f"fill must be \"zero\" or \"nearest\", not {fill!r}")
        if not math.isfinite(wind_drift_factor):
            raise ForcingError(f"wind drift factor must be a finite number, not {wind_drift_factor!r}")
        kinds = [r.kind for r in readers]
        for kind in set(kinds):
            if kinds.count(kind) > 1:
                raise ForcingError(f"two forcings give {kind}s; give one of them")
        if readers and place is None:
            raise ForcingError("wind and currents in m/s need a map on the globe (a region or a box), whose cells have a size")
        self.readers = list(readers)
        self.place = place
        self.dt = float(dt)
        self.start = start
        self.factor = {"current": 1.0, "wind": float(wind_drift_factor)}
        self.fill = fill
        self.offset = float(time_offset)
        self.groups: list[tuple[list[int], _Sampler, Array | None]] = []
        self.times: dict[int, Array | None] = {}
        for members in _groups(self.readers):
            assert place is not None
            grid_readers = [self.readers[k] for k in members]
            times = grid_readers[0].seconds_since(start)  # type: ignore[attr-defined]
            self.groups.append((members, shared_sampler(grid_readers, place, fill), times))  # type: ignore[arg-type]
            self.times.update({k: times for k in members})
        self.steady = all(times is None for times in self.times.values())
        # each file's times as a list of floats: the same comparisons and arithmetic as on the array, at a
        # fraction of the cost of NumPy's scalar calls before every step
        self._seconds = {id(times): times.tolist() for _, _, times in self.groups if times is not None}
        self.group_factors = [[self.factor[self.readers[k].kind] for k in members] for members, _, _ in self.groups]
        self.constants = self._constants()
        self._written: int | None = None
        # threads of a whole-field write (worth it on big maps; ensemble members each keep to one)
        self.threads = 1
        if place is not None:
            rows, cols = np.meshgrid(np.arange(place.shape[0]), np.arange(place.shape[1]), indexing="ij")
            self.every_cell = (rows.ravel().astype(np.intp), cols.ravel().astype(np.intp))

    @property
    def builtin(self) -> bool:
        """True when no reader is given: the run keeps the fields its reset drew."""
        return not self.readers

    def check(self, steps: int) -> None:
        """Refuses, in one line, a run whose times or cells lie outside a forcing (unless ``fill``); then
        reads the frames the run spans ahead (see ``preload``)."""
        if self.fill is None and not self.builtin:
            self._check(steps)
        self.preload(steps)

    def _span(self, steps: int) -> tuple[float, float]:
        # a backward run (dt below 0) reads from its start back
        ends = (self.offset, self.offset + max(steps - 1, 0) * self.dt)
        return min(ends), max(ends)

    def preload(self, steps: int) -> None:
        """Reads, before the run, every frame of a file that its ``steps`` can take, when they fit
        ``PRELOAD_BYTES``: the steps then sample frames held in memory and read no file."""
        first, last = self._span(steps)
        for _, sampler, times in self.groups:
            if times is not None and times.size:
                sampler.preload(*span_frames(times, first, last))

    def _check(self, steps: int) -> None:
        assert self.place is not None
        first, last = self._span(steps)
        for k, reader in enumerate(self.readers):
            if not isinstance(reader, GridReader):
                continue
            times = self.times[k]
            if times is not None and (first < times[0] or last > times[-1]):
                raise ForcingError(
                    f"the run needs {reader.kind}s from {self._moment(first)} to {self._moment(last)}, but forcing "
                    f"{reader.name} covers {self._moment(times[0])} to {self._moment(times[-1])}: use a forcing that "
                    f"covers the run, or {FILL_HINT}"
                )
            lats, lons = self.place.latitudes, self.place.longitudes
            outside = (lats.min() < reader.lat[0] or lats.max() > reader.lat[-1] or lons.min() < reader.lon[0]
                       or lons.max() > reader.lon[-1])
            if outside:
                raise ForcingError(
                    f"the map's cells span lat {lats.min():.4f}..{lats.max():.4f}, lon {lons.min():.4f}..{lons.max():.4f}, "
                    f"but forcing {reader.name} covers lat {reader.lat[0]:.4f}..{reader.lat[-1]:.4f}, lon "
                    f"{reader.lon[0]:.4f}..{reader.lon[-1]:.4f}: use a forcing that covers the map, or {FILL_HINT}"
                )

    def _moment(self, seconds: float) -> str:
        return iso(self.start + _dt.timedelta(seconds=float(seconds)))

    def drift(self, seconds: float) -> tuple[Array, Array]:
        """(east, north) drift in m/s on the whole map [x, y], ``seconds`` after the start."""
        assert self.place is not None
        east, north = self.drift_at(seconds, *self.every_cell)
        return east.reshape(self.place.shape), north.reshape(self.place.shape)

    def drift_at(self, seconds: float, xs: NDArray[np.intp], ys: NDArray[np.intp]) -> tuple[Array, Array]:
        """(east, north) drift in m/s at the cells (xs[k], ys[k]), ``seconds`` after the start (plus the
        offset). Every cell gets the same arithmetic whichever cells are asked for, so a cell's value
        does not depend on its company."""
        t = seconds + self.offset
        east = np.zeros(xs.size)
        north = np.zeros(xs.size)
        for members, sampler, times in self.groups:
            values = self._at(sampler, times, t, xs, ys)
            for j, k in enumerate(members):
                factor = self.factor[self.readers[k].kind]
                east = east + factor * values[:, 2 * j]
                north = north + factor * values[:, 2 * j + 1]
        for reader in self.readers:
            if isinstance(reader, ConstantReader):
                factor = self.factor[reader.kind]
                east = east + factor * reader.east
                north = north + factor * reader.north
        return east, north

    def _when(self, sampler: _Sampler, times: Array | None, t: float) -> tuple[int | None | bool, int, int, Any]:
        """The frames a sampler gives its readers at time t from: the first (None for a field without
        time, False for none: zero outside the times) and their count, and either the first of their
        components to take (share None) or the share of the later of two frames."""
        if times is None:
            return None, 1, 0, None
        seconds = self._seconds.get(id(times))
        if seconds is None:
            seconds = times.tolist()
        n = len(seconds)
        if t < seconds[0] or t > seconds[-1]:
            if self.fill == "zero":
                return False, 0, 0, None
            return (0 if t < seconds[0] else n - 1), 1, 0, None
        high = bisect.bisect_left(seconds, t)  # as searchsorted(side="left")
        if n == 1:
            return 0, 1, 0, None
        # the pair of frames around t; at a file time, that frame's own columns of the pair in use
        low = max(high - 1, 0)
        if seconds[high] == t and sampler.pair_key != (low, 2):
            low = min(high, n - 2)
        if seconds[high] == t:
            return low, 2, 0 if high == low else sampler.components, None
        return low, 2, 0, (t - seconds[low]) / (seconds[low + 1] - seconds[low])

    def _choice(self, sampler: _Sampler, times: Array | None, t: float) -> tuple[Array | None, bool, int, Any]:
        """The table of frames (None: zero) of a sampler at time t, whether it has gaps, and the first
        of its columns to take (share None) or the share of the later frame."""
        k, count, first, share = self._when(sampler, times, t)
        if k is False:
            return None, False, 0, None
        return (*sampler.frames(k, count), first, share)

    def _at(self, sampler: _Sampler, times: Array | None, t: float, xs: NDArray[np.intp], ys: NDArray[np.intp]) -> Array:
        """(n, components) of a sampler's readers at time t: east and north of each (in NumPy: the
        reference that the native path of ``update`` repeats bit for bit)."""
        table, gaps, first, share = self._choice(sampler, times, t)
        c = sampler.components
        if table is None:
            return np.zeros((xs.size, c))
        values = sampler.sample(table, gaps, xs, ys)
        if share is None:
            return np.asarray(values[:, first : first + c])
        return np.asarray((1.0 - share) * values[:, :c] + share * values[:, c:])

    def _parts(self, t: float) -> list[tuple[Any, Array | None, int, bool, int, float | None, list[float]]]:
        """Each sampler's part of the native drive at time t (see ``_native.drive_cells``): the same
        choice of frames as ``_at``, read from the block in place."""
        parts: list[tuple[Any, Array | None, int, bool, int, float | None, list[float]]] = []
        for (_, sampler, times), factors in zip(self.groups, self.group_factors):
            k, count, first, share = self._when(sampler, times, t)
            if k is False:
                parts.append((sampler.native, None, 0, False, 0, None, factors))
                continue
            table, column, gaps = sampler.held(k, count)
            parts.append((sampler.native, table, column, gaps, first, None if share is None else float(share), factors))
        return parts

    def _constants(self) -> list[tuple[float, float]]:
        return [(self.factor[r.kind] * r.east, self.factor[r.kind] * r.north)
                for r in self.readers if isinstance(r, ConstantReader)]

    def cells_per_second(self, seconds: float) -> tuple[Array, Array]:
        """The core's (u, v) in map layout [x, y]: u along y (east), v along x (south), in cells per second."""
        assert self.place is not None
        east, north = self.drift(seconds)
        return east / self.place.cell_ew_m[:, None], -north / self.place.cell_ns_m

    def update(self, sim: Any, step: int) -> None:
        """Writes the fields of step ``step`` (1 for the first) into ``sim`` before it steps.

        A forcing that never changes is written whole, once. Otherwise only the cells that hold particles
        are written, when they are fewer than a quarter of the map: the step reads the current of those
        cells alone, and each gets exactly the value the whole field would give it. ``write_all`` brings
        the rest of the field up to date (for outputs that show it)."""
        if self.builtin:
            return
        if self.steady:
            if step == 1 or self._written is None:  # a reset rebuilds the fields
                self.write_all(sim, step)
            return
        self._drive(sim, step, None)

    def write_all(self, sim: Any, step: int) -> None:
        """Writes the whole field of step ``step`` (the simulator's wind to zero)."""
        self._drive(sim, step, True)

    def _drive(self, sim: Any, step: int, whole: bool | None) -> None:
        assert self.place is not None
        parts = self._parts((step - 1) * self.dt + self.offset)
        wrote_all = _drive_cells()(sim, parts, self.constants, self.place.cell_ew_m, self.place.cell_ns_m, whole,
                                   self.threads)
        self._written = step if wrote_all else None


_DRIVE_CELLS: Any = None


def _drive_cells() -> Any:
    """The companion module's drive_cells, imported on the first drive (not with this module)."""
    global _DRIVE_CELLS
    if _DRIVE_CELLS is None:
        from kalvora_tools import _native

        _DRIVE_CELLS = _native.drive_cells
    return _DRIVE_CELLS
