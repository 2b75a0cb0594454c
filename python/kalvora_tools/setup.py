"""One resolved setup of a run: a scenario turned, once, into everything a run of it needs.

``prepare`` checks the scenario and reads from it, in one pass, what every road of a run asks: the
simulator keywords, the seed, steps and dt, the sources and releases, the stranding mode, the map (its
file, its name, what identifies it), the forcing, the notes a run in physical units gets, and the figures
the memory budget is checked with. It keeps a copy of the scenario as it was resolved (what a run's record
and files describe), so a caller that changes its scenario afterwards changes nothing here.

``Setup.make`` then opens the forcing's drive and fixes the run's start (a run outside its forcing's
times or box is refused here), builds the simulator (or checks the one given), checks that its map holds
water and schedules the releases (a release that cannot be made is refused here); ``Setup.begin`` resets
the simulator and puts in the releases of the start. ``resolve`` is both steps at once. The command,
``run()``, an ensemble's member (``Setup.derived``) and an RL episode all start this way, and none of
them asks the scenario again.
"""

from __future__ import annotations

import dataclasses
import datetime
import os
import weakref
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.places import maps
from kalvora_tools.scenario import Scenario, ScenarioError

if TYPE_CHECKING:
    import kalvora
    from kalvora_tools.forcing.onto import Drive
    from kalvora_tools.forcing.spec import ForcingSpec
    from kalvora_tools.places.grid import GeoMap
    from kalvora_tools.releases import Release, Schedule

__all__ = ["Setup", "prepare", "resolve", "build_simulator", "check_simulator", "simulator_map", "release_schedule"]


