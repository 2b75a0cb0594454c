"""The cases at the rim of every table, where a fault hides from the cases in the middle: the sensor window
at every edge and corner of the map, cell centres in degrees to the last bit, land in every gridded
variable, offsets that compose with a nonzero base, and both ends of a forcing's time axis for every fill.
"""

from __future__ import annotations

import dataclasses
import datetime as dt

import numpy as np
import pytest

from kalvora_tools import Scenario, run

# -- the sensor window at every edge and corner ------------------------------------------------------

SEA = (12, 14)  # rows (x, north to south) and columns (y, west to east) of an open sea
EDGES = {
    "north": (0, 6), "south": (SEA[0] - 1, 6), "west": (5, 0), "east": (5, SEA[1] - 1),
    "north-west": (0, 0), "north-east": (0, SEA[1] - 1), "south-west": (SEA[0] - 1, 0),
    "south-east": (SEA[0] - 1, SEA[1] - 1),
}


def window_inside(cell: tuple[int, int], radius: int) -> np.ndarray:
    """Which cells of a drone's window lie on the map, from the geometry alone."""
    offsets = np.arange(-radius, radius + 1)
    xs, ys = cell[0] + offsets, cell[1] + offsets
    return ((xs >= 0) & (xs < SEA[0]))[:, None] & ((ys >= 0) & (ys < SEA[1]))[None, :]


@pytest.mark.parametrize("where", EDGES)
def test_the_sensor_window_at_each_edge_and_corner_reads_the_map_as_it_is(where):
    pytest.importorskip("gymnasium")
    pytest.importorskip("pettingzoo")
    from kalvora_tools.rl import SpillSearchEnv
    from test_rl_native import play_single, reference_run

    cell = EDGES[where]
    env = SpillSearchEnv(np.ones(SEA, dtype=np.int32), [cell], launch_radius=0, sensor_radius=2)
    stay = np.zeros((4, 1), dtype=np.int64)  # the drone stays over its source as the spill grows
    native, numpy = play_single(env, 1, stay), reference_run(env, stay)
    inside = window_inside(cell, 2)
    density = env._sim.get_normalized_density(True)
    rows = np.clip(cell[0] + np.arange(-2, 3), 0, SEA[0] - 1)[:, None]
    cols = np.clip(cell[1] + np.arange(-2, 3), 0, SEA[1] - 1)[None, :]
    seen = np.where(inside, np.clip(density[rows, cols], 0.0, 1.0), 0.0).astype(np.float32)
    assert seen.max() > 0.0, "the spill reaches the window"
    for name, trace in (("native", native), ("NumPy", numpy)):
        local = trace[-1][0]["local"][0]  # the one drone's (channel, i, j) window after the last step
        assert np.array_equal(local[2], (~inside).astype(np.float32)), f"{name}: the off-map channel at {where}"
        assert np.array_equal(local[0], seen), f"{name}: the density seen at {where}"
        assert not local[1].any(), f"{name}: no land at sea"
        assert len(trace) == len(stay) + 1


# -- cell centres in degrees --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def region_record():
    scenario = Scenario(region="dover-strait", sources_deg=[(51.05, 1.55)], number_of_sources=1, seed=2, steps=3)
    return run(scenario, every=1)


