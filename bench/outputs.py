"""Where the time of a default ``kalvora-run`` goes: imports, simulation and each output file.

    python bench/outputs.py                # 5 fresh processes, the median of each part, JSON to bench/results/
    python bench/outputs.py --repeats 3 --json out.json

Each repeat runs in a fresh interpreter, so the imports are timed as a user meets them (the files are in the
page cache after the first repeat). The budget that kalvora-run keeps: the three outputs of the default
scenario together cost no more than the simulation plus the one-time import of the libraries they need.
"""

from __future__ import annotations

import argparse
import json
import platform
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

PARTS = ["import kalvora_tools", "import libraries", "simulate", "png", "gif", "netcdf"]

ONE_RUN = r"""
import json, sys, time
from pathlib import Path
out = Path(sys.argv[1])
t = [time.perf_counter()]
from kalvora_tools.cli.main import _start
from kalvora_tools.outputs.netcdf import save_netcdf
from kalvora_tools.outputs.pictures import save_gif, save_png
from kalvora_tools.run import run
from kalvora_tools.scenario import default_scenario
from kalvora_tools.diagnostics import capture_core_output
t.append(time.perf_counter())
import PIL.Image, PIL.ImageDraw, PIL.ImageFont, xarray, netCDF4  # what the three outputs need
t.append(time.perf_counter())
scenario = default_scenario()
with capture_core_output():
    record = run(scenario, every=1, simulator=_start(scenario))
t.append(time.perf_counter())
save_png(record, out / "bay.png"); t.append(time.perf_counter())
save_gif(record, out / "bay.gif"); t.append(time.perf_counter())
save_netcdf(record, out / "bay.nc"); t.append(time.perf_counter())
print(json.dumps([b - a for a, b in zip(t, t[1:])]))
"""


def measure(repeats: int) -> dict[str, list[float]]:
    samples: dict[str, list[float]] = {part: [] for part in PARTS}
    for _ in range(repeats):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run([sys.executable, "-c", ONE_RUN, out], capture_output=True, text=True, check=True)
        for part, seconds in zip(PARTS, json.loads(done.stdout.splitlines()[-1])):
            samples[part].append(seconds)
    return samples


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--json", type=Path, default=HERE / "results" / "outputs.json")
    args = parser.parse_args()
    samples = measure(args.repeats)
    median = {part: statistics.median(values) for part, values in samples.items()}
    outputs = median["png"] + median["gif"] + median["netcdf"]
    budget = median["simulate"] + median["import libraries"]
    print(f"{'part':20} {'median s':>9} {'min s':>7} {'max s':>7}")
    for part, values in samples.items():
        print(f"{part:20} {median[part]:9.3f} {min(values):7.3f} {max(values):7.3f}")
    print(f"outputs together {outputs:.3f} s; budget (simulate + import libraries) {budget:.3f} s: "
          f"{'within' if outputs <= budget else 'OVER'} budget")
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps({
        "python": platform.python_version(),
        "machine": platform.machine(),
        "repeats": args.repeats,
        "samples": samples,
        "median": median,
        "outputs": outputs,
        "budget": budget,
        "within_budget": outputs <= budget,
    }, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
