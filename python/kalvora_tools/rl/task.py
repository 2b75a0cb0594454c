"""The search task's rules, once for the single, swarm and batched environments: its settings and
their checks, the map's layout, and how an episode is drawn and started.

The scenario is resolved once per environment (``kalvora_tools.setup.prepare``, into ``SeaLayout.setup``):
the layout's checks, every episode's simulator (``Setup.derived`` with the episode's seed and sources) and,
on a forcing, every episode's drive come from that setup, never from the scenario again.

On a scenario with a forcing, each episode starts at a time drawn from the forcing's span, and its drift
follows the forecast from there: the runs' own drive (``Setup.open_drive``) writes the fields before every
simulator step, and the simulator steps from Python instead of inside the task's step.
"""

from __future__ import annotations

import datetime as _dt
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, fields, replace
from pathlib import Path
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

import kalvora
from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.forcing.spec import ForcingSpec
from kalvora_tools.scenario import INT32_MAX, Scenario, ScenarioError
from kalvora_tools.setup import Setup, prepare

__all__ = [
    "REWARDS",
    "MOVES",
    "NEVER",
    "SearchSettings",
    "SeaLayout",
    "EpisodeDrift",
    "ForcingArgument",
    "Episode",
    "task_settings",
    "draw_episode",
    "episode_scenario",
    "episode_setup",
    "new_simulator",
    "simulator_status",
    "as_scenario",
    "resample",
    "observation_space_parts",
    "Blocks",
    "Pristine",
    "native_search",
    "NativeTask",
    "PicklesSimulators",
    "RunsOneSimulator",
]

# a scenario for an environment: a Scenario, a resolved Setup of one, a built-in map name or map file, or a map array
ScenarioSpec = Union[Scenario, Setup, str, NDArray[np.integer[Any]]]
# a forcing for an environment: a ForcingSpec, a [forcing] table, or the path (or paths) of its files
ForcingArgument = Union[ForcingSpec, Mapping[str, Any], str, Path, Sequence[Union[str, Path]], None]

REWARDS = ("detect", "coverage", "map_error")

# Action index -> (dx, dy). 0 stays; then clockwise from north (x - 1, the row above).
MOVES: dict[int, NDArray[np.int64]] = {
    8: np.array([(0, 0), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1)], dtype=np.int64),
    4: np.array([(0, 0), (-1, 0), (0, 1), (1, 0), (0, -1)], dtype=np.int64),
}

# A cell never seen is this many steps old; far below any step number, and still exact in int64.
NEVER = -(1 << 40)

# Random sources keep this many cells from the map's edge: a particle released nearer could be
# spawned outside the map, which the simulator reports on standard output.
SOURCE_MARGIN = 3


def _whole(default: int, at_least: int, none_too: bool = False) -> Any:
    """A setting that is a whole number of ``at_least`` or more (or None, with ``none_too``)."""
    return field(default=default, metadata={"at_least": at_least, "none_too": none_too})


def _amount(default: float) -> Any:
    """A setting that is a finite number of 0 or more."""
    return field(default=default, metadata={"amount": True})


@dataclass(frozen=True)
class SearchSettings:
    """The task's knobs; see ``SpillSearchEnv`` for their meaning. Each says what values it takes."""

    # the drone and what it sees
    sensor_radius: int = _whole(3, at_least=0)
    drone_speed: int = _whole(1, at_least=1)
    moves: int = 8
    sim_steps_per_action: int = _whole(1, at_least=1)
    global_size: int = _whole(32, at_least=1)
    # what it earns
    reward: str = "detect"
    revisit_after: int = _whole(20, at_least=1)
    threshold: float = _amount(0.02)
    # and what it pays
    step_cost: float = _amount(0.001)
    off_map_penalty: float = _amount(0.05)
    collision_penalty: float = _amount(0.05)
    # the episode
    launch_radius: int | None = _whole(20, at_least=0, none_too=True)
    horizon: int = _whole(200, at_least=1)

    def __post_init__(self) -> None:
        if self.reward not in REWARDS:
            raise ValueError(f"unknown reward {self.reward!r}; choose one of {', '.join(REWARDS)}")
        if self.moves not in MOVES:
            raise ValueError(f"moves must be 8 or 4, not {self.moves!r}")
        for knob in fields(self):
            value = getattr(self, knob.name)
            if "at_least" in knob.metadata and not (value is None and knob.metadata["none_too"]):
                _check_int(knob.name, value, knob.metadata["at_least"])
            elif "amount" in knob.metadata and (
                isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0
            ):
                raise ValueError(f"{knob.name} must be a finite number of 0 or more, not {value!r}")

    @property
    def window(self) -> int:
        return 2 * self.sensor_radius + 1


