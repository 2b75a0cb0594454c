"""Baselines for the spill search task: random, two scripted policies and a trained PPO policy.

    from kalvora_tools.rl.baselines import LawnMower, GreedyBelief, load_ppo, episode_returns

    env = SpillSearchVectorEnv(8)
    sweep = LawnMower.for_env(env)        # scripted, NumPy only
    ppo = load_ppo()                       # needs the [rl-train] extra (PyTorch, Stable-Baselines3)
    returns = episode_returns(ppo, 100)    # the return of 100 seeded episodes of the default task

Every policy maps observations to actions, one environment's or a batch; the PPO weights and the
hyperparameters that trained them ship beside this file (``ppo_weights.npz``, ``ppo.json``).
"""

from __future__ import annotations

from typing import Any

from kalvora_tools.rl.baselines.score import episode_returns
from kalvora_tools.rl.baselines.scripted import GreedyBelief, LawnMower, RandomPolicy, Task

__all__ = ["GreedyBelief", "LawnMower", "RandomPolicy", "Task", "episode_returns", "load_ppo"]


def load_ppo(*args: Any, **kwargs: Any) -> Any:
    """The shipped PPO policy (``kalvora_tools.rl.baselines.ppo.load_ppo``); imports PyTorch and SB3."""
    from kalvora_tools.rl.baselines.ppo import load_ppo as load

    return load(*args, **kwargs)
