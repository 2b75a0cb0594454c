"""What an analyst wants to know of a run at a glance: particles released, alive and lost over the map's
edge, the fuel left, the area the spill covers, the peak cell, and how often the simulator reported trouble.

Particles leave the simulation only over the map's edge, and enter it only by release, so the particles
lost over the edge are those there at the start plus those released, less those alive at the end. The
number released is the fuel spent: the simulator's fuel before and after the run (``kalvora_tools._native``
reads it; the simulator object does not show it).
"""

from __future__ import annotations

import datetime
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from kalvora_tools.diagnostics import describe_counts

if TYPE_CHECKING:
    import kalvora
    from kalvora_tools.run import RunRecord

__all__ = ["AREA_THRESHOLD", "RunSummary", "cell_km_of", "events_of", "fuel_of", "peak_of", "summarize"]

# a cell counts as covered when its smoothed density is at least this fraction of the cell cap
AREA_THRESHOLD = 0.05
"""The fraction of the cell cap at which a cell counts as covered (its smoothed density at least this)."""


@dataclass
class RunSummary:
    """The numbers a run is summed up by: what ran, the particles, the covered area and the peak cell."""

    map_name: str
    shape: tuple[int, int]
    seed: int
    steps: int
    model_time: float  # steps x dt, with dt read as seconds
    frames: int
    every: int
    alive: int  # particles alive at the end
    alive_peak: int
    alive_start: int  # particles alive after the reset
    released: int | None  # particles released during the run (None when the fuel was not known)
    fuel_start: int | None
    fuel_left: int | None
    area_cells: int  # water cells with smoothed density >= threshold x cap at the last kept step
    occupied_cells: int  # cells holding at least one particle at the last kept step
    threshold: float
    cell_km: float | None  # side of a cell in km, when the map has one
    peak_count: int  # the most particles seen in one cell (kept frames)
    peak_cell: tuple[int, int]
    peak_step: int
    cap: int
    diagnostics: Mapping[str, int] = field(default_factory=dict)
    peak_place: str = ""  # " (51.0616N 1.6700E)" for a map on the globe
    start: datetime.datetime | None = None  # the real time of the reset, when the run has one (model_time in s)
    drift_km: float | None = None  # how far the particles' centre moved from the first kept frame to the last
    stranding: str = "stay-afloat"  # "stop": particles blocked by land stranded there
    stranded: int = 0  # particles stranded at the end
    coast_cells_hit: int = 0  # cells holding stranded particles at the end
    releases: int | None = None  # particles put in by the run's releases (None: a run without releases)
    backward: bool = False  # a run back in time: its density is a probability of origin
    cap_binds: bool = True  # False in physical units without a cap set: cap is then the particles the run holds

    @property
    def lost(self) -> int | None:
        """Particles that left over the map's edge during the run."""
        if self.releases is not None:
            return self.releases - self.alive
        if self.released is None:
            return None
        return self.alive_start + self.released - self.alive

    def _model_time(self) -> str:
        if self.start is None:
            return f"{self.model_time:g} s"
        from kalvora_tools.forcing.clock import iso

        if self.backward:
            end = self.start - datetime.timedelta(seconds=self.model_time)
            return f"{self.model_time / 3600.0:.4g} h back ({iso(self.start)} back to {iso(end)})"
        end = self.start + datetime.timedelta(seconds=self.model_time)
        return f"{self.model_time / 3600.0:.4g} h ({iso(self.start)} to {iso(end)})"

    @property
    def area_km2(self) -> float | None:
        return None if self.cell_km is None else self.area_cells * self.cell_km**2

    def lines(self) -> list[str]:
        rows, cols = self.shape
        lines = [
            f"{self.map_name} ({rows} x {cols}), seed {self.seed}, {self.steps} steps, {self.frames} frames kept "
            f"(every {self.every}), model time {self._model_time()}"
        ]
        if self.releases is not None:
            lines.append(f"particles: {self.releases:,} released where and when asked; {self.alive:,} alive "
                         f"(peak {self.alive_peak:,}), {self.lost:,} lost over the map edge")
            if self.backward:
                lines.append("backward run: the density is the probability of origin of the particles released")
        elif self.released is None:
            lines.append(f"particles: {self.alive:,} alive (peak {self.alive_peak:,})")
        else:
            # the reset puts one particle on each source without spending fuel, so these come on top of it
            start = (f", plus {self.alive_start:,} put on the sources by the reset on top of the fuel"
                     if self.alive_start else "")
            lines.append(
                f"particles: {self.released:,} released from the fuel{start}; {self.alive:,} alive "
                f"(peak {self.alive_peak:,}), {self.lost:,} lost over the map edge"
            )
        if self.fuel_left is not None and self.fuel_start is not None and self.releases is None:
            lines.append(f"fuel left: {self.fuel_left:,} of {self.fuel_start:,} particles")
        if not self.cap_binds:
            # without a cap a share of it means nothing: the area is that of the cells holding particles
            area = f"area covered: {self.occupied_cells:,} cells hold particles"
            if self.cell_km is not None:
                area += f" ({self.occupied_cells * self.cell_km**2:,.4g} km²)"
            lines.append(area)
        else:
            area = f"area covered: {self.area_cells:,} cells"
            if self.area_km2 is not None:
                area += f" ({self.area_km2:,.4g} km²)"
            lines.append(
                f"{area} with a smoothed density of at least {self.threshold:.0%} of the cap; "
                f"{self.occupied_cells:,} cells hold particles"
            )
        if self.stranding == "stop":
            lines.append(f"coast: {self.stranded:,} particles stranded on {self.coast_cells_hit:,} cells "
                         "(stranding stop: a particle blocked by land stays where it struck)")
        if self.drift_km is not None:
            lines.append(f"the particles' centre moved {self.drift_km:,.3g} km")
        x, y = self.peak_cell
        cap = f"cap {self.cap}" if self.cap_binds else "no cap"
        lines.append(
            f"peak cell: {self.peak_count} particles ({cap}) at cell ({x}, {y}){self.peak_place}, "
            f"step {self.peak_step}"
        )
        lines.extend(f"simulator: {sentence}" for sentence in describe_counts(dict(self.diagnostics)))
        return lines