def task_settings(owner: str, keywords: dict[str, Any], *, swarm: bool = False) -> SearchSettings:
    """The settings of an environment made with ``keywords`` (the task's own, as ``SearchSettings``
    names them): a keyword the task does not know is refused as Python refuses one, naming ``owner``.
    Only a swarm has a collision penalty."""
    known = {field.name for field in fields(SearchSettings)}
    if not swarm:
        known.discard("collision_penalty")
    for name in keywords:
        if name not in known:
            raise TypeError(f"{owner}() got an unexpected keyword argument {name!r}")
    return SearchSettings(**keywords)


def _check_int(name: str, value: object, low: int) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= INT32_MAX:
        raise ValueError(f"{name} must be an integer of {low} or more, not {value!r}")


def with_forcing(scenario: Scenario, forcing: ForcingArgument) -> Scenario:
    """The scenario with ``forcing`` as its [forcing] table (None: the scenario's own)."""
    if forcing is None:
        return scenario
    if isinstance(forcing, ForcingSpec):
        spec = replace(forcing)
    elif isinstance(forcing, Mapping):
        spec = ForcingSpec.from_dict(forcing)
    elif isinstance(forcing, (str, Path)):
        spec = ForcingSpec(files=[str(forcing)])
    elif isinstance(forcing, Sequence) and all(isinstance(f, (str, Path)) for f in forcing):
        spec = ForcingSpec(files=[str(f) for f in forcing])
    else:
        raise TypeError(f"forcing must be a ForcingSpec, a [forcing] table or forcing file paths, not {forcing!r}")
    return replace(scenario, forcing=spec)


def as_scenario(scenario: ScenarioSpec) -> Scenario:
    """A Scenario from a Scenario, a built-in map name or map file path, or a map array (a Setup's own
    copy of the scenario it was resolved from)."""
    if isinstance(scenario, Setup):
        return scenario.scenario
    if isinstance(scenario, Scenario):
        return scenario
    if isinstance(scenario, np.ndarray):
        return Scenario(map=np.ascontiguousarray(scenario, dtype=np.int32))
    if isinstance(scenario, str):
        return Scenario(map=scenario)
    raise TypeError(f"scenario must be a Scenario, a map name, a map file or a map array, not {type(scenario).__name__}")


