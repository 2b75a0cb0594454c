"""The search task for many environments at once, stepped natively: one call moves the drones, steps
the simulators, looks, rewards and observes every environment on the batch engine's C++ threads, and
a finished environment restarts from a copy of its pristine simulator."""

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
from kalvora_tools.rl.env import OBSERVATION_KEYS, checked_seed, observation_space, render_search
from kalvora_tools.rl.task import (
    MOVES,
    ForcingArgument,
    NativeTask,
    PicklesSimulators,
    ScenarioSpec,
    SeaLayout,
    draw_episode,
    task_settings,
)

__all__ = ["SpillSearchVectorEnv"]

Observation = dict[str, NDArray[np.float32]]


class SpillSearchVectorEnv(PicklesSimulators, VectorEnv[Observation, NDArray[np.int64], NDArray[Any]]):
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
        render_mode: str | None = None,
        forcing: ForcingArgument = None,
        **task: Any,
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
        self.settings = task_settings(type(self).__name__, task)
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', not {render_mode!r}")
        self.render_mode = render_mode
        self.metadata = {**self.metadata, "autoreset_mode": self.autoreset_mode}
        self.num_envs = num_envs
        self.threads = threads
        self.max_episode_steps = max_episode_steps
        self.layout = SeaLayout.build(scenario, sources, self.settings, forcing)
        self._limit = min(self.settings.horizon, max_episode_steps) if max_episode_steps is not None else self.settings.horizon
        self.single_action_space = spaces.Discrete(len(MOVES[self.settings.moves]))
        self.action_space = batch_space(self.single_action_space, num_envs)
        self.single_observation_space = observation_space(self.settings)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self._task = NativeTask(self.settings, self.layout, num_envs, limit=self._limit)
        self._state = self._task.arrays
        self._all = np.arange(num_envs, dtype=np.intp)
        self._sims: list[kalvora.kalvora] = []
        self._seeds = np.zeros(num_envs, dtype=np.int64)
        self._rngs: list[np.random.Generator | None] = [None] * num_envs
        self._autoreset = np.zeros(num_envs, dtype=bool)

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
            self._sims[env] = self._task.begin(int(env), episode)
            self._seeds[env] = episode.sim_seed
            drones[slot] = episode.drones
        self._task.search.start(rows, [self._sims[env] for env in rows], drones, self.threads)

    def reset(
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Observation, dict[str, Any]]:
        # the single environment's rule (checked_seed), for the one seed or for each of a sequence
        if seed is None or not isinstance(seed, Sequence) or isinstance(seed, (str, bytes)):
            first = checked_seed(seed)
            seeds: list[int | None] = [None if first is None else first + i for i in range(self.num_envs)]
        else:
            seeds = [checked_seed(one, "every seed") for one in seed]
            if len(seeds) != self.num_envs:
                raise ValueError(f"give one seed per environment ({self.num_envs}), not {len(seeds)}")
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
        if not self.action_space.contains(actions.astype(np.int64)):
            raise ValueError(f"every action must be an integer in [0, {len(MOVES[self.settings.moves]) - 1}]")
        if self.autoreset_mode == AutoresetMode.DISABLED and self._autoreset.any():
            raise RuntimeError("autoreset is disabled: reset the finished environments (options={'reset_mask': ...})")
        restart = self._autoreset if self.autoreset_mode == AutoresetMode.NEXT_STEP else np.zeros(self.num_envs, bool)
        active = np.flatnonzero(~restart).astype(np.intp)
        rewards = np.zeros(self.num_envs, dtype=np.float64)
        terminated = np.zeros(self.num_envs, dtype=bool)
        truncated = np.zeros(self.num_envs, dtype=bool)
        held = _HeldInterrupt()
        if len(active):
            sims = self._sims if len(active) == self.num_envs else [self._sims[env] for env in active]
            # Ctrl-C waits until the step is whole, so the drones never run ahead of the simulators.
            with held:
                self._task.advance(active, sims, self.threads)
                self._task.search.step(active, sims, actions.reshape(-1, 1), self.threads)
            state = self._state
            rewards[active] = state["reward"][active, 0]
            terminated[active] = state["terminated"][active]
            truncated[active] = state["truncated"][active]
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
        return {key: self._state[key][:, 0].copy() for key in OBSERVATION_KEYS}

    def _infos(self, rows: NDArray[np.intp]) -> dict[str, Any]:
        """Infos as ``SyncVectorEnv`` gathers them from the single environments of ``rows``."""
        mask = np.zeros(self.num_envs, dtype=bool)
        mask[rows] = True
        state = self._state
        values = {
            "sim_seed": self._seeds,
            "coverage": state["info_coverage"],
            "belief_error": state["belief_error"],
            "particles_alive": state["alive"],
        }
        infos: dict[str, Any] = {}
        for key, value in values.items():
            array = np.zeros(self.num_envs, dtype=value.dtype)
            array[rows] = value[rows]
            infos[key] = array
            infos[f"_{key}"] = mask.copy()
        if self.layout.drift is not None:
            # text, which Gymnasium gathers into an object array with None for the other environments
            starts = np.full(self.num_envs, None, dtype=object)
            for env in rows:
                starts[env] = self._task.forecast_info(int(env))["forecast_start"]
            infos["forecast_start"] = starts
            infos["_forecast_start"] = mask.copy()
        return infos

    def render(self) -> tuple[NDArray[np.uint8], ...] | None:
        if self.render_mode is None or not self._sims:
            return None
        return tuple(render_search(self.layout.grid, sim, self._state, self.settings, env) for env, sim in enumerate(self._sims))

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
