"""A spill in the Strait of Dover driven by a forecast: writes a small CF forecast of its own (an eddy, a
tide and a wind that veers from south-west to north-west), runs 24 hours on it and draws the tracks.

    pip install '.[forcing,cli]'        # in the kalvora checkout
    python examples/forecast_drift.py            # writes forecast.nc and forecast_drift.png here
    python examples/forecast_drift.py --out DIR

The forecast is made up, but shaped like a real one: hourly, on a 0.02 degree grid, currents and 10 m
winds under their CF standard names, times in hours since the forecast's start.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np

START = "2026-03-01T06:00Z"
SOURCE = (51.02, 1.45)  # latitude, longitude: mid-strait, south-west of the Varne bank


def write_forecast(path: Path, hours: int = 30) -> None:
    """Currents (an eddy over a tide along the strait) and a wind that veers at hour 12, as CF NetCDF."""
    import xarray as xr

    lats = np.arange(50.6, 51.41, 0.02)
    lons = np.arange(0.9, 2.11, 0.02)
    t, la, lo = np.meshgrid(np.arange(hours, dtype=float), lats, lons, indexing="ij")
    # the eddy: solid rotation near its centre, fading away from it (0.4 m/s at its rim)
    dy_km = (la - 51.1) * 111.2
    dx_km = (lo - 1.7) * 111.2 * math.cos(math.radians(51.0))
    r = np.hypot(dx_km, dy_km)
    swirl = 0.4 * np.exp(1.0 - r / 8.0) * r / 8.0 / np.maximum(r, 1e-9)
    tide = 0.8 * np.cos(2.0 * math.pi * t / 12.42)  # M2, along the strait (towards the north-east on the flood)
    east = -swirl * dy_km + tide * math.cos(math.radians(35.0))
    north = swirl * dx_km + tide * math.sin(math.radians(35.0))
    veer = np.clip((t - 12.0) / 3.0, 0.0, 1.0)  # south-westerly 8 m/s, veering to north-westerly 10 m/s
    wind_east = 8.0 * (1.0 - veer) * math.sin(math.radians(45.0)) + 10.0 * veer * math.sin(math.radians(135.0))
    wind_north = 8.0 * (1.0 - veer) * math.cos(math.radians(45.0)) + 10.0 * veer * math.cos(math.radians(135.0))
    dims = ("time", "lat", "lon")

    def var(values, standard):
        return xr.Variable(dims, values.astype(np.float32), {"standard_name": standard, "units": "m s-1"})

    ds = xr.Dataset(
        {
            "uo": var(east, "eastward_sea_water_velocity"),
            "vo": var(north, "northward_sea_water_velocity"),
            "u10": var(wind_east + 0.0 * t, "eastward_wind"),
            "v10": var(wind_north + 0.0 * t, "northward_wind"),
        },
        {
            "time": ("time", np.arange(hours, dtype=float), {"standard_name": "time", "units": "hours since 2026-03-01 06:00"}),
            "lat": ("lat", lats, {"standard_name": "latitude", "units": "degrees_north"}),
            "lon": ("lon", lons, {"standard_name": "longitude", "units": "degrees_east"}),
        },
        {"Conventions": "CF-1.8", "title": "made-up forecast for the forecast_drift example"},
    )
    ds.to_netcdf(path)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--out", type=Path, default=Path("."))
    parser.add_argument("--hours", default="24h", help="how long to run (a duration: 24h, 90min ...)")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)

    from kalvora_tools.forcing import ForcingSpec
    from kalvora_tools.forcing.plan import positions_lat_lon
    from kalvora_tools.run import run
    from kalvora_tools.scenario import Scenario

    forecast = args.out / "forecast.nc"
    write_forecast(forecast)
    scenario = Scenario(
        region="dover-strait",
        sources_deg=[SOURCE],
        number_of_sources=1,
        start=START,
        dt="15min",
        duration=args.hours,
        flow=0.5,
        source_fuel=40,
        max_contamination_value=50,
        forcing=ForcingSpec(files=[str(forecast)], diffusivity=2.0),
        seed=3,
    )
    record = run(scenario, every=4)  # a frame an hour
    grid = scenario.geo_map().grid
    print(f"{record.alive[-1]} particles after {scenario.steps} steps of 15 min")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(7.5, 5.0))
    south, north, west, east = grid.bounds()
    axes.imshow(record.grid == 0, cmap="Greys", vmin=0, vmax=1.6, extent=(west, east, south, north), origin="upper")
    hours = record.seconds / 3600.0
    shading = plt.Normalize(0.0, float(hours[-1]))
    for frame in range(record.frames):
        lat, lon = positions_lat_lon(grid, record.positions_at(frame))
        dots = axes.scatter(lon, lat, s=3, c=np.full(lat.size, hours[frame]), cmap="viridis", norm=shading)
    axes.plot(SOURCE[1], SOURCE[0], "r*", markersize=12, label="release")
    axes.set_aspect(1.0 / math.cos(math.radians(51.0)))
    axes.set_xlabel("longitude (degrees east)")
    axes.set_ylabel("latitude (degrees north)")
    axes.set_title(f"Strait of Dover from {START}: 24 h on a forecast", wrap=True)
    figure.colorbar(dots, ax=axes, shrink=0.85, label="hours since the release")
    axes.legend(loc="lower right")
    picture = args.out / "forecast_drift.png"
    figure.savefig(picture, dpi=110, bbox_inches="tight")
    print(f"wrote {forecast} and {picture}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
