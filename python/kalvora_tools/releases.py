"""Releases of particles where and when asked, on a map on the globe. TOML, one table per release::

    [[release]]
    at = [51.02, 1.45]                 # latitude, longitude in degrees
    particles = 1000
    time = 2026-03-01T08:00:00Z        # optional: default the run's start
    radius = "2km"                     # optional: a disc around `at` (metres, or a length such as "2km")
    # polygon = "slick.geojson"        # instead of `at`: a GeoJSON Polygon (lon, lat)
    # until = 2026-03-01T12:00:00Z     # optional: a continuous release from `time` to `until`

The command line says the same in one option per release: ``--release "at=51.02,1.45 particles=1000
radius=2km"``.

A release's particles join the run between two steps, at a step's time: one released at T has drifted
exactly t - T at output time t (the first output, at the start, shows a release at the start where it
was put). A continuous release spreads its particles evenly over the steps from ``time`` to ``until``
(the last step's time excluded). Positions are drawn from the scenario's seed and the release's place in
the list, with NumPy's PCG64, which gives the same numbers on every machine.
"""

from __future__ import annotations

import datetime as _dt
import json
import math
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools import limits
from kalvora_tools.forcing.clock import iso, parse_start

__all__ = ["Release", "ReleaseError", "Schedule", "schedule", "parse_release_option", "parse_length", "read_polygon",
           "releases_of", "releases_for", "source_releases"]

EARTH_RADIUS_M = 6371008.8
_KEYS = ("at", "particles", "time", "radius", "polygon", "until")
MAX_PARTICLES = 2**31 - 1
# draws in a row that all fall on land before a disc or polygon is called a release on land
_MAX_MISSES = 200
# a coastline-following polygon of a million vertices is about 40 MB of GeoJSON
MAX_POLYGON_BYTES = 64 << 20


class ReleaseError(ValueError):
    """A release that cannot be made: the message names the release and the problem."""


def parse_length(value: Any, what: str) -> float:
    """A length in metres: a number, or a text such as "2km", "500m", "1.5 km"."""
    if isinstance(value, bool):
        raise ReleaseError(f"{what} must be a length such as 2km or 500m, not {value!r}")
    if isinstance(value, (int, float)):
        number = float(value)
    elif isinstance(value, str):
        match = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(km|m)?\s*", value)
        if match is None:
            raise ReleaseError(f"{what} must be a length such as 2km or 500m, not {value!r}")
        number = float(match.group(1)) * (1000.0 if match.group(2) == "km" else 1.0)
    else:
        raise ReleaseError(f"{what} must be a length such as 2km or 500m, not {value!r}")
    if not (math.isfinite(number) and number > 0.0):
        raise ReleaseError(f"{what} must be a length above 0, not {value!r}")
    return number


