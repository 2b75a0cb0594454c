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
  with np.array (ratio of times, target <= 3);
- scaling: 64 simulators of 500 particles, one step per call, step_many on 2, T = min(8, cores) and all
  cores' threads against step_many on 1 thread (speedup, target at T >= 0.5 T); every repeat starts
  from the same snapshots (open water loses particles over its edges) and the thread counts take turns;
- dispatch: the time of one step_many call on 64 one-particle simulators at 1, 2, T and all threads
  (target at T <= 10 us; the 1-thread figure is the same work with nothing handed out);
- restore: restore() of a 10^5-particle snapshot of a 512 x 512 map against a NumPy copy of the
  snapshot's bytes (ratio of times, target <= 3);
- density_into: density_into() of a 4096 x 4096 map into a reused buffer against zero-filling that
  buffer (ratio of times, target <= 3), and density_many into a reused (64, 256, 256) buffer at 1, 2, T
  and all threads against one thread;
- independent: two Python threads each calling step_many on 8 simulators of their own (4000 particles,
  20 steps, T // 2 threads each) at the same time, against the same two calls one after the other
  (speedup; independent batches hold no lock in common, so it nears 2 where the cores are free).

OpenBLAS's own idle threads spin beside the pool's: they are kept to one unless OPENBLAS_NUM_THREADS says.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys
import threading
import time
from dataclasses import asdict, dataclass
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import kalvora  # noqa: E402
from kalvora_tools import _native  # noqa: E402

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


def thread_counts() -> list[int]:
    """1, 2, T = min(8, cores) and every core, each once."""
    cores = len(os.sched_getaffinity(0))
    return sorted({1, min(2, cores), min(8, cores), cores})


def per_call(call, calls: int, repeats: int, prepare=None) -> float:
    """The best time of one call, in seconds, over repeats of `calls` calls (other work only slows it);
    `prepare` (untimed) runs before each repeat."""
    best = float("inf")
    for _ in range(repeats):
        if prepare is not None:
            prepare()
        start = time.perf_counter()
        for _ in range(calls):
            call()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def per_call_at(sims, counts: list[int], calls: int, repeats: int) -> dict[int, float]:
    """The best time of one step_many call at each thread count. Open water loses particles over its
    edges step by step, so every repeat starts from the same snapshots, and the thread counts take turns
    (each sees the same machine and the same particles)."""
    start = [_native.snapshot(sim) for sim in sims]

    best = dict.fromkeys(counts, float("inf"))
    for _ in range(repeats):
        for threads in counts:
            def fresh() -> None:
                sims[:] = [_native.restore(data) for data in start]
                # untimed: a restored simulator's first step touches its fresh memory
                _native.step_many(sims, 1, threads)

            best[threads] = min(best[threads], per_call(lambda: _native.step_many(sims, 1, threads), calls, 1, fresh))
    return best


def over_threads(times: dict[int, float], row, with_one: bool = True) -> list[Result]:
    """One figure a thread count from the best time of a call at each (``times``, by thread count):
    ``row(threads, seconds, seconds on one thread, at_t)``, where ``at_t`` marks T = min(8, cores), the count
    a figure's target is for; without the 1-thread figure when ``with_one`` is False (a ratio of 1 by itself)."""
    t = min(8, len(os.sched_getaffinity(0)))
    return [row(threads, took, times[1], threads == t) for threads, took in times.items() if with_one or threads > 1]


def fig_scaling(repeats: int) -> list[Result]:
    sims = [open_water(128, 500, seed) for seed in range(64)]

    def row(threads: int, many: float, one: float, at_t: bool) -> Result:
        return result(f"scaling {threads} threads", many, one, "step_many on 1 thread", [one / many],
                      f">= {0.5 * threads:.1f}" if at_t else ">= 0",
                      f"64 x 500 particles, 1 step per call; load {os.getloadavg()[0]:.1f}")

    # 20 calls a repeat: the particles fall by about 5 % over them
    return over_threads(per_call_at(sims, thread_counts(), 20, 3 * repeats), row, with_one=False)


def fig_dispatch(repeats: int) -> list[Result]:
    sims = [open_water(16, 1, seed) for seed in range(64)]

    def row(threads: int, call: float, one: float, at_t: bool) -> Result:
        # the "ratio" column holds the call's time in microseconds, against the target in microseconds
        return result(f"dispatch {threads} threads", call, one, "1 thread (us)", [call * 1e6],
                      "<= 10" if at_t else "<= 1e9",
                      f"64 one-particle simulators, one call; ratio = us per call; load {os.getloadavg()[0]:.1f}")

    return over_threads(per_call_at(sims, thread_counts(), 200, 3 * repeats), row)


def fig_restore(repeats: int) -> list[Result]:
    sim = open_water(512, 100_000, 3)
    sim.step()
    data = _native.snapshot(sim)
    raw = np.frombuffer(data, np.uint8)
    b, a, ratios = interleaved(timed(lambda: _native.restore(data)), timed(lambda: raw.copy()), repeats, False)
    return [result("restore 1e5 on 512^2", b, a, "NumPy copy of the bytes", ratios, "<= 3",
                   f"{len(data) / 2**20:.1f} MiB snapshot; ratio = restore / copy")]


def fig_density_into(repeats: int) -> list[Result]:
    side = 4096
    sim = kalvora.kalvora(np.ones((side, side), np.int32), _dt=1.0, _number_of_sources=2000,
                          _max_contamination_value=BIG_CAP, _source_fuel=0, _random_seed=5)
    sim.reset()
    sim.step()
    out = np.empty((side, side))
    out.fill(0.0)  # its pages are there before the first timing
    b, a, ratios = interleaved(timed(lambda: _native.density_into(sim, out)), timed(lambda: out.fill(0.0)),
                               max(3, repeats // 2), False)
    figures = [result("density_into 4096^2", b, a, "zero-fill of the buffer", ratios, "<= 3",
                      "2000 particles, smoothed; ratio = density_into / fill")]
    sims = [open_water(256, 500, seed) for seed in range(64)]
    for each in sims:
        each.step()
    many = np.zeros((64, 256, 256))
    saved = _native.thread_count()
    try:
        times = {}
        for threads in thread_counts():
            _native.set_thread_count(threads)
            times[threads] = per_call(lambda: _native.density_many(sims, out=many), 20, repeats)
    finally:
        _native.set_thread_count(saved)

    def row(threads: int, took: float, one: float, at_t: bool) -> Result:
        return result(f"density_many {threads} thr", took, one, "density_many on 1 thread", [one / took], ">= 0",
                      f"64 on 256^2 into one buffer; load {os.getloadavg()[0]:.1f}")

    return figures + over_threads(times, row, with_one=False)


def fig_independent(repeats: int) -> list[Result]:
    """Two Python threads, each calling step_many on simulators of its own at T // 2 threads, against the
    same two calls one after the other: independent batches share no lock, so they overlap."""
    t = min(8, len(os.sched_getaffinity(0)))
    half = max(1, t // 2)
    start = [_native.snapshot(open_water(256, 4000, seed)) for seed in range(16)]
    groups: list[list[kalvora.kalvora]] = [[], []]

    def fresh() -> None:
        for k, group in enumerate(groups):
            group[:] = [_native.restore(data) for data in start[8 * k : 8 * k + 8]]
            _native.step_many(group, 1, half)  # untimed: the fresh memory's first touch

    def one(group: list[kalvora.kalvora]) -> None:
        _native.step_many(group, 20, half)

    def together() -> None:
        other = threading.Thread(target=one, args=(groups[1],))
        other.start()
        one(groups[0])
        other.join()

    def in_turn() -> None:
        one(groups[0])
        one(groups[1])

    b, a, ratios = interleaved(timed(together, fresh), timed(in_turn, fresh), repeats, True)
    return [result("independent 2 callers", b, a, "the same calls in turn", ratios, ">= 0",
                   f"2 threads x 8 sims x 4000 particles x 20 steps at {half} threads each; "
                   f"load {os.getloadavg()[0]:.1f}")]


FIGURES = {"steps": fig_steps, "short": fig_short_steps, "density": fig_density, "clone": fig_clone,
           "scaling": fig_scaling, "dispatch": fig_dispatch, "restore": fig_restore, "density_into": fig_density_into,
           "independent": fig_independent}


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
              "usable_cores": len(os.sched_getaffinity(0)), "load_average_at_end": os.getloadavg(),
              "pool_threads": _native.thread_count(), "load_average_at_start": load,
              "repeats": repeats, "figures": [asdict(r) for r in results]}
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
