"""Readers of wind and currents: CF files of gridded fields, a constant field, and the simulator's own.

Opening
    ``open_forcing`` takes a NetCDF path, a glob of NetCDF files (joined along time), a Zarr store (a
    folder ending in ``.zarr``) or an ``xarray.Dataset``. Nothing is loaded whole: a reader loads one
    time frame of the window a map needs, when the run reaches it. A single file is read through
    xarray's lazy indexing (only the window's chunks are read), a glob or a Zarr store through Dask
    chunks; a dataset handed over keeps whatever backing it has.
Variables
    Found by CF standard name: currents from ``eastward_sea_water_velocity``/``northward_...`` (also the
    ``surface_`` forms and ``x_``/``y_sea_water_velocity``), winds from ``eastward_wind``/``northward_wind``
    (and ``x_wind``/``y_wind``). On the regular latitude/longitude grids read here x is east and y north.
    A mapping such as ``{"current_east": "uo", "current_north": "vo"}`` names them in files without
    standard names. One file may hold both.
Units
    From each variable's ``units`` attribute, through cf-units (UDUNITS-2, the CF units library):
    ``m s-1``, ``m/s``, ``cm/s``, ``knots``, ``km/h`` ... A unit that is unknown or not a speed is refused.
    Packed integers (``scale_factor``, ``add_offset``) and ``_FillValue`` are decoded by xarray; missing
    values (land) are NaN here and never spread (see ``kalvora_tools.forcing.onto``).
Coordinates
    One-dimensional latitude and longitude found by CF attributes (``standard_name``, ``units`` of
    degrees north/east, or ``axis``), ascending or descending, longitudes in -180..180 or 0..360; they are
    sorted here, longitudes brought into -180..180. Times are CF times in any calendar (``hours since
    ...``, ``noleap`` ...), kept as seconds since the run's start. A vertical dimension (``axis = "Z"``,
    a ``positive`` attribute, or the standard name depth or height) is cut to the level nearest the
    surface: the smallest absolute depth or height.
Longitudes on the circle
    A regional file is laid out from the western edge of its box eastwards, so a box across 180 (175 E
    to 175 W) is one run of longitudes (175 .. 185) and a map far from it is outside; a global grid
    (no gap wider than its spacing) closes the circle, its first column repeated 360 degrees on, and
    0 and 360 in one file are the same meridian, read once. ``unwrap`` brings a map's longitudes onto
    the file's run.
Hostile files
    Every opening and every read of a file goes through one lock per process (the HDF5 library under
    netCDF4 must not be entered by two threads at once). Before a chunk is inflated its size is known:
    a variable stored in chunks of more than ``CHUNK_LIMIT`` bytes is refused when it is opened. A file
    that changes size while a run reads it is refused at the next read, not read as zeros.
"""

from __future__ import annotations

import datetime as _dt
import glob as _glob
import math
import os
import stat
import threading
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.forcing.clock import moment_text
from kalvora_tools.forcing.errors import ForcingError, need

__all__ = [
    "CURRENT_NAMES",
    "WIND_NAMES",
    "MAPPING_KEYS",
    "Reader",
    "GridReader",
    "ConstantReader",
    "open_forcing",
    "CHUNK_LIMIT",
    "FILE_LOCK",
    "expand_sources",
]

# one reader of files per process: HDF5 (under netCDF4) crashes when two threads enter it at once
FILE_LOCK = threading.RLock()


def _fresh_lock() -> None:
    """A child made by fork() starts with a free lock, whatever a thread of its parent held."""
    global FILE_LOCK
    FILE_LOCK = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_fresh_lock)
# the most bytes one stored chunk of a variable may inflate to: a read of any window inflates whole chunks
CHUNK_LIMIT = 256 << 20
# chunks larger than this (the netCDF library's chunk cache holds about one such) are read by whole windows
WINDOW_CHUNK = 1 << 20

CURRENT_NAMES = (
    ("eastward_sea_water_velocity", "northward_sea_water_velocity"),
    ("surface_eastward_sea_water_velocity", "surface_northward_sea_water_velocity"),
    ("x_sea_water_velocity", "y_sea_water_velocity"),
)
WIND_NAMES = (("eastward_wind", "northward_wind"), ("x_wind", "y_wind"))
MAPPING_KEYS = ("current_east", "current_north", "wind_east", "wind_north")
KINDS = ("current", "wind")