@dataclass
class Release:
    """One release: ``particles`` at a point ``at`` (latitude, longitude), over a disc of ``radius``
    metres around it, or over a GeoJSON ``polygon`` file; at ``time`` (the run's start when None), or
    continuously from ``time`` to ``until``."""

    particles: int
    at: tuple[float, float] | None = None
    time: _dt.datetime | None = None
    radius: float | None = None  # metres
    polygon: str | None = None  # path of a GeoJSON file
    until: _dt.datetime | None = None
    # the steps (first, end) of a release made from a source, counted from the start: set instead of
    # time and until, so a dt of no whole microseconds still gives whole steps
    window: tuple[int, int] | None = field(default=None, repr=False)

    def validate(self, name: str = "release") -> Release:
        if isinstance(self.particles, bool) or not isinstance(self.particles, (int, np.integer)):
            raise ReleaseError(f"{name}: particles must be a whole number, not {self.particles!r}")
        if not 0 < int(self.particles) <= MAX_PARTICLES:
            raise ReleaseError(f"{name}: particles must be from 1 to {MAX_PARTICLES}, not {self.particles}")
        self.particles = int(self.particles)
        if (self.at is None) == (self.polygon is None):
            raise ReleaseError(f"{name}: give at (latitude, longitude) or polygon (a GeoJSON file), one of them")
        if self.at is not None:
            self.at = _lat_lon(self.at, name)
        if self.radius is not None:
            if self.polygon is not None:
                raise ReleaseError(f"{name}: radius goes with at, not with polygon")
            self.radius = parse_length(self.radius, f"{name}: radius")
        if self.polygon is not None:
            self.polygon = str(self.polygon)
        try:
            if self.time is not None:
                self.time = parse_start(self.time)
            if self.until is not None:
                self.until = parse_start(self.until)
        except ValueError as error:
            raise ReleaseError(f"{name}: {error}") from None
        if self.until is not None and self.time is not None and self.until == self.time:
            raise ReleaseError(f"{name}: until ({iso(self.until)}) is time itself: leave it out for a release at once")
        return self

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], base: Path | None = None, name: str = "release") -> Release:
        if not isinstance(data, Mapping):
            raise ReleaseError(f"{name} must be a table, not {data!r}")
        unknown = sorted(set(data) - set(_KEYS))
        if unknown:
            raise ReleaseError(f"{name}: unknown key {unknown[0]!r} (expected {', '.join(_KEYS)})")
        if "particles" not in data:
            raise ReleaseError(f"{name}: particles is required")
        polygon = data.get("polygon")
        if isinstance(polygon, str) and base is not None and not Path(polygon).expanduser().is_absolute():
            polygon = str(base / polygon)
        elif polygon is not None and not isinstance(polygon, str):
            raise ReleaseError(f"{name}: polygon must be the path of a GeoJSON file, not {polygon!r}")
        release = cls(particles=data["particles"], at=data.get("at"), time=data.get("time"), radius=data.get("radius"),
                      polygon=polygon, until=data.get("until"))
        return release.validate(name)

    def to_dict(self) -> dict[str, Any]:
        data: dict[str, Any] = {}
        if self.at is not None:
            data["at"] = [float(self.at[0]), float(self.at[1])]
        if self.polygon is not None:
            data["polygon"] = self.polygon
        data["particles"] = int(self.particles)
        if self.time is not None:
            data["time"] = iso(self.time)
        if self.radius is not None:
            data["radius"] = float(self.radius)
        if self.until is not None:
            data["until"] = iso(self.until)
        return data


def _lat_lon(value: Any, name: str) -> tuple[float, float]:
    if isinstance(value, str):
        value = value.split(",")
    try:
        if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or len(value) != 2:
            raise ValueError
        if any(isinstance(v, bool) for v in value):
            raise ValueError
        lat, lon = float(value[0]), float(value[1])
    except (TypeError, ValueError):
        raise ReleaseError(f"{name}: at must be a latitude and a longitude in degrees, not {value!r}") from None
    if not (math.isfinite(lat) and math.isfinite(lon) and -90.0 <= lat <= 90.0 and -180.0 <= lon <= 360.0):
        raise ReleaseError(f"{name}: at ({lat}, {lon}) is not a latitude and longitude in degrees")
    return (lat, lon)


def parse_release_option(text: str) -> Release:
    """A release from the command line: ``key=value`` pairs separated by spaces or semicolons, with the
    keys of a ``[[release]]`` table (``at=51.02,1.45 particles=1000 radius=2km time=... until=...``)."""
    data: dict[str, Any] = {}
    for part in re.split(r"[;\s]+", text.strip()):
        if not part:
            continue
        key, sep, value = part.partition("=")
        if not sep or not value:
            raise ReleaseError(f"--release {text!r}: expected key=value pairs (at=LAT,LON particles=N ...), not {part!r}")
        if key in data:
            raise ReleaseError(f"--release {text!r}: {key} is given twice")
        if key == "particles":
            try:
                data[key] = int(value)
            except ValueError:
                raise ReleaseError(f"--release {text!r}: particles must be a whole number, not {value!r}") from None
        else:
            data[key] = value
    return Release.from_dict(data, name=f"--release {text!r}")


# -- polygons -----------------------------------------------------------------------------------------

Ring = NDArray[np.float64]  # (n, 2) of (lon, lat), closed or not


