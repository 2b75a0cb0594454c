"""Steps per second of the search task: the native vector env against Gymnasium's Sync and Async
vector envs over the single env, with the same number of environments, in one run.

    python bench/rl_vector.py                     # 16 and 64 environments, JSON to bench/results/rl_vector.json
    python bench/rl_vector.py --envs 16 --steps 20 --repeats 2    # a rough look

Every vector env runs the registered task (the bay, default settings; episodes of 200 steps, so the
timed steps include autoresets) on the same seeded random actions. The three are timed in turn, each
repeat over the same number of steps, and each figure is the best repeat (the median is kept in the
JSON too): other work on the machine only ever slows a repeat down. AsyncVectorEnv starts one worker
process per environment, which takes a while before the timing starts.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import time
from pathlib import Path
from typing import Any

import gymnasium as gym
import numpy as np

from kalvora_tools import _native
from kalvora_tools.rl import ENV_ID

RESULTS = Path(__file__).resolve().parent / "results"


def time_steps(env: Any, actions: np.ndarray) -> float:
    """Seconds for ``len(actions)`` vector steps."""
    start = time.perf_counter()
    for batch in actions:
        env.step(batch)
    return time.perf_counter() - start


def measure(n: int, steps: int, repeats: int, seed: int) -> dict[str, Any]:
    envs = {
        "native": gym.make_vec(ENV_ID, num_envs=n),
        "sync": gym.make_vec(ENV_ID, num_envs=n, vectorization_mode="sync"),
        "async": gym.make_vec(ENV_ID, num_envs=n, vectorization_mode="async"),
    }
    rng = np.random.default_rng(seed)
    for env in envs.values():
        env.reset(seed=seed)
        env.step(rng.integers(0, 9, size=n))  # warm-up: first allocations, worker start-up
    samples: dict[str, list[float]] = {name: [] for name in envs}
    for _ in range(repeats):
        actions = rng.integers(0, 9, size=(steps, n))
        for name, env in envs.items():
            samples[name].append(n * steps / time_steps(env, actions))
    for env in envs.values():
        env.close()
    best = {name: max(values) for name, values in samples.items()}
    return {
        "envs": n,
        "steps": steps,
        "repeats": repeats,
        "steps_per_second_best": best,
        "steps_per_second_median": {name: statistics.median(values) for name, values in samples.items()},
        "native_over_sync": best["native"] / best["sync"],
        "native_over_async": best["native"] / best["async"],
        "samples": samples,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", default="16,64", help="comma-separated environment counts (default 16,64)")
    parser.add_argument("--steps", type=int, default=50, help="vector steps per repeat (default 50)")
    parser.add_argument("--repeats", type=int, default=3, help="timed repeats of each env (default 3)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", type=Path, default=RESULTS / "rl_vector.json")
    args = parser.parse_args()

    rows = []
    print(f"{'envs':>5} {'native':>10} {'sync':>10} {'async':>10} {'native/sync':>12} {'native/async':>13}   (env steps/s, best)")
    for n in [int(part) for part in args.envs.split(",")]:
        row = measure(n, args.steps, args.repeats, args.seed)
        best = row["steps_per_second_best"]
        print(
            f"{n:>5} {best['native']:>10.0f} {best['sync']:>10.0f} {best['async']:>10.0f}"
            f" {row['native_over_sync']:>12.2f} {row['native_over_async']:>13.2f}"
        )
        rows.append(row)
    targets = {"native_over_sync": 2.5, "native_over_async": 1.5}
    report = {
        "machine": {"cpus": os.cpu_count(), "platform": platform.platform(), "python": platform.python_version()},
        "native_threads": _native.thread_count(),
        "targets": targets,
        "met": {key: all(row[key] >= value for row in rows) for key, value in targets.items()},
        "results": rows,
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"targets: native/sync >= 2.5, native/async >= 1.5; met: {report['met']}; JSON in {args.json}")


if __name__ == "__main__":
    main()
