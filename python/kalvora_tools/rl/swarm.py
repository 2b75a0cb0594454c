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

import kalvora
from kalvora_tools.rl.env import observation_space, render_search
from kalvora_tools.rl.observe import (
    MOVES,
    NEVER,
    Episode,
    ScenarioSpec,
    SeaLayout,
    SearchSettings,
    Tracker,
    draw_episode,
    new_simulator,
    resample,
    simulator_status,
)

__all__ = ["SpillSearchSwarm", "parallel_env"]

AgentID = str
Observation = dict[str, NDArray[np.float32]]


class SpillSearchSwarm(ParallelEnv):  # type: ignore[misc]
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
        sensor_radius: int = 3,
        drone_speed: int = 1,
        moves: int = 8,
        sim_steps_per_action: int = 1,
        reward: str = "detect",
        revisit_after: int = 20,
        threshold: float = 0.02,
        step_cost: float = 0.001,
        off_map_penalty: float = 0.05,
        collision_penalty: float = 0.05,
        global_size: int = 32,
        launch_radius: int | None = 20,
        horizon: int = 200,
        render_mode: str | None = None,
    ) -> None:
        if isinstance(n_drones, bool) or not isinstance(n_drones, int) or n_drones < 1:
            raise ValueError(f"n_drones must be an integer of 1 or more, not {n_drones!r}")
        self.settings = SearchSettings(
            sensor_radius=sensor_radius,
            drone_speed=drone_speed,
            moves=moves,
            sim_steps_per_action=sim_steps_per_action,
            reward=reward,
            revisit_after=revisit_after,
            threshold=threshold,
            step_cost=step_cost,
            off_map_penalty=off_map_penalty,
            collision_penalty=collision_penalty,
            global_size=global_size,
            launch_radius=launch_radius,
            horizon=horizon,
        )
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', not {render_mode!r}")
        self.render_mode = render_mode
        self.layout = SeaLayout.build(scenario, sources, self.settings)
        self.n_drones = n_drones
        self.possible_agents = [f"drone_{i}" for i in range(n_drones)]
        self.agents: list[AgentID] = []
        others = spaces.Box(0.0, 1.0, (n_drones - 1, 2), dtype=np.float32)
        self._observation_space = observation_space(self.settings, {"others": others})
        self._n_actions = len(MOVES[moves])
        self._action_space = spaces.Discrete(self._n_actions)
        self.observation_spaces = dict.fromkeys(self.possible_agents, self._observation_space)
        self.action_spaces = dict.fromkeys(self.possible_agents, self._action_space)
        g = self.settings.global_size
        self.state_space = spaces.Box(0.0, 1.0, (4, g, g), dtype=np.float32)
        self._tracker = Tracker(self.layout, self.settings, 1, n_drones, shared=shared_belief)
        self._rows = np.zeros(1, dtype=np.intp)
        self._sim: kalvora.kalvora | None = None
        self._episode: Episode | None = None
        self._density: NDArray[np.float64] | None = None
        self._rng = np.random.default_rng()

    def observation_space(self, agent: AgentID) -> spaces.Space[Any]:
        return self.observation_spaces[agent]

    def action_space(self, agent: AgentID) -> spaces.Space[Any]:
        return self.action_spaces[agent]

    @property
    def simulator(self) -> kalvora.kalvora:
        if self._sim is None:
            raise RuntimeError("call reset() first")
        return self._sim

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[AgentID, Observation], dict[AgentID, dict[str, Any]]]:
        if seed is not None:
            self._rng = np.random.default_rng(seed)
        self._episode = draw_episode(self._rng, self.layout, self.settings, self.n_drones)
        self._sim = new_simulator(self.layout, self._episode)
        self._density = self._sim.get_normalized_density(True)[None]
        self._tracker.start(self._rows, self._episode.drones[None], self._density)
        self.agents = list(self.possible_agents)
        return self._observations(), self._infos(simulator_status([self._sim])[0])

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
        missing = [agent for agent in self.agents if agent not in actions]
        if missing:
            raise ValueError(f"no action for {', '.join(missing)}")
        chosen = np.empty((1, self.n_drones), dtype=np.int64)
        for i, agent in enumerate(self.possible_agents):
            action = actions[agent]
            if not self._action_space.contains(np.int64(action)):
                raise ValueError(f"action of {agent} must be an integer in [0, {self._n_actions - 1}], not {action!r}")
            chosen[0, i] = action
        tracker = self._tracker
        refused = tracker.move(chosen)
        for _ in range(self.settings.sim_steps_per_action):
            sim.step()
        error_before = tracker.error.copy()
        self._density = sim.get_normalized_density(True)[None]
        found = tracker.sense(self._rows, self._density)
        s = self.settings
        rewards = tracker.team_reward(found, error_before)[:, None] - s.off_map_penalty * refused
        rewards = rewards - s.collision_penalty * tracker.collisions()
        alive, fuel = simulator_status([sim])
        terminated = bool(alive[0] == 0 and fuel[0] <= 0)
        truncated = bool(tracker.t[0] >= s.horizon)
        observations = self._observations()
        infos = self._infos(alive)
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
        parts = self._tracker.observation()
        where = self._tracker.normalised_positions()[0]
        out = {}
        for i, agent in enumerate(self.possible_agents):
            observation = {key: value[0, i] for key, value in parts.items()}
            observation["others"] = np.delete(where, i, axis=0)
            out[agent] = observation
        return out

    def _infos(self, alive: NDArray[np.int64]) -> dict[AgentID, dict[str, Any]]:
        assert self._episode is not None
        tracker = self._tracker
        info = {
            "sim_seed": self._episode.sim_seed,
            "coverage": float(tracker.coverage[0]),
            "belief_error": float(tracker.error[0] / float(self.layout.water.sum())),
            "particles_alive": int(alive[0]),
        }
        return {agent: dict(info) for agent in self.possible_agents}

    def state(self) -> NDArray[np.float32]:
        if self._density is None:
            raise RuntimeError("call reset() first")
        tracker = self._tracker
        recent = (tracker.t[0] - tracker.team_seen_at[0]) < self.settings.revisit_after
        recent &= tracker.team_seen_at[0] > NEVER
        layers = np.stack([self._density[0], tracker.team_belief[0], recent.astype(np.float64)])
        g = self.settings.global_size
        picture = np.empty((4, g, g), dtype=np.float64)
        picture[:3] = resample(layers, g)
        # each drone counts in the block that holds its cell
        block = [
            np.searchsorted((np.arange(g) * n) // g, tracker.pos[0, :, axis], side="right") - 1
            for axis, n in enumerate(self.layout.shape)
        ]
        picture[3] = 0.0
        np.add.at(picture[3], (block[0], block[1]), 1.0 / self.n_drones)
        return np.clip(picture, 0.0, 1.0).astype(np.float32)

    def render(self) -> NDArray[np.uint8] | None:
        if self.render_mode is None:
            return None
        return render_search(self.layout.grid, self.simulator, self._tracker, 0)


def parallel_env(n_drones: int = 4, **kwargs: Any) -> SpillSearchSwarm:
    """The swarm as a PettingZoo ParallelEnv; keywords as ``SpillSearchSwarm``."""
    return SpillSearchSwarm(n_drones, **kwargs)