def read_polygon(file: str, name: str = "release") -> list[Ring]:
    """The rings (outer first, then holes) of the one Polygon in a GeoJSON file: a Polygon geometry, a
    Feature holding one, or a FeatureCollection of one such Feature."""
    try:
        # a FIFO, a device or a huge file is refused before a byte is read
        text = limits.read_regular_file(file, f"{name}: polygon", MAX_POLYGON_BYTES)
    except limits.InputError as error:
        raise ReleaseError(str(error)) from None
    try:
        data = json.loads(text.decode("utf-8-sig"))
    except (ValueError, RecursionError):
        raise ReleaseError(f"{name}: polygon {file} is not GeoJSON (not valid JSON)") from None
    geometry = data
    if isinstance(geometry, dict) and geometry.get("type") == "FeatureCollection":
        features = geometry.get("features")
        if not isinstance(features, list) or len(features) != 1:
            raise ReleaseError(f"{name}: polygon {file} must hold one feature, not {len(features or [])}")
        geometry = features[0]
    if isinstance(geometry, dict) and geometry.get("type") == "Feature":
        geometry = geometry.get("geometry")
    if not isinstance(geometry, dict) or geometry.get("type") != "Polygon":
        raise ReleaseError(f"{name}: polygon {file} must be a GeoJSON Polygon")
    rings: list[Ring] = []
    for k, ring in enumerate(geometry.get("coordinates") or []):
        try:
            points = np.array([(float(p[0]), float(p[1])) for p in ring], dtype=np.float64)
        except (TypeError, ValueError, IndexError):
            raise ReleaseError(f"{name}: polygon {file}: ring {k} must be a list of [lon, lat] positions") from None
        if points.shape[0] > 1 and np.array_equal(points[0], points[-1]):
            points = points[:-1]
        if points.shape[0] < 3 or not np.isfinite(points).all():
            raise ReleaseError(f"{name}: polygon {file}: ring {k} needs at least 3 distinct finite positions")
        crossing = _self_crossing(points)
        if crossing is not None:
            raise ReleaseError(f"{name}: polygon {file}: ring {k} crosses itself (edges {crossing[0]} and {crossing[1]})")
        rings.append(points)
    if not rings:
        raise ReleaseError(f"{name}: polygon {file} has no ring")
    return rings


def _orientation(a: NDArray[np.float64], b: NDArray[np.float64], c: NDArray[np.float64]) -> float:
    return float((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]))


def _on_segment(a: NDArray[np.float64], b: NDArray[np.float64], p: NDArray[np.float64]) -> bool:
    return bool(min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1]))


def _segments_meet(a: NDArray[np.float64], b: NDArray[np.float64], c: NDArray[np.float64], d: NDArray[np.float64]) -> bool:
    o1, o2, o3, o4 = _orientation(a, b, c), _orientation(a, b, d), _orientation(c, d, a), _orientation(c, d, b)
    if ((o1 > 0 > o2) or (o1 < 0 < o2)) and ((o3 > 0 > o4) or (o3 < 0 < o4)):
        return True
    return ((o1 == 0 and _on_segment(a, b, c)) or (o2 == 0 and _on_segment(a, b, d))
            or (o3 == 0 and _on_segment(c, d, a)) or (o4 == 0 and _on_segment(c, d, b)))


def _self_crossing(points: Ring) -> tuple[int, int] | None:
    """The first pair of edges that meet other than at their shared corner, or None for a simple ring."""
    n = points.shape[0]
    for i in range(n):
        a, b = points[i], points[(i + 1) % n]
        for j in range(i + 1, n):
            if j == i or (j + 1) % n == i or j == (i + 1) % n:
                continue  # neighbouring edges share a corner
            if _segments_meet(a, b, points[j], points[(j + 1) % n]):
                return (i, j)
    return None


def inside(rings: Sequence[Ring], lon: NDArray[np.float64], lat: NDArray[np.float64]) -> NDArray[np.bool_]:
    """Even-odd test of points against every ring (holes included), by crossings of a ray going east."""
    result = np.zeros(lon.shape, dtype=bool)
    for ring in rings:
        x1, y1 = ring[:, 0], ring[:, 1]
        x2, y2 = np.roll(x1, -1), np.roll(y1, -1)
        for k in range(ring.shape[0]):
            straddles = (y1[k] > lat) != (y2[k] > lat)
            with np.errstate(divide="ignore", invalid="ignore"):
                cross = x1[k] + (lat - y1[k]) * (x2[k] - x1[k]) / (y2[k] - y1[k])
            result ^= straddles & (lon < cross)
    return result


# -- positions and times -----------------------------------------------------------------------------

@dataclass
class Schedule:
    """The particles of a run's releases: ``batches[k]`` holds the (n, 2) cell positions (x, y) that join
    the run after step k (0: after the reset, before the first step)."""

    batches: dict[int, NDArray[np.float64]]
    total: int

    def released_by_step(self, steps: int) -> NDArray[np.int64]:
        """(steps + 1,) particles released up to and including each step's batch."""
        counts = np.zeros(steps + 1, dtype=np.int64)
        for k, positions in self.batches.items():
            counts[k] += positions.shape[0]
        return np.cumsum(counts)


