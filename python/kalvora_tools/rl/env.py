"""The single-drone spill search environment."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, cast

import gymnasium as gym
import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

import kalvora
from kalvora_tools.outputs.pictures import gif_scale, render_frame
from kalvora_tools.rl.task import (
    MOVES,
    Episode,
    ForcingArgument,
    NativeTask,
    RunsOneSimulator,
    ScenarioSpec,
    SeaLayout,
    SearchSettings,
    draw_episode,
    observation_space_parts,
    task_settings,
)

__all__ = ["SpillSearchEnv", "OBSERVATION_KEYS", "observation_space", "render_search", "checked_seed"]

OBSERVATION_KEYS = ("local", "global", "agent")

# Rendering: cells the drone has not seen within ``revisit_after`` steps are darkened by this much.
_STALE_SHADE = 0.6
_DRONE = np.array([214, 39, 40], dtype=np.uint8)
_WINDOW = np.array([255, 255, 255], dtype=np.uint8)


def checked_seed(seed: object, what: str = "seed") -> int | None:
    """The one rule for a seed of every environment here, single, vector or swarm: None, or an integer of
    0 or more (NumPy's integers too, never a bool)."""
    if seed is None:
        return None
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"{what} must be None or an integer of 0 or more, not {seed!r}")
    return int(seed)


def observation_space(settings: SearchSettings, extra: dict[str, spaces.Space[Any]] | None = None) -> spaces.Dict:
    parts: dict[str, spaces.Space[Any]] = {
        name: spaces.Box(0.0, 1.0, shape, dtype=np.float32) for name, shape in observation_space_parts(settings).items()
    }
    parts.update(extra or {})
    return spaces.Dict(parts)


