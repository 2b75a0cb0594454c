"""Cell centres in degrees, exactly: the centre of cell (k, j) is the k-th latitude and the j-th longitude
that the grid states, for the map's corners and middle, in memory and in the written file."""

from __future__ import annotations

import numpy as np
import pytest

from kalvora_tools.forcing.plan import positions_lat_lon
from kalvora_tools.places.grid import Box, GeoGrid
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario

BOXES = [
    pytest.param(Box(50.0, 50.5, -0.3, 0.3, cell_km=2.0), id="across-the-meridian"),
    pytest.param(Box(-34.2, -33.7, 18.2, 18.9, cell_km=1.5), id="southern"),
    pytest.param(Box(69.0, 69.3, 17.5, 18.4, cell_km=3.0), id="far-north"),
    pytest.param(Box(10.0, 10.05, 179.9, 179.99, cell_km=0.7), id="near-the-date-line"),
]


def cells(grid: GeoGrid) -> list[tuple[int, int]]:
    """The four corners, the middle, and the cells beside the corners."""
    last_x, last_y = grid.rows - 1, grid.cols - 1
    picked = [(0, 0), (0, last_y), (last_x, 0), (last_x, last_y), (grid.rows // 2, grid.cols // 2),
              (min(1, last_x), min(1, last_y)), (max(last_x - 1, 0), max(last_y - 1, 0))]
    return sorted(set(picked))


@pytest.mark.parametrize("box", BOXES)
def test_the_centre_of_each_cell_is_its_row_latitude_and_column_longitude(box):
    grid = GeoGrid.of(box)
    assert grid.rows >= 3 and grid.cols >= 3
    latitudes, longitudes = grid.latitudes(), grid.longitudes()
    south, north, west, east = grid.bounds()
    # the first and last centres lie half a cell inside the grid's edges
    assert latitudes[0] == pytest.approx(north - grid.dlat / 2, abs=1e-12)
    assert latitudes[-1] == pytest.approx(south + grid.dlat / 2, abs=1e-12)
    assert longitudes[0] == pytest.approx(west + grid.dlon / 2, abs=1e-12)
    assert longitudes[-1] == pytest.approx(east - grid.dlon / 2, abs=1e-12)
    for k, j in cells(grid):
        lat, lon = positions_lat_lon(grid, np.array([[k + 0.5, j + 0.5]]))
        assert lat[0] == pytest.approx(latitudes[k], abs=1e-12) and lon[0] == pytest.approx(longitudes[j], abs=1e-12)
        assert grid.centre_of(k, j) == pytest.approx((latitudes[k], longitudes[j]), abs=1e-12)
        assert grid.cell_of(latitudes[k], longitudes[j]) == (k, j)
        # a cell's north-west corner is half a cell north and west of its centre, and still in the cell
        corner_lat, corner_lon = positions_lat_lon(grid, np.array([[float(k), float(j)]]))
        assert corner_lat[0] == pytest.approx(latitudes[k] + grid.dlat / 2, abs=1e-12)
        assert corner_lon[0] == pytest.approx(longitudes[j] - grid.dlon / 2, abs=1e-12)


@pytest.mark.parametrize("writer", ["dataset", "netcdf"])
def test_particle_degrees_in_the_file_follow_the_cell_centres_it_states(tmp_path, writer):
    """Every particle's latitude and longitude in the file is where its cell position lies between the
    file's own cell-centre coordinates: a half-cell shift of either shows at once."""
    xr = pytest.importorskip("xarray")
    from kalvora_tools import datasets
    from kalvora_tools.outputs import netcdf

    scenario = Scenario(region="dover-strait", sources_deg=[(51.0, 1.45)], number_of_sources=1, steps=6, seed=3)
    record = run(scenario, every=2)
    if writer == "dataset":
        ds = datasets.to_dataset(record)
    else:
        pytest.importorskip("netCDF4")
        ds = xr.load_dataset(netcdf.save_netcdf(record, tmp_path / "run.nc"))
    lat, lon = ds["latitude"].values, ds["longitude"].values
    grid = scenario.geo_map().grid
    np.testing.assert_allclose(lat, grid.latitudes(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(lon, grid.longitudes(), rtol=0, atol=1e-12)
    x, y = ds["particle_x"].values, ds["particle_y"].values
    assert x.size > 10
    # centre of row k is lat[k]; a position x lies (x - 0.5) rows south of the first centre
    want_lat = lat[0] + (x - 0.5) * (lat[1] - lat[0])
    want_lon = lon[0] + (y - 0.5) * (lon[1] - lon[0])
    np.testing.assert_allclose(ds["particle_latitude"].values, want_lat, rtol=0, atol=1e-9)
    np.testing.assert_allclose(ds["particle_longitude"].values, want_lon, rtol=0, atol=1e-9)