def _step_of(moment: _dt.datetime, start: _dt.datetime, dt: float, steps: int, backward: bool, what: str) -> int:
    seconds = (start - moment if backward else moment - start).total_seconds()
    k = seconds / dt
    nearest = round(k)
    if abs(k - nearest) > 1e-9 * max(1.0, abs(k)):
        raise ReleaseError(f"{what} {iso(moment)} is not a whole number of steps of dt {dt:g} s from the start {iso(start)}")
    if not 0 <= nearest <= steps:
        end = start + _dt.timedelta(seconds=-steps * dt if backward else steps * dt)
        span = f"{iso(end)} back to {iso(start)}" if backward else f"{iso(start)} to {iso(end)}"
        raise ReleaseError(f"{what} {iso(moment)} lies outside the run ({span})")
    return int(nearest)


def _disc(rng: np.random.Generator, n: int, lat: float, lon: float,
          radius: float) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """n points uniform over a disc of ``radius`` metres (local flat approximation)."""
    r = radius * np.sqrt(rng.random(n))
    theta = rng.random(n) * (2.0 * math.pi)
    north, east = r * np.cos(theta), r * np.sin(theta)
    dlat = np.degrees(north / EARTH_RADIUS_M)
    dlon = np.degrees(east / (EARTH_RADIUS_M * math.cos(math.radians(lat))))
    return lat + dlat, lon + dlon


def schedule(releases: Sequence[Release], geo: Any, water: NDArray[np.int32], start: _dt.datetime, dt: float,
             steps: int, seed: int, backward: bool = False) -> Schedule:
    """Where and when every particle of ``releases`` joins a run on ``geo`` (a ``GeoGrid``) with map
    ``water`` (1 water); ``ReleaseError`` names the release that cannot be made."""
    batches: dict[int, list[NDArray[np.float64]]] = {}
    total = 0
    south, north, west, east = geo.bounds()
    lat_c, lon_c = geo.centre

    def cells(lat: NDArray[np.float64], lon: NDArray[np.float64]) -> NDArray[np.float64]:
        return np.stack([geo.rows / 2.0 - (lat - lat_c) / geo.dlat, geo.cols / 2.0 + (lon - lon_c) / geo.dlon], axis=1)

    def on_water(xy: NDArray[np.float64]) -> NDArray[np.bool_]:
        x, y = xy[:, 0], xy[:, 1]
        ok = (x >= 0) & (y >= 0) & (x < geo.rows) & (y < geo.cols)
        cx = np.clip(x.astype(np.int64), 0, geo.rows - 1)
        cy = np.clip(y.astype(np.int64), 0, geo.cols - 1)
        return np.asarray(ok & (water[cx, cy] == 1))

    for index, release in enumerate(releases):
        name = f"release {index + 1}"
        release.validate(name)
        rng = np.random.Generator(np.random.PCG64([int(seed), index]))
        n = release.particles
        draw: Callable[[int], NDArray[np.float64]]
        if release.polygon is not None:
            rings = read_polygon(release.polygon, name)
            lon_min, lat_min = rings[0].min(axis=0)
            lon_max, lat_max = rings[0].max(axis=0)
            if lat_min < south or lat_max > north or lon_min < west or lon_max > east:
                raise ReleaseError(f"{name}: polygon {release.polygon} reaches off the map "
                                   f"(lat {south:.4f}..{north:.4f}, lon {west:.4f}..{east:.4f})")

            def in_polygon(m: int, rings: list[Ring] = rings, box: tuple[float, float, float, float] =
                     (lat_min, lat_max, lon_min, lon_max)) -> NDArray[np.float64]:
                # uniform in area on the sphere: the sine of the latitude is uniform, not the latitude
                low, high = math.sin(math.radians(box[0])), math.sin(math.radians(box[1]))
                lat = np.degrees(np.arcsin(np.clip(low + rng.random(m) * (high - low), -1.0, 1.0)))
                lon = box[2] + rng.random(m) * (box[3] - box[2])
                xy = cells(lat, lon)
                return xy[inside(rings, lon, lat) & on_water(xy)]
            draw = in_polygon
            where = f"polygon {release.polygon}"
        else:
            assert release.at is not None
            lat0, lon0 = release.at
            point = cells(np.array([lat0]), np.array([lon0]))
            if not ((0 <= point[0, 0] < geo.rows) and (0 <= point[0, 1] < geo.cols)):
                raise ReleaseError(f"{name}: {lat0}, {lon0} lies off the map (lat {south:.4f}..{north:.4f}, "
                                   f"lon {west:.4f}..{east:.4f})")
            radius = release.radius
            if radius is None:
                if not on_water(point)[0]:
                    raise ReleaseError(f"{name}: {lat0}, {lon0} lies on land")

                def at_point(m: int, point: NDArray[np.float64] = point) -> NDArray[np.float64]:
                    return np.repeat(point, m, axis=0)
                draw = at_point
            else:

                def in_disc(m: int, lat0: float = lat0, lon0: float = lon0, radius: float = radius) -> NDArray[np.float64]:
                    lat, lon = _disc(rng, m, lat0, lon0, radius)
                    xy = cells(lat, lon)
                    return xy[on_water(xy)]
                draw = in_disc
            where = f"the disc of {radius:g} m around {lat0}, {lon0}" if radius is not None else ""
        taken: list[NDArray[np.float64]] = []
        have, misses = 0, 0
        while have < n:
            # a batch of draws at a time, the points on water kept in the order drawn
            got = draw(min(max(n - have, 64), 1 << 20))
            if got.shape[0] == 0:
                misses += 1
                if misses >= _MAX_MISSES:
                    raise ReleaseError(f"{name}: {where} holds no water cell of the map")
                continue
            got = got[: n - have]
            taken.append(got)
            have += got.shape[0]
        positions = np.concatenate(taken)
        last: int | None
        if release.window is not None:
            first, last = release.window
        else:
            first = _step_of(release.time or start, start, dt, steps, backward, f"{name}: time")
            last = None if release.until is None else _step_of(release.until, start, dt, steps, backward,
                                                                f"{name}: until")
        if last is None:
            batches.setdefault(first, []).append(positions)
        else:
            if last <= first:
                order = "before" if backward else "after"
                raise ReleaseError(f"{name}: until must lie at least one step {order} time (the run goes "
                                   f"{'back' if backward else 'forward'} in time)")
            span = last - first
            edges = (np.arange(span + 1, dtype=np.int64) * n) // span
            for k in range(span):
                part = positions[edges[k] : edges[k + 1]]
                if part.shape[0]:
                    batches.setdefault(first + k, []).append(part)
        total += n
    return Schedule({k: np.concatenate(v) for k, v in sorted(batches.items())}, total)


