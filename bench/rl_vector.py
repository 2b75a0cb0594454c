"""Steps per second of the search task, in one run: the native vector env against Gymnasium's
SyncVectorEnv over the single env, a native vector step against the physics it observes, and the
single env alone.

    python bench/rl_vector.py                     # 64 environments, JSON to bench/results/rl_vector.json
    python bench/rl_vector.py --envs 16,64 --async    # also AsyncVectorEnv (one process per environment)
    python bench/rl_vector.py --envs 16 --steps 20 --repeats 2    # a rough look
    python bench/rl_vector.py --before /tmp/old-install    # also the single env of an older install
    python bench/rl_vector.py --scaling               # the native env at 1, 2, T = min(8, cores) and all threads

Every env runs the registered task (the bay, default settings; episodes of 200 steps, so the timed
steps include autoresets) on the same seeded random actions. The envs are timed in turn, each repeat
over the same number of steps, and each figure is the best repeat (the median is kept in the JSON too):
other work on the machine only ever slows a repeat down.

"physics" is ``_native.step_many`` alone on copies of the native vector env's own simulators, the same
number of calls: the part of a vector step that the spill itself costs. ``vector/physics`` is how many
times that a whole vector step costs.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # OpenBLAS's idle threads would spin beside the pool's

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

from kalvora_tools import _native  # noqa: E402
from kalvora_tools.rl import ENV_ID  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"


def time_steps(env: Any, actions: np.ndarray) -> float:
    """Seconds for ``len(actions)`` vector steps."""
    start = time.perf_counter()
    for batch in actions:
        env.step(batch)
    return time.perf_counter() - start


def time_physics(env: Any, steps: int) -> float:
    """Seconds for ``steps`` calls of ``step_many`` on copies of the native env's simulators."""
    sims = [_native.clone(sim) for sim in env.unwrapped._sims]
    per_action = env.unwrapped.settings.sim_steps_per_action
    start = time.perf_counter()
    for _ in range(steps):
        _native.step_many(sims, per_action, env.unwrapped.threads)
    return time.perf_counter() - start


def time_single(steps: int, seed: int) -> float:
    """Seconds for ``steps`` steps of one env, resetting it when an episode ends."""
    env = gym.make(ENV_ID)
    env.reset(seed=seed)
    actions = np.random.default_rng(seed).integers(0, 9, size=steps)
    start = time.perf_counter()
    for action in actions:
        _, _, terminated, truncated, _ = env.step(int(action))
        if terminated or truncated:
            env.reset()
    elapsed = time.perf_counter() - start
    env.close()
    return elapsed


def time_single_elsewhere(pythonpath: str, steps: int, seed: int) -> float:
    """``time_single`` run by the package installed at ``pythonpath`` (an older build, say), in a process
    of its own."""
    code = f"import rl_vector; print(rl_vector.time_single({steps}, {seed}))"
    paths = os.pathsep.join([pythonpath, str(Path(__file__).resolve().parent)])
    done = subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, "PYTHONPATH": paths}, capture_output=True, text=True, check=True
    )
    return float(done.stdout.strip().splitlines()[-1])


def measure(n: int, steps: int, repeats: int, seed: int, with_async: bool, before: str | None) -> dict[str, Any]:
    envs = {
        "native": gym.make_vec(ENV_ID, num_envs=n),
        "sync": gym.make_vec(ENV_ID, num_envs=n, vectorization_mode="sync"),
    }
    if with_async:
        envs["async"] = gym.make_vec(ENV_ID, num_envs=n, vectorization_mode="async")
    rng = np.random.default_rng(seed)
    for env in envs.values():
        env.reset(seed=seed)
        env.step(rng.integers(0, 9, size=n))  # warm-up: first allocations, worker start-up
    samples: dict[str, list[float]] = {name: [] for name in [*envs, "physics", "single"]}
    if before is not None:
        samples["single_before"] = []
    for _ in range(repeats):
        actions = rng.integers(0, 9, size=(steps, n))
        for name, env in envs.items():
            samples[name].append(n * steps / time_steps(env, actions))
        samples["physics"].append(n * steps / time_physics(envs["native"], steps))
        samples["single"].append(4 * steps / time_single(4 * steps, seed))
        if before is not None:
            samples["single_before"].append(4 * steps / time_single_elsewhere(before, 4 * steps, seed))
    for env in envs.values():
        env.close()
    best = {name: max(values) for name, values in samples.items()}
    row = {
        "envs": n,
        "steps": steps,
        "repeats": repeats,
        "steps_per_second_best": best,
        "steps_per_second_median": {name: statistics.median(values) for name, values in samples.items()},
        "native_over_sync": best["native"] / best["sync"],
        "vector_over_physics": best["physics"] / best["native"],
        "samples": samples,
    }
    if with_async:
        row["native_over_async"] = best["native"] / best["async"]
    if before is not None:
        row["single_over_before"] = best["single"] / best["single_before"]
    return row


