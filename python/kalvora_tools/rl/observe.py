"""What the drones see, remember and earn: shared by the single, swarm and batched environments.

Everything here works on stacked arrays of B environments with N drones each, so the single
environment (B = 1, N = 1), the swarm (B = 1, N drones) and the batched vector environment
(B environments, one drone each) run the very same NumPy code and agree bit for bit. Every sum
over a map is taken row by row over contiguous memory, so its rounding does not depend on B.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

import kalvora
from kalvora_tools.scenario import INT32_MAX, Scenario, ScenarioError

__all__ = [
    "REWARDS",
    "MOVES",
    "SearchSettings",
    "SeaLayout",
    "Episode",
    "Tracker",
    "draw_episode",
    "new_simulator",
    "simulator_status",
    "as_scenario",
]

ScenarioSpec = Union[Scenario, str, NDArray[np.integer[Any]]]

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


@dataclass(frozen=True)
class SearchSettings:
    """The task's knobs; see ``SpillSearchEnv`` for their meaning."""

    sensor_radius: int = 3
    drone_speed: int = 1
    moves: int = 8
    sim_steps_per_action: int = 1
    reward: str = "detect"
    revisit_after: int = 20
    threshold: float = 0.02
    step_cost: float = 0.001
    off_map_penalty: float = 0.05
    collision_penalty: float = 0.05
    global_size: int = 32
    launch_radius: int | None = 20
    horizon: int = 200

    def __post_init__(self) -> None:
        if self.reward not in REWARDS:
            raise ValueError(f"unknown reward {self.reward!r}; choose one of {', '.join(REWARDS)}")
        _check_int("sensor_radius", self.sensor_radius, 0)
        _check_int("drone_speed", self.drone_speed, 1)
        if self.moves not in MOVES:
            raise ValueError(f"moves must be 8 or 4, not {self.moves!r}")
        _check_int("sim_steps_per_action", self.sim_steps_per_action, 1)
        _check_int("revisit_after", self.revisit_after, 1)
        _check_int("global_size", self.global_size, 1)
        _check_int("horizon", self.horizon, 1)
        if self.launch_radius is not None:
            _check_int("launch_radius", self.launch_radius, 0)
        for name in ("threshold", "step_cost", "off_map_penalty", "collision_penalty"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
                raise ValueError(f"{name} must be a finite number of 0 or more, not {value!r}")

    @property
    def window(self) -> int:
        return 2 * self.sensor_radius + 1


def _check_int(name: str, value: object, low: int) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= INT32_MAX:
        raise ValueError(f"{name} must be an integer of {low} or more, not {value!r}")


def as_scenario(scenario: ScenarioSpec) -> Scenario:
    """A Scenario from a Scenario, a built-in map name or map file path, or a map array."""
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

    @classmethod
    def build(cls, scenario: ScenarioSpec, sources: Sequence[Sequence[int]] | None, settings: SearchSettings) -> SeaLayout:
        scene = as_scenario(scenario)
        try:
            scene.validate()
        except ScenarioError as error:
            raise ValueError(str(error)) from None
        if isinstance(scene.map, np.ndarray) and scene.map.size == 0:
            raise ValueError("the map is empty")
        grid = scene.grid()
        water = grid == 1
        if not water.any():
            raise ValueError(f"the map {scene.map_name!r} has no water cell (value 1)")
        given = sources if sources is not None else scene.sources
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
            if scene.number_of_sources is not None and scene.number_of_sources != n_sources:
                raise ValueError(f"number_of_sources is {scene.number_of_sources} but {n_sources} sources are given")
        else:
            n_sources = scene.sources_count
        inner = np.zeros_like(water)
        m = SOURCE_MARGIN
        inner[m:-m, m:-m] = water[m:-m, m:-m]
        if not inner.any():
            inner = water  # a small map: any water cell will do
        cells = np.argwhere(inner).astype(np.int64)
        land = (~water).astype(np.float64)[None]
        return cls(scene, grid, water, points, cells, n_sources, resample(land, settings.global_size)[0])

    @property
    def shape(self) -> tuple[int, int]:
        return (int(self.grid.shape[0]), int(self.grid.shape[1]))


@dataclass
class Episode:
    """How one episode starts, all drawn from the environment's ``np_random``."""

    sim_seed: int
    sources: NDArray[np.int64]  # (n, 2)
    drones: NDArray[np.int64]  # (N, 2)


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
    return Episode(sim_seed, sources.astype(np.int64), drones.astype(np.int64))


def new_simulator(layout: SeaLayout, episode: Episode) -> kalvora.kalvora:
    """A simulator that starts the episode with the scenario's whole fuel budget.

    The simulator keeps spent fuel across its own ``reset``, so every episode gets a fresh one, seeded
    so that it prints nothing.
    """
    keywords = layout.scenario.keywords()
    keywords["_random_seed"] = episode.sim_seed
    keywords["_number_of_sources"] = int(episode.sources.shape[0])
    sim = kalvora.kalvora(layout.grid, **keywords)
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


def _row_sums(a: NDArray[Any]) -> NDArray[Any]:
    """Sums over the last two axes, each row as one contiguous reduction (rounding independent of batch size)."""
    flat = np.ascontiguousarray(a).reshape(a.shape[0], -1)
    sums: NDArray[Any] = flat.sum(axis=1)
    return sums


class Tracker:
    """Drone positions, belief maps and rewards of B environments with N drones each.

    ``shared`` gives each environment one belief map for all its drones; otherwise each drone keeps its
    own and the team's (for rewards and the state) is kept beside them.
    """

    def __init__(self, layout: SeaLayout, settings: SearchSettings, n_envs: int, n_drones: int = 1, shared: bool = True):
        self.layout = layout
        self.settings = settings
        self.n_envs = n_envs
        self.n_drones = n_drones
        self.shared = shared or n_drones == 1
        x_size, y_size = layout.shape
        owners = 1 if self.shared else n_drones
        self.pos = np.zeros((n_envs, n_drones, 2), dtype=np.int64)
        self.t = np.zeros(n_envs, dtype=np.int64)
        self.belief = np.zeros((n_envs, owners, x_size, y_size), dtype=np.float64)
        self.seen_at = np.full((n_envs, owners, x_size, y_size), NEVER, dtype=np.int64)
        if self.shared:
            self.team_belief = self.belief[:, 0]
            self.team_seen_at = self.seen_at[:, 0]
        else:
            self.team_belief = np.zeros((n_envs, x_size, y_size), dtype=np.float64)
            self.team_seen_at = np.full((n_envs, x_size, y_size), NEVER, dtype=np.int64)
        # when the team last saw each cell contaminated (the detect reward counts a cell again after revisit_after)
        self.detected_at = np.full((n_envs, x_size, y_size), NEVER, dtype=np.int64)
        self.error = np.zeros(n_envs, dtype=np.float64)  # sum of |belief - truth| over the map
        self.coverage = np.zeros(n_envs, dtype=np.float64)
        self.local = np.zeros((n_envs, n_drones, 4, settings.window, settings.window), dtype=np.float32)
        # block sums of the clipped belief and of the visited cells, kept up to date look by look, so the
        # global view costs nothing per step beyond the windows
        self.blocks = Blocks.build(x_size, y_size, settings.global_size)
        self.belief_sums = np.zeros((n_envs, owners, *self.blocks.shape), dtype=np.float64)
        self.visited_sums = np.zeros((n_envs, owners, *self.blocks.shape), dtype=np.float64)
        self._offsets = np.arange(-settings.sensor_radius, settings.sensor_radius + 1, dtype=np.int64)
        self._owner = np.zeros((1, n_drones, 1, 1), dtype=np.int64) if self.shared else np.arange(n_drones).reshape(1, -1, 1, 1)

    # -- episode start and moves ----------------------------------------------------------------

    def start(self, rows: NDArray[np.intp], drones: NDArray[np.int64], density: NDArray[np.float64]) -> None:
        """Starts the episodes of ``rows``: drones (R, N, 2) at their cells, nothing seen, then a first look."""
        self.pos[rows] = drones
        self.t[rows] = 0
        self.belief[rows] = 0.0
        self.seen_at[rows] = NEVER
        self.belief_sums[rows] = 0.0
        self.visited_sums[rows] = 0.0
        if not self.shared:
            self.team_belief[rows] = 0.0
            self.team_seen_at[rows] = NEVER
        self.detected_at[rows] = NEVER
        self.error[rows] = _row_sums(density)
        self.sense(rows, density)

    def move(self, actions: NDArray[np.integer[Any]]) -> NDArray[np.bool_]:
        """Moves every drone by its action (B, N); a move that would leave the map is refused.

        Returns (B, N): True where the move was refused.
        """
        delta = MOVES[self.settings.moves][actions] * self.settings.drone_speed
        target = self.pos + delta
        x_size, y_size = self.layout.shape
        inside = (target[..., 0] >= 0) & (target[..., 0] < x_size) & (target[..., 1] >= 0) & (target[..., 1] < y_size)
        self.pos = np.where(inside[..., None], target, self.pos)
        self.t += 1
        refused: NDArray[np.bool_] = ~inside
        return refused

    def collisions(self) -> NDArray[np.bool_]:
        """(B, N): True for a drone that shares its cell with another drone."""
        same = (self.pos[:, :, None, :] == self.pos[:, None, :, :]).all(axis=-1)
        shared: NDArray[np.bool_] = same.sum(axis=2) > 1
        return shared

    # -- sensing ----------------------------------------------------------------------------------

    def sense(self, rows: NDArray[np.intp], density: NDArray[np.float64]) -> NDArray[np.int64]:
        """Every drone of ``rows`` looks at its window of ``density`` (R, X, Y).

        Updates the beliefs, the local views, coverage and belief error; returns the number of
        contaminated cells that the team sees contaminated for the first time, or for the first time in
        ``revisit_after`` steps (each cell counted once however many drones see it).
        """
        s = self.settings
        x_size, y_size = self.layout.shape
        r_count = len(rows)
        pos = self.pos[rows]
        xs = pos[..., 0, None] + self._offsets  # (R, N, W)
        ys = pos[..., 1, None] + self._offsets
        inside = ((xs >= 0) & (xs < x_size))[..., :, None] & ((ys >= 0) & (ys < y_size))[..., None, :]
        xc = np.clip(xs, 0, x_size - 1)[..., :, None]
        yc = np.clip(ys, 0, y_size - 1)[..., None, :]
        local_rows = np.arange(r_count).reshape(-1, 1, 1, 1)
        env_rows = rows.reshape(-1, 1, 1, 1)
        seen = np.where(inside, density[local_rows, xc, yc], 0.0)
        now = self.t[rows].reshape(-1, 1, 1, 1)
        before = self.seen_at[env_rows, self._owner, xc, yc]
        age = np.minimum(now - before, s.revisit_after) / float(s.revisit_after)

        local = self.local[rows]
        local[:, :, 0] = np.clip(seen, 0.0, 1.0)
        local[:, :, 1] = inside & ~self.layout.water[xc, yc]
        local[:, :, 2] = ~inside
        local[:, :, 3] = np.where(inside, age, 1.0)
        self.local[rows] = local

        # the team's look: each cell seen by any drone counts once. Everything below works on the
        # window cells and on the sparse sets of cells with density, never a pass over whole maps
        # beyond finding those sets, and adds up in a fixed order per row (np.bincount).
        shape = (r_count, *inside.shape[1:])
        area = x_size * y_size
        k = np.broadcast_to(local_rows, shape)[inside]
        cx = np.broadcast_to(xc, shape)[inside]
        cy = np.broadcast_to(yc, shape)[inside]
        value = seen[inside]
        owner = np.broadcast_to(self._owner, shape)[inside]
        at = rows[k] * area + cx * y_size + cy  # flat index into the (B, X, Y) team maps
        if self.n_drones > 1:
            at, first = np.unique(at, return_index=True)
            team_k, team_value = k[first], value[first]
        else:
            team_k, team_value = k, value
        team_now = self.t[rows[team_k]]
        hit = team_value > s.threshold
        detected_at = self.detected_at.reshape(-1)
        fresh = hit & ((team_now - detected_at[at]) >= s.revisit_after)
        found = np.bincount(team_k[fresh], minlength=r_count).astype(np.int64)
        detected_at[at[hit]] = team_now[hit]

        # the beliefs remember what was seen and when, and their block sums follow
        env_k = rows[k]
        owners = self.belief.shape[1]
        mine = ((env_k * owners + owner) * x_size + cx) * y_size + cy
        if self.n_drones > 1 and owners == 1:
            mine, once = np.unique(mine, return_index=True)
        else:
            once = np.arange(len(mine))
        old = self.belief.reshape(-1)[mine]
        first = self.seen_at.reshape(-1)[mine] == NEVER
        place = (env_k[once], owner[once], self.blocks.cell_x[cx[once]], self.blocks.cell_y[cy[once]])
        np.add.at(self.belief_sums, place, np.clip(value[once], 0.0, 1.0) - np.clip(old, 0.0, 1.0))
        np.add.at(self.visited_sums, place, first.astype(np.float64))
        self.belief[rows[k], owner, cx, cy] = value
        self.seen_at[rows[k], owner, cx, cy] = self.t[rows[k]]
        if not self.shared:
            self.team_belief.reshape(-1)[at] = team_value
            self.team_seen_at.reshape(-1)[at] = team_now

        flat = density.reshape(r_count, area)
        base = rows * area
        # (np.flatnonzero of a bool array is several times faster than of the float array itself)
        wet = np.flatnonzero(flat != 0.0)  # density is never negative: every contaminated cell is in here
        wet_row = wet // area
        truth = flat.reshape(-1)[wet]
        # coverage: of the contaminated cells, those the team saw within revisit_after steps
        dirty = truth > s.threshold
        row = wet_row[dirty]
        seen_when = self.team_seen_at.reshape(-1)[base[row] + wet[dirty] % area]
        recent = (self.t[rows][row] - seen_when) < s.revisit_after
        count = np.bincount(row, minlength=r_count)
        self.coverage[rows] = np.bincount(row, weights=recent, minlength=r_count) / np.maximum(count, 1)
        # belief error: sum |belief - density| over the cells where either is non-zero
        team_belief = self.team_belief.reshape(-1)
        off = np.abs(team_belief[base[wet_row] + wet % area] - truth)
        error = np.bincount(wet_row, weights=off, minlength=r_count)
        every_row = r_count == self.n_envs and bool((rows == np.arange(r_count)).all())
        believed = np.flatnonzero((self.team_belief if every_row else self.team_belief[rows]) != 0.0)
        row = believed // area
        dry = flat.reshape(-1)[believed] == 0.0
        remembered = team_belief[base[row] + believed % area]
        self.error[rows] = error + np.bincount(row[dry], weights=remembered[dry], minlength=r_count)
        return found

    # -- rewards and observations -----------------------------------------------------------------

    def team_reward(self, found: NDArray[np.int64], error_before: NDArray[np.float64]) -> NDArray[np.float64]:
        """(B,) the team's reward for the last step, before penalties."""
        s = self.settings
        area = float(s.window * s.window)
        if s.reward == "detect":
            gain = found / area
        elif s.reward == "coverage":
            gain = self.coverage.copy()
        else:
            gain = (error_before - self.error) / area
        return gain - s.step_cost

    def observation(self) -> dict[str, NDArray[np.float32]]:
        """Per drone: ``local`` (B, N, 4, W, W), ``global`` (B, N, 3, G, G), ``agent`` (B, N, 3)."""
        s = self.settings
        x_size, y_size = self.layout.shape
        g = s.global_size
        b = self.blocks
        belief = self.belief_sums[..., b.of_x, :][..., b.of_y] / b.size  # (B, M, G, G)
        visited = self.visited_sums[..., b.of_x, :][..., b.of_y] / b.size
        land = np.broadcast_to(self.layout.land_global, belief.shape)
        picture = np.stack([belief, visited, land], axis=2)  # (B, M, 3, G, G)
        if picture.shape[1] != self.n_drones:
            picture = np.broadcast_to(picture, (self.n_envs, self.n_drones, 3, g, g))
        agent = np.empty((self.n_envs, self.n_drones, 3), dtype=np.float32)
        agent[..., 0] = self.pos[..., 0] / max(x_size - 1, 1)
        agent[..., 1] = self.pos[..., 1] / max(y_size - 1, 1)
        left = np.clip((s.horizon - self.t) / s.horizon, 0.0, 1.0)
        agent[..., 2] = left[:, None]
        return {
            "local": self.local.copy(),
            "global": np.clip(picture, 0.0, 1.0).astype(np.float32),
            "agent": agent,
        }

    def normalised_positions(self) -> NDArray[np.float32]:
        """(B, N, 2) drone positions scaled to [0, 1]."""
        x_size, y_size = self.layout.shape
        scale = np.array([max(x_size - 1, 1), max(y_size - 1, 1)], dtype=np.float64)
        return (self.pos / scale).astype(np.float32)


def observation_space_parts(settings: SearchSettings) -> dict[str, tuple[int, ...]]:
    """The shapes of the observation's parts for one drone."""
    w, g = settings.window, settings.global_size
    return {"local": (4, w, w), "global": (3, g, g), "agent": (3,)}