_LAT_UNITS = {"degrees_north", "degree_north", "degree_n", "degrees_n", "degreen", "degreesn"}
_LON_UNITS = {"degrees_east", "degree_east", "degree_e", "degrees_e", "degreee", "degreese"}
_VERTICAL_NAMES = {"depth", "height", "altitude", "height_above_mean_sea_level"}

Source = Union[str, Path, Any]  # a path, a glob, a Zarr store or an xarray.Dataset


class Reader:
    """Wind or current on the globe, in m/s. ``kind`` is "current" or "wind"; ``name`` names it in messages."""

    kind: str
    name: str

    @property
    def constant(self) -> bool:
        """True when the field never changes (read once)."""
        return False


@dataclass(frozen=True)
class ConstantReader(Reader):
    """The same wind or current everywhere and always: ``east`` and ``north`` in m/s."""

    kind: str
    east: float
    north: float
    name: str = "constant"

    def __post_init__(self) -> None:
        if self.kind not in KINDS:
            raise ForcingError(f"a constant forcing is a current or a wind, not {self.kind!r}")
        for value in (self.east, self.north):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not np.isfinite(value):
                raise ForcingError(f"a constant {self.kind} needs finite east and north speeds in m/s, not {value!r}")

    @property
    def constant(self) -> bool:
        return True


