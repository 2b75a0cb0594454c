"""Places on the globe: latitude/longitude boxes, the grids of cells laid over them, maps on the globe and
sources given in degrees.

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
Limits
    Latitudes from -85 to 85 (the east-west distortion grows without bound towards the poles),
    longitudes from -180 to 180 with ``lon_min < lon_max``: a box that crosses the antimeridian (180
    degrees) is refused; split it into one box on each side. Cells from ``MIN_CELL_KM`` to
    ``MAX_CELL_KM``; at most ``MAX_CELLS`` cells (and ``MAX_SIDE`` to a side), refused before any work.
"""

from __future__ import annotations

import hashlib
import json
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "Box",
    "GeoGrid",
    "GeoMap",
    "GeoError",
    "MaskWindow",
    "EARTH_RADIUS_KM",
    "MAX_CELLS",
    "MAX_SIDE",
    "MIN_CELL_KM",
    "MAX_CELL_KM",
    "parse_box",
    "parse_numbers",
    "parse_lat_lon",
    "parse_pairs",
    "parse_sources_deg",
    "nearest_water",
    "source_cells",
    "where",
]

Point = TypeVar("Point")

EARTH_RADIUS_KM = 6371.0088  # mean radius
"""The Earth's mean radius in km, for distances between latitudes and longitudes."""
MAX_CELLS = 1_000_000
"""The most cells a map built from a box may have."""
MAX_SIDE = 2000
"""The most cells along either side of a map built from a box."""
MIN_CELL_KM = 0.1
"""The smallest cell size a box may ask for, in km."""
MAX_CELL_KM = 100.0
"""The largest cell size a box may ask for, in km."""
MAX_ABS_LAT = 85.0
SAMPLE_SPACING_KM = 0.5
CACHE_VERSION = 1  # bumped whenever the way a map is built changes, so old cached maps are not reused

# the packed mask: True on ocean, rows from 90 N southwards and columns from 180 W eastwards, each
# row and column starting at its north-west corner (the package looks points up by truncation too)
MASK_SHAPE = (21600, 43200)
MASK_CELLS_PER_DEGREE = 120


class GeoError(ValueError):
    """A box, cell size, coordinate or region that cannot be mapped; the message says why."""



# -- boxes and grids --------------------------------------------------------------------------------


def finite(name: str, value: Any) -> float:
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
            object.__setattr__(self, name, finite(name, getattr(self, name)))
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
        from kalvora_tools.places.maps import read_map_file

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



@dataclass(frozen=True)
class MaskWindow:
    """A rectangle of the mask: ``ocean[i, j]`` is mask cell (row0 + i, col0 + j), True on ocean."""

    row0: int
    col0: int
    ocean: NDArray[np.bool_]


# -- parsing and checking coordinates ---------------------------------------------------------------


def parse_numbers(text: str, count: int, what: str) -> list[float]:
    """``count`` comma-separated finite numbers; a ``GeoError`` naming ``what`` otherwise."""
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
    lat, lon = parse_numbers(text, 2, "point")
    _check_point(lat, lon, text)
    return (lat, lon)


def _check_point(lat: float, lon: float, text: str) -> None:
    if not -90.0 <= lat <= 90.0:
        raise GeoError(f"bad point {text}: latitude {lat:g} is outside -90..90 (is it LAT,LON?)")
    if not -180.0 <= lon <= 180.0:
        raise GeoError(f"bad point {text}: longitude {lon:g} is outside -180..180")


def parse_box(text: str, cell_km: float = 1.0, threshold: float = 0.5) -> Box:
    """"LAT0,LAT1,LON0,LON1" in degrees."""
    lat0, lat1, lon0, lon1 = parse_numbers(text, 4, "box")
    return Box(lat0, lat1, lon0, lon1, cell_km, threshold)


def parse_pairs(
    value: Any,
    expected: str,
    error: type[Exception],
    from_text: Callable[[str], Point],
    from_pair: Callable[[Any], Point],
) -> list[Point]:
    """A TOML list of points, each an "A,B" string read by ``from_text`` or a pair read by ``from_pair``;
    anything but a list is refused with ``error`` saying it must be ``expected``."""
    if not isinstance(value, list):
        raise error(f"{expected}, not {value!r}")
    return [from_text(item) if isinstance(item, str) else from_pair(item) for item in value]


def parse_sources_deg(value: Any) -> list[tuple[float, float]]:
    """TOML ``sources_deg``: a list of [lat, lon] pairs, or "LAT,LON" strings."""
    return parse_pairs(value, "sources_deg must be a list of [lat, lon] pairs", GeoError, parse_lat_lon, _lat_lon)


def _lat_lon(item: Any) -> tuple[float, float]:
    if not isinstance(item, list) or len(item) != 2:
        raise GeoError(f"a source in degrees must be a [lat, lon] pair, not {item!r}")
    lat, lon = (finite("source latitude", item[0]), finite("source longitude", item[1]))
    _check_point(lat, lon, f"{lat:g},{lon:g}")
    return (lat, lon)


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



def where(geo_map: GeoMap | None, x: int, y: int) -> str:
    """" (51.0616N 1.6700E)" for a cell of a map on the globe, "" for any other map."""
    if geo_map is None:
        return ""
    lat, lon = geo_map.grid.centre_of(x, y)
    return f" ({abs(lat):.4f}{'N' if lat >= 0 else 'S'} {abs(lon):.4f}{'E' if lon >= 0 else 'W'})"

