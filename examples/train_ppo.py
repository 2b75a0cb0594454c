"""Trains PPO (Stable-Baselines3) to search for a spill, then compares it with a random policy.

    pip install torch --index-url https://download.pytorch.org/whl/cpu   # PyTorch's CPU build, not GBs of CUDA
    pip install '.[rl-train]'           # in the kalvora checkout: Gymnasium, Stable-Baselines3
    python examples/train_ppo.py                  # about 50,000 environment steps
    python examples/train_ppo.py --steps 512      # a quick check that everything runs

Training steps 8 environments at once on the batch engine (SpillSearchSB3VecEnv), on the bay with the
default task settings but a small global view (8 x 8), which PPO's fully connected policy learns from
sooner. Both policies are then scored on the same 40 seeded episodes (seeds 10,000 to 10,039), each run
to its end; the trained one acts deterministically.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
from gymnasium.vector import AutoresetMode
from stable_baselines3 import PPO

from kalvora_tools.rl.sb3 import SpillSearchSB3VecEnv
from kalvora_tools.rl.vector import SpillSearchVectorEnv


def mean_return(choose, episodes: int, seed: int, **settings) -> tuple[float, float]:
    """Mean and standard deviation of the return of ``choose(obs) -> actions`` over seeded episodes."""
    env = SpillSearchVectorEnv(episodes, autoreset_mode=AutoresetMode.NEXT_STEP, **settings)
    obs, _ = env.reset(seed=seed)
    returns = np.zeros(episodes)
    running = np.ones(episodes, dtype=bool)
    while running.any():
        obs, rewards, terminated, truncated, _ = env.step(choose(obs))
        returns += np.where(running, rewards, 0.0)
        running &= ~(terminated | truncated)
    env.close()
    return float(returns.mean()), float(returns.std())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=50_000, help="environment steps to train for (default 50000)")
    parser.add_argument("--envs", type=int, default=8, help="environments stepped together (default 8)")
    parser.add_argument("--episodes", type=int, default=40, help="seeded episodes to score each policy on (default 40)")
    parser.add_argument("--scenario", default="bay", help="built-in map or map file (default bay)")
    parser.add_argument("--global-size", type=int, default=8, help="side of the global view (default 8: small, quick to learn)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--torch-threads", type=int, default=1, help="threads PyTorch may use (default 1)")
    args = parser.parse_args()

    torch.set_num_threads(args.torch_threads)
    settings = {"scenario": args.scenario, "global_size": args.global_size}
    train = SpillSearchSB3VecEnv(args.envs, threads=1, **settings)
    train.seed(args.seed)
    rollout = max(16, min(128, args.steps // args.envs))
    model = PPO(
        "MultiInputPolicy",
        train,
        n_steps=rollout,
        batch_size=min(256, rollout * args.envs),
        learning_rate=1e-3,
        gamma=0.9,
        ent_coef=0.005,
        policy_kwargs={"net_arch": [128, 128]},
        seed=args.seed,
        device="cpu",
        verbose=0,
    )
    start = time.perf_counter()
    model.learn(total_timesteps=args.steps)
    wall = time.perf_counter() - start
    train.close()

    rng = np.random.default_rng(args.seed)
    random_mean, random_std = mean_return(lambda obs: rng.integers(0, 9, size=args.episodes), args.episodes, 10_000, **settings)
    ppo_mean, ppo_std = mean_return(lambda obs: model.predict(obs, deterministic=True)[0], args.episodes, 10_000, **settings)
    print(f"trained PPO for {model.num_timesteps} environment steps in {wall:.0f} s ({args.envs} environments)")
    print(f"mean return over {args.episodes} seeded episodes:")
    print(f"  PPO    {ppo_mean:.3f} (sd {ppo_std:.3f})")
    print(f"  random {random_mean:.3f} (sd {random_std:.3f})")
    if random_mean > 0:
        print(f"PPO / random: {ppo_mean / random_mean:.2f}")


if __name__ == "__main__":
    main()