class GridReader(Reader):
    """One kind (current or wind) of a CF dataset on a regular latitude/longitude grid."""

    def __init__(self, dataset: Any, kind: str, east: str, north: str, name: str) -> None:
        self.kind = kind
        self.name = name
        self.variables = (east, north)
        self.dataset_id = id(dataset)  # readers of one dataset share its grid and times
        self.files = _files_of(dataset)
        arrays = [_surface(dataset[v], name) for v in (east, north)]
        self.factors = tuple(_speed_factor(a, name) for a in arrays)
        lat_dim, lat = _axis(arrays[0], "latitude", name)
        lon_dim, lon = _axis(arrays[0], "longitude", name)
        time_dim = _time_dim(arrays[0])
        extra = [d for d in arrays[0].dims if d not in (lat_dim, lon_dim, time_dim)]
        if extra:
            raise ForcingError(f"forcing {name}: {east} has the dimension {extra[0]!r} of size "
                               f"{arrays[0].sizes[extra[0]]}, besides time, latitude and longitude")
        if arrays[1].dims != arrays[0].dims:
            raise ForcingError(
                f"forcing {name}: {east} and {north} have other dimensions ({arrays[0].dims} and {arrays[1].dims})"
            )
        for dim in (lat_dim, lon_dim, time_dim):
            if dim is not None and arrays[0].sizes[dim] == 0:
                raise ForcingError(f"forcing {name}: {east} has no values along {dim!r} (its length is 0)")
        order = [d for d in (time_dim, lat_dim, lon_dim) if d is not None]
        self.arrays = [a.transpose(*order) for a in arrays]
        self.chunk_bytes = max(_chunk_bytes(a, name) for a in self.arrays)
        self.windowed = self.chunk_bytes > WINDOW_CHUNK  # read by whole windows (see ``frame``)
        self.lat_dim, self.lon_dim, self.time_dim = lat_dim, lon_dim, time_dim
        if not np.all(np.isfinite(lat)) or np.any(np.abs(lat) > 90.0):
            raise ForcingError(f"forcing {name}: its latitudes must lie in -90..90 degrees north, not "
                               f"{np.nanmin(lat):g}..{np.nanmax(lat):g}")
        if not np.all(np.isfinite(lon)) or np.any(lon < -180.0) or np.any(lon > 360.0):
            raise ForcingError(f"forcing {name}: its longitudes must lie in -180..180 or 0..360 degrees east, not "
                               f"{np.nanmin(lon):g}..{np.nanmax(lon):g}")
        self.lat_order = np.argsort(lat, kind="stable")
        self.lat = lat[self.lat_order]
        self.lon_order, self.lon, self.global_lon = _longitude_run(lon, name)
        if self.lat.size and np.any(np.diff(self.lat) <= 0):
            raise ForcingError(f"forcing {name}: its latitudes repeat")
        self.times = _times(dataset, time_dim, name) if time_dim is not None else None

    def unwrap(self, longitudes: NDArray[np.float64]) -> NDArray[np.float64]:
        """Longitudes brought onto the file's run of longitudes: into [first, first + 360)."""
        first = float(self.lon[0])
        return np.asarray(first + np.mod(np.asarray(longitudes, dtype=np.float64) - first, 360.0), dtype=np.float64)

    def seconds_since(self, start: _dt.datetime) -> NDArray[np.float64] | None:
        """The file's times as seconds since ``start``, or None for a field without time."""
        if self.times is None:
            return None
        return _seconds(self.times, start)

    def first_time(self) -> _dt.datetime | None:
        """The file's first time as an aware datetime in UTC (in its own calendar's fields)."""
        if self.times is None:
            return None
        first = self.times[0]
        if isinstance(first, np.datetime64):
            seconds = (first - np.datetime64("1970-01-01T00:00:00")) / np.timedelta64(1, "s")
            return _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(seconds=float(seconds))
        try:
            return _dt.datetime(first.year, first.month, first.day, first.hour, first.minute, first.second,
                                tzinfo=_dt.timezone.utc)
        except ValueError:
            raise ForcingError(f"forcing {self.name}: its first time {first} is not a day of the standard calendar; "
                               "give the run a start (--start) that is") from None

    def frame(
        self, k: int | slice | None, lat_index: NDArray[np.intp], lon_index: NDArray[np.intp]
    ) -> tuple[NDArray[np.float64], ...]:
        """(east, north) in m/s at time index ``k`` (a slice of them: one more leading axis; None without
        time), on the sorted grid's rows ``lat_index`` and columns ``lon_index``; NaN where the file has
        no value."""
        # a variable stored in compressed chunks is read by whole windows, one frame at a time: a read
        # of scattered rows would inflate each chunk once per row (the library's chunk cache is smaller)
        chunked = self.windowed
        row_key, row_back = _indexer(self.lat_order[lat_index], window=chunked)
        col_key, col_back = _indexer(self.lon_order[lon_index], window=chunked)
        key: dict[str, Any] = {self.lat_dim: row_key, self.lon_dim: col_key}
        frames: list[Any] = [k]
        if chunked and isinstance(k, slice):
            frames = list(range(*k.indices(int(self.arrays[0].sizes[str(self.time_dim)]))))
        out = []
        with FILE_LOCK:
            self._check_unchanged()
            for array, factor in zip(self.arrays, self.factors):
                parts = []
                for frame in frames:
                    if frame is not None:
                        key[str(self.time_dim)] = frame
                    parts.append(self._read(array, key)[..., row_back[:, None], col_back[None, :]] * factor)
                out.append(parts[0] if frames == [k] else np.stack(parts))
            self._check_unchanged()
        return tuple(out)

    def _read(self, array: Any, key: dict[str, Any]) -> NDArray[np.float64]:
        try:
            with _synchronous():
                return np.asarray(array.isel(key).values, dtype=np.float64)
        except (OSError, RuntimeError) as error:
            first = str(error).splitlines()[0] if str(error) else type(error).__name__
            raise ForcingError(f"forcing {self.name}: cannot be read ({first})") from None

    def changed(self) -> bool:
        """True when a file of the reader differs from when it was opened (it must be opened again)."""
        try:
            self._check_unchanged()
        except ForcingError:
            return True
        return False

    def _check_unchanged(self) -> None:
        """Refuses a file whose size or time of change differs from when it was opened (truncated,
        rewritten): its library would read what is missing as zeros or fill values."""
        for path, seen in self.files:
            try:
                info = os.stat(path)
                now = (info.st_size, info.st_mtime_ns)
            except OSError:
                now = None
            if now != seen:
                raise ForcingError(f"forcing {self.name}: the file {Path(path).name} changed while the run read it")


