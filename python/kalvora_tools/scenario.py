"""A spill scenario: the map, the simulator keywords, optional source points, a seed and a length.

Scenarios read from and write to TOML::

    map = "bay"              # a built-in map name, or the path of a map file
    seed = 0
    steps = 200
    sources = [[150, 90]]    # optional (x, y) cells; number_of_sources follows their count

    region = "dover-strait"  # or a real place instead of map (kalvora_tools.places):
    region = {lat = [50.7, 51.3], lon = [1.0, 2.0], cell_km = 1.0}
    sources_deg = [[51.0, 1.45]]   # optional sources as [latitude, longitude] in degrees

    dt = 10.0                # seconds; or a duration such as "15min"
    kw = 0.5
    ...

    start = 2026-03-01T06:00:00Z   # optional: the run's real start (a zone is required)
    duration = "48h"               # optional: instead of steps, steps of dt that cover it
    stranding = "stop"             # optional: or "stay-afloat"; particles blocked by land stop there
    [forcing]                      # optional: wind and currents from data (kalvora_tools.forcing)
    files = ["forecast.nc"]

    backward = false               # true: run back in time from start ("probability of origin")
    [[release]]                    # optional, one table per release (kalvora_tools.releases)
    at = [51.02, 1.45]
    particles = 1000

A run on a map on the globe that gives a forcing, a start, a duration, a release or ``backward`` is in
physical units (``physical``): see ``kalvora_tools.forcing.plan.core_keywords`` for what that changes.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import json
import math
import numbers
import os
import secrets
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

from kalvora_tools import limits
from kalvora_tools.forcing.clock import check_span, iso, parse_duration, parse_start, steps_for
from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.forcing.spec import ForcingSpec
from kalvora_tools.outputs.files import atomic_write_text
from kalvora_tools.places import maps
from kalvora_tools.places.grid import GeoError, GeoMap, parse_pairs, parse_sources_deg, source_cells
from kalvora_tools.places.regions import RegionSpec, parse_region, resolve
from kalvora_tools.releases import Release, ReleaseError

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on older interpreters only
    import tomli as tomllib

__all__ = [
    "Scenario",
    "ScenarioError",
    "ScenarioTypeError",
    "SIMULATOR_KEYWORDS",
    "INT32_MAX",
    "random_seed",
    "default_scenario",
    "STRANDING_MODES",
    "parse_stranding",
]

INT32_MAX = 2**31 - 1
"""The largest seed and count the simulator's 32-bit integers hold, 2**31 - 1."""

MapSpec = Union[str, Path, NDArray[np.int32]]

# The simulator keywords (without their leading underscore) and their types, in the module's order.
SIMULATOR_KEYWORDS: dict[str, type] = {
    "dt": float,
    "kw": float,
    "kc": float,
    "gamma": float,
    "flow": float,
    "number_of_sources": int,
    "max_contamination_value": int,
    "source_fuel": int,
    "triangular": bool,
}
"""The simulator's keywords, without their leading underscore, and their types, in the module's order."""

STRANDING_MODES = ("stop", "stay-afloat")
"""What a particle whose move is blocked by land does: it stops there, stranded ("stop"), or stays afloat
in its cell and may move on at the next step ("stay-afloat", the core's own rule)."""

# Lower bounds of the integer keywords; every float keyword must be finite.
_INT_MINIMUM = {"number_of_sources": 1, "max_contamination_value": 1, "source_fuel": 0}


class ScenarioError(ValueError):
    """A scenario value that cannot be run: the message names the key and the problem."""


class ScenarioTypeError(ScenarioError, TypeError):
    """A scenario value of the wrong type (a float seed, a float map array): both a ``ScenarioError``
    and a ``TypeError``."""


def random_seed() -> int:
    """A fresh seed in [0, 2**31 - 1], for runs that ask for a random one."""
    return secrets.randbelow(INT32_MAX + 1)