@dataclass
class SeaLayout:
    """The map and everything drawn from it, computed once per environment."""

    scenario: Scenario
    grid: NDArray[np.int32]  # (X, Y) map cells, 1 water
    water: NDArray[np.bool_]  # (X, Y)
    sources: NDArray[np.int64] | None  # (n, 2) given source cells, or None for random ones
    source_cells: NDArray[np.int64]  # (m, 2) water cells random sources are drawn from
    n_sources: int
    land_global: NDArray[np.float64]  # (G, G) fraction of land in each resampled block
    setup: Setup  # the scenario resolved, once: what every episode is made from
    drift: EpisodeDrift | None = None  # the forecast episodes follow, when the scenario has wind or currents

    @classmethod
    def build(
        cls,
        scenario: ScenarioSpec,
        sources: Sequence[Sequence[int]] | None,
        settings: SearchSettings,
        forcing: ForcingArgument = None,
    ) -> SeaLayout:
        try:
            # a setup given is taken as it is; with a forcing besides, its scenario is resolved with that one
            if isinstance(scenario, Setup) and forcing is None:
                setup = scenario
            else:
                setup = prepare(with_forcing(as_scenario(scenario), forcing))
            drift = EpisodeDrift.plan(setup, settings)
        except (ScenarioError, ForcingError) as error:
            raise ValueError(str(error)) from None
        grid = setup.read_map()
        water = grid == 1
        if not water.any():
            raise ValueError(f"the map {setup.map_name!r} has no water cell (value 1)")
        given = sources if sources is not None else setup.source_cells
        points: NDArray[np.int64] | None = None
        if given is not None:
            points = np.array(given, dtype=np.int64).reshape(-1, 2)
            if points.shape[0] == 0:
                raise ValueError("sources is empty; give at least one (x, y) cell or None for random ones")
            for x, y in points:
                if not (0 <= x < grid.shape[0] and 0 <= y < grid.shape[1]):
                    raise ValueError(f"source {x},{y} lies outside the {grid.shape[0]} x {grid.shape[1]} map")
                if not water[x, y]:
                    raise ValueError(f"source {x},{y} lies on land; sources must be water cells (value 1)")
            n_sources = int(points.shape[0])
            if setup.number_of_sources is not None and setup.number_of_sources != n_sources:
                raise ValueError(f"number_of_sources is {setup.number_of_sources} but {n_sources} sources are given")
        else:
            n_sources = setup.sources_count
        inner = np.zeros_like(water)
        m = SOURCE_MARGIN
        inner[m:-m, m:-m] = water[m:-m, m:-m]
        if not inner.any():
            inner = water  # a small map: any water cell will do
        cells = np.argwhere(inner).astype(np.int64)
        land = (~water).astype(np.float64)[None]
        return cls(setup.scenario, grid, water, points, cells, n_sources, resample(land, settings.global_size)[0], setup,
                   drift)

    @property
    def shape(self) -> tuple[int, int]:
        return (int(self.grid.shape[0]), int(self.grid.shape[1]))


@dataclass(frozen=True)
class EpisodeDrift:
    """When an episode on a forcing may start: ``earliest`` to ``latest`` seconds after the forcing's
    start (the scenario's start, else the files' first time), so that its ``steps`` simulator steps lie
    in every file's span (any time, with a fill). A forcing without times has one start, 0."""

    earliest: float
    latest: float
    steps: int  # simulator steps of the longest episode: horizon x sim_steps_per_action

    @classmethod
    def plan(cls, setup: Setup, settings: SearchSettings) -> EpisodeDrift | None:
        """The starts of the resolved scenario's episodes; None without wind or currents from data."""
        spec = setup.forcing
        if not isinstance(spec, ForcingSpec) or not spec.active:
            return None
        steps = settings.horizon * settings.sim_steps_per_action
        dt = setup.dt
        # the runs' own drive, for one step: it refuses a map off the globe or the files' box
        drive = setup.derived(replace(setup.scenario, steps=1, duration=None)).open_drive()
        assert drive is not None
        spans = [times for times in drive.times.values() if times is not None]
        if not spans:
            return cls(0.0, 0.0, steps)
        earliest = max(float(times[0]) for times in spans) - spec.time_offset
        latest = min(float(times[-1]) for times in spans) - spec.time_offset - (steps - 1) * dt
        if latest < earliest:
            if spec.fill is None:
                raise ForcingError(
                    f"an episode lasts {steps} steps of {dt:g} s ({(steps - 1) * dt / 3600.0:.4g} h from its start), "
                    f"longer than the forcing covers ({(latest - earliest) / 3600.0 + (steps - 1) * dt / 3600.0:.4g} h): "
                    "use a longer forcing, a shorter horizon, or fill = \"zero\" or \"nearest\"")
            latest = earliest
        return cls(earliest, latest, steps)

    def draw(self, rng: np.random.Generator) -> float:
        """A start in whole seconds from ``earliest`` to ``latest``, drawn from ``rng``."""
        return self.earliest + float(rng.integers(0, int(math.floor(self.latest - self.earliest)), endpoint=True))

    def scenario(self, scenario: Scenario, start: float) -> Scenario:
        """The scenario of an episode that starts ``start`` seconds into the forcing."""
        spec = scenario.forcing
        assert isinstance(spec, ForcingSpec)
        return replace(scenario, steps=self.steps, duration=None,
                       forcing=replace(spec, time_offset=spec.time_offset + start))

    def setup(self, setup: Setup, start: float) -> Setup:
        """The setup of an episode that starts ``start`` seconds into the forcing, derived from ``setup``."""
        return setup.derived(self.scenario(setup.scenario, start))


