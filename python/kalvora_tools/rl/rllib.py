"""The search task in Ray RLlib: the single drone as an RLlib environment and the swarm as a multi-agent one.

    import ray
    from kalvora_tools.rl import rllib

    ray.init()
    algo = rllib.ppo_config(rllib.SWARM, {"n_drones": 3, "scenario": "cove"}).build_algo()
    print(algo.train()["env_runners"]["episode_return_mean"])

Needs the ``[rllib]`` extra (``pip install '.[rllib]'`` in the checkout: Ray RLlib; PyTorch comes from the
``rl-train`` extra or any CPU build). Importing this module registers two names with Ray Tune,
``SINGLE`` (``SpillSearchEnv``) and ``SWARM`` (the PettingZoo swarm through RLlib's
``ParallelPettingZooEnv``); an algorithm's ``env_config`` is the environments' keywords. Every env
runner builds its own environments from those keywords, so seeds and settings travel with the config.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

try:
    from ray.rllib.algorithms.ppo import PPOConfig  # type: ignore[import-not-found,unused-ignore]
    from ray.rllib.connectors.env_to_module import FlattenObservations  # type: ignore[import-not-found,unused-ignore]
    from ray.rllib.env.wrappers.pettingzoo_env import ParallelPettingZooEnv  # type: ignore[import-not-found,unused-ignore]
    from ray.tune.registry import register_env  # type: ignore[import-not-found,unused-ignore]
except ImportError as error:  # pragma: no cover - exercised without the extra only
    from kalvora_tools.install import install_hint

    raise ImportError(
        "kalvora_tools.rl.rllib needs Ray RLlib and PyTorch: PyTorch's CPU build first "
        f"(pip install torch --index-url https://download.pytorch.org/whl/cpu), then {install_hint('rllib')}"
    ) from error

from kalvora_tools.rl.env import SpillSearchEnv
from kalvora_tools.rl.swarm import parallel_env

__all__ = ["SINGLE", "SWARM", "SHARED_POLICY", "make_single", "make_swarm", "register", "ppo_config"]

SINGLE = "kalvora_tools/SpillSearch"
"""The Ray Tune name of the single-drone environment (``SpillSearchEnv``)."""
SWARM = "kalvora_tools/SpillSearchSwarm"
"""The Ray Tune name of the swarm, a multi-agent environment through ``ParallelPettingZooEnv``."""
# the swarm's drones are alike, so by default they learn one policy together
SHARED_POLICY = "drone"
"""The policy the swarm's drones share by default: they are alike, so they learn one together."""


def make_single(config: Mapping[str, Any]) -> SpillSearchEnv:
    """One search environment from an RLlib ``env_config`` (the environment's keywords)."""
    return SpillSearchEnv(**dict(config))


def make_swarm(config: Mapping[str, Any]) -> ParallelPettingZooEnv:
    """The swarm as an RLlib ``MultiAgentEnv`` from an ``env_config`` (``parallel_env``'s keywords)."""
    return ParallelPettingZooEnv(parallel_env(**dict(config)))


def register() -> None:
    """Registers ``SINGLE`` and ``SWARM`` with Ray Tune (done on import; again after ``ray.shutdown()`` is harmless)."""
    register_env(SINGLE, make_single)
    register_env(SWARM, make_swarm)


def _shared(agent_id: Any, *args: Any, **kwargs: Any) -> str:
    return SHARED_POLICY


def _flatten_single(env: Any, spaces: Any, device: Any) -> Any:
    return FlattenObservations()


def _flatten_many(env: Any, spaces: Any, device: Any) -> Any:
    return FlattenObservations(multi_agent=True)


def ppo_config(name: str = SINGLE, env_config: Mapping[str, Any] | None = None, *, env_runners: int = 2) -> PPOConfig:
    """An RLlib PPO config for the single drone (``SINGLE``) or the swarm (``SWARM``, one policy shared by
    every drone) with ``env_runners`` env runners. The observation dicts reach the default network
    flattened into one vector. Tune it further with the config's own methods (``.training(...)``)."""
    if name not in (SINGLE, SWARM):
        raise ValueError(f"name must be {SINGLE!r} or {SWARM!r}, not {name!r}")
    swarm = name == SWARM
    config = (
        PPOConfig()
        .environment(name, env_config=dict(env_config or {}))
        .env_runners(num_env_runners=env_runners, env_to_module_connector=_flatten_many if swarm else _flatten_single)
    )
    if swarm:
        config = config.multi_agent(policies={SHARED_POLICY}, policy_mapping_fn=_shared)
    return config


register()
