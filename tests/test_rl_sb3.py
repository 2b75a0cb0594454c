"""The Stable-Baselines3 adapter: SB3's step contract, and a short PPO run through it.

Stable-Baselines3 and PyTorch are not in the test extra (PyTorch is large): .ci/run installs them
for its main stage, and these tests skip where they are missing (the sanitizer stage).
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("stable_baselines3", reason="Stable-Baselines3 is not installed (.ci/run installs it)")

from gymnasium.vector import AutoresetMode  # noqa: E402

from kalvora_tools import Scenario  # noqa: E402
from kalvora_tools.places import maps  # noqa: E402
from kalvora_tools.rl.sb3 import SpillSearchSB3VecEnv  # noqa: E402
from kalvora_tools.rl.vector import SpillSearchVectorEnv  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SETTINGS = dict(scenario=Scenario(map=maps.load("cove")[::2, ::2], source_fuel=100), sensor_radius=2, global_size=16)


def test_finished_episodes_follow_sb3s_contract():
    n = 4
    adapter = SpillSearchSB3VecEnv(n, horizon=6, **SETTINGS)
    plain = SpillSearchVectorEnv(n, autoreset_mode=AutoresetMode.SAME_STEP, horizon=6, **SETTINGS)
    adapter.seed(11)
    obs = adapter.reset()
    want, want_infos = plain.reset(seed=11)
    assert all(np.array_equal(obs[key], want[key]) for key in want)
    assert adapter.reset_infos[2]["sim_seed"] == want_infos["sim_seed"][2]
    for step in range(6):
        actions = np.full(n, step % 9)
        obs, rewards, dones, infos = adapter.step(actions)
        want, want_rewards, terminated, truncated, want_infos = plain.step(actions)
        assert rewards.dtype == np.float32 and np.array_equal(rewards, want_rewards.astype(np.float32))
        assert np.array_equal(dones, terminated | truncated)
        assert all(np.array_equal(obs[key], want[key]) for key in want)  # already the next episode's
    assert dones.all()
    for env in range(n):
        info = infos[env]
        assert info["TimeLimit.truncated"] is True
        final = want_infos["final_obs"][env]
        assert all(np.array_equal(info["terminal_observation"][key], final[key]) for key in final)
        assert info["sim_seed"] == want_infos["final_info"]["sim_seed"][env]
        assert adapter.reset_infos[env]["sim_seed"] == want_infos["sim_seed"][env] != info["sim_seed"]


def test_the_example_trains_ppo_for_a_few_hundred_steps():
    # the short version of examples/train_ppo.py: proves the adapter and the script work, not the learning
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "train_ppo.py"), "--steps", "256", "--episodes", "3", "--scenario", "cove"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert "trained PPO for 256 environment steps" in done.stdout
    returns = re.findall(r"^  (PPO|random) +(-?[0-9.]+) \(sd", done.stdout, re.MULTILINE)
    assert [name for name, _ in returns] == ["PPO", "random"], done.stdout


def test_adapter_refuses_other_autoreset_modes():
    with pytest.raises(ValueError, match="autoreset_mode=SAME_STEP"):
        SpillSearchSB3VecEnv(env=SpillSearchVectorEnv(2, **SETTINGS))
