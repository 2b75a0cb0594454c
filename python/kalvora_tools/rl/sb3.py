"""Stable-Baselines3's VecEnv over the natively batched search environment.

SB3 keeps its own vector API: ``step`` returns one ``done`` per environment, resets finished
environments in the same step, and hands over each finished episode's last observation and whether
it was cut by the time limit in that environment's info (``terminal_observation``,
``TimeLimit.truncated``). This adapter runs ``SpillSearchVectorEnv`` in the same-step autoreset
mode and translates.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode
from numpy.typing import NDArray

try:
    from stable_baselines3.common.vec_env import VecEnv  # type: ignore[import-not-found,unused-ignore]
except ImportError as error:  # pragma: no cover - exercised without SB3 only
    raise ImportError("kalvora_tools.rl.sb3 needs Stable-Baselines3 (and PyTorch): pip install stable-baselines3") from error

from kalvora_tools.rl.vector import SpillSearchVectorEnv

__all__ = ["SpillSearchSB3VecEnv"]

# the per-environment values of the infos, as SB3's callbacks and monitors read them
_INFO_KEYS = ("sim_seed", "coverage", "belief_error", "particles_alive")


class SpillSearchSB3VecEnv(VecEnv):  # type: ignore[misc,unused-ignore]
    """``num_envs`` search environments as one SB3 ``VecEnv``; keywords as ``SpillSearchVectorEnv``.

    ``env`` wraps an existing ``SpillSearchVectorEnv`` instead; it must use the same-step autoreset mode.
    """

    def __init__(self, num_envs: int = 8, env: SpillSearchVectorEnv | None = None, **kwargs: Any) -> None:
        if env is None:
            env = SpillSearchVectorEnv(num_envs, autoreset_mode=AutoresetMode.SAME_STEP, **kwargs)
        elif kwargs:
            raise TypeError("give either an env or keywords for a new one, not both")
        if env.autoreset_mode != AutoresetMode.SAME_STEP:
            raise ValueError("SB3 resets finished environments in the same step: use autoreset_mode=SAME_STEP")
        self.env = env
        self.render_mode = env.render_mode
        self._actions = np.zeros(env.num_envs, dtype=np.int64)
        super().__init__(env.num_envs, env.single_observation_space, env.single_action_space)

    def reset(self) -> dict[str, NDArray[np.float32]]:
        seeds = None if all(seed is None for seed in self._seeds) else list(self._seeds)
        options = self._options[0] if self._options[0] else None
        obs, infos = self.env.reset(seed=seeds, options=options)
        self.reset_infos = self._split(infos, range(self.num_envs))
        self._reset_seeds()
        self._reset_options()
        return obs

    def step_async(self, actions: NDArray[Any]) -> None:
        self._actions = np.asarray(actions, dtype=np.int64).reshape(self.num_envs)

    def step_wait(self) -> tuple[dict[str, NDArray[np.float32]], NDArray[np.float32], NDArray[np.bool_], list[dict[str, Any]]]:
        obs, rewards, terminated, truncated, infos = self.env.step(self._actions)
        dones = terminated | truncated
        done_rows = np.flatnonzero(dones)
        step_infos = self._split(infos, range(self.num_envs))
        if len(done_rows):
            # for a finished environment SB3 wants the last step's info and observation; the new
            # episode's first info goes to reset_infos
            finals = self._split(infos["final_info"], done_rows)
            for row, final in zip(done_rows.tolist(), finals):
                self.reset_infos[row] = step_infos[row]
                step_infos[row] = final
                step_infos[row]["terminal_observation"] = infos["final_obs"][row]
        for env in range(self.num_envs):
            step_infos[env]["TimeLimit.truncated"] = bool(truncated[env] and not terminated[env])
        return obs, rewards.astype(np.float32), dones, step_infos

    @staticmethod
    def _split(infos: dict[str, Any], rows: Iterable[int]) -> list[dict[str, Any]]:
        return [{key: infos[key][env].item() for key in _INFO_KEYS if key in infos} for env in rows]

    def close(self) -> None:
        self.env.close()

    def _indices(self, indices: None | int | Iterable[int]) -> list[int]:
        return list(self._get_indices(indices))

    def get_attr(self, attr_name: str, indices: None | int | Iterable[int] = None) -> list[Any]:
        return [getattr(self.env, attr_name) for _ in self._indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: None | int | Iterable[int] = None) -> None:
        # one batched environment holds the settings of all
        setattr(self.env, attr_name, value)

    def env_method(
        self, method_name: str, *method_args: Any, indices: None | int | Iterable[int] = None, **method_kwargs: Any
    ) -> list[Any]:
        method = getattr(self.env, method_name)
        return [method(*method_args, **method_kwargs) for _ in self._indices(indices)]

    def env_is_wrapped(self, wrapper_class: type, indices: None | int | Iterable[int] = None) -> list[bool]:
        return [False for _ in self._indices(indices)]

    def get_images(self) -> Sequence[NDArray[np.uint8] | None]:
        frames = self.env.render()
        return list(frames) if frames is not None else [None] * self.num_envs