class SpillSearchEnv(RunsOneSimulator, gym.Env[dict[str, NDArray[np.float32]], np.int64]):
    """A drone searching the sea for a spreading spill and keeping track of it.

    The spill is a ``kalvora`` simulation of a ``kalvora_tools`` scenario (a Scenario, a built-in map
    name, a map file or a map array). The drone moves over an X x Y map, senses the smoothed density in
    a square window of ``2 * sensor_radius + 1`` cells around it, and keeps a belief map: the last
    density seen in each cell and when. Between two actions the simulation advances
    ``sim_steps_per_action`` steps.

    ## Action space

    ``Discrete(9)``: 0 stays, 1 to 8 move ``drone_speed`` cells north (x - 1), north-east, east (y + 1),
    south-east, south, south-west, west, north-west. With ``moves=4``, ``Discrete(5)``: stay, north,
    east, south, west. Drones may fly over land; a move that would leave the map is refused (the drone
    stays) and costs ``off_map_penalty``.

    ## Observation space

    A ``Dict`` of float32 arrays, every value in [0, 1]:

    | key | shape | channel | content |
    |-----|-------|---------|---------|
    | ``local`` | (4, W, W) | 0 | smoothed density sensed in the window (W = 2 r + 1), clipped to 1 |
    | | | 1 | land mask (1 on land inside the map) |
    | | | 2 | off-map mask (1 outside the map) |
    | | | 3 | age of the belief before this look: steps since seen / ``revisit_after``, capped at 1 (never seen: 1) |
    | ``global`` | (3, G, G) | 0 | belief map (last density seen), block means onto G x G (``global_size``) |
    | | | 1 | visited cells (fraction of each block ever seen) |
    | | | 2 | land (fraction of each block) |
    | ``agent`` | (3,) | | x / (X - 1), y / (Y - 1), time left (steps left / horizon) |

    The window is centred on the drone: element [c, i, j] is the cell (x + i - r, y + j - r).

    ## Rewards

    ``reward=`` chooses one; every step then subtracts ``step_cost`` and, for a refused move,
    ``off_map_penalty``. A cell is contaminated when its smoothed density exceeds ``threshold``.

    | name | reward per step |
    |------|-----------------|
    | ``detect`` (default) | window cells contaminated now, not seen contaminated in the last ``revisit_after`` steps, / W² |
    | ``coverage`` | fraction of the map's contaminated cells seen within the last ``revisit_after`` steps |
    | ``map_error`` | decrease of the belief error Σ |belief - density| over the map, / W² |

    ## Starting state

    ``reset(seed=...)`` seeds ``np_random``; the simulator's seed, the random source cells (water cells
    at least 3 cells from the edge, unless ``sources`` or the scenario give them) and the drone's start
    cell (within ``launch_radius`` cells of a source, anywhere when None) are drawn from it, so a seed
    repeats an episode bit for bit. Every episode starts with the scenario's whole fuel budget: the
    simulator keeps spent fuel across its own ``reset``, so each episode gets a fresh one.

    On a forcing (``forcing=``: a ForcingSpec, a [forcing] table or the paths of forcing files; or the
    scenario's own [forcing] table; either on a map on the globe), each episode
    also draws, last, the time in the forcing's span at which it starts, so that its
    ``horizon x sim_steps_per_action`` steps lie in every file's span; its drift follows that forecast,
    written before every simulator step as a run writes it, and particles blocked by land strand there
    (the scenario's ``stranding``, "stop" by default in physical units). ``info["forecast_start"]``
    says when the episode started.

    ## Episode end

    Terminated when the spill is gone (no particle left and the fuel spent); truncated after
    ``horizon`` actions (200 by default), which is also what the time-left channel counts down.
    ``gym.make``'s ``max_episode_steps`` (registered as 200) may cut episodes shorter, as a wrapper
    around the environment; the time-left channel still counts down ``horizon``.

    ## Arguments

    | argument | default | meaning |
    |----------|---------|---------|
    | ``scenario`` | ``"bay"`` | a Scenario or its resolved Setup, a built-in map name, a map file or a map array (1 water) |
    | ``sources`` | None | (x, y) water cells of the sources; None: the scenario's, or random ones |
    | ``sensor_radius`` | 3 | the window is ``2 r + 1`` cells a side |
    | ``drone_speed`` | 1 | cells per move |
    | ``moves`` | 8 | 8 neighbours, or 4 |
    | ``sim_steps_per_action`` | 1 | simulator steps between two actions |
    | ``reward`` | ``"detect"`` | ``"detect"``, ``"coverage"`` or ``"map_error"`` |
    | ``revisit_after`` | 20 | steps after which a cell counts as out of sight |
    | ``threshold`` | 0.02 | smoothed density above which a cell is contaminated |
    | ``step_cost``, ``off_map_penalty`` | 0.001, 0.05 | subtracted from every step's reward, and for a refused move |
    | ``global_size`` | 32 | G, the side of the resampled global view |
    | ``launch_radius`` | 20 | the drone starts this close to a source (None: anywhere) |
    | ``horizon`` | 200 | steps per episode, and what the time-left channel counts |

    Bad values raise ValueError when the environment is made.

    ## Info

    ``sim_seed`` (the simulator's seed), ``coverage`` (as the reward of that name), ``belief_error``
    (mean |belief - density| over the water cells) and ``particles_alive``.
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 10}

    def __init__(
        self,
        scenario: ScenarioSpec = "bay",
        sources: Sequence[Sequence[int]] | None = None,
        *,
        render_mode: str | None = None,
        forcing: ForcingArgument = None,
        **task: Any,
    ) -> None:
        self.settings = task_settings(type(self).__name__, task)
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', not {render_mode!r}")
        self.render_mode = render_mode
        self.layout = SeaLayout.build(scenario, sources, self.settings, forcing)
        self._n_actions = len(MOVES[self.settings.moves])
        self.action_space = spaces.Discrete(self._n_actions)
        self.observation_space = cast("spaces.Space[dict[str, NDArray[np.float32]]]", observation_space(self.settings))
        self._task = NativeTask(self.settings, self.layout, 1)
        self._state = self._task.arrays
        self._rows = np.zeros(1, dtype=np.int64)
        self._action = np.zeros((1, 1), dtype=np.int64)
        self._sim = None
        self._episode: Episode | None = None

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, NDArray[np.float32]], dict[str, Any]]:
        super().reset(seed=checked_seed(seed))
        self._episode = draw_episode(self.np_random, self.layout, self.settings, 1)
        self._sim = self._task.begin(0, self._episode)
        self._task.search.start(self._rows, [self._sim], self._episode.drones[None])
        return self._observation(), self._info()

    def step(self, action: np.int64 | int) -> tuple[dict[str, NDArray[np.float32]], float, bool, bool, dict[str, Any]]:
        sim = self.simulator
        # a plain int in range is the common case; anything else is left to the action space to judge
        if not (type(action) is int and 0 <= action < self._n_actions) and not self.action_space.contains(action):
            raise ValueError(f"action must be an integer in [0, {self._n_actions - 1}], not {action!r}")
        self._action[0, 0] = action
        self._task.advance(self._rows, [sim])
        self._task.search.step(self._rows, [sim], self._action)
        state = self._state
        return (
            self._observation(),
            float(state["reward"][0, 0]),
            bool(state["terminated"][0]),
            bool(state["truncated"][0]),
            self._info(),
        )

    def _observation(self) -> dict[str, NDArray[np.float32]]:
        return {key: self._state[key][0, 0].copy() for key in OBSERVATION_KEYS}

    def _info(self) -> dict[str, Any]:
        assert self._episode is not None
        state = self._state
        return {
            "sim_seed": self._episode.sim_seed,
            "coverage": float(state["info_coverage"][0]),
            "belief_error": float(state["belief_error"][0]),
            "particles_alive": int(state["alive"][0]),
            **self._task.forecast_info(0),
        }

    def render(self) -> NDArray[np.uint8] | None:
        if self.render_mode is None:
            gym.logger.warn("render() called without a render_mode; make the environment with render_mode='rgb_array'")
            return None
        return render_search(self.layout.grid, self.simulator, self._state, self.settings, 0)


def render_search(
    grid: NDArray[np.int32], sim: kalvora.kalvora, state: dict[str, Any], settings: SearchSettings, env: int
) -> NDArray[np.uint8]:
    """An RGB frame: the spill as ``kalvora_tools`` draws it, cells out of the team's recent sight
    darkened, each drone's window outlined in white and the drone in red. ``state`` holds the task's
    arrays (``Search.arrays``)."""
    scale = gif_scale(grid.shape)
    frame = np.array(render_frame(grid, sim.get_normalized_density(True), None, sim.source_points.T, scale=scale))
    stale = (state["t"][env] - state["team_seen_at"][env]) >= settings.revisit_after
    stale_px = np.repeat(np.repeat(stale, scale, axis=0), scale, axis=1)
    frame[stale_px] = (frame[stale_px] * _STALE_SHADE).astype(np.uint8)
    rows, cols = frame.shape[:2]
    r = settings.sensor_radius
    for x, y in state["pos"][env]:
        top, left = (x - r) * scale, (y - r) * scale
        bottom, right = (x + r + 1) * scale - 1, (y + r + 1) * scale - 1
        t, b = max(top, 0), min(bottom, rows - 1)
        lft, rgt = max(left, 0), min(right, cols - 1)
        for row in (top, bottom):
            if 0 <= row < rows:
                frame[row, lft : rgt + 1] = _WINDOW
        for col in (left, right):
            if 0 <= col < cols:
                frame[t : b + 1, col] = _WINDOW
        frame[x * scale : (x + 1) * scale, y * scale : (y + 1) * scale] = _DRONE
    return frame
