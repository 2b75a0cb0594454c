"""Geographic output of runs on real places: CF latitude/longitude in NetCDF, ticks and a scale bar in PNGs."""

from __future__ import annotations

import math

import numpy as np
import pytest

from kalvora_tools.cli import main as cli
from kalvora_tools.outputs import netcdf, pictures
from kalvora_tools.places import regions
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")

MID_STRAIT = (51.0, 1.45)


@pytest.fixture(scope="module")
def dover_file(tmp_path_factory):
    out = tmp_path_factory.mktemp("dover")
    args = ["--region", "dover-strait", "--source-deg", "51.0,1.45", "--steps", "6", "--out", str(out), "-q", "--no-gif"]
    assert cli.main(args) == 0
    return out


def test_netcdf_carries_cf_latitude_and_longitude_of_every_cell(dover_file):
    grid = regions.region("dover-strait").grid
    with xr.open_dataset(dover_file / "dover-strait.nc") as ds:
        for name in ("density", "density_plain", "land_mask", "current_x"):
            # the grids lie on latitude and longitude themselves, so a plot is north up in degrees
            assert ds[name].dims[-2:] == ("latitude", "longitude"), name
        assert not {"x", "y", "crs"} & set(ds.variables)
        lat, lon = ds["latitude"], ds["longitude"]
        assert (lat.dims, lon.dims) == (("latitude",), ("longitude",))
        assert (lat.attrs["standard_name"], lat.attrs["units"]) == ("latitude", "degrees_north")
        assert (lon.attrs["standard_name"], lon.attrs["units"]) == ("longitude", "degrees_east")
        np.testing.assert_allclose(lat.values, grid.latitudes())
        np.testing.assert_allclose(lon.values, grid.longitudes())
        assert np.all(np.diff(lat.values) < 0) and np.all(np.diff(lon.values) > 0), "north up, columns east"
        assert 50.7 < lat.min() < lat.max() < 51.3 and 1.0 < lon.min() < lon.max() < 2.0
        for name, standard in (("particle_latitude", "latitude"), ("particle_longitude", "longitude")):
            assert ds[name].attrs["standard_name"] == standard
        # the source given in degrees sits in the cell whose centre is within half a cell of it
        x, y = int(ds["source_x"][0]), int(ds["source_y"][0])
        assert abs(float(lat[x]) - MID_STRAIT[0]) <= grid.dlat / 2
        assert abs(float(lon[y]) - MID_STRAIT[1]) <= grid.dlon / 2
        attrs = ds.attrs
        assert attrs["map_source"] == "region dover-strait" and attrs["cell_km"] == 0.5
        assert "equirectangular" in attrs["projection"] and "northern edge" in attrs["projection"]
        assert attrs["geospatial_lat_units"] == "degrees_north"
        assert math.isclose(attrs["geospatial_lat_max"], grid.bounds()[1])
        # the scenario stored in the file runs the same place again
        assert Scenario.from_toml(attrs["scenario"]).region == "dover-strait"


def test_netcdf_marks_latitude_and_longitude_as_coordinates_in_the_file(dover_file):
    with netCDF4.Dataset(dover_file / "dover-strait.nc") as nc:
        assert nc["density"].dimensions == ("time", "latitude", "longitude")
        # the particles are points with their own time and place, not on the latitude/longitude grid
        assert nc["particle_x"].coordinates == "particle_time particle_latitude particle_longitude"
        assert nc["latitude"].units == "degrees_north" and nc["longitude"].units == "degrees_east"


def test_plot_of_a_region_run_is_north_up_in_degrees(dover_file):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    with xr.open_dataset(dover_file / "dover-strait.nc") as ds:
        axes = Figure().add_subplot()
        ds.density.isel(time=-1).plot(ax=axes)
        assert axes.get_ylabel().startswith("latitude") and axes.get_xlabel().startswith("longitude")
        bottom, top = axes.get_ylim()
        assert bottom < top and 50.7 < bottom < top < 51.3


@pytest.mark.parametrize(("place", "units", "factor"), [
    (dict(map="cove"), "s-1", 1.0),
    (dict(region="dover-strait", sources_deg=[MID_STRAIT]), "m s-1", 500.0),  # cells of 0.5 km
])
def test_fields_are_saved_with_their_units(place, units, factor):
    record = run(Scenario(steps=1, **place))
    ds = netcdf.to_dataset(record)
    for name, field in (("current_x", record.current_x), ("current_y", record.current_y)):
        assert ds[name].attrs["units"] == units
        np.testing.assert_allclose(ds[name].values, field * factor)
    assert ds["wind_x"].attrs["units"] == units and float(ds["wind_x"]) == pytest.approx(record.wind[0] * factor)