def _longitude_run(lon: NDArray[np.float64], name: str) -> tuple[NDArray[np.intp], NDArray[np.float64], bool]:
    """The file's longitudes as one increasing run (the order of their file positions, the run, and
    whether the grid goes round the globe). A regional grid starts after the widest gap between its
    longitudes on the circle; a global one starts at -180 and ends with its first column again."""
    wrapped = np.mod(lon + 180.0, 360.0) - 180.0  # -180 .. 180, 180 taken as -180
    order = np.argsort(wrapped, kind="stable")
    values = wrapped[order]
    if values.size > 1:
        same = np.concatenate([[False], np.diff(values) == 0.0])
        if same.any():
            # 0 and 360 (or -180 and 180) in one file: the same meridian twice, read once; others repeat
            raw = lon[order]
            if np.any(same & (np.abs(np.diff(raw, prepend=raw[0])) != 360.0)):
                raise ForcingError(f"forcing {name}: its longitudes repeat")
            order, values = order[~same], values[~same]
    if values.size < 2:
        return order.astype(np.intp), values, False
    gaps = np.diff(np.concatenate([values, [values[0] + 360.0]]))
    widest = int(np.argmax(gaps))
    spacing = float(np.median(gaps))
    if gaps[widest] <= 1.5 * spacing + 1e-9:
        # round the globe: the circle closed by the first column 360 degrees on
        return (np.concatenate([order, order[:1]]).astype(np.intp), np.concatenate([values, [values[0] + 360.0]]),
                True)
    start = (widest + 1) % values.size
    order = np.roll(order, -start)
    values = np.roll(values, -start)
    values = np.where(values < values[0], values + 360.0, values)  # eastwards from the western edge, past 180 if need be
    return order.astype(np.intp), values, False


def _chunk_bytes(array: Any, name: str) -> int:
    """Bytes that one stored chunk of ``array`` inflates to (0 for contiguous storage); refuses a chunk
    of more than ``CHUNK_LIMIT`` before any is read."""
    encoding = array.encoding
    chunks = encoding.get("chunksizes") or encoding.get("chunks")
    if not chunks and getattr(array, "chunks", None):
        chunks = tuple(max(c) for c in array.chunks)
    if not chunks or encoding.get("contiguous") is True:
        return 0
    itemsize = np.dtype(encoding.get("dtype", array.dtype)).itemsize
    size = itemsize * math.prod(int(c) for c in chunks)
    if size > CHUNK_LIMIT:
        shape = " x ".join(str(int(c)) for c in chunks)
        raise ForcingError(f"forcing {name}: {array.name} is stored in chunks of {shape} values ({size / 2**20:.0f} MiB "
                           f"each once inflated), over the limit of {CHUNK_LIMIT >> 20} MiB; rechunk the file")
    return int(size)


def _files_of(dataset: Any) -> tuple[tuple[str, tuple[int, int] | None], ...]:
    """The files a dataset reads, with their size and time of change now."""
    paths = {path for path in dataset.encoding.get("source_files", []) if os.path.isfile(path)}
    for var in dataset.variables.values():
        source = var.encoding.get("source")
        if isinstance(source, str) and os.path.isfile(source):
            paths.add(source)
    found = []
    for path in sorted(paths):
        info = os.stat(path)
        found.append((path, (info.st_size, info.st_mtime_ns)))
    return tuple(found)


def _indexer(index: NDArray[np.intp], window: bool = False) -> tuple[Any, NDArray[np.intp]]:
    """What to read along one axis for the file positions ``index`` (in the order wanted), and where each
    lies in what is read: one slice when they lie close together (or ``window``), else just those positions."""
    low, high = int(index.min()), int(index.max())
    if window or high - low + 1 <= 2 * index.size + 8:
        return slice(low, high + 1), index - low
    unique, back = np.unique(index, return_inverse=True)
    return unique, back.astype(np.intp)


def _synchronous() -> Any:
    """Dask-backed frames (globs, Zarr stores) are computed in the calling thread: a frame is small, and
    a thread pool per read costs more than the read."""
    import contextlib
    import sys

    dask = sys.modules.get("dask")
    return dask.config.set(scheduler="synchronous") if dask is not None else contextlib.nullcontext()