def scaling(n: int, steps: int, repeats: int, seed: int) -> dict[str, Any]:
    """Steps per second of the native vector env on 1, 2, T = min(8, cores) and all cores' threads, and
    each against one thread (target at T: >= 0.6 T)."""
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, min(2, cores), min(8, cores), cores})
    envs = {t: gym.make_vec(ENV_ID, num_envs=n, vectorization_mode="vector_entry_point", threads=t) for t in counts}
    rng = np.random.default_rng(seed)
    for env in envs.values():
        env.reset(seed=seed)
        env.step(rng.integers(0, 9, size=n))
    samples: dict[int, list[float]] = {t: [] for t in counts}
    for _ in range(repeats):
        actions = rng.integers(0, 9, size=(steps, n))
        for t, env in envs.items():
            samples[t].append(n * steps / time_steps(env, actions))
    for env in envs.values():
        env.close()
    best = {t: max(values) for t, values in samples.items()}
    t_target = min(8, cores)
    return {
        "envs": n,
        "threads": counts,
        "steps_per_second_best": {str(t): best[t] for t in counts},
        "speedup_over_one_thread": {str(t): best[t] / best[1] for t in counts},
        "target": f"speedup at {t_target} threads >= {0.6 * t_target:.1f}",
        "met": best[t_target] / best[1] >= 0.6 * t_target,
        "load_average": os.getloadavg(),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envs", default="64", help="comma-separated environment counts (default 64)")
    parser.add_argument("--steps", type=int, default=50, help="vector steps per repeat (default 50)")
    parser.add_argument("--repeats", type=int, default=3, help="timed repeats of each env (default 3)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--async", dest="with_async", action="store_true", help="also time AsyncVectorEnv")
    parser.add_argument("--before", default=None, help="an older install (PYTHONPATH) whose single env to time alongside")
    parser.add_argument("--scaling", action="store_true", help="only the native env's scaling over thread counts")
    parser.add_argument("--json", type=Path, default=RESULTS / "rl_vector.json")
    args = parser.parse_args()

    if args.scaling:
        table = [scaling(int(part), args.steps, args.repeats, args.seed) for part in args.envs.split(",")]
        print(f"{'envs':>5} {'threads':>8} {'steps/s':>9} {'speedup':>8}")
        for row in table:
            for t in row["threads"]:
                print(f"{row['envs']:>5} {t:>8} {row['steps_per_second_best'][str(t)]:>9.0f}"
                      f" {row['speedup_over_one_thread'][str(t)]:>8.2f}")
            print(f"      {row['target']}: {'met' if row['met'] else 'NOT met'} (load {row['load_average'][0]:.1f})")
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps({"machine": {"cpus": os.cpu_count(), "usable": len(os.sched_getaffinity(0))},
                                         "scaling": table}, indent=2) + "\n")
        return

    rows = []
    print(f"{'envs':>5} {'native':>9} {'sync':>9} {'physics':>9} {'single':>8} {'native/sync':>12} {'vector/physics':>15}")
    for n in [int(part) for part in args.envs.split(",")]:
        row = measure(n, args.steps, args.repeats, args.seed, args.with_async, args.before)
        best = row["steps_per_second_best"]
        print(
            f"{n:>5} {best['native']:>9.0f} {best['sync']:>9.0f} {best['physics']:>9.0f} {best['single']:>8.0f}"
            f" {row['native_over_sync']:>12.2f} {row['vector_over_physics']:>15.2f}"
            + (f"   async {best['async']:.0f}/s" if args.with_async else "")
        )
        rows.append(row)
    largest = rows[-1]
    met = {
        "native_over_sync >= 5": largest["native_over_sync"] >= 5.0,
        "vector_over_physics <= 1.5": largest["vector_over_physics"] <= 1.5,
    }
    if args.before is not None:
        ratio = largest["single_over_before"]
        met["single_over_before >= 3"] = ratio >= 3.0
        print(f"single env: {ratio:.2f} x the older install's {largest['steps_per_second_best']['single_before']:.0f} steps/s")
    report = {
        "machine": {"cpus": os.cpu_count(), "platform": platform.platform(), "python": platform.python_version()},
        "native_threads": _native.thread_count(),
        "load_average": os.getloadavg(),
        "met": met,
        "results": rows,
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"targets at {largest['envs']} envs: {met}; JSON in {args.json}")


if __name__ == "__main__":
    main()
