"""kalvora-run's memory estimate against the memory real runs take.

    python bench/memory.py            # five runs, about a minute; JSON to bench/results/memory.json
    python bench/memory.py --large    # adds the 5000 x 5000 map with default options (about 40 s more)

Each run is a separate kalvora-run process; its peak resident memory is the kernel's figure for the
child (ru_maxrss). The estimate is what kalvora-run plans with (kalvora_tools.budget), which must be
an upper bound: the last column is peak / estimate and should stay below 1.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from kalvora_tools import budget

HERE = Path(__file__).resolve().parent


def map_file(folder: Path, rows: int, cols: int) -> Path:
    path = folder / f"sea{rows}x{cols}.csv"
    if not path.exists():
        path.write_text(("1," * (cols - 1) + "1\n") * rows)
    return path


def measure(args: list[str]) -> tuple[int, float]:
    """Peak resident bytes and seconds of one kalvora-run process."""
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "kalvora_tools", *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    error = process.stderr.read().decode() if process.stderr else ""
    if status != 0:
        raise SystemExit(f"kalvora-run {' '.join(args)} failed: {error[-2000:]}")
    return usage.ru_maxrss * 1024, seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--large", action="store_true", help="add the 5000 x 5000 map")
    parser.add_argument("--json", type=Path, default=HERE / "results" / "memory.json")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        cases = [
            ("bay, default options", [], (180, 180), 200, None),
            ("cove, 2000 steps, every step kept", ["--map", "cove", "--steps", "2000", "--every", "1"], (100, 100), 2000, 1),
            ("1000 x 1000 map", ["--map", str(map_file(folder, 1000, 1000))], (1000, 1000), 200, None),
            ("3000 x 5 map", ["--map", str(map_file(folder, 3000, 5))], (3000, 5), 200, None),
            ("2000 x 2000 map", ["--map", str(map_file(folder, 2000, 2000))], (2000, 2000), 200, None),
        ]
        if options.large:
            cases.append(("5000 x 5000 map", ["--map", str(map_file(folder, 5000, 5000))], (5000, 5000), 200, None))
        rows = []
        print(f"{'run':38} {'frames':>7} {'estimate':>11} {'peak RSS':>11} {'seconds':>8} {'peak/est':>9}")
        for name, args, (x, y), steps, every in cases:
            shape = budget.Run(x, y, 3, 1000, steps)
            chosen, _ = budget.plan(shape, budget.DEFAULT_BUDGET, every)
            estimate = budget.estimate(shape, chosen).total
            peak, seconds = measure([*args, "--out", str(folder / "out"), "-q"])
            rows.append({"run": name, "frames": budget.kept_count(steps, chosen), "estimate": estimate,
                         "peak_rss": peak, "seconds": round(seconds, 2), "ratio": round(peak / estimate, 3)})
            print(f"{name:38} {rows[-1]['frames']:>7} {budget.format_size(estimate):>11} "
                  f"{budget.format_size(peak):>11} {seconds:>8.1f} {peak / estimate:>9.2f}")
    options.json.parent.mkdir(parents=True, exist_ok=True)
    options.json.write_text(json.dumps({"budget": budget.DEFAULT_BUDGET, "runs": rows}, indent=2) + "\n")
    if any(row["ratio"] > 1 for row in rows):
        raise SystemExit("a run took more memory than its estimate")


if __name__ == "__main__":
    main()
