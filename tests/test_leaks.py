"""Leak check: cycles of construct, reset, steps, property reads and density output on a small map,
in a fresh interpreter, must leave the resident memory within a few MB of where it was after a
warm-up. Run by hand for the full check (docs/robustness.md):

    python tests/test_leaks.py --cycles 100000 --warmup 1000
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")
PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def cycle(kalvora, np, grid, seed: int) -> float:
    """One full life of a simulator; returns a number built from every output so nothing is skipped."""
    sim = kalvora.kalvora(grid, _number_of_sources=3, _max_contamination_value=4, _source_fuel=200, _random_seed=seed)
    sim.reset()
    total = 0.0
    for _ in range(4):
        sim.step()
        for name in PROPERTIES:
            total += float(np.asarray(getattr(sim, name)).sum())
        total += float(sim.get_normalized_density().sum())
        total += float(sim.get_normalized_density(False).sum())
    sim.reset(seed + 1, np.array([[2, 3, 4], [5, 6, 7]], dtype=np.int32))
    sim.step()
    total += float(sim.contamination_position.sum())
    return total


def run(cycles: int, warmup: int, every: int) -> dict:
    import numpy as np

    import kalvora

    grid = np.ones((12, 12), dtype=np.int32)
    grid[0, :] = 0
    grid[5, 5] = 0
    checkpoints = []
    start = resident_bytes()
    baseline = None
    for k in range(cycles):
        cycle(kalvora, np, grid, k)
        done = k + 1
        if done == warmup:
            baseline = resident_bytes()
        if done % every == 0 or done == cycles:
            checkpoints.append((done, resident_bytes()))
    final = resident_bytes()
    return {
        "cycles": cycles,
        "warmup": warmup,
        "start_rss": start,
        "rss_after_warmup": baseline,
        "final_rss": final,
        "growth_after_warmup": final - baseline,
        "max_rss_after_warmup": max(r for c, r in checkpoints if c >= warmup),
        "checkpoints": checkpoints,
    }


def test_resident_memory_stays_flat_over_thousands_of_cycles() -> None:
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # the sanitizer holds freed blocks in quarantine, which would look like growth
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    done = subprocess.run(
        [sys.executable, __file__, "--cycles", "5000", "--warmup", "1000", "--every", "500"],
        capture_output=True, text=True, timeout=600, check=False, env=env,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    mb = 1024 * 1024
    # a simulator or a density array lost per cycle would add well over 10 MB over 4000 cycles
    assert figures["growth_after_warmup"] <= 3 * mb, figures
    assert figures["max_rss_after_warmup"] - figures["rss_after_warmup"] <= 3 * mb, figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=1000)
    parser.add_argument("--every", type=int, default=10_000, help="RSS checkpoint interval")
    args = parser.parse_args()
    # the simulator's diagnostics go to fd 1; the result line must stay readable
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        figures = run(args.cycles, args.warmup, args.every)
    finally:
        os.dup2(saved, 1)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
