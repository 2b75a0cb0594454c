"""Land in every gridded variable: each float grid of the run file and of the ensemble file is NaN on
exactly the land cells (so a plot shows land apart from clean water), on a plain map and on a region."""

from __future__ import annotations

import numpy as np
import pytest

from kalvora_tools.ensemble import Ensemble, run_ensemble
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

# every float variable laid out on the map's cells, by file; each must be NaN on land and a number on water
RUN_GRIDS = ("density", "density_plain")
ENSEMBLE_GRIDS = ("probability_of_presence", "mean_density", "exceedance_probability", "density_percentile",
                  "arrival_probability", "stranding_probability")
PLACES = {
    "cove": dict(map="cove", sources=[(53, 58)], number_of_sources=1),
    "dover": dict(region="dover-strait", sources_deg=[(51.0, 1.45)], number_of_sources=1),
}


@pytest.fixture(scope="module", params=sorted(PLACES))
def files(request, tmp_path_factory):
    from kalvora_tools.outputs import netcdf

    out = tmp_path_factory.mktemp(request.param)
    scenario = Scenario(steps=6, seed=2, flow=3.0, **PLACES[request.param])
    record = run(scenario, every=3)
    result = run_ensemble(Ensemble(scenario, members=3, base_seed=1), every=3, executor="serial", progress=False)
    return {
        "run": netcdf.save_netcdf(record, out / "run.nc"),
        "ensemble": netcdf.save_ensemble_netcdf(result, out / "ensemble.nc"),
    }


def land_and_values(ds, name):
    values, land = xr.broadcast(ds[name], ds["land_mask"])
    return values.values, land.values == 1


def spatial_floats(ds) -> set[str]:
    """The float variables of a file that lie on the map's cells (those sharing the land mask's dims)."""
    cell_dims = set(ds["land_mask"].dims)
    return {name for name, var in ds.data_vars.items()
            if cell_dims <= set(var.dims) and np.issubdtype(var.dtype, np.floating) and name != "land_mask"}


@pytest.mark.parametrize(("kind", "name"), [("run", n) for n in RUN_GRIDS] + [("ensemble", n) for n in ENSEMBLE_GRIDS])
def test_a_gridded_variable_is_nan_on_land_and_a_number_on_water(files, kind, name):
    with xr.open_dataset(files[kind]) as ds:
        values, land = land_and_values(ds, name)
        assert land.any() and (~land).any()
        assert np.isnan(values[land]).all(), f"{name}: land cells hold numbers"
        assert not np.isnan(values[~land]).any(), f"{name}: water cells hold NaN"
        if name in ("density", "density_plain", "probability_of_presence"):
            assert (values[~land] > 0).any()  # the run did put particles on the water


@pytest.mark.parametrize(("kind", "listed"), [("run", RUN_GRIDS), ("ensemble", ENSEMBLE_GRIDS)])
def test_every_float_grid_of_a_file_is_in_the_land_table(files, kind, listed):
    """A new float grid must join the table above (or say here why land may hold numbers in it)."""
    # fields on every cell; NaN off the coast; an integer step with a fill value for cells never reached; the
    # time of the first stranding, NaN where none stranded (seconds that stay numbers on a run without a start)
    exempt = {"current_x", "current_y", "coast_exposure", "first_arrival_step", "first_stranding_step",
              "first_stranding_time"}
    with xr.open_dataset(files[kind]) as ds:
        assert spatial_floats(ds) - exempt == set(listed)
