"""A scenario's forcing as a run needs it: the simulator keywords it changes, the drive that writes the
fields before every step, the check that refuses a run outside the forcing, and the run's real times
and particle latitudes/longitudes for its outputs.

The scenario is taken as it is (duck-typed: ``dt``, ``steps``, ``start``, ``forcing`` and ``geo_map()``),
so this room needs nothing from the one that runs.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.forcing.clock import check_span
from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.forcing.onto import Drive, Place, gamma_for
from kalvora_tools.forcing.readers import GridReader, Reader

__all__ = ["place_of", "start_of", "core_keywords", "physical_keywords", "notes_for", "drive_for", "positions_lat_lon",
           "physical_notes", "EPOCH",
           "DEFAULT_DIFFUSIVITY", "check_members", "check_ensemble", "onto_files", "forcing_bytes"]

# m2/s: the random walk of a run in physical units that gives no diffusivity
DEFAULT_DIFFUSIVITY = 1.0
CAP_NOTE = ("a cap of {cap} particles per cell moves particles to free cells when a cell is full, which changes "
            "the drift and the spread; leave max_contamination_value out for none")
SOURCES_NOTE = ("sources in cells emit from their cell's corner, a step after the time of release, with one particle "
                "more each from the reset; sources in degrees and releases put particles exactly where and when "
                "asked (--source-deg, --release)")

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
    """The simulator keywords of a run in physical units (``scenario.physical``); any other run's unchanged
    (``physical_keywords`` says what changes)."""
    from kalvora_tools.releases import releases_of

    if not scenario.physical:
        return keywords
    return physical_keywords(keywords, scenario.forcing, bool(scenario.backward), float(scenario.dt),
                             scenario.max_contamination_value, place_of(scenario), releases_of(scenario))


def physical_keywords(keywords: dict[str, Any], spec: Any, backward: bool, dt: float, cap: int | None,
                      place: Place | None, made: Sequence[Any] | None) -> dict[str, Any]:
    """The simulator keywords (``keywords``, a run's own) of a run in physical units on the map at ``place``,
    with the forcing ``spec`` (or None), the per-cell ``cap`` the user set (or None) and the releases ``made``
    (None: the sources emit as the core does).

    - The drift: with wind or currents from a forcing the current field holds the whole drift in cells per
      second (kc 1, kw 0: the wind is folded in). Without one the water is still and there is no wind
      (kc 0, kw 0), unless the forcing's current is "synthetic": the built-in field in cells per unit of dt.
      A backward run negates the drift (kc -1).
    - The random walk comes only from a diffusivity in m2/s (``DEFAULT_DIFFUSIVITY`` when none is given).
    - The per-cell cap binds only when the scenario sets max_contamination_value; otherwise it is the
      number of particles the run can hold, which no cell can reach.
    - Releases replace the sources' emission (no source fuel); so do sources in degrees, which become
      releases at their points (``kalvora_tools.releases.releases_of``)."""
    if place is None:
        raise ForcingError("wind and currents in m/s and a diffusivity in m2/s need a map on the globe (a region or a box)")
    changed = dict(keywords)
    if spec is not None and spec.active:
        changed["_kc"] = 1.0
    elif spec is None or spec.current != "synthetic":
        changed["_kc"] = 0.0
    changed["_kw"] = 0.0
    if backward and changed["_kc"] != 0.0:
        changed["_kc"] = -changed["_kc"]
    diffusivity = DEFAULT_DIFFUSIVITY if spec is None or spec.diffusivity is None else spec.diffusivity
    changed["_gamma"] = gamma_for(diffusivity, dt, place.cell_ns_m)
    releases = sum(int(r.particles) for r in made or [])
    if made is not None:
        changed["_source_fuel"] = 0
    if cap is None:
        held = changed["_source_fuel"] + changed["_number_of_sources"] + releases
        changed["_max_contamination_value"] = int(min(max(held, 1), 2**31 - 1))
    return changed


def diffusivity_of(scenario: Any) -> float | None:
    """The diffusivity (m2/s) of a run in physical units, the default when none is given; None otherwise."""
    if not scenario.physical:
        return None
    spec = scenario.forcing
    return DEFAULT_DIFFUSIVITY if spec is None or spec.diffusivity is None else float(spec.diffusivity)


def physical_notes(scenario: Any) -> list[str]:
    """The one-line notes a run in physical units gets (``notes_for``)."""
    from kalvora_tools.releases import releases_of

    if not scenario.physical:
        return []
    return notes_for(scenario.max_contamination_value, scenario.sources, releases_of(scenario))


def notes_for(cap: int | None, sources: Sequence[Any] | None, made: Sequence[Any] | None) -> list[str]:
    """The one-line notes of a run in physical units: a ``cap`` the user set, and ``sources`` in cells
    where sources in degrees or releases (``made``: None when there are none) would say exactly where and
    when."""
    notes = []
    if cap is not None:
        notes.append(CAP_NOTE.format(cap=int(cap)))
    if sources and made is None:
        notes.append(SOURCES_NOTE)
    return notes


def drive_for(scenario: Any) -> Drive | None:
    """The drive of a scenario with wind or currents (checked against the run's span), else None."""
    spec = scenario.forcing
    if spec is None or not spec.active:
        return None
    place = _place_needed(
        scenario, "wind and currents in m/s need a map on the globe (a region or a box), whose cells have a size")
    start = start_of(scenario) or EPOCH
    steps = int(scenario.steps)
    # a backward run reads its forcing from the start back, a step of dt earlier each step
    dt = -float(scenario.dt) if scenario.backward else float(scenario.dt)
    ends = (spec.time_offset, spec.time_offset + max(steps - 1, 0) * dt)
    check_span(start, min(ends), max(ends))
    readers = spec.readers()
    drive = Drive(readers, onto_files(readers, place), dt=dt, start=start, wind_drift_factor=spec.wind_drift_factor,
                  fill=spec.fill, time_offset=spec.time_offset)
    drive.check(steps)
    return drive


def onto_files(readers: Sequence[Reader], place: Place) -> Place:
    """The place with its longitudes on the gridded files' run of longitudes (a map at 179.5 W on a
    file laid out 175 .. 185 E is at 180.5 there); longitudes already on it are kept exactly."""
    grid = [r for r in readers if isinstance(r, GridReader)]
    if not grid or grid[0].lon.size == 0:
        return place
    first = float(grid[0].lon[0])
    lons = place.longitudes
    on = (lons >= first) & (lons < first + 360.0)
    if bool(on.all()):
        return place
    return dataclasses.replace(place, longitudes=np.where(on, lons, grid[0].unwrap(lons)))


def check_ensemble(base: Any, perturb: dict[str, tuple[float, float]]) -> None:
    """Refuses an ensemble whose forcing draws (``perturb``'s ranges of ``wind_drift_factor`` and
    ``time_offset``) reach values or times its forcing cannot take: the ends of each range are checked
    as members, so no member is started that would be refused."""
    spec = base.forcing
    if spec is None or not spec.active:
        return
    ends = []
    for k in (0, 1):
        changed: dict[str, float] = {}
        if "wind_drift_factor" in perturb:
            changed["wind_drift_factor"] = float(perturb["wind_drift_factor"][k])
        if "time_offset" in perturb:
            changed["time_offset"] = spec.time_offset + float(perturb["time_offset"][k])
        ends.append(dataclasses.replace(base, forcing=dataclasses.replace(spec, **changed)))
    check_members(base, ends)


def check_members(base: Any, scenarios: Iterable[Any]) -> None:
    """Refuses, before any member starts, an ensemble with a member outside its forcing's times (or
    whose drawn values the forcing cannot take): the members that reach earliest and latest are
    checked as a run would be, so every executor refuses alike, in one line."""
    spec = base.forcing
    if spec is None or not spec.active:
        return
    earliest: Any = None
    latest: Any = None
    for scenario in scenarios:
        forcing = scenario.forcing
        forcing.validate()
        if earliest is None or forcing.time_offset < earliest.forcing.time_offset:
            earliest = scenario
        if latest is None or forcing.time_offset > latest.forcing.time_offset:
            latest = scenario
    for scenario in (earliest, latest):
        if scenario is not None:
            drive_for(scenario)


def forcing_bytes(scenario: Any, offsets: tuple[float, float] = (0.0, 0.0)) -> int:
    """Bytes a run's forcing holds while it reads: for each gridded file, the frames of the map's window
    that the run spans when they are read ahead, else a block of them (with the copies a read makes),
    and one stored chunk inflated. ``offsets`` is the range of time offsets an ensemble's members add."""
    from kalvora_tools.forcing.onto import BLOCK_BYTES, BLOCK_FRAMES, PRELOAD_BYTES, span_frames

    spec = scenario.forcing
    if spec is None or not spec.files:
        return 0
    place = place_of(scenario)
    if place is None:
        return 0
    readers = spec.readers()
    place = onto_files(readers, place)
    start = start_of(scenario) or EPOCH
    dt = -float(scenario.dt) if scenario.backward else float(scenario.dt)
    ends = [spec.time_offset + offset + step * dt for offset in offsets for step in (0, max(int(scenario.steps) - 1, 0))]
    total = 0
    for reader in readers:
        if not isinstance(reader, GridReader) or reader.lat.size == 0 or reader.lon.size == 0:
            continue
        rows = _window(reader.lat, place.latitudes)
        cols = _window(reader.lon, place.longitudes)
        frame = 8 * 2 * rows * cols
        frames = max(2, min(BLOCK_FRAMES, BLOCK_BYTES // max(frame, 1)))
        times = reader.seconds_since(start)
        k0, k1 = span_frames(times, min(ends), max(ends)) if times is not None and times.size else (0, 1)
        # the frames read ahead (at most PRELOAD_BYTES of a file) or a block, whichever is larger: the
        # frames kept, their copy by point, and the float64 copy of what is read
        total += 3 * max(frames * frame, min((k1 - k0) * frame, PRELOAD_BYTES)) + 2 * reader.chunk_bytes
        if reader.windowed:
            # a chunked file is read by whole windows, a frame at a time: the window as stored and as float64
            window = _window(reader.lat, place.latitudes, cap=False) * _window(reader.lon, place.longitudes, cap=False)
            total += 12 * window
    return total


def _window(axis: NDArray[np.float64], points: NDArray[np.float64], cap: bool = True) -> int:
    """File positions along ``axis`` that a read for the points spans: those between them and one each
    side, and never more than the two neighbours of each point with the slack of a read's slice."""
    low = int(np.searchsorted(axis, points.min(), side="right")) - 1
    high = int(np.searchsorted(axis, points.max(), side="left"))
    span = min(axis.size, max(high, 0) - max(low, 0) + 1)
    return int(min(span, 4 * points.size + 8) if cap else span)


def positions_lat_lon(grid: Any, positions: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Latitude and longitude of particle positions (n, 2) in cell units (x southwards from the northern
    edge, y eastwards from the western edge) on a map on the globe (a ``GeoGrid``)."""
    lat_c, lon_c = grid.centre
    x = positions[:, 0] if positions.size else np.zeros(0)
    y = positions[:, 1] if positions.size else np.zeros(0)
    return lat_c + (grid.rows / 2.0 - x) * grid.dlat, lon_c + (y - grid.cols / 2.0) * grid.dlon