@dataclass
class Episode:
    """How one episode starts, all drawn from the environment's ``np_random``."""

    sim_seed: int
    sources: NDArray[np.int64]  # (n, 2)
    drones: NDArray[np.int64]  # (N, 2)
    forecast_start: float = 0.0  # seconds into the forcing at which the episode starts (with a forcing)


def draw_episode(rng: np.random.Generator, layout: SeaLayout, settings: SearchSettings, n_drones: int) -> Episode:
    """The simulator seed, the source cells (given, or random water cells) and the drones' start cells.

    Drones start within ``launch_radius`` cells of a random source (clipped to the map), or anywhere
    on the map when ``launch_radius`` is None.
    """
    sim_seed = int(rng.integers(0, INT32_MAX, endpoint=True))
    if layout.sources is not None:
        sources = layout.sources.copy()
    else:
        sources = layout.source_cells[rng.integers(0, len(layout.source_cells), size=layout.n_sources)]
    x_size, y_size = layout.shape
    if settings.launch_radius is None:
        drones = np.stack([rng.integers(0, x_size, size=n_drones), rng.integers(0, y_size, size=n_drones)], axis=1)
    else:
        r = settings.launch_radius
        centre = sources[rng.integers(0, len(sources), size=n_drones)]
        offset = rng.integers(-r, r, size=(n_drones, 2), endpoint=True)
        drones = centre + offset
        drones[:, 0] = np.clip(drones[:, 0], 0, x_size - 1)
        drones[:, 1] = np.clip(drones[:, 1], 0, y_size - 1)
    # drawn last, so that episodes without a forcing draw as they always have
    start = layout.drift.draw(rng) if layout.drift is not None else 0.0
    return Episode(sim_seed, sources.astype(np.int64), drones.astype(np.int64), start)


def episode_scenario(layout: SeaLayout, seed: int, n_sources: int) -> Scenario:
    """The layout's scenario as an episode's simulator is built from it (``episode_setup``): seeded with
    ``seed`` (so that it prints nothing) for ``n_sources`` sources, which each reset places."""
    return replace(layout.setup.scenario, seed=seed, number_of_sources=n_sources, sources=None, sources_deg=None)


def episode_setup(layout: SeaLayout, seed: int, n_sources: int) -> Setup:
    """The setup an episode's simulator is built from, derived from the layout's (``episode_scenario``)."""
    return layout.setup.derived(episode_scenario(layout, seed, n_sources))


def new_simulator(layout: SeaLayout, episode: Episode) -> kalvora.kalvora:
    """A simulator that starts the episode with the scenario's whole fuel budget.

    The simulator keeps spent fuel across its own ``reset``, so every episode gets a fresh one, seeded
    so that it prints nothing.
    """
    sim = episode_setup(layout, episode.sim_seed, int(episode.sources.shape[0])).build()
    sim.reset(_seed=episode.sim_seed, _source_points_pos=episode.sources.T.astype(np.int32))
    return sim


def simulator_status(sims: Sequence[kalvora.kalvora]) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Particles alive and source fuel left of each simulator."""
    from kalvora_tools import _native

    status = _native.status_many(list(sims))
    return status[:, 0].astype(np.int64), status[:, 1].astype(np.int64)


def resample(a: NDArray[np.float64], size: int) -> NDArray[np.float64]:
    """Block means of the last two axes onto ``size`` x ``size`` (nearest cell where the map is smaller)."""
    for axis in (-2, -1):
        n = a.shape[axis]
        starts = (np.arange(size, dtype=np.int64) * n) // size
        counts = np.maximum(np.diff(np.append(starts, n)), 1).astype(np.float64)
        shape = [1] * a.ndim
        shape[axis] = size
        a = np.add.reduceat(a, starts, axis=axis) / counts.reshape(shape)
    return a


@dataclass(frozen=True)
class Blocks:
    """The G x G resampling of one map axis pair as distinct blocks: ``resample`` of a map equals
    ``sums[..., of_x, :][..., of_y] / size``, where ``sums`` holds each distinct block's sum."""

    cell_x: NDArray[np.intp]  # (X,) distinct block of each row
    cell_y: NDArray[np.intp]  # (Y,)
    of_x: NDArray[np.intp]  # (G,) distinct block of each output row
    of_y: NDArray[np.intp]  # (G,)
    size: NDArray[np.float64]  # (G, G) cells in each output block
    shape: tuple[int, int]  # distinct blocks along x and y

    @classmethod
    def build(cls, x_size: int, y_size: int, g: int) -> Blocks:
        parts = []
        for n in (x_size, y_size):
            starts = (np.arange(g, dtype=np.int64) * n) // g
            distinct = np.unique(starts)
            cell = (np.searchsorted(distinct, np.arange(n), side="right") - 1).astype(np.intp)
            of = np.searchsorted(distinct, starts).astype(np.intp)
            counts = np.diff(np.append(distinct, n)).astype(np.float64)
            parts.append((cell, of, counts[of], len(distinct)))
        (cx, ox, nx, ux), (cy, oy, ny, uy) = parts
        return cls(cx, cy, ox, oy, nx[:, None] * ny[None, :], (ux, uy))


