"""Stranding in a run: the default by kind of run, the scenario key, the option and the keyword, and the
particles released, afloat, stranded and gone at each kept frame in the record and the data file."""

from __future__ import annotations

import numpy as np
import pytest

import kalvora
from golden_scenarios import Fd1Capture
from helpers import run_cli
from kalvora_tools.run import kept_steps, run
from kalvora_tools.scenario import Scenario, ScenarioError


@pytest.fixture(scope="module")
def onshore_file(tmp_path_factory):
    """Hourly currents over the Strait of Dover setting east-south-east, onto the French coast."""
    fd = pytest.importorskip("forcing_data")

    def onshore(lat, lon, hours, kind):
        return (1.0 if kind == "east" else -0.6) + 0.0 * (lat + lon + hours)

    path = tmp_path_factory.mktemp("coast") / "onshore.nc"
    fd.forecast(field=onshore, hours=np.arange(0.0, 13.0), lats=np.arange(50.6, 51.41, 0.05),
                lons=np.arange(0.9, 2.11, 0.05)).to_netcdf(path)
    return path


def onshore_scenario(path, **more) -> Scenario:
    return Scenario(region="dover-strait", sources_deg=[(51.02, 1.45)], number_of_sources=1, dt="20min",
                    duration="8h", flow=4.0, source_fuel=60, max_contamination_value=1000,
                    forcing={"files": [str(path)], "diffusivity": 1.0}, **more)


@pytest.fixture(scope="module")
def stranded_run(onshore_file):
    return run(onshore_scenario(onshore_file), every=4)


@pytest.mark.parametrize(
    ("values", "mode"),
    [
        ({}, "stay-afloat"),
        ({"stranding": "stop"}, "stop"),
        ({"region": "dover-strait"}, "stay-afloat"),
        ({"region": "dover-strait", "start": "2026-03-01T06:00Z"}, "stop"),
        ({"region": "dover-strait", "duration": "6h"}, "stop"),
        ({"region": "dover-strait", "duration": "6h", "stranding": "stay-afloat"}, "stay-afloat"),
        ({"region": "dover-strait", "forcing": {"diffusivity": 1.0}}, "stop"),
        ({"region": "dover-strait", "start": "2026-03-01T06:00Z", "backward": True}, "stay-afloat"),
        ({"region": "dover-strait", "start": "2026-03-01T06:00Z", "backward": True, "stranding": "stop"}, "stop"),
    ],
    ids=["cell units", "asked for", "a place alone", "a place with a start", "a place with a duration",
         "turned off", "a diffusivity in m2/s", "backward", "backward, asked for"],
)
def test_stranding_stops_particles_by_default_only_in_physical_units(values, mode):
    assert Scenario(**values).validate().stranding_mode == mode


def test_a_run_in_physical_units_strands_and_counts_every_particle(stranded_run):
    r = stranded_run
    assert r.stranding == "stop"
    assert r.steps.tolist() == kept_steps(24, 4).tolist()
    for name in ("released", "afloat", "stranded", "gone"):
        values = getattr(r, name)
        assert values.dtype == np.int64 and values.shape == r.steps.shape
    assert np.array_equal(r.afloat + r.stranded + r.gone, r.released)
    assert np.array_equal(r.afloat + r.stranded, r.counts)
    # the source releases 4 a step from its point (flow 4) from the start until its fuel of 60 is spent
    assert r.released.tolist() == [4, 20, 36, 52, 60, 60, 60]
    assert r.stranded[-1] > 0 and (np.diff(r.stranded) >= 0).all()
    assert r.coast_stranded.sum() == r.stranded[-1]
    # a stranded particle stays put: the last frame holds each coast cell's count, on water
    cells = r.positions_at(-1).astype(int)
    assert (r.grid[cells[:, 0], cells[:, 1]] == 1).all()
    hit = r.coast_stranded > 0
    assert ((r.coast_first_step >= 0) == hit).all()
    assert np.allclose(r.coast_first_seconds[hit], r.coast_first_step[hit] * 1200.0)
    assert np.isnan(r.coast_first_seconds[~hit]).all()


def test_stay_afloat_keeps_the_run_the_core_alone_makes(onshore_file, stranded_run):
    scenario = onshore_scenario(onshore_file, stranding="stay-afloat")
    r = run(scenario, every=4)
    assert r.stranded.tolist() == [0] * 7 and not r.coast_stranded.any()
    assert np.array_equal(r.afloat + r.gone, r.released)
    assert not np.array_equal(r.positions_at(-1), stranded_run.positions_at(-1))
    # the keyword overrides the scenario either way
    assert run(scenario, every=4, stranding="stop").stranded.tolist() == stranded_run.stranded.tolist()


