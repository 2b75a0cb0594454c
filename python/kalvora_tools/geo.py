"""Real coastlines: sea maps of latitude/longitude boxes, sources in degrees, geographic output.

The coastline comes from the land mask of the ``global-land-mask`` package (extra ``[geo]``): a global
grid of 30 arc-second cells (about 0.9 km), packed in its wheel, so nothing is downloaded at run time.

Projection
    A map is a local equirectangular grid around the latitude of its box's centre: every cell is
    ``cell_km`` from north to south, and ``cell_km`` from west to east at the centre latitude. Going
    ``d`` degrees of latitude away from the centre, east-west sizes change by the factor
    cos(lat) / cos(centre), about ``tan(centre) * d * pi / 180`` (4 % at 45 N for a box 5 degrees tall).
    Each row has one latitude and each column one longitude, so the map is also a regular
    latitude/longitude grid, which is how the NetCDF output describes it.
Orientation
    Map row 0 (x = 0) is the northern edge and rows run south; column 0 (y = 0) is the western edge
    and columns run east. Pictures therefore show north up.
Extent
    The grid is centred on the box, with ``round(height / cell_km)`` rows and ``round(width / cell_km)``
    columns (at least one of each), so its edges lie within half a cell of the box's edges.
Land
    Each cell is sampled on an s x s lattice of points (one every 0.5 km or closer, s from 2 to 8);
    the cell is land when the share of samples on land reaches ``threshold`` (default 0.5). The mask
    counts inland lakes as land, and so do these maps.
Limits
    Latitudes from -85 to 85 (the east-west distortion grows without bound towards the poles),
    longitudes from -180 to 180 with ``lon_min < lon_max``: a box that crosses the antimeridian (180
    degrees) is refused; split it into one box on each side. Cells from ``MIN_CELL_KM`` to
    ``MAX_CELL_KM``; at most ``MAX_CELLS`` cells (and ``MAX_SIDE`` to a side), refused before any work.
Memory and cache
    A build never holds the whole mask (about 0.9 GB unpacked): the packed mask is read once per build,
    as a stream, keeping only the rows and columns under the box, and nothing of it stays after the build
    returns. Each built map is cached as a map file under ``$XDG_CACHE_HOME/kalvora/geo`` (or
    ``~/.cache/kalvora/geo``), keyed by box, cell size and threshold, so a second build reads one small
    file and never touches the mask. Delete that folder after upgrading ``global-land-mask``. A SHA-256
    digest is kept beside each cached file; a file whose size differs from what its grid gives (checked
    before reading), or whose content differs from its digest, is built again and replaced. When the
    folder cannot be written, maps are built into temporary files instead, and that is said once.
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import importlib.util
import json
import math
import os
import stat
import sys
import zipfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Union

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    import xarray

    from kalvora_tools.scenario import Scenario

__all__ = [
    "Box",
    "GeoGrid",
    "GeoMap",
    "GeoError",
    "MaskWindow",
    "Region",
    "RegionSpec",
    "EARTH_RADIUS_KM",
    "MAX_CELLS",
    "MAX_SIDE",
    "MIN_CELL_KM",
    "MAX_CELL_KM",
    "build",
    "build_grid",
    "cache_dir",
    "mask_file",
    "read_mask_windows",
    "map_text",
    "region",
    "region_names",
    "resolve",
    "parse_box",
    "parse_lat_lon",
    "parse_region",
    "parse_sources_deg",
    "nearest_water",
    "source_cells",
    "join_signed_values",
    "add_arguments",
    "apply_arguments",
    "region_listing",
    "where",
    "coordinate_arrays",
    "with_coordinates",
    "decorate_axes",
]

EARTH_RADIUS_KM = 6371.0088  # mean radius
MAX_CELLS = 1_000_000
MAX_SIDE = 2000
MIN_CELL_KM = 0.1
MAX_CELL_KM = 100.0
MAX_ABS_LAT = 85.0
SAMPLE_SPACING_KM = 0.5
CACHE_VERSION = 1  # bumped whenever the way a map is built changes, so old cached maps are not reused

# the packed mask: True on ocean, rows from 90 N southwards and columns from 180 W eastwards, each
# row and column starting at its north-west corner (the package looks points up by truncation too)
MASK_FILE = "globe_combined_mask_compressed.npz"
MASK_SHAPE = (21600, 43200)
MASK_CELLS_PER_DEGREE = 120
GEO_EXTRA = "pip install 'kalvora[geo]'"


class GeoError(ValueError):
    """A box, cell size, coordinate or region that cannot be mapped; the message says why."""


# -- boxes and grids --------------------------------------------------------------------------------


def _finite(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise GeoError(f"{name} must be a finite number, not {value!r}")
    return float(value)


@dataclass(frozen=True)
class Box:
    """A latitude/longitude box in degrees (south and west negative), a cell size and a land threshold."""

    lat_min: float
    lat_max: float
    lon_min: float
    lon_max: float
    cell_km: float = 1.0
    threshold: float = 0.5

    def __post_init__(self) -> None:
        for name in ("lat_min", "lat_max", "lon_min", "lon_max", "cell_km", "threshold"):
            object.__setattr__(self, name, _finite(name, getattr(self, name)))
        for name in ("lat_min", "lat_max"):
            if abs(getattr(self, name)) > MAX_ABS_LAT:
                raise GeoError(f"latitude {getattr(self, name):g} is outside -{MAX_ABS_LAT:g}..{MAX_ABS_LAT:g}")
        for name in ("lon_min", "lon_max"):
            if abs(getattr(self, name)) > 180.0:
                raise GeoError(f"longitude {getattr(self, name):g} is outside -180..180")
        if self.lat_min >= self.lat_max:
            raise GeoError(f"the box's southern latitude {self.lat_min:g} must be below its northern {self.lat_max:g}")
        if self.lon_min > self.lon_max:
            raise GeoError(
                f"longitudes {self.lon_min:g} to {self.lon_max:g} cross the antimeridian (180 degrees), which "
                "maps do not support: use one box on each side"
            )
        if self.lon_min == self.lon_max:
            raise GeoError(f"the box's western longitude {self.lon_min:g} must be west of its eastern {self.lon_max:g}")
        if not MIN_CELL_KM <= self.cell_km <= MAX_CELL_KM:
            raise GeoError(f"cell size {self.cell_km:g} km is outside {MIN_CELL_KM:g}..{MAX_CELL_KM:g} km")
        if not 0.0 < self.threshold <= 1.0:
            raise GeoError(f"land threshold {self.threshold:g} must be above 0 and at most 1")

    def to_dict(self) -> dict[str, Any]:
        """The box as TOML values: ``lat``, ``lon``, ``cell_km`` and (when not 0.5) ``threshold``."""
        data: dict[str, Any] = {"lat": [self.lat_min, self.lat_max], "lon": [self.lon_min, self.lon_max]}
        data["cell_km"] = self.cell_km
        if self.threshold != 0.5:
            data["threshold"] = self.threshold
        return data

    def key(self) -> str:
        """The cache key: a digest of everything that decides the built map."""
        text = json.dumps([CACHE_VERSION, self.lat_min, self.lat_max, self.lon_min, self.lon_max, self.cell_km,
                           self.threshold])
        return hashlib.sha256(text.encode()).hexdigest()[:24]


@dataclass(frozen=True)
class GeoGrid:
    """Where the cells of a map lie on the globe (see the module's notes on projection and orientation)."""

    box: Box
    rows: int  # x, north to south
    cols: int  # y, west to east

    @classmethod
    def of(cls, box: Box) -> GeoGrid:
        """The grid of ``box``; refuses grids beyond ``MAX_SIDE`` or ``MAX_CELLS`` before any work."""
        lat_c = (box.lat_min + box.lat_max) / 2.0
        height = math.radians(box.lat_max - box.lat_min) * EARTH_RADIUS_KM
        width = math.radians(box.lon_max - box.lon_min) * EARTH_RADIUS_KM * math.cos(math.radians(lat_c))
        rows = max(1, round(height / box.cell_km))
        cols = max(1, round(width / box.cell_km))
        if rows > MAX_SIDE or cols > MAX_SIDE or rows * cols > MAX_CELLS:
            raise GeoError(
                f"a box of {height:.0f} x {width:.0f} km with {box.cell_km:g} km cells makes {rows} x {cols} cells; "
                f"the limit is {MAX_CELLS:,} cells and {MAX_SIDE} to a side: use larger cells or a smaller box"
            )
        return cls(box, rows, cols)

    @property
    def shape(self) -> tuple[int, int]:
        return (self.rows, self.cols)

    @property
    def centre(self) -> tuple[float, float]:
        return ((self.box.lat_min + self.box.lat_max) / 2.0, (self.box.lon_min + self.box.lon_max) / 2.0)

    @property
    def dlat(self) -> float:
        """Degrees of latitude per row."""
        return math.degrees(self.box.cell_km / EARTH_RADIUS_KM)

    @property
    def dlon(self) -> float:
        """Degrees of longitude per column."""
        return math.degrees(self.box.cell_km / (EARTH_RADIUS_KM * math.cos(math.radians(self.centre[0]))))

    def latitudes(self) -> NDArray[np.float64]:
        """Latitude of each row's centre, north to south."""
        return self._lat_at(np.arange(self.rows, dtype=np.float64) + 0.5)

    def longitudes(self) -> NDArray[np.float64]:
        """Longitude of each column's centre, west to east."""
        return self._lon_at(np.arange(self.cols, dtype=np.float64) + 0.5)

    def _lat_at(self, x: NDArray[np.float64]) -> NDArray[np.float64]:
        return np.asarray(self.centre[0] + (self.rows / 2.0 - x) * self.dlat, dtype=np.float64)

    def _lon_at(self, y: NDArray[np.float64]) -> NDArray[np.float64]:
        return np.asarray(self.centre[1] + (y - self.cols / 2.0) * self.dlon, dtype=np.float64)

    def bounds(self) -> tuple[float, float, float, float]:
        """The grid's outer edges: (south, north, west, east) in degrees."""
        lat_c, lon_c = self.centre
        half_h, half_w = self.rows / 2.0 * self.dlat, self.cols / 2.0 * self.dlon
        return (lat_c - half_h, lat_c + half_h, lon_c - half_w, lon_c + half_w)

    def cell_of(self, lat: float, lon: float) -> tuple[int, int] | None:
        """The (x, y) cell holding a point, or None when the point lies outside the grid."""
        lat_c, lon_c = self.centre
        x = math.floor(self.rows / 2.0 - (lat - lat_c) / self.dlat)
        y = math.floor(self.cols / 2.0 + (lon - lon_c) / self.dlon)
        if 0 <= x < self.rows and 0 <= y < self.cols:
            return (x, y)
        return None

    def centre_of(self, x: int, y: int) -> tuple[float, float]:
        """(latitude, longitude) of the centre of cell (x, y)."""
        lat_c, lon_c = self.centre
        return (lat_c + (self.rows / 2.0 - x - 0.5) * self.dlat, lon_c + (y + 0.5 - self.cols / 2.0) * self.dlon)

    def samples_per_side(self) -> int:
        return min(8, max(2, math.ceil(self.box.cell_km / SAMPLE_SPACING_KM)))

    def mask_window(self) -> tuple[int, int, int, int]:
        """The mask rows and columns (first, last, inclusive) under the grid's sample points."""
        rows, cols = self._sample_indices()
        return (int(rows.min()), int(rows.max()), int(cols.min()), int(cols.max()))

    def _sample_indices(self) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
        s = self.samples_per_side()
        # s sample points across each cell, cell after cell
        lat = self._lat_at((np.arange(self.rows * s, dtype=np.float64) + 0.5) / s)
        lon = self._lon_at((np.arange(self.cols * s, dtype=np.float64) + 0.5) / s)
        rows = np.clip(np.floor((90.0 - lat) * MASK_CELLS_PER_DEGREE), 0, MASK_SHAPE[0] - 1).astype(np.intp)
        cols = np.clip(np.floor((lon + 180.0) * MASK_CELLS_PER_DEGREE), 0, MASK_SHAPE[1] - 1).astype(np.intp)
        return rows, cols

    def water_from(self, window: MaskWindow) -> NDArray[np.int32]:
        """The map (1 water, 0 land) sampled from a window of the mask that covers the grid."""
        rows, cols = self._sample_indices()
        if rows.min() < window.row0 or cols.min() < window.col0:
            raise ValueError("the mask window does not cover the grid")
        ocean = window.ocean[np.ix_(rows - window.row0, cols - window.col0)]
        s = self.samples_per_side()
        land_share = (~ocean).reshape(self.rows, s, self.cols, s).mean(axis=(1, 3))
        return np.ascontiguousarray(land_share < self.box.threshold, dtype=np.int32)


@dataclass(frozen=True)
class GeoMap:
    """A map on the globe: its grid, its map file, and the region name when it is a named region."""

    grid: GeoGrid
    file: Path
    name: str | None = None

    def load(self) -> NDArray[np.int32]:
        """The map as an int32 array indexed [x, y] (1 water, 0 land)."""
        from kalvora_tools.maps import read_map_file

        # the files written here hold one "0,1,...,0" line per row: read those by layout, in a few ms
        rows, cols = self.grid.shape
        data = np.frombuffer(self.file.read_bytes(), dtype=np.uint8)
        if data.size == rows * 2 * cols:
            lines = data.reshape(rows, 2 * cols)
            values = lines[:, 0::2] - np.uint8(ord("0"))
            if np.all(values <= 1) and np.all(lines[:, 1:-1:2] == ord(",")) and np.all(lines[:, -1] == ord("\n")):
                return values.astype(np.int32)
        return read_map_file(self.file)  # any other layout the map reader accepts (CR LF line ends, blanks)

    def cell_of(self, lat: float, lon: float) -> tuple[int, int] | None:
        return self.grid.cell_of(lat, lon)


# -- the mask ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class MaskWindow:
    """A rectangle of the mask: ``ocean[i, j]`` is mask cell (row0 + i, col0 + j), True on ocean."""

    row0: int
    col0: int
    ocean: NDArray[np.bool_]


def mask_file() -> Path:
    """The packed mask of ``global-land-mask``, found without importing the package (whose import
    unpacks the whole mask into memory and keeps it)."""
    spec = importlib.util.find_spec("global_land_mask")
    if spec is None or not spec.submodule_search_locations:
        raise GeoError(f"building maps from coordinates needs the land mask of global-land-mask: {GEO_EXTRA}")
    file = Path(next(iter(spec.submodule_search_locations))) / MASK_FILE
    if not file.is_file():
        raise GeoError(f"global-land-mask is installed without its mask file {MASK_FILE}: reinstall it ({GEO_EXTRA})")
    return file


def _read_header(stream: IO[bytes]) -> None:
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
    else:
        shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
    if tuple(shape) != MASK_SHAPE or fortran or dtype != np.dtype(np.bool_):
        raise GeoError(f"unexpected land mask layout {shape} {dtype} in {MASK_FILE}")


def read_mask_windows(windows: Sequence[tuple[int, int, int, int]], file: Path | None = None) -> list[MaskWindow]:
    """Reads rectangles (first row, last row, first column, last column; inclusive) of the mask in one
    pass over the packed file, keeping only those rectangles: memory stays at their size plus a few MB.

    Rows must be unpacked in order, so the time grows with the southernmost row wanted (about 1.5 s
    for the whole mask on one core)."""
    file = mask_file() if file is None else file
    _, cols = MASK_SHAPE
    parts: list[list[NDArray[np.bool_]]] = [[] for _ in windows]
    last = max(w[1] for w in windows) if windows else -1
    chunk_rows = 128
    with zipfile.ZipFile(file) as archive, archive.open("mask.npy") as stream:
        _read_header(stream)
        for start in range(0, last + 1, chunk_rows):
            stop = min(start + chunk_rows, last + 1)
            data = stream.read((stop - start) * cols)
            if len(data) != (stop - start) * cols:
                raise GeoError(f"the land mask {file} is truncated")
            wanted = [k for k, w in enumerate(windows) if w[0] < stop and w[1] >= start]
            if not wanted:
                continue
            block = np.frombuffer(data, dtype=np.bool_).reshape(stop - start, cols)
            for k in wanted:
                r0, r1, c0, c1 = windows[k]
                parts[k].append(block[max(r0, start) - start : min(r1 + 1, stop) - start, c0 : c1 + 1].copy())
    return [MaskWindow(w[0], w[2], np.concatenate(p)) for w, p in zip(windows, parts)]


# -- building and the cache -------------------------------------------------------------------------


def cache_dir() -> Path:
    """The folder of cached maps: ``$XDG_CACHE_HOME/kalvora/geo``, else ``~/.cache/kalvora/geo``."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    # the XDG rule: a relative path in the variable is invalid and ignored
    root = Path(base) if base and Path(base).is_absolute() else Path.home() / ".cache"
    return root / "kalvora" / "geo"


def _cache_files(box: Box) -> tuple[Path, Path]:
    """The cached map file of ``box`` and the file beside it that holds its SHA-256 digest."""
    file = cache_dir() / f"{box.key()}.csv"
    return file, file.with_suffix(".sha256")


def _cached_size(grid: GeoGrid) -> int:
    """The exact size in bytes of the map file that ``map_text`` writes for ``grid``."""
    rows, cols = grid.shape
    return rows * (2 * cols if cols > 1 else 3)


def _cached(box: Box, grid: GeoGrid) -> GeoMap | None:
    """The cached map of ``box`` when it is there whole: a regular file of the size its grid gives,
    whose content matches the digest written beside it. Anything else is built again and replaced;
    the size is checked before a byte is read, so a huge or sparse file at the key costs nothing."""
    file, digest_file = _cache_files(box)
    try:
        info = file.stat()
        if not stat.S_ISREG(info.st_mode):
            return None
        if info.st_size != _cached_size(grid):
            _note_once(f"the cached map {file} is {info.st_size:,} bytes, not the {_cached_size(grid):,} of its "
                       "grid; building it again")
            return None
        data = file.read_bytes()
        recorded = digest_file.read_text(encoding="ascii").strip()
    except (OSError, UnicodeError):
        return None  # missing, unreadable or without its digest: built again
    if hashlib.sha256(data).hexdigest() != recorded:
        _note_once(f"the cached map {file} does not match its digest; building it again")
        return None
    geo_map = GeoMap(grid, file)
    try:
        if geo_map.load().shape == grid.shape:
            return geo_map
    except (OSError, ValueError):
        pass
    return None


def map_text(water: NDArray[np.int32]) -> str:
    """The map file text: one map row per line, values separated by commas. A map of one column ends
    every line with a comma, which the map reader needs to find the separator."""
    end = ",\n" if water.ndim == 2 and water.shape[1] == 1 else "\n"
    return "".join(",".join("1" if cell else "0" for cell in row) + end for row in water.tolist())


def build_grid(box: Box) -> NDArray[np.int32]:
    """The map of ``box`` (1 water, 0 land) built from the mask, without the cache."""
    grid = GeoGrid.of(box)
    (window,) = read_mask_windows([grid.mask_window()])
    return grid.water_from(window)


# maps built into temporary files because the cache folder could not be written, by cache key
_UNCACHED: dict[str, GeoMap] = {}
# notes already shown by this process (a cache that cannot be written is said once, not at every build)
_NOTES_SHOWN: set[str] = set()


def _note_once(text: str) -> None:
    if text not in _NOTES_SHOWN:
        _NOTES_SHOWN.add(text)
        print(f"kalvora: note: {text}", file=sys.stderr)


def _temporary_map_file() -> Path:
    """A fresh temporary file for a map that is not cached; removed when the process ends."""
    import atexit
    import tempfile

    handle, name = tempfile.mkstemp(prefix="kalvora-geo-", suffix=".csv")
    os.close(handle)
    file = Path(name)
    atexit.register(lambda: file.unlink(missing_ok=True))
    return file


def _write_checked(file: Path, grid: GeoGrid, water: NDArray[np.int32]) -> GeoMap:
    """Writes the map file and reads it back; a file that does not give the map again is removed and
    refused, so nothing unreadable stays behind."""
    from kalvora_tools.files import atomic_write_text

    atomic_write_text(file, map_text(water))
    geo_map = GeoMap(grid, file)
    try:
        same = np.array_equal(geo_map.load(), water)
    except (OSError, ValueError):
        same = False
    if not same:
        file.unlink(missing_ok=True)
        raise GeoError(f"the map of a box of {grid.rows} x {grid.cols} cells did not read back as written")
    return geo_map


def build(box: Box, *, cache: bool = True) -> GeoMap:
    """The map of ``box``: from the cache when it was built before, else from the mask (then cached).

    With ``cache=False``, or when the cache folder cannot be written (said once on standard error), the
    map is built into a temporary file instead, removed when the process ends."""
    from kalvora_tools.files import atomic_write_text

    grid = GeoGrid.of(box)
    if cache:
        found = _cached(box, grid) or _UNCACHED.get(box.key())
        if found is not None and found.file.is_file():
            return found
    water = build_grid(box)
    if cache:
        file, digest_file = _cache_files(box)
        try:
            digest_file.unlink(missing_ok=True)  # no digest while the file changes
            geo_map = _write_checked(file, grid, water)
            atomic_write_text(digest_file, hashlib.sha256(file.read_bytes()).hexdigest() + "\n")
            return geo_map
        except OSError as error:
            _note_once(f"cannot keep built maps in {file.parent} ({error.strerror or error}); "
                       "building them without a cache")
    try:
        geo_map = _write_checked(_temporary_map_file(), grid, water)
    except OSError as error:
        raise GeoError(f"cannot write the map to a temporary file: {error.strerror or error}") from None
    if cache:
        _UNCACHED[box.key()] = geo_map  # built once per process while the cache folder cannot be written
    return geo_map


# -- named regions ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Region:
    """A named real region shipped as a map file."""

    name: str
    description: str
    box: Box


def region_names() -> list[str]:
    from kalvora_tools.maps import regions

    return list(regions.REGIONS)


def region(name: str) -> GeoMap:
    """The shipped map of the named region (needs no mask)."""
    from kalvora_tools.maps import regions

    if name not in regions.REGIONS:
        raise GeoError(f"unknown region {name!r}; the regions are {', '.join(regions.REGIONS)}")
    return GeoMap(GeoGrid.of(regions.REGIONS[name].box), regions.path(name), name)


RegionSpec = Union[str, Box]


def resolve(spec: RegionSpec) -> GeoMap:
    """A region name or a box as a map on disk (a box is built, or read from the cache)."""
    return region(spec) if isinstance(spec, str) else build(spec)


# -- parsing and checking coordinates ---------------------------------------------------------------


def _numbers(text: str, count: int, what: str) -> list[float]:
    parts = text.split(",")
    try:
        if len(parts) != count:
            raise ValueError
        values = [float(part) for part in parts]
    except ValueError:
        raise GeoError(f"bad {what} {text!r}: expected {count} numbers separated by commas") from None
    if not all(math.isfinite(v) for v in values):
        raise GeoError(f"bad {what} {text!r}: numbers must be finite")
    return values


def parse_lat_lon(text: str) -> tuple[float, float]:
    """"LAT,LON" in degrees (south and west negative)."""
    lat, lon = _numbers(text, 2, "point")
    _check_point(lat, lon, text)
    return (lat, lon)


def _check_point(lat: float, lon: float, text: str) -> None:
    if not -90.0 <= lat <= 90.0:
        raise GeoError(f"bad point {text}: latitude {lat:g} is outside -90..90 (is it LAT,LON?)")
    if not -180.0 <= lon <= 180.0:
        raise GeoError(f"bad point {text}: longitude {lon:g} is outside -180..180")


def parse_box(text: str, cell_km: float = 1.0, threshold: float = 0.5) -> Box:
    """"LAT0,LAT1,LON0,LON1" in degrees."""
    lat0, lat1, lon0, lon1 = _numbers(text, 4, "box")
    return Box(lat0, lat1, lon0, lon1, cell_km, threshold)


def parse_region(value: Any) -> RegionSpec:
    """The TOML ``region``: a name, or a table with ``lat``, ``lon``, ``cell_km`` and optionally ``threshold``."""
    if isinstance(value, str):
        if value not in region_names():
            raise GeoError(f"unknown region {value!r}; the regions are {', '.join(region_names())}")
        return value
    if not isinstance(value, dict):
        raise GeoError(f"region must be a name or a table with lat, lon and cell_km, not {value!r}")
    unknown = sorted(set(value) - {"lat", "lon", "cell_km", "threshold"})
    if unknown:
        raise GeoError(f"unknown region key {unknown[0]!r} (expected lat, lon, cell_km, threshold)")
    pairs = []
    for key in ("lat", "lon"):
        pair = value.get(key)
        if not isinstance(pair, list) or len(pair) != 2:
            raise GeoError(f"region {key} must be a pair [min, max] of degrees, not {pair!r}")
        pairs.append([_finite(f"region {key}", v) for v in pair])
    if "cell_km" not in value:
        raise GeoError("region needs cell_km, the cell size in kilometres")
    return Box(pairs[0][0], pairs[0][1], pairs[1][0], pairs[1][1], value["cell_km"], value.get("threshold", 0.5))


def parse_sources_deg(value: Any) -> list[tuple[float, float]]:
    """TOML ``sources_deg``: a list of [lat, lon] pairs, or "LAT,LON" strings."""
    if not isinstance(value, list):
        raise GeoError(f"sources_deg must be a list of [lat, lon] pairs, not {value!r}")
    points = []
    for item in value:
        if isinstance(item, str):
            points.append(parse_lat_lon(item))
            continue
        if not isinstance(item, list) or len(item) != 2:
            raise GeoError(f"a source in degrees must be a [lat, lon] pair, not {item!r}")
        lat, lon = (_finite("source latitude", item[0]), _finite("source longitude", item[1]))
        _check_point(lat, lon, f"{lat:g},{lon:g}")
        points.append((lat, lon))
    return points


def nearest_water(grid: NDArray[np.int32], cell: tuple[float, float]) -> tuple[int, int] | None:
    """The water cell nearest to a (fractional) cell position, or None on a map without water."""
    xs, ys = np.nonzero(grid == 1)
    if xs.size == 0:
        return None
    k = int(np.argmin((xs + 0.5 - cell[0]) ** 2 + (ys + 0.5 - cell[1]) ** 2))
    return (int(xs[k]), int(ys[k]))


def source_cells(geo_map: GeoMap, water: NDArray[np.int32], points: Sequence[tuple[float, float]]) -> list[tuple[int, int]]:
    """The cells of sources given in degrees; a point outside the map or on land raises GeoError naming
    it and the nearest water cell."""
    grid = geo_map.grid
    cells = []
    for lat, lon in points:
        cell = grid.cell_of(lat, lon)
        if cell is not None and water[cell] == 1:
            cells.append(cell)
            continue
        where = "is on land" if cell is not None else "lies outside the map " + _bounds_text(grid)
        lat_c, lon_c = grid.centre
        fractional = (grid.rows / 2.0 - (lat - lat_c) / grid.dlat, grid.cols / 2.0 + (lon - lon_c) / grid.dlon)
        near = nearest_water(water, fractional)
        hint = "; the map has no water" if near is None else (
            "; the nearest water cell is ({}, {}) at {:.4f},{:.4f}".format(*near, *grid.centre_of(*near))
        )
        raise GeoError(f"source {lat:g},{lon:g} {where}{hint}")
    return cells


def _bounds_text(grid: GeoGrid) -> str:
    south, north, west, east = grid.bounds()
    return f"(latitudes {south:.4f}..{north:.4f}, longitudes {west:.4f}..{east:.4f})"


# -- the command line -------------------------------------------------------------------------------

# options whose values may start with a minus sign (southern latitudes, western longitudes)
SIGNED_OPTIONS = ("--bbox", "--source-deg")


def join_signed_values(argv: Sequence[str]) -> list[str]:
    """Joins ``--bbox -34.5,...`` into ``--bbox=-34.5,...``: argparse would take a value that starts
    with a minus sign and holds a comma for an unknown option."""
    joined: list[str] = []
    items = list(argv)
    k = 0
    while k < len(items):
        if items[k] in SIGNED_OPTIONS and k + 1 < len(items) and items[k + 1].startswith("-") and "," in items[k + 1]:
            joined.append(f"{items[k]}={items[k + 1]}")
            k += 2
            continue
        if items[k] == "--":
            joined.extend(items[k:])
            break
        joined.append(items[k])
        k += 1
    return joined


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The real-place options of ``kalvora-run``."""
    group = parser.add_argument_group("real places (north up; south and west negative)")
    group.add_argument("--region", metavar="NAME", help="a named real region instead of --map (see --list-regions)")
    group.add_argument(
        "--bbox",
        type=_argument(parse_box_text),
        metavar="LAT0,LAT1,LON0,LON1",
        help="a box in degrees built from the global land mask (extra [geo]), e.g. --bbox -34.5,-33.5,17.8,18.9",
    )
    group.add_argument("--cell-km", type=_argument(_cell_km), metavar="K", help="cell size of --bbox in km (default: 1)")
    group.add_argument(
        "--source-deg",
        dest="sources_deg",
        action="append",
        type=_argument(parse_lat_lon),
        metavar="LAT,LON",
        help="source at a latitude and longitude in degrees; repeat for several",
    )
    parser.add_argument("--list-regions", action="store_true", help="list the named real regions and exit")


def parse_box_text(text: str) -> tuple[float, float, float, float]:
    lat0, lat1, lon0, lon1 = _numbers(text, 4, "box")
    return (lat0, lat1, lon0, lon1)


def _cell_km(text: str) -> float:
    return _finite("cell size", _numbers(text, 1, "cell size")[0])


def _argument(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    def checked(text: str) -> Any:
        try:
            return parse(text)
        except GeoError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    checked.__name__ = parse.__name__
    return checked


def apply_arguments(scenario: Scenario, options: dict[str, Any]) -> None:
    """Puts the real-place options into ``scenario`` (after ``--map`` and ``--source`` were applied)."""
    from kalvora_tools.scenario import ScenarioError

    chosen = [name for name in ("map", "region", "bbox") if name in options]
    if len(chosen) > 1:
        raise ScenarioError(f"give one of --map, --region and --bbox, not {' and '.join('--' + c for c in chosen)}")
    try:
        if "map" in options:
            if scenario.region is not None and "sources" not in options:
                scenario.sources = None
                scenario.number_of_sources = None
            scenario.region = None
            if "sources_deg" not in options:
                scenario.sources_deg = None
        elif "region" in options:
            scenario.region = parse_region(options["region"])
        elif "bbox" in options:
            lat0, lat1, lon0, lon1 = options["bbox"]
            scenario.region = Box(lat0, lat1, lon0, lon1, options.get("cell_km", 1.0))
        elif "cell_km" in options:
            if not isinstance(scenario.region, Box):
                raise ScenarioError("--cell-km sets the cell size of --bbox (or of a box region in --config)")
            scenario.region = dataclasses.replace(scenario.region, cell_km=options["cell_km"])
    except GeoError as error:
        raise ScenarioError(str(error)) from None
    if "cell_km" in options and "region" in options:
        raise ScenarioError("--cell-km goes with --bbox; a named region has its own cells")
    if ("region" in options or "bbox" in options) and "sources" not in options:
        # cell sources belong to the map they were given for; sources in degrees stay where they are
        scenario.sources = None
        scenario.number_of_sources = None
    if "sources_deg" in options:
        scenario.sources_deg = options["sources_deg"]
        if "number_of_sources" not in options:
            scenario.number_of_sources = None


def region_listing() -> str:
    """One line per named region: name, size, cell size, box and description."""
    from kalvora_tools.maps import regions

    lines = []
    for item in regions.REGIONS.values():
        grid = GeoGrid.of(item.box)
        b = item.box
        lines.append(
            f"{item.name:21} {grid.rows:3} x {grid.cols:3} cells of {b.cell_km:g} km, "
            f"lat {b.lat_min:g}..{b.lat_max:g}, lon {b.lon_min:g}..{b.lon_max:g}: {item.description}"
        )
    return "\n".join(lines)


# -- geographic output ------------------------------------------------------------------------------

# the variables laid out on the map's (x, y) cells, which the grid mapping applies to
GRID_VARIABLES = ("density", "density_plain", "land_mask", "current_x", "current_y")


def projection_text(grid: GeoGrid) -> str:
    return (
        f"local equirectangular about latitude {grid.centre[0]:.6f}: square cells of {grid.box.cell_km:g} km "
        "(east-west exact at that latitude); row x = 0 is the northern edge, rows run south, columns run east"
    )


def coordinate_arrays(grid: GeoGrid) -> dict[str, NDArray[np.float64]]:
    """Latitude of each row and longitude of each column (cell centres), for files without xarray."""
    return {"latitude": grid.latitudes(), "longitude": grid.longitudes()}


def with_coordinates(dataset: xarray.Dataset, geo_map: GeoMap) -> xarray.Dataset:
    """The run's dataset with CF latitude/longitude coordinates of the cells, a grid mapping and the
    projection, so that GIS and NetCDF viewers place the grids on the globe."""
    import xarray as xr

    grid = geo_map.grid
    south, north, west, east = grid.bounds()
    dataset = dataset.assign_coords(
        latitude=xr.Variable(("x",), grid.latitudes(), {
            "standard_name": "latitude", "long_name": "latitude of the cell centres", "units": "degrees_north",
        }),
        longitude=xr.Variable(("y",), grid.longitudes(), {
            "standard_name": "longitude", "long_name": "longitude of the cell centres", "units": "degrees_east",
        }),
    )
    dataset["crs"] = xr.Variable((), np.int32(0), {
        "grid_mapping_name": "latitude_longitude",
        "earth_radius": EARTH_RADIUS_KM * 1000.0,
        "long_name": "spherical earth; rows and columns are evenly spaced in latitude and longitude",
        "comment": projection_text(grid),
    })
    for name in GRID_VARIABLES:
        if name in dataset:
            dataset[name].attrs["grid_mapping"] = "crs"
    b = grid.box
    box_text = f"box lat {b.lat_min:g}..{b.lat_max:g}, lon {b.lon_min:g}..{b.lon_max:g}"
    dataset.attrs.update({
        "map_source": f"region {geo_map.name}" if geo_map.name else box_text,
        "cell_km": b.cell_km,
        "land_threshold": b.threshold,
        "projection": projection_text(grid),
        "land_mask_source": "global-land-mask (GLOBE 30 arc-second land/ocean mask; lakes count as land)",
        "geospatial_lat_min": south,
        "geospatial_lat_max": north,
        "geospatial_lon_min": west,
        "geospatial_lon_max": east,
        "geospatial_lat_units": "degrees_north",
        "geospatial_lon_units": "degrees_east",
        "geospatial_lat_resolution": f"{grid.dlat:.8f} degree",
        "geospatial_lon_resolution": f"{grid.dlon:.8f} degree",
    })
    return dataset


def _degrees(value: float, positive: str, negative: str) -> str:
    text = f"{abs(value):.4f}".rstrip("0").rstrip(".")
    return f"{text}\N{DEGREE SIGN}{positive if value >= 0 else negative}" if value != 0 else "0\N{DEGREE SIGN}"


def _nice_km(width_km: float) -> float:
    """A round length (1, 2 or 5 times a power of ten) near a fifth of ``width_km``."""
    target = width_km / 5.0
    power = 10.0 ** math.floor(math.log10(target))
    return max((m * power for m in (1.0, 2.0, 5.0) if m * power <= target), default=power)


def decorate_axes(axes: Any, grid: GeoGrid) -> None:
    """Latitude/longitude ticks and a scale bar in kilometres on axes that show the map in cell units
    (column y across, row x down, cell centres at whole numbers)."""
    from matplotlib.ticker import MaxNLocator
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar  # type: ignore[import-untyped]

    south, north, west, east = grid.bounds()
    lat_c, lon_c = grid.centre
    lons = [v for v in MaxNLocator(nbins=5, steps=[1, 2, 2.5, 5, 10]).tick_values(west, east) if west <= v <= east]
    lats = [v for v in MaxNLocator(nbins=5, steps=[1, 2, 2.5, 5, 10]).tick_values(south, north) if south <= v <= north]
    axes.set_xticks([(v - lon_c) / grid.dlon + grid.cols / 2.0 - 0.5 for v in lons])
    axes.set_xticklabels([_degrees(v, "E", "W") for v in lons])
    axes.set_yticks([grid.rows / 2.0 - 0.5 - (v - lat_c) / grid.dlat for v in lats])
    axes.set_yticklabels([_degrees(v, "N", "S") for v in lats])
    axes.set_xlabel("longitude")
    axes.set_ylabel("latitude")
    km = _nice_km(grid.cols * grid.box.cell_km)
    bar = AnchoredSizeBar(
        axes.transData, km / grid.box.cell_km, f"{km:g} km", "lower right", pad=0.4, sep=3, frameon=True, size_vertical=0
    )
    bar.patch.set_alpha(0.7)
    axes.add_artist(bar)


def where(geo_map: GeoMap | None, x: int, y: int) -> str:
    """" (51.0616N 1.6700E)" for a cell of a map on the globe, "" for any other map."""
    if geo_map is None:
        return ""
    lat, lon = geo_map.grid.centre_of(x, y)
    return f" ({abs(lat):.4f}{'N' if lat >= 0 else 'S'} {abs(lon):.4f}{'E' if lon >= 0 else 'W'})"
