"""One resolved setup of a run: a scenario turned, once, into what stepping it needs.

``resolve`` checks the scenario and settles, in this order, what a run of it uses: the stranding mode,
the forcing's drive and the run's start (a run outside its forcing's times or box is refused here), the
simulator (built, or the one given checked against the scenario), its map (which must hold water) and
the schedule of its releases (a release that cannot be made is refused here). ``Setup.begin`` then
resets the simulator and puts in the releases of the start. ``run()`` and an ensemble's member both
start this way, so they step the same simulator from the same state; neither asks the scenario again
for any of these.
"""

from __future__ import annotations

import datetime
import os
import weakref
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.places import maps
from kalvora_tools.scenario import Scenario, ScenarioError

if TYPE_CHECKING:
    import kalvora
    from kalvora_tools.forcing.onto import Drive
    from kalvora_tools.releases import Schedule

__all__ = ["Setup", "resolve", "build_simulator", "check_simulator", "simulator_map", "release_schedule"]


@dataclass
class Setup:
    """What a run of ``scenario`` steps: the simulator and its map, the stranding mode ("stop" or
    "stay-afloat"), the forcing's drive (None without wind or currents), the run's start (None without a
    real time) and the releases' schedule (None for a run whose sources emit as the core does)."""

    scenario: Scenario
    sim: kalvora.kalvora
    grid: NDArray[np.int32]
    stranding: str
    drive: Drive | None
    start: datetime.datetime | None
    schedule: Schedule | None

    def begin(self) -> None:
        """Resets the simulator with the scenario's seed and sources; with releases, the particles of the
        start replace the reset's one per source, so a run holds exactly the particles asked for."""
        from kalvora_tools import _native

        self.sim.reset(_seed=self.scenario.seed, _source_points_pos=self.scenario.source_matrix())
        if self.schedule is not None:
            _native.release(self.sim, self.schedule.batches.get(0, np.zeros((0, 2))), replace=True)


def resolve(scenario: Scenario, simulator: kalvora.kalvora | None = None, stranding: str | None = None) -> Setup:
    """The setup of a run of ``scenario`` (see the module's text). ``stranding`` overrides the scenario's;
    a given ``simulator`` must have been built for the scenario and not stepped (``check_simulator``).
    ScenarioError (or ValueError for a simulator or map that cannot run it) says what is wrong."""
    from kalvora_tools import _native
    from kalvora_tools.forcing.errors import ForcingError
    from kalvora_tools.forcing.plan import drive_for, start_of
    from kalvora_tools.scenario import parse_stranding

    scenario.validate()
    mode = scenario.stranding_mode if stranding is None else parse_stranding(stranding)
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
    return Setup(scenario, sim, grid, mode, drive, start, release_schedule(scenario, grid, start))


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