def _surface(array: Any, name: str) -> Any:
    for dim in list(array.dims):
        coord = array.coords.get(dim)
        attrs = coord.attrs if coord is not None else {}
        vertical = attrs.get("axis") == "Z" or "positive" in attrs or attrs.get("standard_name") in _VERTICAL_NAMES
        if vertical:
            if coord is None or coord.size == 0:
                raise ForcingError(f"forcing {name}: the vertical dimension {dim!r} has no levels")
            try:
                levels = np.abs(np.asarray(coord.values, dtype=np.float64))
            except (TypeError, ValueError):
                raise ForcingError(f"forcing {name}: the levels of {dim!r} are not numbers") from None
            if not np.isfinite(levels).any():
                raise ForcingError(f"forcing {name}: the vertical dimension {dim!r} has no level that is a number")
            level = int(np.nanargmin(levels))
            array = array.isel({dim: level}, drop=True)
        elif array.sizes[dim] == 1 and not _is_axis(array, dim):
            array = array.isel({dim: 0}, drop=True)
    return array


def _is_axis(array: Any, dim: str) -> bool:
    coord = array.coords.get(dim)
    if coord is None:
        return False
    return _is_lat(coord) or _is_lon(coord) or _looks_like_time(coord)


def _is_lat(coord: Any) -> bool:
    attrs = coord.attrs
    return bool(attrs.get("standard_name") == "latitude" or str(attrs.get("units", "")).lower() in _LAT_UNITS
                or attrs.get("axis") == "Y")


def _is_lon(coord: Any) -> bool:
    attrs = coord.attrs
    return bool(attrs.get("standard_name") == "longitude" or str(attrs.get("units", "")).lower() in _LON_UNITS
                or attrs.get("axis") == "X")


def _looks_like_time(coord: Any) -> bool:
    attrs = coord.attrs
    if attrs.get("standard_name") == "time" or attrs.get("axis") == "T":
        return True
    if np.issubdtype(coord.dtype, np.datetime64) or coord.dtype == object:
        return True
    return " since " in str(attrs.get("units", coord.encoding.get("units", "")))


def _axis(array: Any, which: str, name: str) -> tuple[str, NDArray[np.float64]]:
    test = _is_lat if which == "latitude" else _is_lon
    for dim in array.dims:
        coord = array.coords.get(dim)
        if coord is not None and coord.ndim == 1 and test(coord):
            return dim, np.asarray(coord.values, dtype=np.float64).copy()
    two_d = [c for c in array.coords.values() if c.ndim == 2 and test(c)]
    if two_d:
        raise ForcingError(f"forcing {name}: {which} is two-dimensional; only regular grids (1-D {which}) are read")
    raise ForcingError(f"forcing {name}: no {which} coordinate (standard_name {which!r} or units degrees_"
                       f"{'north' if which == 'latitude' else 'east'}) on {array.name}")


def _time_dim(array: Any) -> str | None:
    for dim in array.dims:
        coord = array.coords.get(dim)
        if coord is not None and coord.ndim == 1 and _looks_like_time(coord) and not (_is_lat(coord) or _is_lon(coord)):
            return str(dim)
    return None


def _times(dataset: Any, dim: str, name: str) -> NDArray[Any]:
    coord = dataset[dim]
    values = np.asarray(coord.values)
    if values.dtype.kind in "USb" or (values.dtype == object and values.size
                                      and not all(hasattr(v, "calendar") or isinstance(v, _dt.datetime)
                                                  for v in values.ravel().tolist())):
        raise ForcingError(f"forcing {name}: time {dim!r} holds {values.dtype.kind in 'US' and 'text' or 'values'} "
                           "rather than CF times (numbers with units such as 'hours since 2026-03-01')")
    if np.issubdtype(values.dtype, np.number):
        cftime = need("cftime")
        units = coord.attrs.get("units")
        if not units or " since " not in str(units):
            raise ForcingError(f"forcing {name}: time {dim!r} has no CF units such as 'hours since 2026-03-01'")
        try:
            values = np.asarray(cftime.num2date(values, str(units), coord.attrs.get("calendar", "standard"),
                                                only_use_cftime_datetimes=True))
        except (ValueError, TypeError, OverflowError) as error:
            raise ForcingError(f"forcing {name}: cannot read its times ({error})") from None
    if values.size > 1 and not all(b > a for a, b in zip(values[:-1], values[1:])):
        raise ForcingError(f"forcing {name}: its times do not increase")
    return values


