"""The drift model against analytic drift and spread, point releases, and what releases cost; JSON to
bench/results/drift.json.

    python bench/drift.py            # every figure, about a minute
    python bench/drift.py --quick    # fewer particles

Drift: a box of open water in the North Atlantic on 0.5, 1 and 2 km cells, a uniform current of 0.3 m/s
east, 24 h in steps of 15 min, particles released at one point. Without diffusion the centre must move
u t (target: within 0.5 %); with K = 10 m2/s each axis must spread sqrt(2 K t) (target: within 3 %).

Point release: releases at points drawn over the box; the largest distance of a particle of the first
output from the point asked (target: within 1 m).

Cost: a run whose particles come from a continuous release over the whole run against the same run
whose particles come from the sources' emission (the same number, one source, the same drift and
diffusivity), best of a few repeats of run() each (target: release / emission <= 1.2).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
START = "2026-03-01T00:00Z"
END = "2026-03-02T00:00Z"
EARTH_M = 6371008.8
LAT = (45.0, 45.5)
LON = (-30.0, -29.0)
ORIGIN = (45.25, -29.8)


def scenario(cell_km: float, diffusivity: float, **changes):
    from kalvora_tools.forcing.spec import ForcingSpec
    from kalvora_tools.places.grid import Box
    from kalvora_tools.scenario import Scenario

    values = dict(region=Box(LAT[0], LAT[1], LON[0], LON[1], cell_km=cell_km), dt="15min", duration="24h", start=START,
                  seed=1, forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=diffusivity))
    values.update(changes)
    return Scenario(**values)


def offsets(sc, positions, origin):
    from kalvora_tools.forcing.plan import positions_lat_lon

    lat, lon = positions_lat_lon(sc.geo_map().grid, positions)
    east = np.radians(lon - origin[1]) * EARTH_M * math.cos(math.radians(origin[0]))
    north = np.radians(lat - origin[0]) * EARTH_M
    return east, north


def drift(particles: int) -> list[dict[str, float]]:
    from kalvora_tools.releases import Release
    from kalvora_tools.run import run

    rows = []
    t = 24 * 3600.0
    for cell_km in (0.5, 1.0, 2.0):
        for k in (0.0, 10.0):
            sc = scenario(cell_km, k, release=[Release(particles=particles, at=ORIGIN)])
            record = run(sc, every=96)
            east, north = offsets(sc, record.positions_at(-1), ORIGIN)
            row = {"cell_km": cell_km, "diffusivity": k, "particles": particles,
                   "centroid_east_m": float(east.mean()), "analytic_m": 0.3 * t,
                   "centroid_error_pct": float(100.0 * (east.mean() - 0.3 * t) / (0.3 * t))}
            if k:
                sigma = math.sqrt(2.0 * k * t)
                row.update(std_east_m=float(east.std()), std_north_m=float(north.std()), analytic_std_m=sigma,
                           std_east_error_pct=float(100.0 * (east.std() - sigma) / sigma),
                           std_north_error_pct=float(100.0 * (north.std() - sigma) / sigma))
            rows.append(row)
            print(json.dumps(row))
    return rows


def point_release(count: int) -> dict[str, float]:
    from kalvora_tools.releases import Release
    from kalvora_tools.run import run

    rng = np.random.default_rng(3)
    worst = 0.0
    for cell_km in (0.5, 2.0):
        points = [(float(rng.uniform(45.05, 45.45)), float(rng.uniform(-29.95, -29.05))) for _ in range(count)]
        sc = scenario(cell_km, 1.0, duration="15min", release=[Release(particles=5, at=p) for p in points])
        first = run(sc).positions_at(0)
        for k, point in enumerate(points):
            east, north = offsets(sc, first[5 * k : 5 * k + 5], point)
            worst = max(worst, float(np.hypot(east, north).max()))
    row = {"points": 2 * count, "largest_distance_m": worst}
    print(json.dumps(row))
    return row


def cost(particles: int, repeats: int) -> dict[str, float]:
    from kalvora_tools.releases import Release
    from kalvora_tools.run import run

    steps = 96
    released = scenario(1.0, 10.0, release=[Release(particles=particles, at=ORIGIN, time=START, until=END)])
    # the emission releases about `flow` particles a step from its source
    emitted = scenario(1.0, 10.0, sources_deg=[ORIGIN], number_of_sources=1, source_fuel=particles,
                       flow=particles / (steps - 1) + 1e-6)

    def best(sc) -> tuple[float, int]:
        times = []
        for _ in range(repeats):
            begin = time.perf_counter()
            record = run(sc, every=steps)
            times.append(time.perf_counter() - begin)
        return min(times), int(record.alive[-1])

    run(released, every=steps)  # the box is built and cached, the modules imported
    t_release, n_release = best(released)
    t_emission, n_emission = best(emitted)
    row = {"particles_release": n_release, "particles_emission": n_emission, "release_s": t_release,
           "emission_s": t_emission, "ratio": t_release / t_emission}
    print(json.dumps(row))
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", type=Path, default=HERE / "results" / "drift.json")
    args = parser.parse_args()
    os.environ.setdefault("XDG_CACHE_HOME", str(Path(tempfile.gettempdir()) / "kalvora-bench-cache"))
    results = {
        "drift": drift(4000 if args.quick else 20000),
        "point_release": point_release(20 if args.quick else 100),
        "cost": cost(20000 if args.quick else 100000, 2 if args.quick else 5),
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(results, indent=2) + "\n")
    print(f"wrote {args.json}")


if __name__ == "__main__":
    main()
