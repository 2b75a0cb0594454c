"""Cost of wind and currents from data (kalvora_tools.forcing), JSON to bench/results/forcing.json.

    python bench/forcing.py                    # both parts
    python bench/forcing.py --skip-memory      # the speed part alone

Speed: a 300 x 300 map of 1 km cells on the globe (all water, so no land mask is needed), 1,000 and
10,000 particles, an hourly forcing of currents and winds on a 1/20 degree grid in one file, steps of
15 minutes. The field update (reading, interpolation in time and space, conversion, the write into the
simulator) is timed against the step itself, over the same steps, in wall-clock time and in the
thread's CPU time, with the part spent reading the file's frames apart, and the frames of the whole
run read before it starts apart too (--no-preload reads blocks as the run goes instead); targets: update <= 1 x step at
1,000 particles, <= 0.5 x step at 10,000. The update is also timed with the cells shared out on 1, 2 and
T = min(8, usable cores) threads of the batch engine's pool (Drive.threads), against the step on one thread.
The whole-field write is timed at 1, 2 and all usable threads.

Memory: a forcing file of about 2 GB (float32, chunks of one time and 250 x 250 points) is written a
time slice at a time, then a run in a child process drives a 300 x 300 map through all its hours; the
child's peak resident memory is the figure (target < 500 MB). The file is deleted afterwards.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# OpenBLAS's own idle threads spin beside the pool's: kept to one unless OPENBLAS_NUM_THREADS says
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
START = "2026-03-01T00:00Z"


def box_of(lat: float, lon: float, cells: int, cell_km: float):
    from kalvora_tools.places.grid import EARTH_RADIUS_KM, Box

    half = cells * cell_km / 2.0
    dlat = math.degrees(half / EARTH_RADIUS_KM)
    dlon = math.degrees(half / (EARTH_RADIUS_KM * math.cos(math.radians(lat))))
    return Box(lat - dlat, lat + dlat, lon - dlon, lon + dlon, cell_km)


def write_forecast(path: Path, lats, lons, hours: int, chunk: int, dtype: str = "f4") -> None:
    """Currents and winds on a regular grid, one time slice after another, so memory stays at one slice."""
    import netCDF4

    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("time", hours)
        nc.createDimension("lat", lats.size)
        nc.createDimension("lon", lons.size)
        for name, values, attrs in (
            ("time", np.arange(hours, dtype="f8"), {"standard_name": "time", "units": "hours since 2026-03-01 00:00:00"}),
            ("lat", lats, {"standard_name": "latitude", "units": "degrees_north"}),
            ("lon", lons, {"standard_name": "longitude", "units": "degrees_east"}),
        ):
            var = nc.createVariable(name, "f8", (name,))
            var.setncatts(attrs)
            var[:] = values
        names = {"uo": "eastward_sea_water_velocity", "vo": "northward_sea_water_velocity",
                 "uw": "eastward_wind", "vw": "northward_wind"}
        sizes = (1, min(chunk, lats.size), min(chunk, lons.size))
        variables = {}
        for name, standard in names.items():
            var = nc.createVariable(name, dtype, ("time", "lat", "lon"), chunksizes=sizes)
            var.setncatts({"standard_name": standard, "units": "m s-1"})
            variables[name] = var
        la, lo = np.meshgrid(np.radians(lats), np.radians(lons), indexing="ij")
        for t in range(hours):
            phase = 2.0 * math.pi * t / 12.42  # a tide
            variables["uo"][t] = (0.3 * np.sin(la * 40.0) + 0.2 * math.cos(phase)).astype(dtype)
            variables["vo"][t] = (0.3 * np.cos(lo * 40.0) + 0.1 * math.sin(phase)).astype(dtype)
            variables["uw"][t] = np.full(la.shape, 6.0 - 0.05 * t, dtype=dtype)
            variables["vw"][t] = np.full(la.shape, -2.0 + 0.03 * t, dtype=dtype)


def sim_on(place, particles: int, dt: float, seed: int = 1):
    import kalvora

    rng = np.random.default_rng(seed)
    shape = place.shape
    sources = np.stack([rng.integers(60, shape[0] - 60, particles), rng.integers(60, shape[1] - 60, particles)])
    sim = kalvora.kalvora(np.ones(shape, dtype=np.int32), _dt=dt, _kw=0.0, _kc=1.0, _gamma=0.05, _flow=0.0,
                          _number_of_sources=particles, _max_contamination_value=2**31 - 1, _source_fuel=0,
                          _random_seed=seed)
    sim.reset(_seed=seed, _source_points_pos=sources.astype(np.int32))
    return sim


def speed(args: argparse.Namespace, folder: Path, particles: int) -> dict[str, object]:
    from kalvora_tools.forcing import Drive, Place, onto, open_forcing, parse_start
    from kalvora_tools.places.grid import GeoGrid

    box = box_of(54.5, 3.0, args.cells, 1.0)
    place = Place.of(GeoGrid.of(box))
    step_hours = args.dt / 3600.0
    hours = int(math.ceil(args.steps * step_hours)) + 2
    lats = np.arange(box.lat_min - 0.2, box.lat_max + 0.2, 0.05)
    lons = np.arange(box.lon_min - 0.2, box.lon_max + 0.2, 0.05)
    path = folder / "hourly.nc"
    if not path.exists():
        write_forecast(path, lats, lons, hours, chunk=250)
    # the time spent reading blocks of frames from the file (inside the update), apart
    reading = [0.0]
    block = onto._Sampler._block

    def timed_block(self, k, count):  # type: ignore[no-untyped-def]
        t = time.perf_counter()
        try:
            return block(self, k, count)
        finally:
            reading[0] += time.perf_counter() - t

    onto._Sampler._block = timed_block  # type: ignore[method-assign]
    rounds = []
    by_threads: dict[int, list[dict[str, float]]] = {t: [] for t in update_thread_counts()}
    try:
        for _, threads in [(r, t) for r in range(args.repeats) for t in by_threads]:
            sim = sim_on(place, particles, args.dt)
            drive = Drive(open_forcing(path), place, dt=args.dt, start=parse_start(START))
            drive.threads = threads
            if args.no_preload:
                monkey = onto.PRELOAD_BYTES
                onto.PRELOAD_BYTES = 0
            reading[0] = 0.0
            t = time.perf_counter()
            drive.check(args.steps)  # reads the frames the run spans ahead, when they fit
            preload_s = time.perf_counter() - t
            if args.no_preload:
                onto.PRELOAD_BYTES = monkey
            reading[0] = 0.0
            update_s = step_s = update_cpu = step_cpu = 0.0
            for step in range(1, args.steps + 1):
                t0, c0 = time.perf_counter(), time.thread_time()
                drive.update(sim, step)
                t1, c1 = time.perf_counter(), time.thread_time()
                sim.step()
                t2, c2 = time.perf_counter(), time.thread_time()
                update_s += t1 - t0
                step_s += t2 - t1
                update_cpu += c1 - c0
                step_cpu += c2 - c1
            alive = sim.contamination_position.shape[1]
            figures = {"update_ms": 1e3 * update_s / args.steps, "step_ms": 1e3 * step_s / args.steps, "alive": alive,
                       "read_ms": 1e3 * reading[0] / args.steps, "preload_ms": 1e3 * preload_s,
                       "cpu_ratio": update_cpu / step_cpu if step_cpu > 0 else float("nan")}
            by_threads[threads].append(figures)
            if threads == 1:
                rounds.append(figures)
        # the whole-field write (outputs that show the field, or particles on a quarter of the map) at
        # 1, 2 and every usable thread: the only part of the update that threads
        whole: dict[str, float] = {}
        for threads in thread_counts():
            drive.threads = threads
            drive.write_all(sim, 2)  # the block in memory
            t0 = time.perf_counter()
            for step in range(2, 12):
                drive.write_all(sim, step)
            whole[str(threads)] = 1e3 * (time.perf_counter() - t0) / 10
    finally:
        onto._Sampler._block = block  # type: ignore[method-assign]
    best = min(rounds, key=lambda r: r["update_ms"] / r["step_ms"])
    target = 0.5 if particles >= 10_000 else 1.0
    return {
        "map": f"{place.shape[0]} x {place.shape[1]} cells of 1 km at 54.5N 3E, all water",
        "particles": particles,
        "dt_s": args.dt,
        "steps": args.steps,
        "forcing": f"hourly, {lats.size} x {lons.size} points of 0.05 degrees, currents and winds",
        "update_ms_per_step": best["update_ms"],
        "step_ms": best["step_ms"],
        "ratio": best["update_ms"] / best["step_ms"],
        "ratio_median": statistics.median(r["update_ms"] / r["step_ms"] for r in rounds),
        # the same ratio in the thread's own CPU time: steadier on a machine shared with other work
        "cpu_ratio_median": statistics.median(r["cpu_ratio"] for r in rounds),
        # of the update: reading the file's frames (once per block of frames), and the rest (sampling,
        # conversion and the write, native), each against the step
        "read_ms_per_step": best["read_ms"],
        # reading the frames the run spans before it starts (not in the update), once per run
        "preload_ms_per_run": best["preload_ms"],
        "preloaded": not args.no_preload,
        "ratio_without_reading": (best["update_ms"] - best["read_ms"]) / best["step_ms"],
        "target_ratio": target,
        "whole_field_write_ms_by_threads": whole,
        # the update with the cells shared out on the batch engine's pool (Drive.threads), best of the
        # repeats, against the step of the one-thread rounds (the step itself runs on one thread; the
        # step of the rounds with threads is given too: the pool's threads spin between updates)
        "update_ms_by_threads": {str(t): min(r["update_ms"] for r in runs) for t, runs in by_threads.items()},
        "ratio_by_threads": {str(t): min(r["update_ms"] for r in runs) / best["step_ms"] for t, runs in by_threads.items()},
        "step_ms_by_threads": {str(t): min(r["step_ms"] for r in runs) for t, runs in by_threads.items()},
        "particles_alive_at_end": best["alive"],
    }


def thread_counts() -> list[int]:
    usable = len(os.sched_getaffinity(0))
    return sorted({1, min(2, usable), usable})


def update_thread_counts() -> list[int]:
    """1, 2 and T = min(8, usable cores) threads for the update."""
    usable = len(os.sched_getaffinity(0))
    return sorted({1, min(2, usable), min(8, usable)})


CHILD = """
import resource, sys, time
sys.path.insert(0, {here!r})
from forcing import box_of, sim_on
from kalvora_tools.forcing import Drive, Place, open_forcing, parse_start
from kalvora_tools.places.grid import GeoGrid
place = Place.of(GeoGrid.of(box_of({lat}, {lon}, 300, 3.0)))
sim = sim_on(place, 1000, 3600.0)
drive = Drive(open_forcing({path!r}), place, dt=3600.0, start=parse_start({start!r}))
drive.check({steps})
t = time.perf_counter()
for step in range(1, {steps} + 1):
    drive.update(sim, step)
    sim.step()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, time.perf_counter() - t)
