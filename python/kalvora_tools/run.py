"""Runs a scenario and keeps a thinned record of it.

Memory stays bounded: the grids and particle positions are kept only at every ``every``-th step
(and at the last one), as float32 density grids; the number of particles alive is kept for every step.
At each kept frame the record also holds the particles released, afloat, stranded at the coast and gone
over the map edge, as the simulator counted them (afloat + stranded + gone = released).
"""

from __future__ import annotations

import datetime
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.scenario import Scenario
from kalvora_tools.setup import Setup, build_simulator, check_simulator, release_schedule, resolve, simulator_map

if TYPE_CHECKING:
    import kalvora

__all__ = ["RunRecord", "kept_steps", "build_simulator", "check_simulator", "simulator_map", "run", "release_schedule"]


def kept_steps(steps: int, every: int) -> NDArray[np.int32]:
    """The steps a run keeps: 0 (the state after the reset), every ``every``-th step, and the last."""
    if every < 1:
        raise ValueError(f"every must be 1 or more, not {every}")
    kept = list(range(0, steps + 1, every))
    if kept[-1] != steps:
        kept.append(steps)
    return np.array(kept, dtype=np.int32)


@dataclass
class RunRecord:
    """The record of one run. Grids are in map layout, indexed [x, y] like the map."""

    scenario: Scenario
    every: int
    grid: NDArray[np.int32]  # the map (1 water)
    steps: NDArray[np.int32]  # (T,) step number of each kept frame
    density: NDArray[np.float32]  # (T, X, Y) smoothed normalised density
    density_plain: NDArray[np.float32]  # (T, X, Y) count / cap per cell
    positions: NDArray[np.float64]  # (sum(counts), 2) x, y of every kept particle, frame after frame
    counts: NDArray[np.int32]  # (T,) particles in each kept frame
    alive: NDArray[np.int32]  # (steps + 1,) particles alive after the reset and after each step
    wind: NDArray[np.float64]  # (2,) wind vector (x, y) of the episode
    current_x: NDArray[np.float64]  # (X, Y) current along x (cells per unit of dt; with a forcing, of its last step)
    current_y: NDArray[np.float64]  # (X, Y) current along y
    sources: NDArray[np.int32]  # (n, 2) source cells (x, y)
    start: datetime.datetime | None = None  # the real time of the reset (UTC), when the run has one
    stranding: str = "stay-afloat"  # what a particle blocked by land did: "stop" (stranded) or "stay-afloat"
    released: NDArray[np.int64] = field(default_factory=lambda: _no_counts())  # (T,) particles released so far
    afloat: NDArray[np.int64] = field(default_factory=lambda: _no_counts())  # (T,) of them alive and afloat
    stranded: NDArray[np.int64] = field(default_factory=lambda: _no_counts())  # (T,) alive and stranded
    gone: NDArray[np.int64] = field(default_factory=lambda: _no_counts())  # (T,) gone over the map edge
    coast_stranded: NDArray[np.int32] = field(default_factory=lambda: _no_cells())  # (X, Y) stranded at the end
    coast_first_step: NDArray[np.int32] = field(default_factory=lambda: _no_cells())  # (X, Y) first stranding, -1 never
    # (steps + 1,) particles put in by the run's releases up to each step (after the reset: index 0);
    # None for a run without releases
    release_counts: NDArray[np.int64] | None = None

    @property
    def backward(self) -> bool:
        """True for a run back in time: its frames go from the start back, and its density is a
        probability of origin."""
        return bool(self.scenario.backward)

    @property
    def seconds(self) -> NDArray[np.float64]:
        """(T,) time of each kept frame since the reset: step x dt (seconds when the run has a start),
        below 0 for a backward run."""
        seconds = self.steps.astype(np.float64) * float(self.scenario.dt)
        return -seconds if self.backward else seconds

    @property
    def frames(self) -> int:
        return int(self.steps.size)

    @property
    def coast_first_seconds(self) -> NDArray[np.float64]:
        """(X, Y) time since the reset of each cell's first stranding: step x dt; NaN where none stranded."""
        seconds = self.coast_first_step.astype(np.float64) * float(self.scenario.dt)
        return np.where(self.coast_first_step >= 0, seconds, np.nan)

    def positions_at(self, frame: int) -> NDArray[np.float64]:
        """The (n, 2) particle positions of kept frame ``frame`` (negative counts from the end)."""
        frame = range(self.frames)[frame]
        offsets = np.concatenate([[0], np.cumsum(self.counts, dtype=np.int64)])
        return self.positions[offsets[frame] : offsets[frame + 1]]

    def summary(self) -> dict[str, Any]:
        """Steps, particles alive, and the peak cell density over the kept frames."""
        frame, x, y = np.unravel_index(int(np.argmax(self.density_plain)), self.density_plain.shape)
        return {
            "steps": int(self.scenario.steps),
            "alive": int(self.alive[-1]),
            "alive_peak": int(self.alive.max()),
            "peak_density": float(self.density_plain[frame, x, y]),
            "peak_cell": (int(x), int(y)),
            "peak_step": int(self.steps[frame]),
            "peak_smoothed": float(self.density.max()),
        }