def centre_cases(shape: tuple[int, int]) -> list[tuple[int, int]]:
    rows, cols = shape
    return [(0, 0), (0, cols - 1), (rows - 1, 0), (rows - 1, cols - 1), (rows // 2, cols // 3)]


@pytest.mark.parametrize("corner", range(5), ids=["north-west", "north-east", "south-west", "south-east", "inside"])
def test_a_particle_at_a_cell_centre_is_at_that_cells_latitude_and_longitude_in_memory_and_in_the_file(
        region_record, corner, tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    from kalvora_tools.datasets import to_dataset
    from kalvora_tools.outputs.netcdf import save_netcdf

    grid = region_record.scenario.geo_map().grid
    k, j = centre_cases(region_record.grid.shape)[corner]
    counts = np.zeros_like(region_record.counts)
    counts[-1] = 1
    record = dataclasses.replace(region_record, positions=np.array([[k + 0.5, j + 0.5]]), counts=counts)
    lat, lon = grid.latitudes()[k], grid.longitudes()[j]
    assert (lat, lon) == grid.centre_of(k, j)
    memory = to_dataset(record)
    with xr.open_dataset(save_netcdf(record, tmp_path / "centre.nc"), decode_times=False) as written:
        for where, ds in (("in memory", memory), ("in the file", written)):
            assert ds.particle_latitude.values.tolist() == [lat], where
            assert ds.particle_longitude.values.tolist() == [lon], where
            assert lat in ds.latitude.values and lon in ds.longitude.values, where


# -- land in every gridded variable -------------------------------------------------------------------

RUN_GRIDS = ["density", "density_plain"]
ENSEMBLE_GRIDS = ["probability_of_presence", "mean_density", "exceedance_probability", "density_percentile",
                  "arrival_probability", "coast_exposure"]
# fields defined on every cell, land included: the currents the run was driven by
EVERYWHERE = {"current_x", "current_y"}


@pytest.fixture(scope="module")
def cove_files(tmp_path_factory):
    pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    from kalvora_tools.ensemble import Ensemble, run_ensemble
    from kalvora_tools.outputs.netcdf import save_ensemble_netcdf, save_netcdf

    folder = tmp_path_factory.mktemp("land")
    scenario = Scenario(map="cove", sources=[(30, 80)], seed=1, steps=6)
    record = run(scenario, every=3)
    result = run_ensemble(Ensemble(scenario, members=3), every=3, executor="serial", progress=False)
    return {"run": save_netcdf(record, folder / "run.nc"), "ensemble": save_ensemble_netcdf(result, folder / "ens.nc"),
            "land": scenario.grid() != 1}


def gridded(ds, shape) -> list[str]:
    """The floating-point variables of a dataset laid over the map (its last two dimensions), as stored
    (an integer grid with a fill value reads back as floats)."""
    return sorted(name for name, v in ds.data_vars.items()
                  if v.ndim >= 2 and v.shape[-2:] == shape and np.issubdtype(v.encoding.get("dtype", v.dtype), np.floating))


def test_the_land_tables_name_every_gridded_variable(cove_files):
    import xarray as xr

    shape = cove_files["land"].shape
    for kind, listed in (("run", RUN_GRIDS), ("ensemble", ENSEMBLE_GRIDS)):
        with xr.open_dataset(cove_files[kind], decode_times=False) as ds:
            assert sorted(set(gridded(ds, shape)) - EVERYWHERE) == sorted(listed), f"a new {kind} grid joins the table"


@pytest.mark.parametrize("kind, name", [("run", n) for n in RUN_GRIDS] + [("ensemble", n) for n in ENSEMBLE_GRIDS])
def test_every_gridded_variable_is_nan_on_land_and_a_number_on_water(cove_files, kind, name):
    import xarray as xr

    land = cove_files["land"]
    with xr.open_dataset(cove_files[kind], decode_times=False) as ds:
        values = ds[name].values
        # the exposure of the coast is a number on the coast's water cells alone
        defined = ds.coast_mask.values == 1 if name == "coast_exposure" else ~land
    assert np.isnan(values[..., land]).all(), f"{kind} {name}: land is NaN at every time"
    assert defined.any() and not np.isnan(values[..., defined]).any(), f"{kind} {name}: water holds numbers"


# -- offsets that compose with a nonzero base ---------------------------------------------------------

BASE = {"kw": 0.37, "kc": 0.81, "gamma": 1.3, "flow": 42.0}  # none is the simulator's default
BASE_FORCING = {"wind": [3.0, -2.0], "wind_drift_factor": 0.025, "time_offset": 1800.0}
RANGES = {"kw": (0.1, 0.2), "kc": (1.5, 2.5), "gamma": (0.2, 0.4), "flow": (5.0, 9.0),
          "wind_drift_factor": (0.01, 0.02), "time_offset": (600.0, 3000.0)}


@pytest.mark.parametrize("perturbed", [None, *RANGES])
def test_a_members_scenario_keeps_the_base_it_does_not_draw_and_adds_its_time_offset(perturbed):
    from kalvora_tools.ensemble import Ensemble

    scenario = Scenario(region="dover-strait", sources_deg=[(51.05, 1.55)], number_of_sources=1, dt="15min",
                        duration="2h", forcing=dict(BASE_FORCING), **BASE).validate()
    ensemble = Ensemble(scenario, members=4, base_seed=3, perturb=None if perturbed is None else {perturbed: RANGES[perturbed]})
    for index in range(4):
        member = ensemble.member(index)
        own = member.scenario(ensemble.scenario)
        for name, base in BASE.items():
            got = getattr(own, name)
            if name == perturbed:
                assert RANGES[name][0] <= got <= RANGES[name][1] and got == getattr(member, name)
            else:
                assert got == base, f"{name} of member {index}"
        drift = own.forcing.wind_drift_factor
        assert drift == (member.wind_drift_factor if perturbed == "wind_drift_factor" else BASE_FORCING["wind_drift_factor"])
        offset = own.forcing.time_offset
        if perturbed == "time_offset":
            assert RANGES["time_offset"][0] <= member.time_offset <= RANGES["time_offset"][1]
            assert offset == BASE_FORCING["time_offset"] + member.time_offset, "the member's offset adds to the scenario's"
        else:
            assert offset == BASE_FORCING["time_offset"]


# -- both ends of a forcing's time axis, for every fill -----------------------------------------------


@pytest.mark.parametrize("end", ["before", "after"])
@pytest.mark.parametrize("fill", ["zero", "nearest"])
def test_a_fill_in_time_takes_the_frame_at_its_own_end_of_the_forcing(fill, end):
    pytest.importorskip("xarray")
    pytest.importorskip("cf_units")
    import forcing_data as fd
    from kalvora_tools.forcing import Drive, Place, open_forcing, parse_start

    place = Place.of(fd.grid())
    start = parse_start(fd.START)
    hours = float(fd.HOURS[0] if end == "before" else fd.HOURS[-1])
    if end == "before":  # the run starts an hour before the first frame
        start, seconds = start - dt.timedelta(hours=1), 0.0
    else:  # an hour past the last frame
        seconds = (hours + 1.0) * 3600.0
    drive = Drive(open_forcing(fd.forecast()), place, dt=900.0, start=start, fill=fill)
    east, north = drive.drift(seconds)
    if fill == "zero":
        want_east = want_north = np.zeros(place.shape)
    else:
        lat, lon = place.latitudes[:, None], place.longitudes[None, :]
        want_east, want_north = fd.linear(lat, lon, hours, "east"), fd.linear(lat, lon, hours, "north")
    np.testing.assert_allclose(east, np.broadcast_to(want_east, place.shape), rtol=0, atol=1e-12)
    np.testing.assert_allclose(north, np.broadcast_to(want_north, place.shape), rtol=0, atol=1e-12)


# -- a threshold met exactly --------------------------------------------------------------------------


def test_a_member_whose_density_equals_a_threshold_exceeds_it():
    """Exceedance is "at least": a cell whose smoothed density is exactly the threshold counts."""
    from kalvora_tools.ensemble import Ensemble, run_ensemble
    from kalvora_tools.run import build_simulator

    base = Scenario(map="cove", sources=[(30, 80)], seed=1, steps=6)
    ensemble = Ensemble(base, members=1)
    own = ensemble.member(0).scenario(ensemble.scenario)
    sim = build_simulator(own)
    sim.reset(_seed=own.seed, _source_points_pos=own.source_matrix())
    for _ in range(own.steps):
        sim.step()
    density = sim.get_normalized_density(True)
    peak = float(density.max())
    assert 0.0 < peak <= 1.0
    result = run_ensemble(ensemble, every=3, executor="serial", progress=False, thresholds=(peak,))
    at = np.unravel_index(int(np.argmax(density)), density.shape)
    assert float(result.exceedance_probability[0, -1][at]) == 1.0


@pytest.mark.parametrize("threshold", [0.25, 0.5, 1.0])
def test_a_cell_whose_density_equals_the_area_threshold_is_covered(threshold):
    from kalvora_tools.summary import summarize

    record = run(Scenario(map="cove", sources=[(30, 80)], seed=1, steps=2), every=1)
    water = np.argwhere(record.grid == 1)
    density = np.zeros_like(record.density)
    for (x, y), value in zip(water[:3], (np.nextafter(np.float32(threshold), np.float32(0)), threshold, threshold)):
        density[-1, x, y] = value  # one just under the threshold, two exactly on it
    assert summarize(dataclasses.replace(record, density=density), threshold=threshold).area_cells == 2
