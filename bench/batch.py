"""Benchmarks of the batch engine (kalvora_tools._native): every figure is a ratio measured in one run.

    python bench/batch.py                # all figures, JSON to bench/results/batch.json
    python bench/batch.py --quick        # fewer repeats
    python bench/batch.py --only clone,density

Each figure times the batch call and its baseline alternately (so that both see the same machine) and
reports the ratio of the medians, with the smallest and largest ratio of a pair of repeats as its spread.

- steps 2 vs 1 thread: 8 simulators of 2 x 10^4 particles, 10 steps, step_many on 2 threads against
  step_many on 1 thread (speedup, target >= 1.85);
- short steps: 64 simulators of 500 particles, one step each, step_many on 2 threads against a Python
  loop of step() calls (speedup, target >= 1.8);
- density: density_many of 64 simulators on 128 x 128 maps on 2 threads against a Python loop of 64
  get_normalized_density() calls copied into one array (speedup, target >= 1.7);
- clone: clone() of a 10^5-particle simulator on a 512 x 512 map against copying its eight properties
  with np.array (ratio of times, target <= 3).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

import kalvora
from kalvora_tools import _native

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
sys.path.insert(0, str(HERE))

from run import BIG_CAP, Silenced  # noqa: E402

PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")


@dataclass
class Result:
    name: str
    batch_ms: float
    baseline_ms: float
    baseline: str
    ratio: float
    ratio_low: float
    ratio_high: float
    target: str
    met: bool
    note: str


def interleaved(batch, baseline, repeats: int, speedup: bool):
    """Median times of both and the ratios of each pair (baseline / batch for a speedup, else batch / baseline)."""
    batch_times, baseline_times, ratios = [], [], []
    for _ in range(repeats):
        b = batch()
        a = baseline()
        batch_times.append(b)
        baseline_times.append(a)
        ratios.append(a / b if speedup else b / a)
    return statistics.median(batch_times), statistics.median(baseline_times), ratios


def timed(fn, prepare=None):
    def run() -> float:
        if prepare is not None:
            prepare()
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    return run


def result(name, batch_s, baseline_s, baseline, ratios, target, note) -> Result:
    op, value = target.split()
    ratio = statistics.median(ratios)
    met = ratio >= float(value) if op == ">=" else ratio <= float(value)
    return Result(name, batch_s * 1e3, baseline_s * 1e3, baseline, ratio, min(ratios), max(ratios), target, met, note)


def open_water(side: int, particles: int, seed: int) -> kalvora.kalvora:
    """A simulator whose particles sit on random sources of open water; no fuel, so nothing is released."""
    sim = kalvora.kalvora(np.ones((side, side), np.int32), _dt=1.0, _number_of_sources=particles,
                          _max_contamination_value=BIG_CAP, _source_fuel=0, _random_seed=seed)
    sim.reset()
    return sim


def fig_steps(repeats: int) -> list[Result]:
    start = [_native.snapshot(open_water(512, 20_000, seed)) for seed in range(8)]
    sims: list[kalvora.kalvora] = []

    def fresh() -> None:
        sims[:] = [_native.restore(data) for data in start]

    b, a, ratios = interleaved(timed(lambda: _native.step_many(sims, steps=10, threads=2), fresh),
                               timed(lambda: _native.step_many(sims, steps=10, threads=1), fresh), repeats, True)
    return [result("steps 2 vs 1 thread", b, a, "step_many on 1 thread", ratios, ">= 1.85",
                   "8 simulators x 2e4 particles x 10 steps")]


def fig_short_steps(repeats: int) -> list[Result]:
    sims = [open_water(128, 500, seed) for seed in range(64)]

    def loop() -> None:
        for sim in sims:
            sim.step()

    def many() -> None:
        for _ in range(20):
            _native.step_many(sims, steps=1, threads=2)

    def many_loops() -> None:
        for _ in range(20):
            loop()

    b, a, ratios = interleaved(timed(many), timed(many_loops), repeats, True)
    return [result("short steps 2 threads", b / 20, a / 20, "Python loop of step()", ratios, ">= 1.8",
                   "64 simulators x 500 particles, 1 step per call")]


def fig_density(repeats: int) -> list[Result]:
    sims = [open_water(128, 500, seed) for seed in range(64)]
    for sim in sims:
        for _ in range(5):
            sim.step()
    out = np.empty((64, 128, 128))

    def batch() -> None:
        for _ in range(10):
            _native.density_many(sims, out=out)

    def loop() -> None:
        for _ in range(10):
            for k, sim in enumerate(sims):
                out[k] = sim.get_normalized_density()

    b, a, ratios = interleaved(timed(batch), timed(loop), repeats, True)
    return [result("density 2 threads", b / 10, a / 10, "Python loop into one array", ratios, ">= 1.7",
                   f"64 simulators on 128^2, smoothed, {_native.thread_count()} pool threads")]


def fig_clone(repeats: int) -> list[Result]:
    sim = open_water(512, 100_000, 3)
    sim.step()

    def copy_fields() -> None:
        for name in PROPERTIES:
            np.array(getattr(sim, name))

    b, a, ratios = interleaved(timed(lambda: _native.clone(sim)), timed(copy_fields), repeats, False)
    return [result("clone 1e5 on 512^2", b, a, "np.array of the 8 properties", ratios, "<= 3",
                   "ratio = clone time / copy time")]


FIGURES = {"steps": fig_steps, "short": fig_short_steps, "density": fig_density, "clone": fig_clone}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    parser.add_argument("--only", default="", help=f"comma-separated subset of: {','.join(FIGURES)}")
    parser.add_argument("--json", type=Path, default=RESULTS / "batch.json")
    args = parser.parse_args()
    chosen = [name for name in FIGURES if not args.only or name in args.only.split(",")]
    repeats = 5 if args.quick else 11
    load = os.getloadavg()
    if load[0] > 0.5 * (os.cpu_count() or 1):
        print(f"warning: load average {load[0]:.1f} on {os.cpu_count()} cores; the figures will be noisy",
              file=sys.stderr)
    results: list[Result] = []
    for name in chosen:
        with Silenced():
            results.extend(FIGURES[name](repeats))
    head = f"{'figure':24s} {'batch':>10s} {'baseline':>10s} {'ratio':>7s} {'range':>13s} {'target':>8s}  met"
    print(head)
    print("-" * len(head))
    for r in results:
        print(f"{r.name:24s} {r.batch_ms:8.3f}ms {r.baseline_ms:8.3f}ms {r.ratio:7.2f} "
              f"{r.ratio_low:6.2f}-{r.ratio_high:<6.2f} {r.target:>8s}  {'yes' if r.met else 'NO'}")
    report = {"python": platform.python_version(), "numpy": np.__version__, "cpu_count": os.cpu_count(),
              "pool_threads": _native.thread_count(), "load_average_at_start": load,
              "repeats": repeats, "figures": [asdict(r) for r in results]}
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