@dataclass
class Scenario:
    """Everything that decides a run. ``number_of_sources`` None means: the number of given
    ``sources``, or 3 when none are given. ``seed`` is always explicit, so a run repeats."""

    map: MapSpec = "bay"
    dt: float = 10.0
    kw: float = 0.5
    kc: float = 1.0
    gamma: float = 1.0
    flow: float = 50.0
    number_of_sources: int | None = None
    max_contamination_value: int | None = None  # the per-cell cap; None: 5, or none that binds in physical units
    source_fuel: int = 1000
    triangular: bool = False
    sources: list[tuple[int, int]] | None = None
    seed: int = 0
    steps: int = 200
    region: RegionSpec | None = None  # a real place: replaces map
    sources_deg: list[tuple[float, float]] | None = None  # (latitude, longitude) sources on a region
    start: _dt.datetime | None = None  # the real time of the reset (UTC); a text is read as ISO 8601 with a zone
    duration: float | None = None  # seconds (or a duration text); when set, steps = the steps of dt that cover it
    forcing: ForcingSpec | None = None  # wind and currents from data, a wind drift factor, a diffusivity
    stranding: str | None = None  # "stop" or "stay-afloat"; None: "stop" in a run in physical units
    release: list[Release] | None = None  # releases where and when asked (on a map on the globe)
    backward: bool = False  # run back in time from start, with the drift negated

    def geo_map(self) -> GeoMap | None:
        """The region's map on the globe (built or read from the cache for a box), or None."""
        if self.region is None:
            return None
        try:
            return resolve(self.region)
        except GeoError as error:
            raise ScenarioError(str(error)) from None

    # -- derived values -------------------------------------------------------------------------

    @property
    def physical(self) -> bool:
        """True for a run in physical units: a map on the globe with a forcing in m/s or m2/s, a start, a
        duration, a release or a backward run. Any other run keeps the core's cell units and rules."""
        if self.forcing is not None and isinstance(self.forcing, ForcingSpec) and self.forcing.physical:
            return True
        return self.region is not None and (self.start is not None or self.duration is not None
                                            or bool(self.release) or bool(self.backward))

    @property
    def cap(self) -> int:
        """The per-cell cap the simulator is built with."""
        return int(self.keywords()["_max_contamination_value"])

    @property
    def stranding_mode(self) -> str:
        """What a particle blocked by land does in this run: the scenario's ``stranding``, else "stop" in a
        run in physical units going forward in time and "stay-afloat", the core's own rule, in any other
        (and in a backward run, whose particles come from where they would have drifted)."""
        if self.stranding is not None:
            return parse_stranding(self.stranding)
        return "stop" if self.physical and not self.backward else "stay-afloat"

    @property
    def map_name(self) -> str:
        """A short name of the map: the built-in name, the file name, or "array"."""
        if self.region is not None:
            return self.region if isinstance(self.region, str) else "box"
        if isinstance(self.map, np.ndarray):
            return "array"
        text = str(self.map)
        name = text if is_builtin(text) else Path(text).stem
        # a file name that is not valid UTF-8 is shown with its odd bytes escaped (caf\xe9)
        return name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")

    @property
    def file_stem(self) -> str:
        """The default stem of output files: the map name, with each byte of a file name that is not
        UTF-8 replaced by "_" (the NetCDF library takes only UTF-8 paths)."""
        if isinstance(self.map, np.ndarray) or is_builtin(str(self.map)):
            return self.map_name
        return "".join("_" if "\udc80" <= c <= "\udcff" else c for c in Path(self.map).stem)

    @property
    def sources_count(self) -> int:
        if self.number_of_sources is not None:
            return int(self.number_of_sources)
        given = len(_source_list(self.sources) or []) + len(self.sources_deg or [])
        return given if given else 3

    def grid(self) -> NDArray[np.int32]:
        """The map as an int32 array indexed [x, y]."""
        if self.region is not None:
            return self._geo().load()
        if isinstance(self.map, np.ndarray):
            return np.ascontiguousarray(self.map, dtype=np.int32)
        text = str(self.map)
        if is_builtin(text):
            return maps.load(text)
        return maps.read_map_file(text)

    def map_file(self) -> Path | None:
        """The map file to read, or None for an array map."""
        if self.region is not None:
            return self._geo().file
        if isinstance(self.map, np.ndarray):
            return None
        text = str(self.map)
        return maps.path(text) if is_builtin(text) else Path(text)

    def keywords(self) -> dict[str, Any]:
        """The simulator constructor's keyword arguments. With wind or currents from a forcing the current
        field carries the whole drift (kc 1, kw 0), and a diffusivity sets gamma (kalvora_tools.forcing)."""
        from kalvora_tools.forcing.plan import core_keywords

        try:
            return core_keywords(self, self._plain_keywords())
        except ForcingError as error:
            raise ScenarioError(str(error)) from None

    def _plain_keywords(self) -> dict[str, Any]:
        return {
            "_dt": float(self.dt),
            "_kw": float(self.kw),
            "_kc": float(self.kc),
            "_gamma": float(self.gamma),
            "_flow": float(self.flow),
            "_number_of_sources": int(self.sources_count),
            "_max_contamination_value": 5 if self.max_contamination_value is None else int(self.max_contamination_value),
            "_source_fuel": int(self.source_fuel),
            "_random_seed": int(self.seed),
            "_triangular": bool(self.triangular),
        }

    def source_matrix(self) -> NDArray[np.int32]:
        """Given sources as the 2 x n matrix that ``reset`` takes (row 0 x, row 1 y); empty if none."""
        cells = list(_source_list(self.sources) or [])
        if self.sources_deg:
            geo_map = self._geo()
            try:
                cells += source_cells(geo_map, geo_map.load(), self.sources_deg)
            except GeoError as error:
                raise ScenarioError(str(error)) from None
        if not cells:
            return np.zeros((0, 0), dtype=np.int32)
        return np.array(cells, dtype=np.int32).reshape(-1, 2).T.copy()

    def _geo(self) -> GeoMap:
        geo_map = self.geo_map()
        assert geo_map is not None
        return geo_map

    # -- checking -------------------------------------------------------------------------------

    def validate(self) -> Scenario:
        """Checks every value against what the simulator can run; raises ``ScenarioTypeError`` for a
        value of the wrong type and ``ScenarioError`` for one out of range. NumPy scalars and arrays
        are accepted and turned into plain values (sources into a list of (x, y) pairs). Returns self."""
        try:
            self._validate_time()
        except ForcingError as error:
            raise ScenarioError(str(error)) from None
        for name, kind in SIMULATOR_KEYWORDS.items():
            value = getattr(self, name)
            if name in ("number_of_sources", "max_contamination_value") and value is None:
                continue
            if kind is float:
                setattr(self, name, _finite(name, value))
            elif kind is int:
                setattr(self, name, _integer(name, value, _INT_MINIMUM[name], INT32_MAX))
            elif not isinstance(value, (bool, np.bool_)):
                raise ScenarioTypeError(f"{name} must be true or false, not {value!r}")
            else:
                setattr(self, name, bool(value))
        self.seed = _integer("seed", self.seed, 0, INT32_MAX)
        if self.duration is not None:
            self.steps = steps_for(self.duration, self.dt)
        self.steps = _integer("steps", self.steps, 0, INT32_MAX)
        if self.start is not None:  # every step of a run with a real start is a date
            try:
                check_span(self.start, 0.0, self.steps * float(self.dt))
            except ForcingError as error:
                raise ScenarioError(str(error)) from None
        self.sources = _source_list(self.sources)
        if self.stranding is not None:
            self.stranding = parse_stranding(self.stranding)
        if self.sources_deg and self.region is None:
            raise ScenarioError("sources_deg need a region (a named region or a box in degrees)")
        self._validate_releases()
        if self.forcing is not None and self.forcing.physical and self.region is None:
            raise ScenarioError("wind and currents in m/s and a diffusivity in m2/s need a map on the globe (a region or a box)")
        if self.region is not None:
            self._geo()  # builds the map of a box, or reads it from the cache
            self.source_matrix()  # checks the sources in degrees
            return self
        if isinstance(self.map, (list, tuple)):
            self.map = _array_map(self.map)
        if isinstance(self.map, np.ndarray):
            self.map = _checked_array_map(self.map)
        elif isinstance(self.map, (str, Path)):
            text = str(self.map)
            if not is_builtin(text):
                if looks_like_name(text) and not Path(text).exists():
                    raise ScenarioError(
                        f"unknown map {text!r}: not a built-in map ({', '.join(maps.names())}) nor a file"
                    )
                try:
                    limits.check_regular_file(Path(self.map), "map file", limits.MAX_MAP_BYTES)
                except limits.InputError as error:
                    raise ScenarioError(str(error)) from None
        else:
            raise ScenarioTypeError(
                f"map must be a built-in name, a file path or a 2-D integer array, not {type(self.map).__name__}"
            )
        return self

    def _validate_releases(self) -> None:
        if not isinstance(self.backward, (bool, np.bool_)):
            raise ScenarioTypeError(f"backward must be true or false, not {self.backward!r}")
        self.backward = bool(self.backward)
        if self.backward and self.region is None:
            raise ScenarioError("a backward run needs a map on the globe (a region or a box)")
        if self.release is None:
            return
        if isinstance(self.release, (Release, Mapping)):
            self.release = [self.release]  # type: ignore[list-item]
        if isinstance(self.release, (str, bytes)) or not isinstance(self.release, Sequence):
            raise ScenarioTypeError(f"release must be a list of releases, not {self.release!r}")
        releases: list[Release] = []
        try:
            for k, item in enumerate(self.release):
                name = f"release {k + 1}"
                if isinstance(item, Mapping):
                    releases.append(Release.from_dict(item, name=name))
                elif isinstance(item, Release):
                    releases.append(item.validate(name))
                else:
                    raise ScenarioTypeError(f"{name} must be a Release or a table, not {type(item).__name__}")
        except ReleaseError as error:
            raise ScenarioError(str(error)) from None
        self.release = releases
        if not releases:
            self.release = None
            return
        if self.region is None:
            raise ScenarioError("releases need a map on the globe (a region or a box in degrees)")
        if self.sources or self.sources_deg:
            raise ScenarioError("give releases or sources, not both: releases replace the sources' emission")

    def _validate_time(self) -> None:
        """Durations and the start into seconds and an aware UTC datetime; the forcing table checked."""
        if isinstance(self.dt, str):
            self.dt = parse_duration(self.dt, "dt")
        if self.duration is not None:
            self.duration = parse_duration(self.duration, "duration")
        if self.start is not None:
            self.start = parse_start(self.start)
        if isinstance(self.forcing, Mapping):
            self.forcing = ForcingSpec.from_dict(self.forcing)
        if self.forcing is not None:
            if not isinstance(self.forcing, ForcingSpec):
                raise ScenarioTypeError(f"forcing must be a ForcingSpec or a table, not {type(self.forcing).__name__}")
            self.forcing.validate()

    # -- TOML -----------------------------------------------------------------------------------

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], base: Path | None = None) -> Scenario:
        """Builds a scenario from parsed TOML. A relative map path is taken relative to ``base``."""
        # the [ensemble] table belongs to kalvora_tools.ensemble, which reads it from the same file
        known = {f.name for f in dataclasses.fields(cls)} | {"ensemble"}
        unknown = sorted(set(data) - known)
        if unknown:
            raise ScenarioError(f"unknown scenario key {unknown[0]!r}")
        if "map" in data and "region" in data:
            raise ScenarioError("give map or region, not both")
        values: dict[str, Any] = {}
        for key, value in data.items():
            if key == "forcing":
                try:
                    values[key] = ForcingSpec.from_dict(value, base)
                except ForcingError as error:
                    raise ScenarioError(str(error)) from None
            elif key == "release":
                tables = value if isinstance(value, list) else [value]
                try:
                    values[key] = [Release.from_dict(t, base, f"release {k + 1}") for k, t in enumerate(tables)]
                except ReleaseError as error:
                    raise ScenarioError(str(error)) from None
            elif key == "backward":
                if not isinstance(value, bool):
                    raise ScenarioError(f"backward must be true or false, not {value!r}")
                values[key] = value
            elif key != "ensemble":
                values[key] = _coerce(key, value)
        map_value = values.get("map")
        if isinstance(map_value, str) and not is_builtin(map_value) and base is not None:
            map_path = Path(map_value).expanduser()
            values["map"] = str(map_path if map_path.is_absolute() else base / map_path)
        return cls(**values)

    @classmethod
    def from_toml(cls, text: str, base: Path | None = None) -> Scenario:
        try:
            data = tomllib.loads(text.removeprefix("\ufeff"))
        except tomllib.TOMLDecodeError as error:
            raise ScenarioError(f"not valid TOML: {error}") from None
        except RecursionError:
            raise ScenarioError("not valid TOML: arrays or tables nested too deeply") from None
        return cls.from_dict(data, base)

    @classmethod
    def load(cls, file: str | Path) -> Scenario:
        """Reads a scenario TOML file (a regular file of at most ``limits.MAX_SCENARIO_BYTES``, UTF-8
        with or without a byte-order mark); a relative map path is relative to the file's folder."""
        file = Path(file)
        try:
            data = limits.read_regular_file(file, "scenario", limits.MAX_SCENARIO_BYTES)
        except limits.InputError as error:
            raise ScenarioError(str(error)) from None
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError:
            raise ScenarioError(f"scenario {limits.shown(file)} is not UTF-8 text") from None
        try:
            return cls.from_toml(text, base=file.resolve().parent)
        except ScenarioError as error:
            raise type(error)(f"{limits.shown(file)}: {error}") from None

    def to_dict(self, base: Path | None = None) -> dict[str, Any]:
        """The scenario as plain TOML values (an array map becomes a list of rows).

        A map file is written so that the scenario loads from any working directory: relative to
        ``base`` (the folder of the scenario file) when it lies inside that folder, else absolute.
        """
        data: dict[str, Any] = {}
        if self.region is not None:
            data["region"] = self.region if isinstance(self.region, str) else self.region.to_dict()
        else:
            data["map"] = self.map.tolist() if isinstance(self.map, np.ndarray) else _portable(self.map, base)
            if isinstance(data["map"], str) and not _is_text(data["map"]):
                raise ScenarioError(
                    f"the map path {limits.shown(data['map'])} is not UTF-8 text, which a scenario file cannot hold"
                )
        data["seed"] = int(self.seed)
        data["steps"] = int(self.steps)
        if self.sources:
            data["sources"] = [[int(x), int(y)] for x, y in self.sources]
        if self.sources_deg:
            data["sources_deg"] = [[float(lat), float(lon)] for lat, lon in self.sources_deg]
        for name in SIMULATOR_KEYWORDS:
            value = getattr(self, name)
            if name == "max_contamination_value" and value is None and not self.physical:
                value = 5  # the cap a run in cell units has, written as before
            if value is not None:
                data[name] = value
        if self.start is not None:
            data["start"] = iso(parse_start(self.start))
        if self.duration is not None:
            data["duration"] = float(parse_duration(self.duration, "duration"))
        if self.stranding is not None:
            data["stranding"] = parse_stranding(self.stranding)
        if self.forcing is not None:
            data["forcing"] = self.forcing.to_dict(base)
        if self.backward:
            data["backward"] = True
        if self.release:
            data["release"] = [release.to_dict() for release in self.release]
        return data

    def to_toml(self, base: Path | None = None) -> str:
        """The scenario as TOML text; a map file path as ``to_dict`` writes it (absolute without ``base``)."""
        lines = ["# kalvora scenario"]
        tables: list[str] = []
        for key, value in self.to_dict(base).items():
            if key == "release":
                for table in value:
                    tables += ["", "[[release]]", *(f"{k} = {toml_value(v)}" for k, v in table.items())]
                continue
            if key == "dt":
                lines.append("")
            lines.append(f"{key} = {toml_value(value)}")
        lines += tables
        return "\n".join(lines) + "\n"

    def save(self, file: str | Path) -> None:
        file = Path(file)
        atomic_write_text(file, self.to_toml(base=file.parent))