def test_a_cell_unit_run_is_the_plain_simulator_step_for_step():
    scenario = Scenario(map="cove", steps=15, seed=3, flow=4.0)
    record = run(scenario, every=5)
    with Fd1Capture():
        sim = kalvora.kalvora(scenario.grid(), **scenario.keywords())
        sim.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
        for _ in range(15):
            sim.step()
    assert record.positions_at(-1).tobytes() == sim.contamination_position.T.copy().tobytes()
    assert record.stranding == "stay-afloat" and not record.stranded.any()


@pytest.mark.parametrize("bad", ["drift", "STOP", 1, True])
def test_a_bad_stranding_is_refused(bad):
    with pytest.raises(ScenarioError, match='stranding must be "stop" or "stay-afloat"'):
        Scenario(stranding=bad).validate()
    with pytest.raises(ScenarioError, match="stranding must be"):
        run(Scenario(map="cove", steps=1), stranding=bad)


def test_the_scenario_file_says_stranding(tmp_path):
    scenario = Scenario(map="cove", steps=3, stranding="stop")
    file = tmp_path / "s.toml"
    scenario.save(file)
    assert 'stranding = "stop"' in file.read_text()
    assert Scenario.load(file).stranding_mode == "stop"
    file.write_text('map = "cove"\nstranding = "sink"\n')
    with pytest.raises(ScenarioError, match="stranding must be"):
        Scenario.load(file)


def test_the_data_file_holds_the_particle_budget_on_time(stranded_run, tmp_path):
    pytest.importorskip("xarray")
    from kalvora_tools.datasets import to_dataset

    ds = to_dataset(stranded_run)
    names = ["particles_released", "particles_afloat", "particles_stranded", "particles_gone"]
    for name in names:
        # CF-1.8 knows no 64-bit integers; counts that fit are written as 32-bit ones
        assert ds[name].dims == ("time",) and ds[name].dtype == np.int32
    released, afloat, stranded, gone = (ds[name].values for name in names)
    assert np.array_equal(afloat + stranded + gone, released)
    assert ds.attrs["stranding"] == "stop"
    assert int(ds["coast_stranded"].sum()) == stranded[-1]
    assert ds["first_stranding_time"].attrs["units"] == ds["time"].attrs["units"]


@pytest.mark.parametrize(("option", "stranded"), [("stop", True), ("stay-afloat", False)])
def test_the_command_takes_stranding_and_writes_the_counts(onshore_file, tmp_path, capfd, option, stranded):
    xr = pytest.importorskip("xarray")
    config = tmp_path / "s.toml"
    onshore_scenario(onshore_file).validate().save(config)
    code, out, err = run_cli(["--config", config, "--stranding", option, "--out", tmp_path, "--name", "c",
                              "--no-png", "--no-gif", "--format", "netcdf", "-q"], capfd)
    assert code == 0, err
    with xr.open_dataset(tmp_path / "c.nc") as ds:
        assert (int(ds["particles_stranded"][-1]) > 0) == stranded
        assert ds.attrs["stranding"] == option


def test_the_command_refuses_a_bad_stranding(capfd):
    code, _, err = run_cli(["--map", "cove", "--stranding", "sink"], capfd)
    assert code == 2 and "--stranding" in err and "Traceback" not in err


def test_releases_are_counted_and_strand_like_emitted_particles(onshore_file):
    """Particles put in by releases (one replacing the reset's particles, one later over a window) are
    counted as released and afloat, and strand at the coast as the emitted ones do."""
    from kalvora_tools.releases import Release

    scenario = Scenario(region="dover-strait", dt="20min", duration="8h", start="2026-03-01T00:00Z",
                        forcing={"files": [str(onshore_file)], "diffusivity": 1.0}, release=[
                            Release(particles=150, at=(51.02, 1.45), radius="2km"),
                            Release(particles=60, at=(51.0, 1.5), time="2026-03-01T01:00Z", until="2026-03-01T03:00Z"),
                        ])
    r = run(scenario, every=2)
    assert r.stranding == "stop"
    assert r.released[0] == 150 and r.released[-1] == 210 == r.release_counts[-1]
    np.testing.assert_array_equal(r.afloat + r.stranded + r.gone, r.released)
    assert r.stranded[-1] > 0  # the onshore current puts released particles on the coast
    assert (np.diff(r.released) >= 0).all()
