"""Ensembles on a forecast: members draw the wind drift factor and the forcing's time offset, and every
executor gives the same bytes."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from kalvora_tools.ensemble import Ensemble, EnsembleError, run_ensemble  # noqa: E402
from kalvora_tools.scenario import Scenario  # noqa: E402


def dover_forecast(path):
    """Hourly currents and winds over the Strait of Dover region (a shipped map: no land mask needed)."""

    def swirl(lat, lon, hours, kind):
        if kind == "east":
            return 0.5 * np.sin(3.0 * lat) + 0.1 * hours
        return 0.4 * np.cos(4.0 * lon) - 0.05 * hours

    lats, lons = np.arange(50.6, 51.41, 0.05), np.arange(0.9, 2.11, 0.05)
    hours = np.arange(0.0, 7.0)
    data = fd.forecast(field=swirl, hours=hours, lats=lats, lons=lons)
    wind = fd.forecast("wind", field=swirl, hours=hours, lats=lats, lons=lons).rename(u="uw", v="vw")
    data.merge(wind).to_netcdf(path)


@pytest.fixture(scope="module")
def ensemble(tmp_path_factory):
    path = tmp_path_factory.mktemp("forcing") / "dover.nc"
    dover_forecast(path)
    scenario = Scenario(region="dover-strait", sources_deg=[(51.02, 1.45)], number_of_sources=1, dt="20min",
                        duration="3h", flow=4.0, source_fuel=60, max_contamination_value=20,
                        forcing={"files": [str(path)], "diffusivity": 1.0})
    perturb = {"wind_drift_factor": (0.01, 0.05), "time_offset": (0.0, 3600.0)}
    return Ensemble(scenario, members=6, base_seed=5, perturb=perturb)


@pytest.fixture(scope="module")
def serial(ensemble):
    return run_ensemble(ensemble, every=3, executor="serial", progress=False)


def data_of(result):
    return {name: value.tobytes() for name, value in result.data_variables().items()}


@pytest.mark.parametrize(("executor", "workers"), [("threads", 2), ("processes", 2)])
def test_every_executor_gives_the_serial_bytes(ensemble, serial, executor, workers):
    assert data_of(run_ensemble(ensemble, every=3, executor=executor, workers=workers, progress=False)) == data_of(serial)


def test_members_draw_the_forcing_and_it_changes_the_result(ensemble, serial):
    members = [ensemble.member(i) for i in range(6)]
    drift = np.array([m.wind_drift_factor for m in members])
    offset = np.array([m.time_offset for m in members])
    assert ((0.01 <= drift) & (drift <= 0.05)).all() and drift.std() > 0
    assert ((0.0 <= offset) & (offset <= 3600.0)).all()
    assert members[2].scenario(ensemble.scenario).forcing.time_offset == offset[2]
    unperturbed = Ensemble(ensemble.scenario, members=6, base_seed=5)
    assert [m.seed for m in map(unperturbed.member, range(6))] == [m.seed for m in members]
    assert data_of(run_ensemble(unperturbed, every=3, executor="serial", progress=False)) != data_of(serial)


def test_forcing_perturbations_need_a_forcing():
    with pytest.raises(EnsembleError, match="needs wind or currents from a forcing"):
        Ensemble(Scenario(map="cove"), members=2, perturb={"time_offset": (0.0, 60.0)}).validate()


@pytest.mark.dask
def test_dask_gives_the_serial_bytes(ensemble, serial):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as cluster:
        on_dask = run_ensemble(ensemble, every=3, executor="dask", address=cluster.scheduler_address, progress=False)
    assert on_dask.executor == "dask" and data_of(on_dask) == data_of(serial)


def test_the_memory_estimate_holds_the_frames_the_members_read_ahead(ensemble, monkeypatch):
    """Each member's check reads its frames ahead into the sampler the members share; the budget's
    count of the forcing's reads (with the members' range of time offsets) must hold all of them,
    also when blocks read as the run goes are shorter than the run."""
    from kalvora_tools.forcing import onto
    from kalvora_tools.forcing.plan import drive_for, forcing_bytes

    monkeypatch.setattr(onto, "BLOCK_FRAMES", 2)
    ensemble.validate()
    samplers = set()
    for i in range(ensemble.members):
        drive = drive_for(ensemble.member(i).scenario(ensemble.scenario))
        assert drive is not None
        samplers.update(id(sampler) for _, sampler, _ in drive.groups)
        sampler = drive.groups[0][1]
    assert len(samplers) == 1
    # runs of 3 h from offsets of 0 .. 1 h: more frames than a block of two
    assert sampler.first == 0 and sampler.block.shape[0] >= 4
    held = sampler.block.nbytes + sampler.block_points.nbytes
    assert held <= forcing_bytes(ensemble.scenario, ensemble.perturb["time_offset"])
