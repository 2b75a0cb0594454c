"""The drone swarm, version 0, in PettingZoo's naming: ``swarm_v0.parallel_env(n_drones=4, ...)``."""

from __future__ import annotations

from kalvora_tools.rl.swarm import SpillSearchSwarm, parallel_env

__all__ = ["SpillSearchSwarm", "parallel_env"]
