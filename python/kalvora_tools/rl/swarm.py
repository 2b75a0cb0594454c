"""A swarm of drones searching for a spill together: a PettingZoo ParallelEnv."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

try:
    from pettingzoo import ParallelEnv  # type: ignore[import-untyped]
except ImportError as error:  # pragma: no cover - exercised without the extra only
    raise ImportError("the swarm needs PettingZoo: pip install 'kalvora[rl]'") from error

from kalvora_tools.rl.env import OBSERVATION_KEYS, checked_seed, observation_space, render_search
from kalvora_tools.rl.task import (
    MOVES,
    NEVER,
    Episode,
    ForcingArgument,
    NativeTask,
    RunsOneSimulator,
    ScenarioSpec,
    SeaLayout,
    draw_episode,
    resample,
    task_settings,
)

__all__ = ["SpillSearchSwarm", "parallel_env", "MAX_DRONES"]

# the most drones in one swarm: each observes all the others, so 1024 of them already hold 8 MB of positions
MAX_DRONES = 1024

AgentID = str
Observation = dict[str, NDArray[np.float32]]


class SpillSearchSwarm(RunsOneSimulator, ParallelEnv):  # type: ignore[misc]
    """``n_drones`` drones (agents ``drone_0`` ... ``drone_{n-1}``) search one spill together.

    Each drone acts, moves and sees as the single drone of ``SpillSearchEnv`` (the same observation
    keys, actions and settings), and its observation also holds ``others``: the other drones'
    normalised positions, (n - 1, 2), in agent order. With ``shared_belief`` (the default) the drones
    share one belief map, as if they talked to each other; otherwise each remembers only what it saw.

    Every drone receives the team's reward (each contaminated cell counted once, however many drones
    see it) minus the step cost, and its own penalties: ``off_map_penalty`` for a refused move and
    ``collision_penalty`` when it ends a step in the same cell as another drone.

    ``state()`` is the global picture for centralised training, float32 (4, G, G): the true smoothed
    density, the team's belief, the cells the team saw within ``revisit_after`` steps and the number of
    drones in each block, all as block means onto G x G (``global_size``).

    The episode ends for all drones at once: terminated when the spill is gone (no particle left and
    the fuel spent), truncated after ``horizon`` steps. Then ``agents`` is empty until ``reset``.
    """

    metadata: dict[str, Any] = {
        "render_modes": ["rgb_array"],
        "name": "kalvora_swarm_v0",
        "render_fps": 10,
        "is_parallelizable": True,
    }

    def __init__(
        self,
        n_drones: int = 4,
        scenario: ScenarioSpec = "bay",
        sources: Sequence[Sequence[int]] | None = None,
        *,
        shared_belief: bool = True,
        render_mode: str | None = None,
        forcing: ForcingArgument = None,
        **task: Any,
    ) -> None:
        if isinstance(n_drones, bool) or not isinstance(n_drones, int) or not 1 <= n_drones <= MAX_DRONES:
            # each drone sees every other: the observations grow with the square of the count
            raise ValueError(f"n_drones must be an integer from 1 to {MAX_DRONES}, not {n_drones!r}")
        self.settings = task_settings(type(self).__name__, task, swarm=True)
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', not {render_mode!r}")
        self.render_mode = render_mode
        self.layout = SeaLayout.build(scenario, sources, self.settings, forcing)
        self.n_drones = n_drones
        self.shared_belief = shared_belief
        self.possible_agents = [f"drone_{i}" for i in range(n_drones)]
        self.agents: list[AgentID] = []
        others = spaces.Box(0.0, 1.0, (n_drones - 1, 2), dtype=np.float32)
        self._observation_space = observation_space(self.settings, {"others": others})
        self._n_actions = len(MOVES[self.settings.moves])
        self._action_space = spaces.Discrete(self._n_actions)
        self.observation_spaces = dict.fromkeys(self.possible_agents, self._observation_space)
        self.action_spaces = dict.fromkeys(self.possible_agents, self._action_space)
        g = self.settings.global_size
        self.state_space = spaces.Box(0.0, 1.0, (4, g, g), dtype=np.float32)
        self._task = NativeTask(self.settings, self.layout, 1, n_drones, shared_belief)
        self._state = self._task.arrays
        self._rows = np.zeros(1, dtype=np.int64)
        self._sim = None
        self._episode: Episode | None = None
        self._rng = np.random.default_rng()

    def observation_space(self, agent: AgentID) -> spaces.Space[Any]:
        return self.observation_spaces[agent]

    def action_space(self, agent: AgentID) -> spaces.Space[Any]:
        return self.action_spaces[agent]

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[AgentID, Observation], dict[AgentID, dict[str, Any]]]:
        seed = checked_seed(seed)
        if seed is not None:
            self._rng = np.random.default_rng(seed)
        self._episode = draw_episode(self._rng, self.layout, self.settings, self.n_drones)
        self._sim = self._task.begin(0, self._episode)
        self._task.search.start(self._rows, [self._sim], self._episode.drones[None])
        self.agents = list(self.possible_agents)
        return self._observations(), self._infos()

    def step(
        self, actions: dict[AgentID, np.int64 | int]
    ) -> tuple[
        dict[AgentID, Observation],
        dict[AgentID, float],
        dict[AgentID, bool],
        dict[AgentID, bool],
        dict[AgentID, dict[str, Any]],
    ]:
        sim = self.simulator
        if not self.agents:
            raise RuntimeError("the episode has ended; call reset()")
        unknown = [repr(agent) for agent in actions if agent not in self.agents]
        if unknown:
            raise ValueError(f"no agent {', '.join(unknown)} in this swarm (its agents: drone_0 .. drone_{self.n_drones - 1})")
        missing = [agent for agent in self.agents if agent not in actions]
        if missing:
            raise ValueError(f"no action for {', '.join(missing)}")
        chosen = np.empty((1, self.n_drones), dtype=np.int64)
        for i, agent in enumerate(self.possible_agents):
            action = actions[agent]
            if not self._action_space.contains(action):
                raise ValueError(f"action of {agent} must be an integer in [0, {self._n_actions - 1}], not {action!r}")
            chosen[0, i] = action
        self._task.advance(self._rows, [sim])
        self._task.search.step(self._rows, [sim], chosen)
        rewards = self._state["reward"]
        terminated = bool(self._state["terminated"][0])
        truncated = bool(self._state["truncated"][0])
        observations = self._observations()
        infos = self._infos()
        agents = self.possible_agents
        result = (
            observations,
            {agent: float(rewards[0, i]) for i, agent in enumerate(agents)},
            dict.fromkeys(agents, terminated),
            dict.fromkeys(agents, truncated),
            infos,
        )
        if terminated or truncated:
            self.agents = []
        return result

    def _observations(self) -> dict[AgentID, Observation]:
        x_size, y_size = self.layout.shape
        scale = np.array([max(x_size - 1, 1), max(y_size - 1, 1)], dtype=np.float64)
        where = (self._state["pos"][0] / scale).astype(np.float32)
        out = {}
        for i, agent in enumerate(self.possible_agents):
            observation = {key: self._state[key][0, i].copy() for key in OBSERVATION_KEYS}
            observation["others"] = np.delete(where, i, axis=0)
            out[agent] = observation
        return out

    def _infos(self) -> dict[AgentID, dict[str, Any]]:
        assert self._episode is not None
        info = {
            "sim_seed": self._episode.sim_seed,
            "coverage": float(self._state["info_coverage"][0]),
            "belief_error": float(self._state["belief_error"][0]),
            "particles_alive": int(self._state["alive"][0]),
            **self._task.forecast_info(0),
        }
        return {agent: dict(info) for agent in self.possible_agents}

    def state(self) -> NDArray[np.float32]:
        density = self.simulator.get_normalized_density(True)
        state = self._state
        recent = (state["t"][0] - state["team_seen_at"][0]) < self.settings.revisit_after
        recent &= state["team_seen_at"][0] > NEVER
        layers = np.stack([density, state["team_belief"][0], recent.astype(np.float64)])
        g = self.settings.global_size
        picture = np.empty((4, g, g), dtype=np.float64)
        picture[:3] = resample(layers, g)
        # each drone counts in the block that holds its cell
        block = [
            np.searchsorted((np.arange(g) * n) // g, state["pos"][0, :, axis], side="right") - 1
            for axis, n in enumerate(self.layout.shape)
        ]
        picture[3] = 0.0
        np.add.at(picture[3], (block[0], block[1]), 1.0 / self.n_drones)
        return np.clip(picture, 0.0, 1.0).astype(np.float32)

    def render(self) -> NDArray[np.uint8] | None:
        if self.render_mode is None:
            return None
        return render_search(self.layout.grid, self.simulator, self._state, self.settings, 0)


def parallel_env(n_drones: int = 4, **kwargs: Any) -> SpillSearchSwarm:
    """The swarm as a PettingZoo ParallelEnv; keywords as ``SpillSearchSwarm``."""
    return SpillSearchSwarm(n_drones, **kwargs)
