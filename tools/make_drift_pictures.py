"""Draws the pictures of the drift model guide (docs/guide/drift-model.md) from seeded runs.

    python tools/make_drift_pictures.py     # rewrites docs/guide/drift-*.png (needs matplotlib and the geo extra)

drift-physical.png: 24 h under 0.3 m/s east with K = 10 m2/s on 0.5, 1 and 2 km cells (the same cloud,
whatever the cells), beside the same run with a cap of 5 particles per cell.
drift-releases.png: a point, a disc, a polygon and a continuous release in the Strait of Dover.
drift-backward.png: a cloud released at 12:00 and run forward 6 h, and the same run back 6 h from it.
"""

from __future__ import annotations

import json
import math
import os
import tempfile
from pathlib import Path

import numpy as np

OUT = Path(__file__).resolve().parent.parent / "docs" / "guide"
START = "2026-03-01T06:00Z"
EARTH_M = 6371008.8


def lat_lon(scenario, positions):
    from kalvora_tools.forcing.plan import positions_lat_lon

    return positions_lat_lon(scenario.geo_map().grid, positions)


def physical(plt) -> None:
    from kalvora_tools.forcing.spec import ForcingSpec
    from kalvora_tools.places.grid import Box
    from kalvora_tools.releases import Release
    from kalvora_tools.run import run
    from kalvora_tools.scenario import Scenario

    origin = (45.25, -29.8)
    figure, axes = plt.subplots(1, 4, figsize=(13, 3.4), sharey=True)
    cases = [(0.5, None), (1.0, None), (2.0, None), (0.5, 5)]
    for ax, (cell_km, cap) in zip(axes, cases):
        scenario = Scenario(region=Box(45.0, 45.5, -30.0, -29.0, cell_km=cell_km), dt="15min", duration="24h",
                            start=START, seed=1, max_contamination_value=cap,
                            forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=10.0),
                            release=[Release(particles=2000, at=origin)])
        lat, lon = lat_lon(scenario, run(scenario, every=96).positions_at(-1))
        east = np.radians(lon - origin[1]) * EARTH_M * math.cos(math.radians(origin[0])) / 1000.0
        north = np.radians(lat - origin[0]) * EARTH_M / 1000.0
        ax.scatter(east, north, s=1, alpha=0.4)
        ax.axvline(0.3 * 86.4, color="k", lw=0.8, ls="--")
        ax.set_title(f"{cell_km:g} km cells" + (f", cap {cap}" if cap else ", no cap"), fontsize=10)
        ax.set_xlabel("km east of the release")
        ax.set_xlim(15, 37)
        ax.set_ylim(-11, 11)
        ax.set_aspect("equal")
    axes[0].set_ylabel("km north")
    figure.suptitle("24 h under 0.3 m/s east, K = 10 m²/s (dashed: u·t)", fontsize=11)
    figure.tight_layout()
    figure.savefig(OUT / "drift-physical.png", dpi=90)


def releases(plt, folder: Path) -> None:
    from kalvora_tools.forcing.spec import ForcingSpec
    from kalvora_tools.releases import Release
    from kalvora_tools.run import run
    from kalvora_tools.scenario import Scenario

    polygon = folder / "slick.geojson"
    polygon.write_text(json.dumps({"type": "Polygon", "coordinates": [
        [[1.55, 51.08], [1.65, 51.06], [1.68, 51.10], [1.60, 51.13], [1.55, 51.08]]]}))
    scenario = Scenario(region="dover-strait", dt="15min", duration="3h", start=START, seed=3,
                        forcing=ForcingSpec(current=(0.15, 0.05), diffusivity=1.0),
                        release=[Release(particles=200, at=(50.95, 1.35)),
                                 Release(particles=600, at=(50.90, 1.60), radius="3km"),
                                 Release(particles=600, polygon=str(polygon)),
                                 Release(particles=300, at=(51.02, 1.40), time="2026-03-01T06:00Z",
                                         until="2026-03-01T09:00Z")])
    record = run(scenario, every=12)
    grid = record.grid
    geo = scenario.geo_map().grid
    south, north, west, east = geo.bounds()
    figure, axes = plt.subplots(1, 2, figsize=(11, 5), sharey=True)
    for ax, frame, title in ((axes[0], 0, "at 06:00, as released"), (axes[1], -1, "at 09:00")):
        ax.imshow(grid == 1, cmap="Blues", vmin=-1, vmax=1.5, extent=(west, east, south, north), origin="upper")
        lat, lon = lat_lon(scenario, record.positions_at(frame))
        ax.scatter(lon, lat, s=1, c="crimson")
        ax.set_xlim(1.2, 1.8)
        ax.set_ylim(50.8, 51.2)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("longitude")
    axes[0].set_ylabel("latitude")
    figure.suptitle("a point, a 3 km disc, a polygon and a release over 06:00-09:00 (0.15 m/s east, 0.05 north)",
                    fontsize=10)
    figure.tight_layout()
    figure.savefig(OUT / "drift-releases.png", dpi=90)


def backward(plt) -> None:
    from dataclasses import replace

    from kalvora_tools.forcing.spec import ForcingSpec
    from kalvora_tools.releases import Release
    from kalvora_tools.run import run
    from kalvora_tools.scenario import Scenario

    seen = (50.98, 1.50)
    forward = Scenario(region="dover-strait", dt="15min", duration="6h", start="2026-03-01T12:00Z", seed=5,
                       forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=5.0),
                       release=[Release(particles=1500, at=seen, radius="1km")])
    ahead = run(forward, every=24)
    back = run(replace(forward, backward=True, release=[Release(particles=1500, at=seen, radius="1km")]), every=24)
    geo = forward.geo_map().grid
    south, north, west, east = geo.bounds()
    figure, ax = plt.subplots(figsize=(7, 5))
    ax.imshow(ahead.grid == 1, cmap="Blues", vmin=-1, vmax=1.5, extent=(west, east, south, north), origin="upper")
    for record, colour, label in ((ahead, "crimson", "forward to 18:00"), (back, "darkorange", "back to 06:00: origin")):
        lat, lon = lat_lon(forward, record.positions_at(-1))
        ax.scatter(lon, lat, s=1, c=colour, label=label)
    lat, lon = lat_lon(forward, ahead.positions_at(0))
    ax.scatter(lon, lat, s=1, c="k", label="seen at 12:00")
    ax.set_xlim(1.05, 1.95)
    ax.set_ylim(50.85, 51.15)
    ax.legend(loc="lower right", markerscale=8, fontsize=9)
    ax.set_title("0.3 m/s east, K = 5 m²/s: forward and backward 6 h from a slick seen at 12:00", fontsize=10)
    figure.tight_layout()
    figure.savefig(OUT / "drift-backward.png", dpi=90)


def main() -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.environ.setdefault("XDG_CACHE_HOME", str(Path(tempfile.gettempdir()) / "kalvora-bench-cache"))
    with tempfile.TemporaryDirectory() as folder:
        physical(plt)
        releases(plt, Path(folder))
        backward(plt)
    print(f"wrote {OUT}/drift-physical.png, drift-releases.png, drift-backward.png")


if __name__ == "__main__":
    main()