def _seconds(times: NDArray[Any], start: _dt.datetime) -> NDArray[np.float64]:
    if np.issubdtype(times.dtype, np.datetime64):
        origin = np.datetime64(start.astimezone(_dt.timezone.utc).replace(tzinfo=None), "ns")
        elapsed: NDArray[Any] = times.astype("datetime64[ns]") - origin
        return np.asarray(elapsed / np.timedelta64(1, "s"), dtype=np.float64)
    cftime = need("cftime")
    calendar = times[0].calendar
    try:
        seconds = cftime.date2num(list(times), "seconds since " + moment_text(start), calendar)
    except (ValueError, TypeError, OverflowError):
        raise ForcingError(f"the run's start {moment_text(start)} is not a time of the forcing's {calendar} calendar "
                           "(which may lack some days): give a --start (or start) that it has") from None
    return np.asarray(seconds, dtype=np.float64)


def _speed_factor(array: Any, name: str) -> float:
    cf_units = need("cf_units")
    text = array.attrs.get("units")
    if text is None:
        raise ForcingError(f"forcing {name}: {array.name} has no units attribute (such as 'm s-1')")
    try:
        unit = cf_units.Unit(str(text))
    except ValueError:
        raise ForcingError(f"forcing {name}: {array.name} has the unknown unit {text!r}") from None
    if not unit.is_convertible("m s-1") or unit.is_time_reference():
        raise ForcingError(f"forcing {name}: {array.name} is in {text!r}, which is not a speed")
    try:
        factor, zero, double = (float(unit.convert(v, "m s-1")) for v in (1.0, 0.0, 2.0))
    except (ValueError, OverflowError):
        raise ForcingError(f"forcing {name}: {array.name} is in {text!r}, which is not a speed") from None
    # a speed is a multiple of metres per second: no offset, no logarithm
    if not (math.isfinite(factor) and factor > 0.0 and zero == 0.0 and math.isclose(double, 2.0 * factor)):
        raise ForcingError(f"forcing {name}: {array.name} is in {text!r}, which is not a plain multiple of m s-1")
    return factor


# -- opening ----------------------------------------------------------------------------------------


def _open(source: Source) -> tuple[Any, str]:
    xr = need("xarray")
    if not isinstance(source, (str, Path)):
        if isinstance(source, xr.Dataset):
            return source, "dataset"
        raise ForcingError(f"a forcing is a NetCDF path, a glob, a Zarr store or an xarray.Dataset, not {type(source).__name__}")
    text = os.path.expanduser(str(source))
    decode = xr.coders.CFDatetimeCoder(use_cftime=True)
    shown = Path(text).name or text
    try:
        if any(c in text for c in "*?["):
            files = expand_sources([text])
            if not files:
                raise ForcingError(f"forcing {text}: no file matches")
            for file in files:
                _check_kind(file, f"forcing {text}: the match {file}")
            need("dask")
            joined = xr.open_mfdataset(files, decode_times=decode, combine="by_coords", chunks={})
            joined.encoding["source_files"] = list(files)  # every file is watched for changes, not just the first
            return joined, shown
        if text.rstrip("/").endswith(".zarr"):
            need("zarr")
            return xr.open_zarr(text, decode_times=decode), shown
        if not Path(text).is_file():
            if Path(text).exists():
                _check_kind(text, f"forcing {text}")
            raise ForcingError(f"forcing {text}: no such file")
        # xarray's own lazy indexing reads just the window of a frame, at a fraction of a Dask read's cost
        dataset = xr.open_dataset(text, decode_times=decode)
        _check_size(dataset, text)
        return dataset, shown
    except (OSError, ValueError) as error:
        if isinstance(error, ForcingError):
            raise
        first = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise ForcingError(f"forcing {text}: cannot be read ({first})") from None


def expand_sources(sources: Sequence[Source]) -> list[str]:
    """The files (or Zarr stores) that forcing sources name: ``~`` expanded, globs matched (sorted);
    datasets handed over name none."""
    found: list[str] = []
    for source in sources:
        if not isinstance(source, (str, Path)):
            continue
        text = os.path.expanduser(str(source))
        found.extend(sorted(_glob.glob(text)) if any(c in text for c in "*?[") else [text])
    return found


