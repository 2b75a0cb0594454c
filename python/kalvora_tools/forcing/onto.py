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
        frame_bytes = 8 * self.components * self.rows.size * self.cols.size
        self.block_frames = max(2, min(BLOCK_FRAMES, BLOCK_BYTES // max(frame_bytes, 1)))
        self.first = -1
        self.block = np.zeros((0, self.components, self.rows.size, self.cols.size))
        self.pair_key: tuple[int | None, int] | None = None
        self.pair = np.zeros((0, 2))
        self.pair_gaps = False
        self.lock = threading.Lock()

    def frames(self, k: int | None, count: int) -> tuple[Array, bool]:
        """Frames k .. k + count - 1 (count 1 or 2; k None for a field without time) as one table
        (window rows x columns, components x count): every reader's east and north of each frame side by
        side for each file point, so that the points around a cell are read in one gather; and whether
        any value is missing."""
        with self.lock:
            return self._frames(k, count)

    def _frames(self, k: int | None, count: int) -> tuple[Array, bool]:
        key = (k, count)
        if key != self.pair_key:
            if k is None:
                stack = np.concatenate([np.stack(r.frame(None, self.rows, self.cols)) for r in self.readers])[None]
            else:
                stack = self._block(k, count)
            table = np.ascontiguousarray(stack.reshape(self.components * count, -1).T)
            self.pair_key, self.pair = key, table
            self.pair_gaps = not bool(np.isfinite(table).all())
        return self.pair, self.pair_gaps

    def _block(self, k: int, count: int) -> Array:
        if not (self.first <= k and k + count <= self.first + self.block.shape[0]):
            times = self.reader.times
            assert times is not None
            stop = min(times.size, k + max(self.block_frames, count))
            self.block = np.concatenate(
                [np.stack(r.frame(slice(k, stop), self.rows, self.cols), axis=1) for r in self.readers], axis=1
            )
            self.first = k
        return self.block[k - self.first : k - self.first + count]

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
        self._written: int | None = None
        if place is not None:
            rows, cols = np.meshgrid(np.arange(place.shape[0]), np.arange(place.shape[1]), indexing="ij")
            self.every_cell = (rows.ravel().astype(np.intp), cols.ravel().astype(np.intp))

    @property
    def builtin(self) -> bool:
        """True when no reader is given: the run keeps the fields its reset drew."""
        return not self.readers

    def check(self, steps: int) -> None:
        """Refuses, in one line, a run whose times or cells lie outside a forcing (unless ``fill``)."""
        if self.fill is not None or self.builtin:
            return
        assert self.place is not None
        # a backward run (dt below 0) reads from its start back
        first = min(self.offset, self.offset + max(steps - 1, 0) * self.dt)
        last = max(self.offset, self.offset + max(steps - 1, 0) * self.dt)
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

    def _at(self, sampler: _Sampler, times: Array | None, t: float, xs: NDArray[np.intp], ys: NDArray[np.intp]) -> Array:
        """(n, components) of a sampler's readers at time t: east and north of each."""
        if times is None:
            return sampler.sample(*sampler.frames(None, 1), xs, ys)
        if t < times[0] or t > times[-1]:
            if self.fill == "zero":
                return np.zeros((xs.size, sampler.components))
            return sampler.sample(*sampler.frames(0 if t < times[0] else times.size - 1, 1), xs, ys)
        high = int(np.searchsorted(times, t, side="left"))
        if times.size == 1:
            return sampler.sample(*sampler.frames(0, 1), xs, ys)
        # the pair of frames around t; at a file time, that frame's own columns of the pair in use
        low = max(high - 1, 0)
        if times[high] == t and sampler.pair_key != (low, 2):
            low = min(high, times.size - 2)
        both = sampler.sample(*sampler.frames(low, 2), xs, ys)
        c = sampler.components
        if times[high] == t:
            return np.asarray(both[:, :c] if high == low else both[:, c:])
        a = (t - times[low]) / (times[low + 1] - times[low])
        return np.asarray((1.0 - a) * both[:, :c] + a * both[:, c:])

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
        from kalvora_tools import _native

        seconds = (step - 1) * self.dt
        if self.steady:
            if step == 1 or self._written is None:  # a reset rebuilds the fields
                self.write_all(sim, step)
            return
        positions = sim.contamination_position
        assert self.place is not None
        if positions.shape[1] * 4 >= self.place.shape[0] * self.place.shape[1]:
            self.write_all(sim, step)
            return
        # inside the map every coordinate is above -1, so truncation toward zero gives the cell
        xs = positions[0].astype(np.intp)
        ys = positions[1].astype(np.intp)
        east, north = self.drift_at(seconds, xs, ys)
        u = east / self.place.cell_ew_m[xs]
        v = -north / self.place.cell_ns_m
        _native.set_cells(sim, xs.astype(np.int32), ys.astype(np.int32), u, v)
        self._written = None

    def write_all(self, sim: Any, step: int) -> None:
        """Writes the whole field of step ``step`` (the simulator's wind to zero)."""
        from kalvora_tools import _native

        u, v = self.cells_per_second((step - 1) * self.dt)
        _native.set_fields(sim, u.T, v.T, (0.0, 0.0))
        self._written = step
