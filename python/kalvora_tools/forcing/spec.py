"""The forcing of a scenario: which files, how their variables are named, the wind drift factor, the
diffusivity and what to do where the files end. TOML::

    [forcing]
    files = ["currents.nc", "winds-*.nc"]      # relative to the scenario file
    mapping = {current_east = "uo", current_north = "vo"}   # for files without standard names
    current = [0.2, 0.0]                         # or a constant current, east and north in m/s
    wind = [5.0, -2.0]                           # or a constant wind
    wind_drift_factor = 0.03
    diffusivity = 1.0                            # m2/s: sets the random walk
    fill = "zero"                                # or "nearest"; unset: a run outside the files is refused

A process opens each set of files once, however many runs or ensemble members use it.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from kalvora_tools.forcing.clock import LONGEST, parse_duration
from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.forcing.onto import FILLS
from kalvora_tools.forcing.readers import MAPPING_KEYS, ConstantReader, GridReader, Reader, open_all

__all__ = ["ForcingSpec", "DEFAULT_WIND_DRIFT_FACTOR"]

DEFAULT_WIND_DRIFT_FACTOR = 0.03
"""The share of the wind speed a particle drifts with when the forcing table gives none (3 %)."""
_KEYS = ("files", "mapping", "current", "wind", "wind_drift_factor", "diffusivity", "fill", "time_offset")


@dataclass
class ForcingSpec:
    """What drives a run's drift besides its built-in fields; all speeds in m/s."""

    files: list[str] = field(default_factory=list)
    mapping: dict[str, str] = field(default_factory=dict)
    current: tuple[float, float] | str | None = None  # constant (east, north), or "synthetic": the built-in field
    wind: tuple[float, float] | None = None  # constant (east, north)
    wind_drift_factor: float = DEFAULT_WIND_DRIFT_FACTOR
    diffusivity: float | None = None  # m2/s
    fill: str | None = None
    time_offset: float = 0.0  # seconds added to the run's time when reading the files (ensemble members)

    @property
    def active(self) -> bool:
        """True when wind or currents come from data or constants (not the built-in fields)."""
        return bool(self.files) or isinstance(self.current, tuple) or self.wind is not None

    @property
    def physical(self) -> bool:
        """True when the run needs cell sizes: a forcing in m/s or a diffusivity in m2/s."""
        return self.active or self.diffusivity is not None or self.current == "synthetic"

    def validate(self) -> ForcingSpec:
        self.files = [str(f) for f in self.files]
        for file in self.files:
            if "\0" in file:
                raise ForcingError(f"forcing file {file!r} holds a NUL character, which no file name can hold")
        unknown = sorted(set(self.mapping) - set(MAPPING_KEYS))
        if unknown:
            raise ForcingError(f"unknown forcing mapping key {unknown[0]!r} (expected {', '.join(MAPPING_KEYS)})")
        for name in ("current", "wind"):
            value = getattr(self, name)
            if name == "current" and value == "synthetic":
                continue  # the built-in field, in cells per unit of dt, asked for by name
            if value is not None:
                setattr(self, name, _pair(name, value))
        self.wind_drift_factor = _number("wind_drift_factor", self.wind_drift_factor)
        if not 0.0 <= self.wind_drift_factor <= 1.0:
            raise ForcingError(f"wind_drift_factor is a fraction of the wind speed, from 0 to 1, not {self.wind_drift_factor!r}")
        if self.diffusivity is not None:
            self.diffusivity = _number("diffusivity", self.diffusivity)
            if self.diffusivity < 0.0:
                raise ForcingError(f"diffusivity must be 0 or more m2/s, not {self.diffusivity!r}")
        self.time_offset = _number("time_offset", self.time_offset)
        if abs(self.time_offset) > LONGEST:
            raise ForcingError(f"time_offset must be within {LONGEST:g} s (about 3000 years), not {self.time_offset!r}")
        if self.fill is not None and self.fill not in FILLS:
            raise ForcingError(f"fill must be \"zero\" or \"nearest\", not {self.fill!r}")
        return self

    def readers(self) -> list[Reader]:
        """The readers: the files' (opened once per process) and the constants."""
        readers: list[Reader] = list(_opened(tuple(self.files), tuple(sorted(self.mapping.items())))) if self.files else []
        for kind in ("current", "wind"):
            value = getattr(self, kind)
            if not isinstance(value, tuple):
                continue
            if any(r.kind == kind for r in readers):
                raise ForcingError(f"a constant {kind} and a forcing file with {kind}s are both given; give one")
            readers.append(ConstantReader(kind, value[0], value[1]))
        return readers

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], base: Path | None = None) -> ForcingSpec:
        if not isinstance(data, Mapping):
            raise ForcingError(f"[forcing] must be a table, not {data!r}")
        unknown = sorted(set(data) - set(_KEYS))
        if unknown:
            raise ForcingError(f"unknown forcing key {unknown[0]!r} (expected {', '.join(_KEYS)})")
        files = data.get("files", [])
        if isinstance(files, str):
            files = [files]
        if not isinstance(files, list) or not all(isinstance(f, str) for f in files):
            raise ForcingError(f"forcing files must be a list of paths, not {files!r}")
        if base is not None:
            files = [f if Path(f).expanduser().is_absolute() else str(base / f) for f in files]
        mapping = data.get("mapping", {})
        if not isinstance(mapping, Mapping) or not all(isinstance(v, str) for v in mapping.values()):
            raise ForcingError(f"forcing mapping must be a table of variable names, not {mapping!r}")
        spec = cls(files=list(files), mapping=dict(mapping), current=data.get("current"), wind=data.get("wind"),
                   wind_drift_factor=data.get("wind_drift_factor", DEFAULT_WIND_DRIFT_FACTOR),
                   diffusivity=data.get("diffusivity"), fill=data.get("fill"),
                   time_offset=_offset(data.get("time_offset", 0.0)))
        return spec.validate()

    def to_dict(self, base: Path | None = None) -> dict[str, Any]:
        data: dict[str, Any] = {}
        if self.files:
            data["files"] = [_portable(f, base) for f in self.files]
        if self.mapping:
            data["mapping"] = dict(self.mapping)
        for name in ("current", "wind"):
            value = getattr(self, name)
            if isinstance(value, str):
                data[name] = value
            elif value is not None:
                data[name] = [float(value[0]), float(value[1])]
        if self.wind_drift_factor != DEFAULT_WIND_DRIFT_FACTOR:
            data["wind_drift_factor"] = float(self.wind_drift_factor)
        if self.diffusivity is not None:
            data["diffusivity"] = float(self.diffusivity)
        if self.fill is not None:
            data["fill"] = self.fill
        if self.time_offset:
            data["time_offset"] = float(self.time_offset)
        return data


