"""PPO's policy for the search task: building it, training it with Stable-Baselines3, loading the shipped weights.

Imports PyTorch and Stable-Baselines3, so ``kalvora_tools.rl.baselines`` imports this module only
when asked for PPO. The weights ship as a plain ``.npz`` of the policy's tensors (no pickle): loading
rebuilds the network from the hyperparameters file beside them and copies the tensors in.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

try:
    import torch  # type: ignore[import-not-found,unused-ignore]
    from stable_baselines3 import PPO  # type: ignore[import-not-found,unused-ignore]
    from stable_baselines3.common.policies import MultiInputActorCriticPolicy  # type: ignore[import-not-found,unused-ignore]
    from stable_baselines3.common.torch_layers import BaseFeaturesExtractor  # type: ignore[import-not-found,unused-ignore]
except ImportError as error:  # pragma: no cover - exercised without the extra only
    from kalvora_tools.install import install_hint

    raise ImportError(
        "the PPO baseline needs PyTorch and Stable-Baselines3: PyTorch's CPU build first "
        f"(pip install torch --index-url https://download.pytorch.org/whl/cpu), then {install_hint('rl-train')}"
    ) from error

from gymnasium import spaces

from kalvora_tools.rl.env import SpillSearchEnv

__all__ = [
    "SearchFeatures",
    "PPOPolicy",
    "HYPERPARAMETERS",
    "WEIGHTS",
    "hyperparameters",
    "new_model",
    "load_ppo",
    "save_weights",
]

HERE = Path(__file__).parent
HYPERPARAMETERS = HERE / "ppo.json"
WEIGHTS = HERE / "ppo_weights.npz"


def _shape(space: spaces.Space[Any]) -> tuple[int, ...]:
    """The shape of a Box of the observation (every part of it has one)."""
    if space.shape is None:
        raise ValueError(f"the observation part {space!r} has no shape")
    return space.shape


class SearchFeatures(BaseFeaturesExtractor):  # type: ignore[misc,unused-ignore]
    """The observation as one flat vector: the local window as it is, the global view averaged down to
    ``blocks`` x ``blocks`` (no weights, so the network stays small whatever ``global_size``), the agent's
    position and time left."""

    def __init__(self, observation_space: spaces.Dict, blocks: int = 8) -> None:
        local = int(np.prod(_shape(observation_space["local"])))
        channels = _shape(observation_space["global"])[0]
        agent = int(np.prod(_shape(observation_space["agent"])))
        super().__init__(observation_space, local + channels * blocks * blocks + agent)
        self.blocks = blocks

    def forward(self, observations: dict[str, torch.Tensor]) -> torch.Tensor:
        view = torch.nn.functional.adaptive_avg_pool2d(observations["global"], self.blocks)
        parts = [observations["local"].flatten(1), view.flatten(1), observations["agent"].flatten(1)]
        return torch.cat(parts, dim=1)


def hyperparameters(path: str | Path | None = None) -> dict[str, Any]:
    """The hyperparameters file (the shipped one by default)."""
    with open(HYPERPARAMETERS if path is None else path, encoding="utf-8") as file:
        loaded: dict[str, Any] = json.load(file)
    return loaded


def _policy_kwargs(params: dict[str, Any]) -> dict[str, Any]:
    policy = params["policy"]
    return {
        "net_arch": policy["net_arch"],
        "features_extractor_class": SearchFeatures,
        "features_extractor_kwargs": {"blocks": policy["global_blocks"]},
    }


def new_model(env: Any, params: dict[str, Any], seed: int) -> PPO:
    """An untrained SB3 PPO model on ``env`` (an SB3 VecEnv) with the file's hyperparameters."""
    return PPO(
        MultiInputActorCriticPolicy,
        env,
        policy_kwargs=_policy_kwargs(params),
        seed=seed,
        device="cpu",
        verbose=0,
        **params["ppo"],
    )


def save_weights(model: PPO, path: str | Path) -> None:
    """The policy's tensors as float32 arrays in an ``.npz``."""
    state = {key: value.detach().cpu().numpy() for key, value in model.policy.state_dict().items()}
    np.savez_compressed(path, **state)


class PPOPolicy:
    """A trained PPO policy that maps observations to actions, deterministically by default (the most
    likely action). Takes one environment's observation or a batch, as the scripted policies do."""

    def __init__(self, policy: MultiInputActorCriticPolicy, deterministic: bool = True) -> None:
        self.policy = policy
        self.deterministic = deterministic

    def act(self, obs: dict[str, NDArray[np.float32]]) -> NDArray[np.int64]:
        with torch.no_grad():
            tensors = {key: torch.as_tensor(np.asarray(value, dtype=np.float32)) for key, value in obs.items()}
            actions = self.policy._predict(tensors, deterministic=self.deterministic)
        chosen: NDArray[np.int64] = np.asarray(actions.numpy(), dtype=np.int64).reshape(-1)
        return chosen

    def __call__(self, obs: dict[str, NDArray[np.float32]]) -> Any:
        single = np.asarray(obs["agent"]).ndim == 1
        actions = self.act({key: np.asarray(value)[None] for key, value in obs.items()} if single else obs)
        return actions[0] if single else actions


def load_ppo(weights: str | Path | None = None, params: str | Path | None = None, deterministic: bool = True) -> PPOPolicy:
    """The PPO policy trained on the default task (or ``weights`` saved by ``save_weights``)."""
    config = hyperparameters(params)
    env = SpillSearchEnv(**config["env"]["settings"])
    observation_space, action_space = cast(spaces.Dict, env.observation_space), env.action_space
    env.close()  # type: ignore[no-untyped-call,unused-ignore]
    policy = MultiInputActorCriticPolicy(observation_space, action_space, lambda _: 0.0, **_policy_kwargs(config))
    with np.load(WEIGHTS if weights is None else weights) as stored:
        state = {key: torch.as_tensor(stored[key]) for key in stored.files}
    policy.load_state_dict(state)
    policy.set_training_mode(False)
    return PPOPolicy(policy, deterministic)