@dataclass(eq=False)
class Setup:
    """A scenario resolved into what a run of it needs (see the module's text). The fields up to
    ``inputs`` are read from the scenario by ``resolve``; ``make`` adds the simulator and its map
    (``sim``, ``grid``), the forcing's ``drive`` (None without wind or currents), the run's ``start``
    (until then the scenario's own; None without a real time) and the releases' ``schedule`` (None for a
    run whose sources emit as the core does). The duck-typed plans of ``kalvora_tools.forcing.plan`` take
    a setup as they take a scenario (``forcing``, ``geo_map()``, ``start``, ``steps``, ``dt``,
    ``backward``)."""

    scenario: Scenario  # a copy of the scenario as it was resolved: what the record and the files describe
    keywords: dict[str, Any]  # the simulator constructor's keywords
    plain: dict[str, Any]  # the scenario's own keyword values, before a run in physical units changes them
    seed: int
    steps: int
    dt: float
    backward: bool
    physical: bool
    sources: NDArray[np.int32]  # the 2 x n matrix of source cells that reset takes (empty: the seed places them)
    source_cells: list[tuple[int, int]] | None  # the sources given in cells
    number_of_sources: int | None  # as the scenario gives it (None: the sources' count, or 3)
    sources_count: int
    releases: list[Release] | None  # None: the sources emit as the core does
    stranding: str  # "stop" or "stay-afloat"
    forcing: ForcingSpec | None
    geo: GeoMap | None  # the map on the globe, when the scenario has one
    map_name: str
    map_file: Path | None  # the map file the simulator reads; None for an array map
    map_shipped: bool  # a map shipped with kalvora (or an array): no file of the user's
    map_key: object  # what identifies the map without reading it (None for an array map)
    map_bytes: int | None  # the map file's size, for the budget before it is read
    map_cells: int | None  # an array map's cell count, for the same
    fuel: int  # the particles a run can hold at most: the sources' fuel and the releases
    notes: list[str]  # the one-line notes of a run in physical units
    start: datetime.datetime | None
    origin: object = field(default=None, repr=False, compare=False)  # the scenario object that was resolved
    drive: Drive | None = field(default=None, init=False, repr=False, compare=False)
    schedule: Schedule | None = field(default=None, init=False, repr=False, compare=False)
    _sim: kalvora.kalvora | None = field(default=None, init=False, repr=False, compare=False)
    _grid: NDArray[np.int32] | None = field(default=None, init=False, repr=False, compare=False)

    def __getstate__(self) -> dict[str, Any]:
        # what make() added (a simulator, open files) stays behind: a setup arrives elsewhere not made
        state = dict(self.__dict__)
        state.update(drive=None, schedule=None, _sim=None, _grid=None, start=self.scenario.start)
        return state

    # -- what the plans of kalvora_tools.forcing.plan ask -----------------------------------------

    def geo_map(self) -> GeoMap | None:
        return self.geo

    @property
    def max_contamination_value(self) -> int | None:
        return self.scenario.max_contamination_value

    # -- the parts that make() adds ---------------------------------------------------------------

    @property
    def made(self) -> bool:
        return self._sim is not None

    @property
    def sim(self) -> kalvora.kalvora:
        """The simulator (after ``make``)."""
        if self._sim is None:
            raise RuntimeError("the setup has not been made: call make() first")
        return self._sim

    @property
    def grid(self) -> NDArray[np.int32]:
        """The simulator's own map, int32 indexed [x, y] (after ``make``)."""
        if self._grid is None:
            raise RuntimeError("the setup has not been made: call make() first")
        return self._grid

    def is_for(self, scenario: object) -> bool:
        """True when this setup was resolved from ``scenario`` (that very object), or ``scenario`` is its
        own copy."""
        return self.origin is scenario or self.scenario is scenario

    # -- reading ---------------------------------------------------------------------------------

    def read_map(self) -> NDArray[np.int32]:
        """The map as an int32 array indexed [x, y], read from its file (or the array), without a simulator."""
        return self.scenario.grid()

    def input_files(self) -> list[tuple[str, Path]]:
        """The files a run reads besides its outputs' folder, by label: the map file (not a built-in one)
        and the forcing files (globs matched now, Zarr stores with every file inside)."""
        from kalvora_tools import limits
        from kalvora_tools.forcing.readers import expand_sources

        found: list[tuple[str, Path]] = []
        if self.map_file is not None and not self.map_shipped:
            found.append(("the map file", self.map_file))
        spec = self.forcing
        if spec is None or not spec.files:
            return found
        for file in expand_sources(spec.files):
            path = Path(file)
            found.append((f"the forcing file {limits.shown(path)}", path))
            if path.is_dir():
                found.extend((f"the forcing file {limits.shown(path)}", inner) for inner in path.rglob("*") if inner.is_file())
        return found

    def check_saveable(self) -> None:
        """Raises ScenarioError when the scenario cannot be written to a scenario file."""
        self.scenario.to_toml()

    def derived(self, scenario: Scenario) -> Setup:
        """The setup of ``scenario``, a copy of this one's (``self.scenario``) with some values changed —
        an ensemble's member, an RL episode —, read without checking it again (its values were drawn
        within what this one's checks allowed). Not made yet."""
        return prepare(scenario, checked=False, like=self)

    # -- building and starting -------------------------------------------------------------------

    def build(self) -> kalvora.kalvora:
        """Constructs (not resets) the simulator; a map file is read by the simulator."""
        import kalvora

        if self.map_file is None:
            sim = kalvora.kalvora(self.read_map(), **self.keywords)
        else:
            # as bytes, so a file name that is not valid UTF-8 reaches the simulator unchanged
            sim = kalvora.kalvora(os.fsencode(self.map_file), **self.keywords)
        if self.map_key is not None:
            _BUILT[sim] = self.map_key
        return sim

    def open_drive(self) -> Drive | None:
        """The forcing's drive over this setup's steps (checked against its span), or None; a run
        outside its forcing's times or box is a ScenarioError."""
        from kalvora_tools.forcing.errors import ForcingError
        from kalvora_tools.forcing.plan import drive_for

        try:
            return drive_for(self)
        except ForcingError as error:
            raise ScenarioError(str(error)) from None

    def make(self, simulator: kalvora.kalvora | None = None) -> Setup:
        """Opens the drive, fixes the start, builds the simulator (or checks ``simulator``, which must
        have been built for this setup and not stepped), checks its map and schedules the releases.
        ScenarioError (or ValueError for a simulator or map that cannot run it) says what is wrong."""
        from kalvora_tools import _native
        from kalvora_tools.forcing.errors import ForcingError
        from kalvora_tools.forcing.plan import start_of

        if self.made:
            raise RuntimeError("the setup has been made already")
        # a run outside its forcing's times or box is refused here, before anything is built
        drive = self.open_drive()
        try:
            start = start_of(self)
        except ForcingError as error:
            raise ScenarioError(str(error)) from None
        if simulator is None:
            sim = self.build()
        else:
            self.check(simulator)
            sim = simulator
        grid = simulator_map(sim)
        if not (grid == 1).any():
            raise ValueError(f"the map {self.map_name} has no water cell (no cell of value 1)")
        _native.set_stranding(sim, self.stranding == "stop")
        self.drive, self.start = drive, start
        self.schedule = self._schedule(grid, start)
        self._sim, self._grid = sim, grid
        return self

    @property
    def map_label(self) -> str:
        """The map in the user's words: "map" for a built-in map or an array, else "map file PATH"."""
        from kalvora_tools import limits

        if self.map_file is None or self.map_shipped:
            return "map"
        return f"map file {limits.shown(self.map_file)}"

    def check_budget(self, max_memory: int) -> None:
        """Refuses (``budget.BudgetError``) what cannot fit in ``max_memory`` bytes whatever the map is,
        before the simulator reads the map."""
        from kalvora_tools import budget

        budget.check_before_building(max_memory, sources=self.sources_count, fuel=self.fuel, steps=self.steps,
                                     map_bytes=self.map_bytes, cells=self.map_cells)

    def make_checked(self, warn: Callable[[str], None]) -> Setup:
        """``make``, with the command's checks in the user's words (``limits.InputError``): the built
        simulator's map must hold water (what is odd about it is passed to ``warn``, once each), and each
        source cell must lie on the map and on water (the nearest water cell is named). A trial reset then
        checks the source points; the run resets again with the same seed. The simulator's own errors
        (RuntimeError, IndexError, MemoryError) are left to the caller, which knows how to say them."""
        from kalvora_tools import limits
        from kalvora_tools.places.grid import nearest_water

        where = self.map_label
        sim = self.build()
        grid = simulator_map(sim)
        limits.check_water(grid, where)
        for warning in limits.map_warnings(grid, None if where == "map" else self.map_file, where):
            warn(warning)
        rows, cols = grid.shape
        for x, y in self.sources.T.tolist():
            if not (0 <= x < rows and 0 <= y < cols):
                raise limits.InputError(
                    f"source point {x},{y} is outside the map (x from 0 to {rows - 1}, y from 0 to {cols - 1})")
            if grid[x, y] != 1:
                # as for a source in degrees: name the water cell the user most likely meant
                near = nearest_water(grid, (x + 0.5, y + 0.5))
                hint = "; the map has no water" if near is None else "; the nearest water cell is ({}, {})".format(*near)
                raise limits.InputError(f"source point {x},{y} is on land{hint}")
        self.make(sim)  # a run outside its forcing, or a release that cannot be made, is refused here
        sim.reset(_seed=self.seed, _source_points_pos=self.sources)
        return self

    def begin(self) -> None:
        """Resets the simulator with the seed and sources; with releases, the particles of the start
        replace the reset's one per source, so a run holds exactly the particles asked for."""
        from kalvora_tools import _native

        self.sim.reset(_seed=self.seed, _source_points_pos=self.sources)
        if self.schedule is not None:
            _native.release(self.sim, self.schedule.batches.get(0, np.zeros((0, 2))), replace=True)

    def check(self, sim: kalvora.kalvora) -> None:
        """Raises ValueError unless ``sim`` was built for this setup (keywords and map) and has not been
        stepped: only then does a run record what the scenario says. TypeError for a non-simulator."""
        import kalvora
        from kalvora_tools import _native

        if not isinstance(sim, kalvora.kalvora):
            raise TypeError(f"simulator must be a kalvora.kalvora, not {type(sim).__name__}")
        state = _native.describe(sim)
        keywords = self.keywords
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
        if _BUILT.get(sim) is not None and _BUILT.get(sim) == self.map_key:
            return
        grid = self.read_map()
        if grid.shape != shape or not np.array_equal(simulator_map(sim), grid):
            raise ValueError(
                f"the simulator was built for another map ({shape[0]} x {shape[1]}) than the scenario's "
                f"{self.map_name} ({grid.shape[0]} x {grid.shape[1]}); build it with build_simulator(scenario)"
            )

    def _schedule(self, grid: NDArray[np.int32], start: datetime.datetime | None) -> Schedule | None:
        from kalvora_tools.forcing.plan import EPOCH
        from kalvora_tools.releases import ReleaseError, schedule

        if self.releases is None:
            return None
        assert self.geo is not None  # a scenario with releases has a map on the globe
        try:
            return schedule(self.releases, self.geo.grid, grid, start or EPOCH, self.dt, self.steps, self.seed,
                            backward=self.backward)
        except ReleaseError as error:
            raise ScenarioError(str(error)) from None