def default_scenario() -> Scenario:
    """The scenario that ``kalvora-run`` runs without options: three spills inside the bay."""
    return Scenario(map="bay", sources=[(70, 90), (110, 60), (120, 125)], seed=0, steps=200)


def parse_stranding(value: Any) -> str:
    """A stranding mode: "stop" or "stay-afloat" (``ScenarioError`` for anything else)."""
    if not isinstance(value, str):
        raise ScenarioTypeError(f'stranding must be "stop" or "stay-afloat", not {value!r}')
    if value not in STRANDING_MODES:
        raise ScenarioError(f'stranding must be "stop" or "stay-afloat", not {value!r}')
    return value


def is_builtin(text: str) -> bool:
    return text in maps.DESCRIPTIONS


def looks_like_name(text: str) -> bool:
    """True for a bare word (no folder, no suffix), which is meant as a built-in map name."""
    return "/" not in text and "\\" not in text and "." not in text


def _portable(map_spec: str | Path, base: Path | None) -> str:
    """A map path that reads back the same from any working directory (see ``Scenario.to_dict``)."""
    text = str(map_spec)
    if is_builtin(text):
        return text
    path = Path(os.path.abspath(text))
    if base is not None:
        try:
            return path.relative_to(os.path.abspath(base)).as_posix()
        except ValueError:
            pass
    return str(path)