def _opened(files: tuple[str, ...], mapping: tuple[tuple[str, str], ...]) -> tuple[Reader, ...]:
    """The readers of a set of files, opened once per process; opened again when a file has changed
    since (rewritten between two runs), never read half-old."""
    readers = _open_once(files, mapping)
    if any(isinstance(r, GridReader) and r.changed() for r in readers):
        _open_once.cache_clear()
        readers = _open_once(files, mapping)
    return readers


@functools.lru_cache(maxsize=8)
def _open_once(files: tuple[str, ...], mapping: tuple[tuple[str, str], ...]) -> tuple[Reader, ...]:
    return tuple(open_all(list(files), dict(mapping)))


def _portable(file: str, base: Path | None) -> str:
    if base is None:
        return file
    try:
        return str(Path(file).resolve().relative_to(base.resolve()))
    except ValueError:
        return file


def _number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ForcingError(f"{name} must be a finite number, not {value!r}")
    return float(value)


def _offset(value: Any) -> float:
    """A time offset: seconds, or a duration text with a sign (``-30min``)."""
    if isinstance(value, str) and value.strip().startswith("-"):
        return -parse_duration(value.strip()[1:], "time_offset")
    if isinstance(value, str):
        return parse_duration(value, "time_offset")
    return _number("time_offset", value)


def _pair(name: str, value: Any) -> tuple[float, float]:
    if isinstance(value, str):
        value = value.split(",")
    try:
        east, north = (float(v) for v in value)
    except (TypeError, ValueError):
        raise ForcingError(f"a constant {name} is two speeds in m/s, east and north, not {value!r}") from None
    if not (math.isfinite(east) and math.isfinite(north)):
        raise ForcingError(f"a constant {name} must be finite, not {value!r}")
    return (east, north)