"""


def memory(args: argparse.Namespace, folder: Path) -> dict[str, object]:
    lats = np.linspace(40.0, 65.0, 1000)
    lons = np.linspace(-10.0, 20.0, 1000)
    hours = int(args.gigabytes * 1e9 / (4 * 4 * lats.size * lons.size))
    path = folder / "large.nc"
    t0 = time.perf_counter()
    write_forecast(path, lats, lons, hours, chunk=250)
    written = time.perf_counter() - t0
    size = path.stat().st_size
    code = CHILD.format(here=str(HERE), lat=52.5, lon=5.0, path=str(path), start=START, steps=hours)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    peak_mb, run_s = (float(v) for v in result.stdout.split())
    return {
        "file_gb": size / 1e9,
        "file": f"{hours} hours x {lats.size} x {lons.size} points, 4 float32 variables, chunks (1, 250, 250)",
        "write_s": written,
        "map": "300 x 300 cells of 3 km around 52.5N 5E, 1,000 particles, steps of 1 h through every hour",
        "run_s": run_s,
        "peak_rss_mb": peak_mb,
        "target_mb": 500,
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--cells", type=int, default=300)
    parser.add_argument("--particles", type=int, nargs="+", default=[1000, 10_000])
    parser.add_argument("--dt", type=float, default=900.0)
    parser.add_argument("--steps", type=int, default=96)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--gigabytes", type=float, default=2.0)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--no-preload", action="store_true", help="read blocks of frames during the run, as before")
    parser.add_argument("--skip-speed", action="store_true")
    parser.add_argument("--json", type=Path, default=HERE / "results" / "forcing.json")
    args = parser.parse_args(argv)
    results: dict[str, object] = {"cpus": os.cpu_count(), "usable_cpus": len(os.sched_getaffinity(0)),
                                  "load_average": os.getloadavg(), "peak_rss_parent_mb": 0.0}
    with tempfile.TemporaryDirectory(prefix="kalvora-forcing-bench-") as name:
        folder = Path(name)
        if not args.skip_speed:
            results["speed"] = [speed(args, folder, n) for n in args.particles]
            print(json.dumps(results["speed"], indent=2))
        if not args.skip_memory:
            results["memory"] = memory(args, folder)
            print(json.dumps(results["memory"], indent=2))
    results["peak_rss_parent_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(results, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
