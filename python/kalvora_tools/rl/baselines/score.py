"""Scores a policy on seeded episodes, each run to its end."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode
from numpy.typing import NDArray

from kalvora_tools.rl.vector import SpillSearchVectorEnv

__all__ = ["episode_returns"]


def episode_returns(
    policy: Callable[[dict[str, NDArray[np.float32]]], NDArray[np.integer[Any]]],
    episodes: int = 100,
    seed: int = 10_000,
    threads: int | None = 1,
    **settings: Any,
) -> NDArray[np.float64]:
    """(episodes,) the return of each episode ``i`` of the environment reset with ``seed + i``.

    ``policy`` maps a batch of observations to a batch of actions (the scripted policies, ``load_ppo()``);
    ``settings`` are the environments' keywords (the default task without any).
    """
    if episodes < 1:
        raise ValueError(f"episodes must be 1 or more, not {episodes!r}")
    env = SpillSearchVectorEnv(episodes, threads=threads, autoreset_mode=AutoresetMode.NEXT_STEP, **settings)
    try:
        obs, _ = env.reset(seed=seed)
        returns = np.zeros(episodes)
        running = np.ones(episodes, dtype=bool)
        while running.any():
            obs, rewards, terminated, truncated, _ = env.step(np.asarray(policy(obs), dtype=np.int64))
            returns += np.where(running, rewards, 0.0)
            running &= ~(terminated | truncated)
    finally:
        env.close()
    return returns