# -- sources in physical units -------------------------------------------------------------------------

def source_releases(points: Sequence[tuple[float, float]], flow: float, fuel: int, steps: int) -> list[Release]:
    """The releases that stand for sources at ``points`` (latitude, longitude) in a run in physical
    units: each emits from its point, ``flow`` particles a step (the core's rate: the credit grows by
    ``flow`` for each source and step, and each particle costs one), from the start while the fuel
    lasts. The fuel is shared evenly (the first sources take one more each when it does not divide);
    a source left with nothing releases nothing. Over a run too short for the fuel, the sources release
    what ``flow`` gives in ``steps`` steps."""
    count = len(points)
    if count == 0 or steps <= 0 or not flow > 0.0:
        return []
    total = min(int(fuel), math.floor(count * float(flow) * steps))
    releases = []
    for k, point in enumerate(points):
        n = total // count + (1 if k < total % count else 0)
        if n <= 0:
            continue
        span = min(steps, max(1, math.ceil(n / float(flow))))
        releases.append(Release(particles=n, at=(float(point[0]), float(point[1])), window=(0, span)))
    return releases


def releases_of(scenario: Any) -> list[Release] | None:
    """The releases a run of ``scenario`` makes, or None for a run whose sources emit as the core does
    (``releases_for``)."""
    return releases_for(scenario.release, scenario.physical, scenario.sources_deg, scenario.sources,
                        scenario.flow, scenario.source_fuel, scenario.steps)


def releases_for(release: Sequence[Release] | None, physical: bool, sources_deg: Sequence[tuple[float, float]] | None,
                 sources: Sequence[tuple[int, int]] | None, flow: float, fuel: int, steps: int) -> list[Release] | None:
    """The releases of a run: its own (``release``), taken as they are; else, in a run in physical units
    whose sources are all in degrees (``sources_deg``, with no source in cells), releases at their exact
    points (``source_releases``); else None, for a run whose sources emit as the core does."""
    if release:
        return list(release)
    if physical and sources_deg and not sources:
        return source_releases(sources_deg, float(flow), int(fuel), int(steps))
    return None
