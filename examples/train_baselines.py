"""Trains the PPO baseline of the search task from its hyperparameters file, draws its learning curve and
scores it against random and the scripted policies.

    pip install torch --index-url https://download.pytorch.org/whl/cpu   # PyTorch's CPU build first
    pip install '.[rl-train]'           # in the kalvora checkout
    python examples/train_baselines.py train            # every seed of the file, logs and weights in out/baselines
    python examples/train_baselines.py train --seeds 0 --steps 4096   # a quick check
    python examples/train_baselines.py plot             # the learning curve: out/baselines/learning-curve.png
    python examples/train_baselines.py score            # mean and sd of the return over 100 seeded episodes

``train`` reproduces a run from its seed: PPO (Stable-Baselines3) on the default task, stepped by the
batch engine through ``SpillSearchSB3VecEnv``, with the hyperparameters of
``kalvora_tools/rl/baselines/ppo.json`` (or ``--params``). Each seed writes ``seed<S>.npz`` (the policy's
weights, as the package ships them) and ``seed<S>.json`` (the return of every training episode and the
environment step it ended at). ``score`` plays episodes with seeds 10,000 to 10,099 with each policy;
``--weights`` picks the PPO weights (the shipped ones by default).
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

import numpy as np
import torch
from stable_baselines3.common.callbacks import BaseCallback
from stable_baselines3.common.vec_env import VecMonitor

from kalvora_tools.rl.baselines import GreedyBelief, LawnMower, RandomPolicy, Task, episode_returns, load_ppo
from kalvora_tools.rl.baselines.ppo import hyperparameters, new_model, save_weights
from kalvora_tools.rl.sb3 import SpillSearchSB3VecEnv

EVAL_SEED = 10_000


class EpisodeLog(BaseCallback):  # type: ignore[misc]
    """Keeps the return of every finished training episode and the environment step it ended at."""

    def __init__(self) -> None:
        super().__init__()
        self.steps: list[int] = []
        self.returns: list[float] = []

    def _on_step(self) -> bool:
        for info in self.locals["infos"]:
            if "episode" in info:
                self.steps.append(int(self.num_timesteps))
                self.returns.append(float(info["episode"]["r"]))
        return True

    def _on_rollout_end(self) -> None:
        recent = self.returns[-50:]
        mean = f"{np.mean(recent):.3f}" if recent else "-"
        print(f"  {self.num_timesteps} steps, last {len(recent)} episodes' mean return {mean}", flush=True)


def train(args: argparse.Namespace) -> None:
    params = hyperparameters(args.params)
    torch.set_num_threads(params["torch_threads"])
    steps = args.steps or params["total_timesteps"]
    args.out.mkdir(parents=True, exist_ok=True)
    for seed in args.seeds if args.seeds is not None else params["seeds"]:
        env_params = params["env"]
        env = SpillSearchSB3VecEnv(env_params["num_envs"], threads=env_params["threads"], **env_params["settings"])
        env.seed(seed)
        monitored = VecMonitor(env)
        model = new_model(monitored, params, seed)
        log = EpisodeLog()
        start = time.perf_counter()
        model.learn(total_timesteps=steps, callback=log)
        wall = time.perf_counter() - start
        monitored.close()
        save_weights(model, args.out / f"seed{seed}.npz")
        record = {"seed": seed, "env_steps": int(model.num_timesteps), "wall_seconds": round(wall, 1)}
        record.update(steps=log.steps, returns=log.returns)
        (args.out / f"seed{seed}.json").write_text(json.dumps(record) + "\n", encoding="utf-8")
        last = np.mean(log.returns[-50:])
        print(f"seed {seed}: {model.num_timesteps} environment steps in {wall:.0f} s; last 50 episodes' mean return {last:.3f}")


def curves(out: Path, bin_steps: int) -> tuple[np.ndarray, np.ndarray]:
    """Bin edges' right ends and (seeds, bins) mean training return of the episodes ending in each bin."""
    logs = [json.loads(path.read_text(encoding="utf-8")) for path in sorted(out.glob("seed*.json"))]
    if not logs:
        raise SystemExit(f"no training log (seed*.json) in {out}: run 'train' first")
    last = min(log["env_steps"] for log in logs)
    edges = np.arange(bin_steps, last + 1, bin_steps)
    table = np.full((len(logs), len(edges)), np.nan)
    for row, log in enumerate(logs):
        steps, returns = np.asarray(log["steps"]), np.asarray(log["returns"])
        which = (steps - 1) // bin_steps
        for column in range(len(edges)):
            chosen = returns[which == column]
            if len(chosen):
                table[row, column] = chosen.mean()
    return edges, table