def _check_size(dataset: Any, path: str) -> None:
    """Refuses a file shorter than the values it stores unchunked: its library would read what is
    missing as zeros (a truncated download)."""
    raw = 0
    for var in dataset.variables.values():
        encoding = var.encoding
        stored = np.dtype(encoding.get("dtype", var.dtype))
        if encoding.get("chunksizes") or encoding.get("zlib") or encoding.get("compression") or stored.kind in "OUS":
            continue  # stored in chunks (checked when a reader opens them), or of no fixed size
        raw += int(stored.itemsize) * int(np.prod(var.shape, dtype=np.int64))
    size = os.stat(path).st_size
    if raw > size:
        dataset.close()
        raise ForcingError(f"forcing {path}: the file holds {size} bytes, fewer than the {raw} its values take: "
                           "it is truncated")


def _check_kind(path: str, what: str) -> None:
    """Refuses what is not a regular file (a FIFO would block the reader for ever), in the words of
    the other refusals of such files."""
    from kalvora_tools.limits import describe_kind

    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    if not stat.S_ISREG(mode):
        raise ForcingError(f"{what} is {describe_kind(mode)}, not a regular file")


def _by_standard_name(dataset: Any) -> dict[str, str]:
    found: dict[str, str] = {}
    for var in dataset.data_vars:
        standard = dataset[var].attrs.get("standard_name")
        if isinstance(standard, str):
            found.setdefault(standard, str(var))
    return found


def open_forcing(source: Source, mapping: Mapping[str, str] | None = None, strict: bool = True) -> list[GridReader]:
    """The readers of a forcing: one for currents and/or one for winds, whichever it holds. Variables
    the mapping names must be there, unless ``strict`` is false and the file holds neither of a pair."""
    mapping = dict(mapping or {})
    unknown = sorted(set(mapping) - set(MAPPING_KEYS))
    if unknown:
        raise ForcingError(f"unknown forcing mapping key {unknown[0]!r} (expected {', '.join(MAPPING_KEYS)})")
    with FILE_LOCK:
        return _open_forcing(source, mapping, strict)


def _open_forcing(source: Source, mapping: dict[str, str], strict: bool) -> list[GridReader]:
    dataset, name = _open(source)
    standard = _by_standard_name(dataset)
    readers = []
    for kind, table in (("current", CURRENT_NAMES), ("wind", WIND_NAMES)):
        east_key, north_key = f"{kind}_east", f"{kind}_north"
        if east_key in mapping or north_key in mapping:
            if east_key not in mapping or north_key not in mapping:
                raise ForcingError(f"forcing {name}: the mapping names {east_key} and {north_key} together")
            pair = (mapping[east_key], mapping[north_key])
            missing = [var for var in pair if var not in dataset.data_vars]
            if len(missing) == 2 and not strict:
                continue  # another of the forcings holds this kind
            if missing:
                raise ForcingError(
                    f"forcing {name}: no variable {missing[0]!r} (it has {', '.join(map(str, dataset.data_vars))})"
                )
        else:
            found = [(standard[e], standard[n]) for e, n in table if e in standard and n in standard]
            if not found:
                continue
            pair = found[0]
        readers.append(GridReader(dataset, kind, pair[0], pair[1], name))
    if not readers:
        raise ForcingError(
            f"forcing {name}: no currents or winds found by standard name (eastward_sea_water_velocity, "
            "eastward_wind, ...); name them with a mapping such as {current_east = \"uo\", current_north = \"vo\"}"
        )
    return readers


def open_all(sources: Sequence[Source], mapping: Mapping[str, str] | None = None) -> list[Reader]:
    """The readers of several forcings; refuses two that give the same kind."""
    readers: list[Reader] = []
    for source in sources:
        for reader in open_forcing(source, mapping, strict=len(sources) == 1):
            other = next((r for r in readers if r.kind == reader.kind), None)
            if other is not None:
                raise ForcingError(f"forcings {other.name} and {reader.name} both give {reader.kind}s; give one of them")
            readers.append(reader)
    for kind in KINDS:
        if f"{kind}_east" in (mapping or {}) and not any(r.kind == kind for r in readers):
            raise ForcingError(f"no forcing holds the variable {mapping[f'{kind}_east']!r} that the mapping names")  # type: ignore[index]
    return readers
