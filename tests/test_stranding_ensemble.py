"""Ensembles at the coast: the probability that a particle strands in each cell and the earliest step one
did, as exact sums that neither the executor nor the merge order can change."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("xarray")

from kalvora_tools.ensemble import Ensemble, run_ensemble  # noqa: E402
from kalvora_tools.ensemble import executors as ex  # noqa: E402
from kalvora_tools.ensemble.reduce import Tally, merge  # noqa: E402
from kalvora_tools.ensemble.result import _plan  # noqa: E402
from kalvora_tools.run import run  # noqa: E402
from test_stranding_run import onshore_file, onshore_scenario  # noqa: E402, F401

MEMBERS = 5


@pytest.fixture(scope="module")
def ensemble(onshore_file):  # noqa: F811
    scenario = onshore_scenario(onshore_file)
    scenario.duration = "6h"
    scenario.forcing = {"files": [str(onshore_file)], "diffusivity": 100.0}  # members spread apart
    return Ensemble(scenario, members=MEMBERS, base_seed=11)


@pytest.fixture(scope="module")
def serial(ensemble):
    return run_ensemble(ensemble, every=6, executor="serial", progress=False)


def test_the_probability_and_first_step_are_those_of_the_members_run_alone(ensemble, serial):
    firsts = []
    for index in range(MEMBERS):
        record = run(ensemble.member(index).scenario(ensemble.scenario), every=6)
        assert record.stranding == "stop"
        firsts.append(record.coast_first_step)
    firsts = np.array(firsts)
    hit = (firsts >= 0).sum(axis=0)
    assert ((hit > 0) & (hit < MEMBERS)).any()  # some cells are hit by some members only
    assert np.array_equal(serial.stranding_probability, (hit / MEMBERS).astype(np.float32))
    earliest = np.where(hit > 0, np.where(firsts >= 0, firsts, np.iinfo(np.int32).max).min(axis=0), -1)
    assert np.array_equal(serial.first_stranding_step, earliest)
    # a cell is hit only on water
    assert (serial.grid[serial.stranding_probability > 0] == 1).all()


def test_merge_order_does_not_change_the_coast_sums(ensemble):
    plan = _plan(ensemble, 6, (0.1,), (50.0,), 8)
    parts = ex.run_members(ensemble, plan, range(MEMBERS))
    assert any(p.stranded_cells.size for p in parts)
    a = merge(parts)
    b = merge([merge([parts[4], parts[1]]), parts[2], merge([parts[0], parts[3]])])
    dense = Tally(plan)
    dense.add_all(parts[::-1])
    c = dense.partial()
    for name in ("stranded_cells", "stranded_members", "stranded_steps"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes() == getattr(c, name).tobytes(), name
    assert int(a.stranded_members.max()) <= MEMBERS


def test_threads_give_the_serial_coast(ensemble, serial):
    threads = run_ensemble(ensemble, every=6, executor="threads", workers=2, progress=False)
    assert threads.stranding_probability.tobytes() == serial.stranding_probability.tobytes()
    assert threads.first_stranding_step.tobytes() == serial.first_stranding_step.tobytes()


def test_the_ensemble_file_holds_the_coast(serial):
    ds = serial.to_xarray()
    assert ds.attrs["stranding"] == "stop"
    on_water = np.where(serial.grid == 1, serial.stranding_probability, np.nan)  # NaN on land, as every grid
    assert np.array_equal(ds["stranding_probability"].values, on_water, equal_nan=True)
    hit = serial.first_stranding_step >= 0
    seconds = ds["first_stranding_time"].values
    assert np.allclose(seconds[hit], serial.first_stranding_step[hit] * 1200.0) and np.isnan(seconds[~hit]).all()


def test_an_ensemble_in_cell_units_strands_nothing():
    from kalvora_tools.scenario import Scenario

    result = run_ensemble(Ensemble(Scenario(map="cove", steps=20, flow=4.0), members=3), every=10, executor="serial",
                          progress=False)
    assert not result.stranding_probability.any() and (result.first_stranding_step == -1).all()


@pytest.mark.parametrize(("option", "said"), [("stop", True), ("stay-afloat", False)])
def test_the_command_says_where_members_stranded(onshore_file, tmp_path, capfd, option, said):  # noqa: F811
    from helpers import run_cli

    config = tmp_path / "s.toml"
    onshore_scenario(onshore_file).validate().save(config)
    code, out, err = run_cli(["--config", config, "--members", "3", "--executor", "serial", "--stranding", option,
                              "--out", tmp_path, "--no-png", "--no-gif"], capfd)
    assert code == 0, err
    assert ("coast cells where particles stranded:" in out) == said
