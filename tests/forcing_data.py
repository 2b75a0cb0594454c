"""Small CF forecasts for the forcing tests: a field linear in latitude, longitude and time, written in
the many ways real files come (descending latitudes, 0..360 longitudes, packed shorts, knots ...)."""

from __future__ import annotations

import numpy as np
import xarray as xr

from kalvora_tools.places.grid import Box, GeoGrid

BOX = Box(50.0, 50.5, -0.3, 0.3, cell_km=2.0)  # across the prime meridian, so 0..360 files wrap
LATS = np.arange(49.5, 51.01, 0.25)
LONS = np.arange(-1.0, 1.01, 0.25)
HOURS = np.array([0.0, 1.0, 2.0, 3.0])
START = "2026-03-01T00:00Z"


def linear(lat, lon, hours, kind):
    """The plain field in m/s: east and north components, linear in each coordinate."""
    if kind == "east":
        return 0.2 + 0.3 * (lat - 50.0) - 0.1 * lon + 0.05 * hours
    return -0.1 + 0.2 * (lat - 50.0) + 0.4 * lon - 0.02 * hours


def grid():
    return GeoGrid.of(BOX)


def forecast(kind: str = "current", names=None, hours=HOURS, field=linear, lats=LATS, lons=LONS) -> xr.Dataset:
    """A plain CF dataset: float m s-1, ascending 1-D coordinates, times in seconds since the start."""
    names = names or ({"current": ("eastward_sea_water_velocity", "northward_sea_water_velocity"),
                       "wind": ("eastward_wind", "northward_wind")}[kind])
    t, la, lo = np.meshgrid(hours, lats, lons, indexing="ij")
    data = {}
    for (component, standard), var in zip((("east", names[0]), ("north", names[1])), ("u", "v")):
        data[var] = xr.Variable(("time", "lat", "lon"), field(la, lo, t, component),
                                {"standard_name": standard, "units": "m s-1"})
    coords = {
        "time": xr.Variable(("time",), hours * 3600.0, {"standard_name": "time", "units": "seconds since 2026-03-01 00:00:00",
                                                     "calendar": "standard"}),
        "lat": xr.Variable(("lat",), lats, {"standard_name": "latitude", "units": "degrees_north"}),
        "lon": xr.Variable(("lon",), lons, {"standard_name": "longitude", "units": "degrees_east"}),
    }
    return xr.Dataset(data, coords)


def variant(ds: xr.Dataset, how: str) -> xr.Dataset:
    """The same field written another way."""
    ds = ds.copy(deep=True)
    if how == "descending-lat":
        return ds.isel(lat=slice(None, None, -1))
    if how == "lon-0-360":
        lon = ds["lon"].values % 360.0
        ds = ds.assign_coords(lon=xr.Variable(("lon",), lon, ds["lon"].attrs))
        return ds.sortby("lon")
    if how == "hours-since":
        ds["time"] = xr.Variable(("time",), ds["time"].values / 3600.0 + 6.0,
                                 {"standard_name": "time", "units": "hours since 2026-02-28 18:00"})
        return ds
    if how in ("knots", "cm/s"):
        factor = 1852.0 / 3600.0 if how == "knots" else 0.01
        for var in ("u", "v"):
            ds[var] = ds[var] / factor
            ds[var].attrs = {"standard_name": ds[var].attrs.get("standard_name"), "units": how}
        return _standard(ds)
    if how == "depth":
        layers = []
        for k in range(3):  # the depths below: the surface level (0.5 m) is the second
            layers.append(ds[["u", "v"]] * (1.0 if k == 1 else 7.0))
        deep = xr.concat(layers, dim="depth")
        deep = deep.assign_coords(depth=xr.Variable(("depth",), [10.0, 0.5, 30.0], {"positive": "down", "units": "m"}))
        for var in ("u", "v"):
            deep[var].attrs = ds[var].attrs
        return deep.transpose("time", "depth", "lat", "lon")
    raise ValueError(how)


def _standard(ds):
    ds["u"].attrs["standard_name"] = "eastward_sea_water_velocity"
    ds["v"].attrs["standard_name"] = "northward_sea_water_velocity"
    return ds


def write_packed(ds: xr.Dataset, path) -> None:
    """As 16-bit integers with scale_factor/add_offset and a _FillValue."""
    encoding = {var: {"dtype": "int16", "scale_factor": 1e-4, "add_offset": 0.1, "_FillValue": np.int16(-32767)}
                for var in ("u", "v")}
    ds.to_netcdf(path, encoding=encoding)
