"""Build times of real-coastline maps (kalvora_tools.places.coastline), JSON to bench/results/geo.json.

    python bench/geo.py              # a 300 x 300 map of 3 km cells over the North Sea, 3 repeats
    python bench/geo.py --repeats 5 --cells 300 --cell-km 3

Figures (best of the repeats, median kept too), each against its target:
- mask_read: one streaming pass over the packed land mask that keeps only the box's rows and columns
  (this is the "loading" of the mask: a build never unpacks or keeps the whole mask);
- build_loaded: the map built from that window (projection, sub-sampling, threshold); target < 2 s;
- build_uncached: a whole uncached build, mask pass and map file included;
- build_cached: the same build again, answered from the on-disk cache; target < 0.1 s;
- peak_mb: the most memory (tracemalloc) an uncached build takes at once.
Needs the [geo] extra. The cache goes to a temporary folder, so your own cache is left alone.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import tempfile
import time
import tracemalloc
from pathlib import Path

from kalvora_tools.places import coastline
from kalvora_tools.places.grid import EARTH_RADIUS_KM, Box, GeoGrid, parse_lat_lon

HERE = Path(__file__).resolve().parent


def timed(action, repeats: int) -> dict[str, float]:
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        samples.append(time.perf_counter() - start)
    return {"best_s": min(samples), "median_s": statistics.median(samples)}


def square_box(lat: float, lon: float, cells: int, cell_km: float) -> Box:
    half_km = cells * cell_km / 2.0
    dlat = math.degrees(half_km / EARTH_RADIUS_KM)
    dlon = math.degrees(half_km / (EARTH_RADIUS_KM * math.cos(math.radians(lat))))
    return Box(lat - dlat, lat + dlat, lon - dlon, lon + dlon, cell_km)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cells", type=int, default=300, help="cells to a side")
    parser.add_argument("--cell-km", type=float, default=3.0)
    parser.add_argument("--centre", default="54.5,3.0", help="LAT,LON of the box's centre")
    parser.add_argument("--json", type=Path, default=HERE / "results" / "geo.json")
    args = parser.parse_args(argv)
    lat, lon = parse_lat_lon(args.centre)
    box = square_box(lat, lon, args.cells, args.cell_km)
    grid = GeoGrid.of(box)

    with tempfile.TemporaryDirectory() as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        figures: dict[str, dict[str, float]] = {}
        figures["mask_read"] = timed(lambda: coastline.read_mask_windows([grid.mask_window()]), args.repeats)
        (window,) = coastline.read_mask_windows([grid.mask_window()])
        figures["build_loaded"] = timed(lambda: grid.water_from(window), args.repeats)
        figures["build_uncached"] = timed(lambda: coastline.build(box, cache=False).file.unlink(), args.repeats)
        coastline.build(box)
        figures["build_cached"] = timed(lambda: coastline.build(box).load(), max(args.repeats, 10))
        for file in Path(cache).rglob("*.csv"):
            file.unlink()
        tracemalloc.start()
        coastline.build(box)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()

    targets = {"build_loaded": 2.0, "build_cached": 0.1}
    result = {
        "box": box.to_dict(),
        "shape": list(grid.shape),
        "samples_per_cell": grid.samples_per_side() ** 2,
        "mask_rows_read": grid.mask_window()[1] + 1,
        "figures": figures,
        "peak_mb": peak / 1e6,
        "targets_s": targets,
        "met": {name: figures[name]["best_s"] < limit for name, limit in targets.items()},
    }
    print(f"{grid.rows} x {grid.cols} cells of {box.cell_km:g} km around {lat:g},{lon:g} "
          f"({grid.samples_per_side() ** 2} samples per cell)")
    for name, figure in figures.items():
        target = f"  (target < {targets[name]:g} s: {'met' if result['met'][name] else 'NOT met'})" if name in targets else ""
        print(f"{name:15} best {figure['best_s'] * 1000:8.1f} ms   median {figure['median_s'] * 1000:8.1f} ms{target}")
    print(f"peak memory of an uncached build: {peak / 1e6:.1f} MB (the whole mask unpacked is 933 MB)")
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(result, indent=2) + "\n")
    return 0 if all(result["met"].values()) else 1


if __name__ == "__main__":
    raise SystemExit(main())