class Pristine:
    """Fresh simulators for the episodes of one layout, copied from one constructed simulator.

    A copy of the never-stepped simulator, reset with the episode's seed and sources, is the very
    simulator ``new_simulator`` builds (the reset sets the generator's seed, the sources, the wind and
    the currents afresh), without reading the map again.
    """

    def __init__(self, layout: SeaLayout, n_sources: int) -> None:
        from kalvora_tools import _native

        self._template = episode_setup(layout, 0, n_sources).build()
        # a clone keeps the stranding, and a reset keeps it on
        _native.set_stranding(self._template, layout.setup.stranding == "stop")

    def start(self, episode: Episode) -> kalvora.kalvora:
        from kalvora_tools import _native

        sim = _native.clone(self._template)
        sim.reset(_seed=episode.sim_seed, _source_points_pos=episode.sources.T.astype(np.int32))
        return sim


def native_search(
    settings: SearchSettings, layout: SeaLayout, n_envs: int, n_drones: int = 1, shared: bool = True, limit: int | None = None
) -> Any:
    """The task's native state and step for ``n_envs`` environments of ``n_drones`` drones, truncating
    episodes after ``limit`` steps (the horizon when None)."""
    from kalvora_tools import _native

    x_size, y_size = layout.shape
    blocks = Blocks.build(x_size, y_size, settings.global_size)
    knobs = {
        "sensor_radius": settings.sensor_radius,
        "drone_speed": settings.drone_speed,
        "revisit_after": settings.revisit_after,
        "horizon": settings.horizon,
        "limit": settings.horizon if limit is None else limit,
        # on a forcing the simulators step from Python, each after its fields are written (NativeTask.advance)
        "sim_steps_per_action": 0 if layout.drift is not None else settings.sim_steps_per_action,
        "reward": REWARDS.index(settings.reward),
        "threshold": float(settings.threshold),
        "step_cost": float(settings.step_cost),
        "off_map_penalty": float(settings.off_map_penalty),
        "collision_penalty": float(settings.collision_penalty),
        "moves": MOVES[settings.moves].reshape(-1).tolist(),
    }
    plan = {
        "xs": x_size,
        "ys": y_size,
        "g": settings.global_size,
        "water": layout.water.astype(np.uint8).reshape(-1).tolist(),
        "cell_x": blocks.cell_x.tolist(),
        "cell_y": blocks.cell_y.tolist(),
        "of_x": blocks.of_x.tolist(),
        "of_y": blocks.of_y.tolist(),
        "ux": blocks.shape[0],
        "uy": blocks.shape[1],
        "block_size": blocks.size.reshape(-1).tolist(),
        "land": layout.land_global.reshape(-1).tolist(),
        "water_cells": float(layout.water.sum()),
    }
    return _native.Search(knobs, plan, n_envs, n_drones, shared)