def test_cf_reader_finds_latitude_and_longitude(dover_file):
    pytest.importorskip("cf_xarray")
    with xr.open_dataset(dover_file / "dover-strait.nc") as ds:
        # the grid's and the particles' own
        assert sorted(ds.cf.coordinates["latitude"]) == ["latitude", "particle_latitude"]
        assert sorted(ds.cf.coordinates["longitude"]) == ["longitude", "particle_longitude"]
        assert ds.cf.standard_names["latitude"] == ["latitude", "particle_latitude"]
        assert ds["density"].cf["latitude"].name == "latitude"


def test_npz_carries_latitude_and_longitude(tmp_path):
    record = run(Scenario(region="cape-peninsula", sources_deg=[(-33.85, 18.45)], steps=2))
    with np.load(netcdf.save_npz(record, tmp_path / "cape.npz")) as data:
        grid = regions.region("cape-peninsula").grid
        np.testing.assert_allclose(data["latitude"], grid.latitudes())
        np.testing.assert_allclose(data["longitude"], grid.longitudes())
        assert data["latitude"].max() < -33.5


def test_synthetic_maps_get_no_geography():
    ds = netcdf.to_dataset(run(Scenario(map="cove", steps=2)))
    assert not {"latitude", "longitude", "crs"} & set(ds.variables)
    assert not any("grid_mapping" in ds[name].attrs for name in ds.data_vars)
    assert not {"cell_km", "projection", "geospatial_lat_min"} & set(ds.attrs)
    assert ds.attrs["map_source"] == "cove"


# -- pictures ---------------------------------------------------------------------------------------


def test_png_axes_show_degrees_and_a_scale_bar():
    pytest.importorskip("matplotlib")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar

    grid = regions.region("cape-peninsula").grid
    figure = Figure()
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.imshow(np.zeros(grid.shape), extent=(-0.5, grid.cols - 0.5, grid.rows - 0.5, -0.5))
    pictures.decorate_axes(axes, grid)
    figure.canvas.draw()
    lat_c, lon_c = grid.centre
    xlabels = [t.get_text() for t in axes.get_xticklabels()]
    ylabels = [t.get_text() for t in axes.get_yticklabels()]
    assert xlabels and all(text.endswith("\N{DEGREE SIGN}E") for text in xlabels), xlabels
    assert ylabels and all(text.endswith("\N{DEGREE SIGN}S") for text in ylabels), ylabels
    # every tick sits where its label's latitude or longitude is on the map
    for position, text in zip(axes.get_xticks(), xlabels):
        lon = lon_c + (position + 0.5 - grid.cols / 2) * grid.dlon
        assert lon == pytest.approx(float(text.rstrip("\N{DEGREE SIGN}E")), abs=1e-9)
    for position, text in zip(axes.get_yticks(), ylabels):
        lat = lat_c + (grid.rows / 2 - position - 0.5) * grid.dlat
        assert lat == pytest.approx(-float(text.rstrip("\N{DEGREE SIGN}S")), abs=1e-9)
    # down the axis (rows growing) the labels go south
    top_down = [text for _, text in sorted(zip(axes.get_yticks(), ylabels))]
    assert [-float(t.rstrip("\N{DEGREE SIGN}S")) for t in top_down] == sorted(
        (-float(t.rstrip("\N{DEGREE SIGN}S")) for t in ylabels), reverse=True)
    (bar,) = [a for a in axes.artists if isinstance(a, AnchoredSizeBar)]
    label = bar.txt_label.get_text()
    km = float(label.split()[0])
    assert label == f"{km:g} km" and km in (10.0, 20.0)  # the map is about 100 km wide
    (rectangle,) = bar.size_bar.get_children()
    assert rectangle.get_width() == pytest.approx(km / grid.box.cell_km)


@pytest.mark.parametrize(("width", "bar"), [(7.0, 1.0), (100.0, 20.0), (140.0, 20.0), (260.0, 50.0), (775.0, 100.0)])
def test_scale_bar_lengths_are_round(width, bar):
    assert pictures._nice_km(width) == bar


def test_png_of_a_region_run_is_written(dover_file):
    Image = pytest.importorskip("PIL.Image")
    with Image.open(dover_file / "dover-strait.png") as image:
        assert image.format == "PNG" and image.size[0] > 400