def fuel_of(sim: kalvora.kalvora) -> int:
    """The particles that ``sim``'s sources may still release."""
    from kalvora_tools import _native

    return int(_native.describe(sim)["source_fuel"])


def events_of(sim: kalvora.kalvora) -> dict[str, int]:
    """What the simulator counted of the events it reports (failed searches, spawns outside the map, ...)
    since it was made, by kind: data, where its printed lines are only for people."""
    from kalvora_tools import _native

    return {str(kind): int(n) for kind, n in _native.describe(sim)["events"].items()}


def cell_km_of(scenario: object) -> float | None:
    """The side of a map cell in km when the scenario's map lies on the globe (a region), else None."""
    geo_map = getattr(scenario, "geo_map", None)
    located = geo_map() if callable(geo_map) else None
    box = getattr(getattr(located, "grid", None), "box", None)
    value = getattr(box, "cell_km", None)
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def summarize(
    record: RunRecord,
    *,
    fuel_start: int | None = None,
    fuel_left: int | None = None,
    diagnostics: Mapping[str, int] | None = None,
    threshold: float = AREA_THRESHOLD,
    cell_km: float | None = None,
) -> RunSummary:
    """The summary of a run. ``fuel_start`` and ``fuel_left`` are the simulator's fuel before and after the
    run (``fuel_of``); without them the particles released and lost are not known."""
    scenario = record.scenario
    peak_frame, peak_x, peak_y = peak_of(record)
    released = None if fuel_start is None or fuel_left is None else fuel_start - fuel_left
    water = record.grid == 1
    covered = int(np.count_nonzero(water & (record.density[-1] >= threshold)))
    return RunSummary(
        map_name=scenario.map_name,
        shape=(int(record.grid.shape[0]), int(record.grid.shape[1])),
        seed=int(scenario.seed),
        steps=int(scenario.steps),
        model_time=float(scenario.steps) * float(scenario.dt),
        frames=record.frames,
        every=int(record.every),
        alive=int(record.alive[-1]),
        alive_peak=int(record.alive.max()),
        alive_start=int(record.alive[0]),
        released=released,
        fuel_start=fuel_start,
        fuel_left=fuel_left,
        area_cells=covered,
        occupied_cells=int(np.count_nonzero(record.density_plain[-1] > 0)),
        threshold=threshold,
        cell_km=cell_km,
        peak_count=round(float(record.density_plain[peak_frame, peak_x, peak_y]) * scenario.cap),
        peak_cell=(peak_x, peak_y),
        peak_step=int(record.steps[peak_frame]),
        cap=scenario.cap,
        diagnostics=dict(diagnostics or {}),
        start=record.start,
        drift_km=_drift_km(record, cell_km),
        stranding=record.stranding,
        stranded=int(record.stranded[-1]) if record.stranded.size else 0,
        coast_cells_hit=int(np.count_nonzero(record.coast_stranded)),
        releases=None if record.release_counts is None else int(record.release_counts[-1]),
        backward=record.backward,
        cap_binds=not scenario.physical or scenario.max_contamination_value is not None,
    )


def peak_of(record: RunRecord) -> tuple[int, int, int]:
    """The kept frame and cell (frame, x, y) of the peak: the most particles in one cell, and among the cells
    and frames that hold that many (a cell at the cap is reached at the source in the first step) the one
    whose smoothed density is highest, the latest such frame on a tie, so the peak says where and when the
    plume was densest rather than where it started."""
    plain = record.density_plain
    top = plain == plain.max()
    smoothed = np.where(top, record.density, -np.inf)
    best = smoothed == smoothed.max()
    frame = int(np.flatnonzero(best.any(axis=(1, 2)))[-1])
    x, y = np.unravel_index(int(np.argmax(best[frame])), best.shape[1:])
    return frame, int(x), int(y)


def _drift_km(record: RunRecord, cell_km: float | None) -> float | None:
    """The distance between the particles' centres of the first and the last kept frame (square cells)."""
    if cell_km is None:
        return None
    first, last = record.positions_at(0), record.positions_at(-1)
    if first.shape[0] == 0 or last.shape[0] == 0:
        return None
    dx, dy = last.mean(axis=0) - first.mean(axis=0)
    return float(np.hypot(dx, dy) * cell_km)