class NativeTask:
    """The native step of ``n_envs`` environments and the pristine simulator their episodes start from.

    ``arrays`` are the step's state and outputs by name (views into the native object). It pickles as
    its construction and a copy of those arrays.
    """

    def __init__(
        self,
        settings: SearchSettings,
        layout: SeaLayout,
        n_envs: int,
        n_drones: int = 1,
        shared: bool = True,
        limit: int | None = None,
    ) -> None:
        self._made = (settings, layout, n_envs, n_drones, shared, limit)
        self.search = native_search(*self._made)
        self.arrays: dict[str, NDArray[Any]] = self.search.arrays
        self.pristine = Pristine(layout, layout.n_sources)
        # per environment, where in the forcing its episode started, and the drive that follows it
        self.forecast_start = np.zeros(n_envs, dtype=np.float64)
        self._drives: dict[int, Any] = {}

    def begin(self, env: int, episode: Episode) -> kalvora.kalvora:
        """A fresh simulator for environment ``env``'s new episode (and, on a forcing, its drive)."""
        self.forecast_start[env] = episode.forecast_start
        self._drives.pop(env, None)
        return self.pristine.start(episode)

    def advance(
        self, rows: Sequence[int] | NDArray[np.intp], sims: Sequence[kalvora.kalvora], threads: int | None = None
    ) -> None:
        """On a forcing, steps the simulators of ``rows`` the simulator steps of one action, each after
        its drive has written the fields of that step; without one the task's step does it."""
        drift = self._made[1].drift
        if drift is None:
            return
        from kalvora_tools import _native

        k = self._made[0].sim_steps_per_action
        done = self.arrays["t"]
        for s in range(k):
            for env, sim in zip(rows, sims):
                self._drive(int(env)).update(sim, int(done[env]) * k + s + 1)
            _native.step_many(list(sims), 1, threads)

    def forecast_info(self, env: int) -> dict[str, Any]:
        """On a forcing, ``forecast_start``: the real time (ISO 8601) at which environment ``env``'s episode
        started; nothing without one."""
        layout = self._made[1]
        if layout.drift is None:
            return {}
        from kalvora_tools.forcing.clock import iso
        from kalvora_tools.forcing.plan import EPOCH, start_of

        origin = start_of(layout.setup) or EPOCH
        spec = layout.setup.forcing
        assert isinstance(spec, ForcingSpec)
        return {"forecast_start": iso(origin + _dt.timedelta(seconds=float(self.forecast_start[env]) + spec.time_offset))}

    def _drive(self, env: int) -> Any:
        drive = self._drives.get(env)
        if drive is None:
            layout = self._made[1]
            assert layout.drift is not None
            drive = self._drives[env] = layout.drift.setup(layout.setup, float(self.forecast_start[env])).open_drive()
        return drive

    def __getstate__(self) -> dict[str, Any]:
        return {"made": self._made, "arrays": {key: value.copy() for key, value in self.arrays.items()},
                "forecast_start": self.forecast_start.copy()}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(*state["made"])  # type: ignore[misc]
        for key, value in state["arrays"].items():
            self.arrays[key][...] = value
        self.forecast_start[...] = state.get("forecast_start", 0.0)


class PicklesSimulators:
    """Pickling for an environment: its simulators (``_sim``, or the list ``_sims``) as snapshots."""

    def __getstate__(self) -> dict[str, Any]:
        from kalvora_tools import _native

        state = self.__dict__.copy()
        state.pop("_state", None)  # views of the task's arrays, made again from the task
        if state.get("_sim") is not None:
            state["_sim"] = _native.snapshot(state["_sim"])
        if state.get("_sims"):
            state["_sims"] = [_native.snapshot(sim) for sim in state["_sims"]]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        from kalvora_tools import _native

        if state.get("_sim") is not None:
            state["_sim"] = _native.restore(state["_sim"])
        if state.get("_sims"):
            state["_sims"] = [_native.restore(data) for data in state["_sims"]]
        self.__dict__.update(state)
        self._state = state["_task"].arrays


class RunsOneSimulator(PicklesSimulators):
    """An environment over one simulator at a time, ``_sim``, which ``reset`` starts (pickled as a snapshot)."""

    _sim: kalvora.kalvora | None

    @property
    def simulator(self) -> kalvora.kalvora:
        """The running simulator (after ``reset``)."""
        if self._sim is None:
            raise RuntimeError("call reset() first")
        return self._sim


def observation_space_parts(settings: SearchSettings) -> dict[str, tuple[int, ...]]:
    """The shapes of the observation's parts for one drone."""
    w, g = settings.window, settings.global_size
    return {"local": (4, w, w), "global": (3, g, g), "agent": (3,)}