def _is_text(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _finite(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ScenarioTypeError(f"{name} must be a number, not {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ScenarioError(f"{name} must be a finite number, not {value!r}")
    return number


def _integer(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ScenarioTypeError(f"{name} must be an integer, not {value!r}")
    number = int(value)
    if not low <= number <= high:
        raise ScenarioError(f"{name} must be an integer from {low} to {high}, not {number}")
    return number


def _source_list(value: Any) -> list[tuple[int, int]] | None:
    """Source points as a list of (x, y) int pairs (None stays None); any (n, 2) integer array or
    sequence of pairs is taken."""
    if value is None:
        return None
    if isinstance(value, np.ndarray):
        if value.dtype.kind not in "iu":
            raise ScenarioTypeError(f"sources must hold integers, not {value.dtype}")
        if value.size == 0:
            return []
        if value.ndim != 2 or value.shape[1] != 2:
            raise ScenarioError(f"sources must be an (n, 2) array of (x, y) cells, not shape {value.shape}")
        value = value.tolist()
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise ScenarioTypeError(f"sources must be a list of (x, y) pairs, not {value!r}")
    points = []
    for item in value:
        if isinstance(item, np.ndarray):
            item = item.tolist()
        if not (isinstance(item, Sequence) and not isinstance(item, (str, bytes)) and len(item) == 2):
            raise ScenarioTypeError(f"a source must be an (x, y) pair of integers, not {item!r}")
        x, y = (_integer("a source coordinate", c, -INT32_MAX - 1, INT32_MAX) for c in item)
        points.append((x, y))
    return points


def _array_map(value: Sequence[Any]) -> NDArray[Any]:
    try:
        return np.array(value)
    except (TypeError, ValueError, OverflowError, RecursionError):
        raise ScenarioError("map must be a name, a path or a list of integer rows of equal length") from None


def _checked_array_map(grid: NDArray[Any]) -> NDArray[Any]:
    if grid.dtype.kind not in "iub":
        raise ScenarioTypeError(f"an array map must hold integers, not {grid.dtype}")
    if grid.ndim != 2:
        raise ScenarioError(f"an array map must have two dimensions, not {grid.ndim}")
    if 0 in grid.shape:
        raise ScenarioError(f"an array map must have at least one row and one column, not shape {grid.shape}")
    if grid.dtype.kind != "b" and grid.dtype.itemsize >= 4 and grid.dtype != np.int32:
        low, high = int(grid.min()), int(grid.max())
        if low < -INT32_MAX - 1 or high > INT32_MAX:
            bad = low if low < -INT32_MAX - 1 else high
            raise ScenarioError(f"map cell value {bad} does not fit in a 32-bit integer")
    return grid


def _coerce(key: str, value: Any) -> Any:
    """Checks the type of one TOML value and converts it to the field's type."""
    kind: type | None = SIMULATOR_KEYWORDS.get(key)
    if key in ("seed", "steps"):
        kind = int
    if key in ("dt", "duration") and isinstance(value, str):
        try:
            return parse_duration(value, key)  # a duration text such as "15min"
        except ForcingError as error:
            raise ScenarioError(str(error)) from None
    if key == "duration":
        kind = float
    if key == "stranding":
        return parse_stranding(value)
    if key == "start":
        if not isinstance(value, (str, _dt.datetime)):
            raise ScenarioError(f"start must be an ISO 8601 time such as 2026-03-01T06:00Z, not {value!r}")
        return value
    if kind is float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ScenarioError(f"{key} must be a number, not {value!r}")
        return float(value)
    if kind is int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise ScenarioError(f"{key} must be an integer, not {value!r}")
        return value
    if kind is bool:
        if not isinstance(value, bool):
            raise ScenarioError(f"{key} must be true or false, not {value!r}")
        return value
    if key == "map":
        if isinstance(value, str):
            return value
        if isinstance(value, list):
            try:
                grid = np.array(value, dtype=np.int32)
            except (TypeError, ValueError, OverflowError):
                raise ScenarioError("map must be a name, a path or a list of integer rows") from None
            if grid.ndim != 2:
                raise ScenarioError("map must be a name, a path or a list of integer rows")
            return grid
        raise ScenarioError(f"map must be a name, a path or a list of integer rows, not {value!r}")
    if key == "sources":
        return parse_sources(value)
    if key in ("region", "sources_deg"):
        try:
            return parse_region(value) if key == "region" else parse_sources_deg(value)
        except GeoError as error:
            raise ScenarioError(str(error)) from None
    return value  # pragma: no cover - every field is handled above


def parse_sources(value: Any) -> list[tuple[int, int]]:
    """A list of (x, y) pairs from TOML ([[x, y], ...]) or from "x,y" strings."""
    return parse_pairs(value, "sources must be a list of [x, y] pairs", ScenarioError, parse_point, _cell_pair)


def _cell_pair(item: Any) -> tuple[int, int]:
    if isinstance(item, Sequence) and len(item) == 2 and all(isinstance(c, int) and not isinstance(c, bool) for c in item):
        return (int(item[0]), int(item[1]))
    raise ScenarioError(f"a source must be an [x, y] pair of integers, not {item!r}")


def parse_point(text: str) -> tuple[int, int]:
    """Parses "X,Y" (integers) into a source point."""
    parts = text.split(",")
    try:
        if len(parts) != 2:
            raise ValueError
        return int(parts[0]), int(parts[1])
    except ValueError:
        raise ScenarioError(f"bad source {text!r}: expected X,Y with two integers") from None


def toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(item) for item in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{key} = {toml_value(item)}" for key, item in value.items()) + "}"
    raise TypeError(f"cannot write {value!r} to TOML")
