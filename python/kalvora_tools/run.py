"""Runs a scenario and keeps a thinned record of it.

Memory stays bounded: the grids and particle positions are kept only at every ``every``-th step
(and at the last one), as float32 density grids; the number of particles alive is kept for every step.
At each kept frame the record also holds the particles released, afloat, stranded at the coast and gone
over the map edge, as the simulator counted them (afloat + stranded + gone = released).
"""

from __future__ import annotations

import datetime
import os
import weakref
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.places import maps
from kalvora_tools.scenario import Scenario, ScenarioError

if TYPE_CHECKING:
    import kalvora
    from kalvora_tools.releases import Schedule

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


# Simulators made by build_simulator, with the map they were built from, so run() need not read a
# map file again to see that a simulator it is handed belongs to its scenario.
_BUILT: weakref.WeakKeyDictionary[kalvora.kalvora, object] = weakref.WeakKeyDictionary()


def _map_key(scenario: Scenario) -> object:
    """What identifies a scenario's map without reading it: a built-in name, or a file's resolved path,
    size and time of change; None for an array map (compared cell by cell)."""
    file = scenario.map_file()
    if file is None:
        return None
    if maps.is_builtin_path(file):
        return str(scenario.map)
    info = os.stat(file)
    return (os.path.realpath(file), info.st_size, info.st_mtime_ns)


def build_simulator(scenario: Scenario) -> kalvora.kalvora:
    """Constructs (not resets) the simulator of a scenario; the map file is read by the simulator."""
    import kalvora

    scenario.validate()
    file = scenario.map_file()
    if file is None:
        sim = kalvora.kalvora(scenario.grid(), **scenario.keywords())
    else:
        # as bytes, so a file name that is not valid UTF-8 reaches the simulator unchanged
        sim = kalvora.kalvora(os.fsencode(file), **scenario.keywords())
    key = _map_key(scenario)
    if key is not None:
        _BUILT[sim] = key
    return sim


# The map of a simulator never changes after construction, so one copy per simulator serves every
# reader (copying a 25-million-cell map out of the simulator takes about two seconds).
_MAPS: weakref.WeakKeyDictionary[kalvora.kalvora, NDArray[np.int32]] = weakref.WeakKeyDictionary()


def simulator_map(sim: kalvora.kalvora) -> NDArray[np.int32]:
    """The simulator's own map, int32 indexed [x, y]: what it steps on, whatever file it came from.
    A read-only array, shared by every call for the same simulator."""
    grid = _MAPS.get(sim)
    if grid is None:
        from kalvora_tools import _native

        grid = _native.map_of(sim)
        grid.flags.writeable = False
        _MAPS[sim] = grid
    return grid


def check_simulator(sim: kalvora.kalvora, scenario: Scenario) -> None:
    """Raises ValueError unless ``sim`` was built for ``scenario`` (keywords and map) and has not
    been stepped: only then does ``run`` record what the scenario says. TypeError for a non-simulator."""
    import kalvora
    from kalvora_tools import _native

    if not isinstance(sim, kalvora.kalvora):
        raise TypeError(f"simulator must be a kalvora.kalvora, not {type(sim).__name__}")
    state = _native.describe(sim)
    keywords = scenario.keywords()
    if state["initiated"] and (
        state["step_count"] != 0 or state["emission_credit"] != 0.0 or state["source_fuel"] != keywords["_source_fuel"]
    ):
        raise ValueError(
            f"the simulator has already been stepped ({state['step_count']} steps since its last reset, "
            f"fuel {state['source_fuel']} left); give run() a fresh one from build_simulator(scenario)"
        )
    for name, value in keywords.items():
        name = name.lstrip("_")
        if name == "random_seed":
            continue  # run() reseeds it with the scenario's seed
        if state[name] != value:
            raise ValueError(
                f"the simulator was built for another scenario: its {name} is {state[name]!r}, the scenario's "
                f"{value!r}; build it with build_simulator(scenario)"
            )
    shape = (state["x_size"], state["y_size"])
    if _BUILT.get(sim) is not None and _BUILT.get(sim) == _map_key(scenario):
        return
    grid = scenario.grid()
    if grid.shape != shape or not np.array_equal(simulator_map(sim), grid):
        raise ValueError(
            f"the simulator was built for another map ({shape[0]} x {shape[1]}) than the scenario's "
            f"{scenario.map_name} ({grid.shape[0]} x {grid.shape[1]}); build it with build_simulator(scenario)"
        )


