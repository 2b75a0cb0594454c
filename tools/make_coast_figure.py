"""Makes the picture of the coast guide (docs/guide/coast.png): a release in the Strait of Dover under a
current setting onto the French coast, the particles afloat and stranded after 8 hours, and the
particles released, afloat, stranded and gone at each kept frame.

    python tools/make_coast_figure.py        # rewrites docs/guide/coast.png (needs xarray and matplotlib)
"""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np
import xarray as xr

from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario

OUT = Path(__file__).resolve().parent.parent / "docs" / "guide" / "coast.png"


def onshore_forecast(path: Path) -> None:
    """Hourly currents of 1 m/s east and 0.6 m/s south over the strait, in CF form."""
    hours = np.arange(0.0, 13.0)
    lats = np.arange(50.6, 51.41, 0.05)
    lons = np.arange(0.9, 2.11, 0.05)
    shape = (hours.size, lats.size, lons.size)
    data = {
        "u": (("time", "lat", "lon"), np.full(shape, 1.0), {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
        "v": (("time", "lat", "lon"), np.full(shape, -0.6), {"standard_name": "northward_sea_water_velocity", "units": "m s-1"}),
    }
    coords = {
        "time": ("time", hours * 3600.0, {"standard_name": "time", "units": "seconds since 2026-03-01 06:00:00"}),
        "lat": ("lat", lats, {"standard_name": "latitude", "units": "degrees_north"}),
        "lon": ("lon", lons, {"standard_name": "longitude", "units": "degrees_east"}),
    }
    xr.Dataset(data, coords).to_netcdf(path)


def main() -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    with tempfile.TemporaryDirectory() as folder:
        forcing = Path(folder) / "onshore.nc"
        onshore_forecast(forcing)
        scenario = Scenario(region="dover-strait", sources_deg=[(51.02, 1.45)], number_of_sources=1, dt="15min",
                            duration="8h", flow=8.0, source_fuel=400, max_contamination_value=10**6, seed=1,
                            forcing={"files": [str(forcing)], "diffusivity": 20.0})
        record = run(scenario, every=4)
    positions = record.positions_at(-1)
    # the last frame holds the particles alive in the order of the simulator; the stranded ones sit still
    hours = record.seconds / 3600.0
    figure, (left, right) = plt.subplots(1, 2, figsize=(10.5, 4.2), gridspec_kw={"width_ratios": [1.15, 1.0]})
    grid = record.grid
    x0, x1 = 45, min(125, grid.shape[0])
    y0, y1 = 50, min(135, grid.shape[1])
    left.imshow(np.where(grid == 1, 0.93, 0.55)[x0:x1, y0:y1], cmap="gray", vmin=0, vmax=1,
                extent=(y0, y1, x1, x0), interpolation="nearest")
    hit = np.argwhere(record.coast_stranded > 0)
    left.scatter(positions[:, 1], positions[:, 0], s=3, color="#1f77b4", label="particles")
    left.scatter(hit[:, 1] + 0.5, hit[:, 0] + 0.5, s=18, color="#d62728", marker="s",
                 label=f"coast cells with stranded particles ({len(hit)})")
    source = record.sources[0]
    left.scatter([source[1] + 0.5], [source[0] + 0.5], s=60, color="black", marker="*", label="release")
    left.set_xlim(y0, y1)
    left.set_ylim(x1, x0)
    left.set_title("after 8 h (stranding = \"stop\")")
    left.set_xlabel("map column (east)")
    left.set_ylabel("map row (south)")
    left.legend(loc="lower left", fontsize=8)
    for values, label, colour in ((record.released, "released", "black"), (record.afloat, "afloat", "#1f77b4"),
                                  (record.stranded, "stranded", "#d62728"), (record.gone, "gone over the edge", "#7f7f7f")):
        right.plot(hours, values, label=label, color=colour, marker="o", markersize=3)
    right.set_xlabel("hours since the release")
    right.set_ylabel("particles")
    right.set_title("afloat + stranded + gone = released")
    right.grid(alpha=0.3)
    right.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(OUT, dpi=90)
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