def plot(args: argparse.Namespace) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    edges, table = curves(args.out, args.bin)
    mean, low, high = np.nanmean(table, axis=0), np.nanmin(table, axis=0), np.nanmax(table, axis=0)
    figure, axes = plt.subplots(figsize=(6.4, 3.6), dpi=110)
    axes.fill_between(edges, low, high, alpha=0.25, label=f"lowest to highest of {len(table)} seeds")
    axes.plot(edges, mean, label="mean over the seeds")
    axes.set_xlabel("environment steps")
    axes.set_ylabel(f"training episode return\n(mean per {args.bin} steps)")
    axes.set_title("PPO on the default search task (bay)")
    axes.grid(alpha=0.3)
    axes.legend(loc="lower right")
    figure.tight_layout()
    target = args.picture or args.out / "learning-curve.png"
    figure.savefig(target)
    print(f"wrote {target}")
    for edge, row in zip(edges, table.T):
        print(f"{edge:>8d}  " + "  ".join(f"{value:6.3f}" for value in row))


def score(args: argparse.Namespace) -> None:
    probe = SpillSearchSB3VecEnv(1, threads=1)
    task = Task.of(probe.env)
    probe.close()
    policies = {
        "random": lambda: RandomPolicy(task.n_actions, seed=0),
        "lawn-mower sweep": lambda: LawnMower(task),
        "greedy belief": lambda: GreedyBelief(task),
        "PPO": lambda: load_ppo(args.weights),
    }
    rows = json.loads(args.json.read_text(encoding="utf-8")) if args.json and args.json.exists() else {}
    for name, make in policies.items():
        if args.only and name not in args.only:
            continue
        policy = make()
        returns = episode_returns(policy, args.episodes, EVAL_SEED)
        rows[name] = {"mean": float(returns.mean()), "sd": float(returns.std(ddof=1)), "episodes": args.episodes}
        print(f"{name:18s} {returns.mean():7.3f} ± {returns.std(ddof=1):.3f}")
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1) + "\n", encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path("out/baselines"), help="folder of the logs and weights")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("train", help="train PPO for each seed")
    run.add_argument("--params", type=Path, help="hyperparameters file (default: the shipped ppo.json)")
    run.add_argument("--seeds", type=int, nargs="+", help="seeds (default: the file's)")
    run.add_argument("--steps", type=int, help="environment steps per seed (default: the file's)")
    run.set_defaults(handler=train)
    draw = commands.add_parser("plot", help="draw the learning curve of the logs")
    draw.add_argument("--bin", type=int, default=6400, help="environment steps per point (default 6400)")
    draw.add_argument("--picture", type=Path, help="where to write the PNG")
    draw.set_defaults(handler=plot)
    table = commands.add_parser("score", help="score random, the scripted policies and PPO")
    table.add_argument("--weights", type=Path, help="PPO weights (default: the shipped ones)")
    table.add_argument("--episodes", type=int, default=100)
    table.add_argument("--json", type=Path, help="also write the table as JSON (rows already there are kept)")
    table.add_argument("--only", nargs="+", help="score only these policies (names as printed)")
    table.set_defaults(handler=score)
    args = parser.parse_args()
    args.handler(args)


if __name__ == "__main__":
    main()