def run(
    scenario: Scenario,
    every: int = 1,
    progress: Callable[[int], None] | None = None,
    simulator: kalvora.kalvora | None = None,
    stranding: str | None = None,
) -> RunRecord:
    """Resets a simulator for ``scenario``, steps it ``scenario.steps`` times and records it.

    ``stranding`` ("stop" or "stay-afloat") overrides the scenario's (``Scenario.stranding_mode``): with
    "stop", a particle whose move is blocked by land stays where it struck, counted as stranded.
    ``progress`` is called with 1 after every step. A given ``simulator`` must have been built for
    this scenario (``build_simulator``) and not stepped since (``check_simulator`` says why not);
    the seed reseeds it either way. The record's map is the simulator's own.
    """
    from kalvora_tools import _native
    from kalvora_tools.forcing.errors import ForcingError
    from kalvora_tools.forcing.plan import drive_for, start_of
    from kalvora_tools.scenario import parse_stranding

    scenario.validate()
    mode = scenario.stranding_mode if stranding is None else parse_stranding(stranding)
    keep = kept_steps(scenario.steps, every)
    try:
        # a run outside its forcing's times or box is refused here, before anything is built
        drive = drive_for(scenario)
        start = start_of(scenario)
    except ForcingError as error:
        raise ScenarioError(str(error)) from None
    if simulator is None:
        sim = build_simulator(scenario)
    else:
        check_simulator(simulator, scenario)
        sim = simulator
    grid = simulator_map(sim)
    if not (grid == 1).any():
        raise ValueError(f"the map {scenario.map_name} has no water cell (no cell of value 1)")
    _native.set_stranding(sim, mode == "stop")
    schedule = release_schedule(scenario, grid, start)
    sim.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
    release_counts = None
    if schedule is not None:
        # the releases' particles are the run's only ones: the reset's particle per source goes
        _native.release(sim, schedule.batches.get(0, np.zeros((0, 2))), replace=True)
        release_counts = schedule.released_by_step(scenario.steps)

    shape = (keep.size, *grid.shape)
    density = np.empty(shape, dtype=np.float32)
    plain = np.empty(shape, dtype=np.float32)
    positions: list[NDArray[np.float64]] = []
    counts = np.empty(keep.size, dtype=np.int32)
    alive = np.empty(scenario.steps + 1, dtype=np.int32)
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
    for step in range(1, scenario.steps + 1):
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
        drive.write_all(sim, max(scenario.steps, 1))  # the record shows the whole field of the last step
    coast_stranded, coast_first_step = _native.coast_of(sim)
    return RunRecord(
        scenario=scenario,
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
        start=start,
        stranding=mode,
        released=tally[:, 0].copy(),
        afloat=tally[:, 1].copy(),
        stranded=tally[:, 2].copy(),
        gone=tally[:, 3].copy(),
        coast_stranded=coast_stranded,
        coast_first_step=coast_first_step,
        release_counts=release_counts,
    )


def release_schedule(scenario: Scenario, grid: NDArray[np.int32], start: datetime.datetime | None) -> Schedule | None:
    """Where and when the scenario's releases put their particles (``kalvora_tools.releases``), or None
    for a run whose sources emit as the core does; in physical units sources in degrees are releases too
    (``releases_of``). A release that cannot be made is a ScenarioError."""
    from kalvora_tools.forcing.plan import EPOCH
    from kalvora_tools.releases import ReleaseError, releases_of, schedule

    releases = releases_of(scenario)
    if releases is None:
        return None
    geo_map = scenario.geo_map()
    assert geo_map is not None  # a scenario with releases has a map on the globe
    try:
        return schedule(releases, geo_map.grid, grid, start or EPOCH, float(scenario.dt), int(scenario.steps),
                        int(scenario.seed), backward=scenario.backward)
    except ReleaseError as error:
        raise ScenarioError(str(error)) from None
