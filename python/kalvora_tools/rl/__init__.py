"""Reinforcement learning on spill scenarios: a Gymnasium drone-search environment, a PettingZoo swarm,
a natively batched vector environment and a Stable-Baselines3 adapter.

Needs the ``[rl]`` extra (``pip install 'kalvora[rl]'``). Importing this module registers
``kalvora_tools/SpillSearch-v0`` with Gymnasium; ``gym.make("kalvora_tools.rl:kalvora_tools/SpillSearch-v0")``
imports it for you.
"""

from __future__ import annotations

try:
    import gymnasium as gym
except ImportError as error:  # pragma: no cover - exercised without the extra only
    raise ImportError("kalvora_tools.rl needs Gymnasium and PettingZoo: pip install 'kalvora[rl]'") from error

from kalvora_tools.rl.env import SpillSearchEnv

__all__ = ["SpillSearchEnv", "ENV_ID"]

ENV_ID = "kalvora_tools/SpillSearch-v0"

if ENV_ID not in gym.registry:
    gym.register(
        id=ENV_ID,
        entry_point="kalvora_tools.rl.env:SpillSearchEnv",
        vector_entry_point="kalvora_tools.rl.vector:SpillSearchVectorEnv",
        max_episode_steps=200,
    )