def prepare(scenario: Scenario, stranding: str | None = None, *, checked: bool = True, like: Setup | None = None) -> Setup:
    """The setup of ``scenario``, not made yet: the scenario checked (``Scenario.validate``; not when
    ``checked`` is False, for a scenario derived from a checked one) and read, once. ``stranding``
    overrides the scenario's. A setup ``like`` it on the same map (the same map and region objects, as
    ``Setup.derived`` makes) lends what it found out about the map. ScenarioError says what is wrong."""
    from kalvora_tools.forcing.errors import ForcingError
    from kalvora_tools.forcing.onto import Place
    from kalvora_tools.forcing.plan import notes_for, physical_keywords
    from kalvora_tools.releases import releases_for
    from kalvora_tools.scenario import parse_stranding

    if checked:
        scenario.validate()
    origin, scenario = scenario, dataclasses.replace(scenario)
    # what the scenario says of itself
    physical, cap, plain = scenario.physical, scenario.max_contamination_value, scenario._plain_keywords()
    mode = scenario.stranding_mode if stranding is None else parse_stranding(stranding)
    sources = scenario.source_matrix()
    if like is not None and like.scenario.map is scenario.map and like.scenario.region is scenario.region:
        geo, file, shipped, key, size = like.geo, like.map_file, like.map_shipped, like.map_key, like.map_bytes
    else:
        geo, file = scenario.geo_map(), scenario.map_file()
        # what identifies the map without reading it: a built-in name, or a file's path, size and time
        key, size = None, None
        shipped = file is None or maps.is_builtin_path(file)
        if file is not None:
            info = os.stat(file)
            size = info.st_size
            key = str(scenario.map) if shipped else (os.path.realpath(file), size, info.st_mtime_ns)
    # the releases, and what a run in physical units changes
    steps = int(scenario.steps)
    releases = releases_for(scenario.release, physical, scenario.sources_deg, scenario.sources, plain["_flow"],
                            plain["_source_fuel"], steps)
    keywords, notes = plain, []
    if physical:
        notes = notes_for(cap, scenario.sources, releases)
        try:
            keywords = physical_keywords(plain, scenario.forcing, scenario.backward, plain["_dt"], cap,
                                         None if geo is None else Place.of(geo.grid), releases)
        except ForcingError as error:
            raise ScenarioError(str(error)) from None
    return Setup(
        scenario=scenario,
        keywords=keywords,
        plain=plain,
        seed=int(scenario.seed),
        steps=steps,
        dt=plain["_dt"],
        backward=bool(scenario.backward),
        physical=physical,
        sources=sources,
        source_cells=None if scenario.sources is None else list(scenario.sources),
        number_of_sources=scenario.number_of_sources,
        sources_count=int(plain["_number_of_sources"]),
        releases=releases,
        stranding=mode,
        forcing=scenario.forcing,
        geo=geo,
        map_name=scenario.map_name,
        map_file=file,
        map_shipped=shipped,
        map_key=key,
        map_bytes=size,
        map_cells=int(np.asarray(scenario.map).size) if file is None else None,
        fuel=int(keywords["_source_fuel"]) + sum(int(r.particles) for r in releases or []),
        notes=notes,
        start=scenario.start,
        origin=origin,
    )


