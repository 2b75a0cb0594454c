"""The search task for many environments at once, stepped natively: one call steps every simulator
on the batch engine's C++ threads, one call reads every density, and NumPy builds the observations
and rewards of the whole batch on stacked arrays."""

from __future__ import annotations

import signal
import threading
from collections.abc import Sequence
from typing import Any

import numpy as np
from gymnasium import spaces
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space
from numpy.typing import NDArray

import kalvora
from kalvora_tools import _native
from kalvora_tools.rl.env import observation_space, render_search
from kalvora_tools.rl.observe import (
    MOVES,
    ScenarioSpec,
    SeaLayout,
    SearchSettings,
    Tracker,
    draw_episode,
    new_simulator,
)

__all__ = ["SpillSearchVectorEnv"]

Observation = dict[str, NDArray[np.float32]]


class SpillSearchVectorEnv(VectorEnv[Observation, NDArray[np.int64], NDArray[Any]]):
    """``num_envs`` copies of ``SpillSearchEnv`` (same keywords) stepped as one batch.

    With ``reset(seed=s)`` environment i equals ``SpillSearchEnv`` reset with seed ``s + i``, exactly as
    Gymnasium's ``SyncVectorEnv`` over the single environment: the same observations, rewards,
    terminations, truncations and infos, bit for bit, in each autoreset mode (``NEXT_STEP``, the
    default, ``SAME_STEP`` and ``DISABLED``). ``max_episode_steps`` cuts episodes short as Gymnasium's
    ``TimeLimit`` does around the single environment; ``horizon`` is what the time-left channel counts.
    ``threads`` is the number of C++ threads that step the simulators (None: the batch engine's default).
    """

    metadata: dict[str, Any] = {"render_modes": ["rgb_array"], "render_fps": 10, "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(
        self,
        num_envs: int,
        scenario: ScenarioSpec = "bay",
        sources: Sequence[Sequence[int]] | None = None,
        *,
        threads: int | None = None,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        max_episode_steps: int | None = None,
        sensor_radius: int = 3,
        drone_speed: int = 1,
        moves: int = 8,
        sim_steps_per_action: int = 1,
        reward: str = "detect",
        revisit_after: int = 20,
        threshold: float = 0.02,
        step_cost: float = 0.001,
        off_map_penalty: float = 0.05,
        global_size: int = 32,
        launch_radius: int | None = 20,
        horizon: int = 200,
        render_mode: str | None = None,
    ) -> None:
        if isinstance(num_envs, bool) or not isinstance(num_envs, int) or num_envs < 1:
            raise ValueError(f"num_envs must be an integer of 1 or more, not {num_envs!r}")
        if threads is not None and (
            isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= _native.MAX_THREADS
        ):
            raise ValueError(f"threads must be None or an integer in 1 .. {_native.MAX_THREADS}, not {threads!r}")
        if max_episode_steps is not None and (
            isinstance(max_episode_steps, bool) or not isinstance(max_episode_steps, int) or max_episode_steps < 1
        ):
            raise ValueError(f"max_episode_steps must be None or an integer of 1 or more, not {max_episode_steps!r}")
        try:
            self.autoreset_mode = AutoresetMode(autoreset_mode)
        except ValueError:
            modes = ", ".join(mode.value for mode in AutoresetMode)
            raise ValueError(f"autoreset_mode must be one of {modes}, not {autoreset_mode!r}") from None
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
            global_size=global_size,
            launch_radius=launch_radius,
            horizon=horizon,
        )
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', not {render_mode!r}")
        self.render_mode = render_mode
        self.metadata = {**self.metadata, "autoreset_mode": self.autoreset_mode}
        self.num_envs = num_envs
        self.threads = threads
        self.max_episode_steps = max_episode_steps
        self.layout = SeaLayout.build(scenario, sources, self.settings)
        self._limit = min(horizon, max_episode_steps) if max_episode_steps is not None else horizon
        self.single_action_space = spaces.Discrete(len(MOVES[moves]))
        self.action_space = batch_space(self.single_action_space, num_envs)
        self.single_observation_space = observation_space(self.settings)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self._tracker = Tracker(self.layout, self.settings, num_envs)
        self._all = np.arange(num_envs, dtype=np.intp)
        self._sims: list[kalvora.kalvora] = []
        self._seeds = np.zeros(num_envs, dtype=np.int64)
        self._rngs: list[np.random.Generator | None] = [None] * num_envs
        self._alive = np.zeros(num_envs, dtype=np.int64)
        self._autoreset = np.zeros(num_envs, dtype=bool)
        self._water_cells = float(self.layout.water.sum())

    # -- episodes ---------------------------------------------------------------------------------

    def _rng(self, env: int) -> np.random.Generator:
        rng = self._rngs[env]
        if rng is None:
            rng = self._rngs[env] = seeding.np_random()[0]
        return rng

    def _start(self, rows: NDArray[np.intp]) -> None:
        """New episodes for ``rows``: fresh simulators (the whole fuel budget) and a first look."""
        drones = np.empty((len(rows), 1, 2), dtype=np.int64)
        for slot, env in enumerate(rows):
            episode = draw_episode(self._rng(int(env)), self.layout, self.settings, 1)
            self._sims[env] = new_simulator(self.layout, episode)
            self._seeds[env] = episode.sim_seed
            drones[slot] = episode.drones
        chosen = [self._sims[env] for env in rows]
        self._tracker.start(rows, drones, _native.density_many(chosen, True))
        self._alive[rows] = _native.status_many(chosen)[:, 0]

    def reset(
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Observation, dict[str, Any]]:
        if seed is None:
            seeds: list[int | None] = [None] * self.num_envs
        elif isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
            seeds = [int(seed) + i for i in range(self.num_envs)]
        else:
            if not isinstance(seed, Sequence) or isinstance(seed, (str, bytes)):
                raise ValueError(f"seed must be None, an integer or a sequence of integers or None, not {seed!r}")
            seeds = list(seed)
            if len(seeds) != self.num_envs:
                raise ValueError(f"give one seed per environment ({self.num_envs}), not {len(seeds)}")
            for one in seeds:
                if one is not None and (isinstance(one, bool) or not isinstance(one, (int, np.integer))):
                    raise ValueError(f"every seed must be None or an integer, not {one!r}")
        mask = np.ones(self.num_envs, dtype=bool)
        if options is not None and "reset_mask" in options:
            mask = np.asarray(options["reset_mask"])
            if mask.shape != (self.num_envs,) or mask.dtype != np.bool_ or not mask.any():
                raise ValueError(f"options['reset_mask'] must be a bool array of shape ({self.num_envs},) with a True value")
        if not self._sims:
            if not mask.all():
                raise ValueError("the first reset must reset every environment")
            self._sims = [None] * self.num_envs  # type: ignore[list-item]
        rows = np.flatnonzero(mask).astype(np.intp)
        for env in rows:
            if seeds[env] is not None:
                self._rngs[env] = seeding.np_random(seeds[env])[0]
        self._start(rows)
        self._autoreset[rows] = False
        return self._observation(), self._infos(rows)

    # -- stepping ---------------------------------------------------------------------------------

    def step(
        self, actions: NDArray[np.int64]
    ) -> tuple[Observation, NDArray[np.float64], NDArray[np.bool_], NDArray[np.bool_], dict[str, Any]]:
        if not self._sims:
            raise RuntimeError("call reset() first")
        actions = np.asarray(actions)
        if actions.shape != (self.num_envs,) or not np.issubdtype(actions.dtype, np.integer):
            raise ValueError(f"actions must be {self.num_envs} integers, not an array of shape {actions.shape}")
        n_actions = len(MOVES[self.settings.moves])
        if actions.min() < 0 or actions.max() >= n_actions:
            raise ValueError(f"every action must be an integer in [0, {n_actions - 1}]")
        if self.autoreset_mode == AutoresetMode.DISABLED and self._autoreset.any():
            raise RuntimeError("autoreset is disabled: reset the finished environments (options={'reset_mask': ...})")
        restart = self._autoreset if self.autoreset_mode == AutoresetMode.NEXT_STEP else np.zeros(self.num_envs, bool)
        active = np.flatnonzero(~restart).astype(np.intp)
        tracker = self._tracker
        rewards = np.zeros(self.num_envs, dtype=np.float64)
        terminated = np.zeros(self.num_envs, dtype=bool)
        truncated = np.zeros(self.num_envs, dtype=bool)
        held = _HeldInterrupt()
        if len(active):
            sims = self._sims if len(active) == self.num_envs else [self._sims[env] for env in active]
            # The simulators go first: a batch call that fails has then changed nothing, and Ctrl-C waits
            # until every simulator has made whole steps, so the drones never run ahead of them.
            with held:
                _native.step_many(sims, self.settings.sim_steps_per_action, self.threads)
            refused = tracker.move(actions.reshape(-1, 1).astype(np.int64))[:, 0]
            error_before = tracker.error.copy()
            found = np.zeros(self.num_envs, dtype=np.int64)
            found[active] = tracker.sense(active, _native.density_many(sims, True))
            gain = tracker.team_reward(found, error_before) - self.settings.off_map_penalty * refused
            status = _native.status_many(sims)
            rewards[active] = gain[active]
            self._alive[active] = status[:, 0]
            terminated[active] = (status[:, 0] == 0) & (status[:, 1] <= 0)
            truncated[active] = tracker.t[active] >= self._limit
        infos: dict[str, Any] = {}
        done = terminated | truncated
        if self.autoreset_mode == AutoresetMode.SAME_STEP and done.any():
            rows = np.flatnonzero(done).astype(np.intp)
            final = self._observation()
            final_obs = np.full(self.num_envs, None, dtype=object)
            for env in rows:
                final_obs[env] = {key: value[env] for key, value in final.items()}
            infos["final_obs"] = final_obs
            infos["_final_obs"] = done.copy()
            infos["final_info"] = self._infos(rows)
            infos["_final_info"] = done.copy()
            self._start(rows)
        restarted = np.flatnonzero(restart).astype(np.intp)
        if len(restarted):
            self._start(restarted)
        infos.update(self._infos(self._all))
        self._autoreset = done
        if held.pending:
            raise KeyboardInterrupt("Ctrl-C during step(): the step was completed first, so the environments and "
                                    "their simulators stay in step; its results are dropped")
        return self._observation(), rewards, terminated, truncated, infos

    # -- outputs ----------------------------------------------------------------------------------

    def _observation(self) -> Observation:
        return {key: value[:, 0] for key, value in self._tracker.observation().items()}

    def _infos(self, rows: NDArray[np.intp]) -> dict[str, Any]:
        """Infos as ``SyncVectorEnv`` gathers them from the single environments of ``rows``."""
        mask = np.zeros(self.num_envs, dtype=bool)
        mask[rows] = True
        tracker = self._tracker
        values = {
            "sim_seed": self._seeds,
            "coverage": tracker.coverage,
            "belief_error": tracker.error / self._water_cells,
            "particles_alive": self._alive,
        }
        infos: dict[str, Any] = {}
        for key, value in values.items():
            array = np.zeros(self.num_envs, dtype=value.dtype)
            array[rows] = value[rows]
            infos[key] = array
            infos[f"_{key}"] = mask.copy()
        return infos

    def render(self) -> tuple[NDArray[np.uint8], ...] | None:
        if self.render_mode is None or not self._sims:
            return None
        return tuple(render_search(self.layout.grid, sim, self._tracker, env) for env, sim in enumerate(self._sims))

    def close_extras(self, **kwargs: Any) -> None:
        self._sims = []


class _HeldInterrupt:
    """Holds Ctrl-C back while a batch call runs (in the main thread, under Python's own handler), so that
    every simulator ends the call at the same whole step; ``pending`` tells whether it came."""

    pending = False

    def __enter__(self) -> _HeldInterrupt:
        self._saved: Any = None
        in_main = threading.current_thread() is threading.main_thread()
        if in_main and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._saved = signal.signal(signal.SIGINT, self._hold)
        return self

    def _hold(self, signum: int, frame: Any) -> None:
        self.pending = True

    def __exit__(self, *exc: object) -> None:
        if self._saved is not None:
            signal.signal(signal.SIGINT, self._saved)
