"""Reinforcement learning on spill scenarios: a Gymnasium drone-search environment
(``SpillSearchEnv``), a natively batched vector environment (``SpillSearchVectorEnv``), a PettingZoo
swarm (``parallel_env``, ``SpillSearchSwarm``) and a Stable-Baselines3 adapter (``rl.sb3``).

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
from kalvora_tools.rl.swarm import SpillSearchSwarm, parallel_env
from kalvora_tools.rl.vector import SpillSearchVectorEnv

__all__ = ["SpillSearchEnv", "SpillSearchVectorEnv", "SpillSearchSwarm", "parallel_env", "ENV_ID"]

ENV_ID = "kalvora_tools/SpillSearch-v0"
"""The Gymnasium id of the single-drone search environment (``gymnasium.make(ENV_ID)``)."""

if ENV_ID not in gym.registry:
    gym.register(
        id=ENV_ID,
        entry_point="kalvora_tools.rl.env:SpillSearchEnv",
        vector_entry_point="kalvora_tools.rl.vector:SpillSearchVectorEnv",
        max_episode_steps=200,
    )