def resolve(scenario: Scenario, simulator: kalvora.kalvora | None = None, stranding: str | None = None) -> Setup:
    """The setup of a run of ``scenario`` (``prepare``), made (``Setup.make``). ``stranding`` overrides
    the scenario's; a given ``simulator`` must have been built for the scenario and not stepped.
    ScenarioError (or ValueError for a simulator or map that cannot run it) says what is wrong."""
    return prepare(scenario, stranding).make(simulator)


# Simulators made by Setup.build, with what identifies the map they were built from, so a run need not
# read a map file again to see that a simulator it is handed belongs to its scenario.
_BUILT: weakref.WeakKeyDictionary[kalvora.kalvora, object] = weakref.WeakKeyDictionary()


def build_simulator(scenario: Scenario) -> kalvora.kalvora:
    """Constructs (not resets) the simulator of a scenario; the map file is read by the simulator."""
    return prepare(scenario).build()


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
    been stepped (``Setup.check``). TypeError for a non-simulator."""
    prepare(scenario).check(sim)


def release_schedule(scenario: Scenario, grid: NDArray[np.int32], start: datetime.datetime | None) -> Schedule | None:
    """Where and when the scenario's releases put their particles (``kalvora_tools.releases``), or None
    for a run whose sources emit as the core does; in physical units sources in degrees are releases too
    (``releases_of``). A release that cannot be made is a ScenarioError."""
    return prepare(scenario)._schedule(grid, start)