def _no_counts() -> NDArray[np.int64]:
    return np.zeros(0, dtype=np.int64)


def _no_cells() -> NDArray[np.int32]:
    return np.zeros((0, 0), dtype=np.int32)


def run(
    scenario: Scenario,
    every: int = 1,
    progress: Callable[[int], None] | None = None,
    simulator: kalvora.kalvora | None = None,
    stranding: str | None = None,
    *,
    setup: Setup | None = None,
) -> RunRecord:
    """Resets a simulator for ``scenario``, steps it ``scenario.steps`` times and records it.

    ``stranding`` ("stop" or "stay-afloat") overrides the scenario's (``Scenario.stranding_mode``): with
    "stop", a particle whose move is blocked by land stays where it struck, counted as stranded.
    ``progress`` is called with 1 after every step. A given ``simulator`` must have been built for
    this scenario (``build_simulator``) and not stepped since (``check_simulator`` says why not);
    the seed reseeds it either way. The record's map is the simulator's own, and its scenario the copy
    that was resolved. A ``setup`` that ``kalvora_tools.setup.resolve`` made for this very scenario (and
    that has not begun; made here if it was resolved without building) is run as it is, without asking
    the scenario again; ``simulator`` and ``stranding`` are then its own.
    """
    from kalvora_tools import _native

    if setup is None:
        setup = resolve(scenario, simulator=simulator, stranding=stranding)
    elif not setup.is_for(scenario) or simulator is not None or stranding is not None:
        raise ValueError("a setup is run for the scenario it was resolved for, with its own simulator and stranding")
    elif not setup.made:
        setup.make()
    steps = setup.steps
    keep = kept_steps(steps, every)
    sim, grid, drive, schedule = setup.sim, setup.grid, setup.drive, setup.schedule
    setup.begin()
    release_counts = None if schedule is None else schedule.released_by_step(steps)

    shape = (keep.size, *grid.shape)
    density = np.empty(shape, dtype=np.float32)
    plain = np.empty(shape, dtype=np.float32)
    positions: list[NDArray[np.float64]] = []
    counts = np.empty(keep.size, dtype=np.int32)
    alive = np.empty(steps + 1, dtype=np.int32)
    # released, afloat, stranded, gone at each kept frame, as the simulator counted them
    tally = np.empty((keep.size, 4), dtype=np.int64)

    def keep_frame(slot: int) -> None:
        density[slot] = sim.get_normalized_density(True)
        plain[slot] = sim.get_normalized_density(False)
        positions.append(sim.contamination_position.T.copy())
        counts[slot] = positions[-1].shape[0]
        tally[slot] = _native.particle_counts(sim)

    slot = 0
    alive[0] = sim.contamination_position.shape[1]
    keep_frame(slot)
    slot += 1
    for step in range(1, steps + 1):
        if drive is not None:
            drive.update(sim, step)
        sim.step()
        if schedule is not None and step in schedule.batches:
            _native.release(sim, schedule.batches[step])  # released at this step's time: drifts from the next
        alive[step] = sim.contamination_position.shape[1]
        if slot < keep.size and keep[slot] == step:
            keep_frame(slot)
            slot += 1
        if progress is not None:
            progress(1)

    if drive is not None:
        drive.write_all(sim, max(steps, 1))  # the record shows the whole field of the last step
    coast_stranded, coast_first_step = _native.coast_of(sim)
    return RunRecord(
        scenario=setup.scenario,
        every=every,
        grid=grid,
        steps=keep,
        density=density,
        density_plain=plain,
        positions=np.concatenate(positions) if positions else np.zeros((0, 2)),
        counts=counts,
        alive=alive,
        wind=np.array(sim.wind_speed, dtype=np.float64),
        current_x=np.array(sim.v.T, dtype=np.float64),
        current_y=np.array(sim.u.T, dtype=np.float64),
        # a run of releases has no source: the cells the reset drew emit nothing and hold nothing
        sources=np.array(sim.source_points.T, dtype=np.int32) if schedule is None else np.zeros((0, 2), dtype=np.int32),
        start=setup.start,
        stranding=setup.stranding,
        released=tally[:, 0].copy(),
        afloat=tally[:, 1].copy(),
        stranded=tally[:, 2].copy(),
        gone=tally[:, 3].copy(),
        coast_stranded=coast_stranded,
        coast_first_step=coast_first_step,
        release_counts=release_counts,
    )
