"""A scenario's forcing as a run needs it: the simulator keywords it changes, the drive that writes the
fields before every step, the check that refuses a run outside the forcing, and the run's real times
and particle latitudes/longitudes for its outputs.

The scenario is taken as it is (duck-typed: ``dt``, ``steps``, ``start``, ``forcing`` and ``geo_map()``),
so this room needs nothing from the one that runs.
"""

from __future__ import annotations

import datetime as _dt
from typing import Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.forcing.onto import Drive, Place, gamma_for
from kalvora_tools.forcing.readers import GridReader

__all__ = ["place_of", "start_of", "core_keywords", "drive_for", "positions_lat_lon", "EPOCH"]

# the start of a run that gives none and whose forcing has no times (constants, static fields)
EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def place_of(scenario: Any) -> Place | None:
    """Where the scenario's cells lie, for a map on the globe; None for any other map."""
    geo_map = scenario.geo_map()
    return None if geo_map is None else Place.of(geo_map.grid)


def _place_needed(scenario: Any, refusal: str) -> Place:
    """Where the scenario's cells lie, for a forcing in physical units; ``refusal`` for any map not on the globe."""
    place = place_of(scenario)
    if place is None:
        raise ForcingError(refusal)
    return place


def start_of(scenario: Any) -> _dt.datetime | None:
    """The run's start: the scenario's own, else the first time of its forcing files, else None."""
    if scenario.start is not None:
        return scenario.start  # type: ignore[no-any-return]
    spec = scenario.forcing
    if spec is None or not spec.files:
        return None
    for reader in spec.readers():
        if isinstance(reader, GridReader) and reader.times is not None:
            return reader.first_time()
    return None


def core_keywords(scenario: Any, keywords: dict[str, Any]) -> dict[str, Any]:
    """The simulator keywords of a scenario with a forcing: the current field then holds the whole
    drift in cells per second (kc 1, kw 0: the wind is folded in), and a diffusivity sets gamma."""
    spec = scenario.forcing
    if spec is None or not spec.physical:
        return keywords
    place = _place_needed(
        scenario, "wind and currents in m/s and a diffusivity in m2/s need a map on the globe (a region or a box)")
    changed = dict(keywords)
    if spec.active:
        changed["_kc"] = 1.0
        changed["_kw"] = 0.0
    if spec.diffusivity is not None:
        changed["_gamma"] = gamma_for(spec.diffusivity, float(scenario.dt), place.cell_ns_m)
    return changed


def drive_for(scenario: Any) -> Drive | None:
    """The drive of a scenario with wind or currents (checked against the run's span), else None."""
    spec = scenario.forcing
    if spec is None or not spec.active:
        return None
    place = _place_needed(
        scenario, "wind and currents in m/s need a map on the globe (a region or a box), whose cells have a size")
    start = start_of(scenario) or EPOCH
    drive = Drive(spec.readers(), place, dt=float(scenario.dt), start=start, wind_drift_factor=spec.wind_drift_factor,
                  fill=spec.fill, time_offset=spec.time_offset)
    drive.check(int(scenario.steps))
    return drive


def positions_lat_lon(grid: Any, positions: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Latitude and longitude of particle positions (n, 2) in cell units (x southwards from the northern
    edge, y eastwards from the western edge) on a map on the globe (a ``GeoGrid``)."""
    lat_c, lon_c = grid.centre
    x = positions[:, 0] if positions.size else np.zeros(0)
    y = positions[:, 1] if positions.size else np.zeros(0)
    return lat_c + (grid.rows / 2.0 - x) * grid.dlat, lon_c + (y - grid.cols / 2.0) * grid.dlon
