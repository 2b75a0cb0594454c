"""One resolved setup: once a scenario is resolved, the command, run(), an ensemble's members and an RL
episode run from the setup alone. Each test spoils the caller's scenario object right after it is
resolved (every field replaced by a value that refuses any use) and checks that the run is still the
run of the scenario as it was."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from kalvora_tools.ensemble.result import run_ensemble
from kalvora_tools.ensemble.spec import Ensemble
from kalvora_tools.releases import Release
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario
from kalvora_tools.setup import prepare, resolve


class Asked(AssertionError):
    """Raised by a spoiled scenario's fields: something asked the scenario after it was resolved."""


class Spoiled:
    """A field value that refuses every use a consumer could make of it."""

    def __init__(self, name: str) -> None:
        self.name = name

    def _refuse(self, *args, **kwargs):
        raise Asked(f"the scenario's {self.name} was asked after it was resolved")

    __getattr__ = _refuse
    __bool__ = __int__ = __float__ = __index__ = __len__ = __iter__ = __str__ = __fspath__ = _refuse
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = _refuse
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __neg__ = _refuse
    __getitem__ = __contains__ = __array__ = _refuse

    def __repr__(self) -> str:
        return f"<spoiled {self.name}>"


def spoil(scenario: Scenario) -> None:
    """Replaces every field of ``scenario`` (the caller's object) with a Spoiled value."""
    for field in dataclasses.fields(scenario):
        setattr(scenario, field.name, Spoiled(field.name))


@pytest.fixture(scope="module")
def scenarios(forecast):
    """A run in cell units, and one in physical units on a forecast with a disc released after the start
    (a drive, a start, a schedule, stranding)."""
    return {
        "cells": Scenario(map="cove", sources=[(30, 80), (50, 90)], steps=12, seed=5, flow=3.0),
        "physical": Scenario(region="dover-strait", start="2026-03-01T00:00:00Z", dt="15min", duration="2h",
                             seed=3, forcing={"files": [str(forecast)], "diffusivity": 5.0},
                             release=[Release(particles=40, at=(51.0, 1.45), radius=1500.0),
                                      Release(particles=20, at=(51.02, 1.4),
                                              time="2026-03-01T00:30:00Z")]),
    }


def fresh(scenario: Scenario) -> Scenario:
    from kalvora_tools.forcing.spec import ForcingSpec

    copy = dataclasses.replace(scenario)
    if isinstance(copy.forcing, dict):
        copy.forcing = ForcingSpec.from_dict(copy.forcing)
    return copy


@pytest.mark.parametrize("kind", ["cells", "physical"])
def test_run_steps_its_setup_without_asking_the_scenario(scenarios, kind):
    expected = run(fresh(scenarios[kind]), every=4)
    scenario = fresh(scenarios[kind])
    setup = resolve(scenario)
    spoil(scenario)
    record = run(scenario, every=4, setup=setup)
    np.testing.assert_array_equal(record.positions, expected.positions)
    np.testing.assert_array_equal(record.alive, expected.alive)
    np.testing.assert_array_equal(record.density, expected.density)
    np.testing.assert_array_equal(record.released, expected.released)
    assert record.start == expected.start and record.stranding == expected.stranding
    # the record describes the scenario as it was resolved, not the spoiled object
    assert record.scenario.steps == expected.scenario.steps


@pytest.mark.parametrize("kind", ["cells", "physical"])
def test_a_setup_prepared_and_made_later_runs_as_one_resolved_at_once(scenarios, kind):
    expected = run(fresh(scenarios[kind]), every=6)
    scenario = fresh(scenarios[kind])
    setup = prepare(scenario)
    assert not setup.made
    spoil(scenario)
    record = run(scenario, every=6, setup=setup)  # made here
    np.testing.assert_array_equal(record.positions, expected.positions)


@pytest.mark.parametrize("kind", ["cells", "physical"])
def test_a_made_setup_travels_unmade_and_runs_the_same(scenarios, kind):
    import pickle

    scenario = fresh(scenarios[kind])
    setup = resolve(scenario)
    expected = run(scenario, every=6, setup=setup)
    copy = pickle.loads(pickle.dumps(setup))
    assert copy.made is False and copy.start == scenario.start
    record = run(copy.origin, every=6, setup=copy)
    np.testing.assert_array_equal(record.positions, expected.positions)
    np.testing.assert_array_equal(record.released, expected.released)


def test_the_command_runs_from_the_setup_it_resolved(tmp_path, capfd, monkeypatch, forecast):
    from helpers import run_cli
    from kalvora_tools.cli import plan

    args = ["--region", "dover-strait", "--forcing", forecast, "--start", "2026-03-01T00:00Z", "--dt", "15min",
            "--duration", "2h", "--release", "at=51.0,1.45 particles=30 radius=1km", "--seed", "2",
            "--no-png", "--no-gif", "--format", "npz", "--name", "run"]
    code, out, err = run_cli([*args, "--out", tmp_path / "plain"], capfd)
    assert code == 0, err

    def prepare_then_spoil(scenario, *rest, **keywords):
        setup = prepare(scenario, *rest, **keywords)
        spoil(scenario)
        return setup

    monkeypatch.setattr(plan, "prepare", prepare_then_spoil)
    code, spoiled_out, spoiled_err = run_cli([*args, "--out", tmp_path / "spoiled"], capfd)
    assert code == 0, spoiled_err
    assert spoiled_out.replace("spoiled", "plain") == out
    assert (tmp_path / "spoiled" / "run.npz").read_bytes() == (tmp_path / "plain" / "run.npz").read_bytes()


def _ensemble(scenario: Scenario) -> Ensemble:
    return Ensemble(scenario, members=3, base_seed=4, perturb={"flow": (2.0, 4.0), "kw": (0.3, 0.6)},
                    source_jitter=2)


@pytest.mark.parametrize("executor", ["serial", "threads"])
def test_ensemble_members_derive_from_the_ensembles_setup(scenarios, executor):
    expected = run_ensemble(_ensemble(fresh(scenarios["cells"])), every=4, executor="serial", progress=False)
    scenario = fresh(scenarios["cells"])
    ensemble = _ensemble(scenario).validate()
    spoil(scenario)
    result = run_ensemble(ensemble, every=4, executor=executor, progress=False)
    for name, values in expected.data_variables().items():
        np.testing.assert_array_equal(getattr(result, name), values, err_msg=name)


def test_an_ensemble_on_a_forecast_derives_each_members_drive(forecast):
    scenario = Scenario(region="dover-strait", start="2026-03-01T00:00:00Z", dt="15min", duration="1h", seed=3,
                        forcing={"files": [str(forecast)]}, sources_deg=[(51.0, 1.45)], source_fuel=30)

    def ensemble(s):
        return Ensemble(fresh(s) if s is scenario else s, members=2,
                        perturb={"wind_drift_factor": (0.0, 0.05), "time_offset": (0.0, 1800.0)})

    expected = run_ensemble(ensemble(scenario), every=2, executor="serial", progress=False)
    mine = fresh(scenario)
    spoiled = ensemble(mine).validate()
    spoil(mine)
    result = run_ensemble(spoiled, every=2, executor="serial", progress=False)
    np.testing.assert_array_equal(result.mean_density, expected.mean_density)
    np.testing.assert_array_equal(result.arrival_probability, expected.arrival_probability)


def test_an_ensemble_given_another_scenario_object_resolves_that_one():
    ensemble = Ensemble(Scenario(map="cove", steps=9, seed=1), members=2).validate()
    ensemble.scenario = Scenario(map="cove", steps=5, seed=1)
    result = run_ensemble(ensemble, every=1, executor="serial", progress=False)
    assert result.steps.tolist() == [0, 1, 2, 3, 4, 5]


def _play_single(make, setup):
    env = make(setup)
    seen = [env.reset(seed=8)]
    seen += [env.step(action)[:2] for action in (1, 2, 3, 3, 4, 0)]
    seen.append(env.reset(seed=9))  # a second episode, at another time of the forecast
    return seen, env.simulator.contamination_position.copy()


def _play_vector(make, setup):
    env = make(setup)
    seen = [env.reset(seed=8)[0]]
    seen += [env.step(np.array([action, (action + 3) % 9]))[:2] for action in (1, 2, 3, 3, 4, 0, 5, 6)]
    return seen, [sim.contamination_position.copy() for sim in env._sims]


def _play_swarm(make, setup):
    env = make(setup)
    seen = [env.reset(seed=8)]
    for action in (1, 2, 3, 3, 4, 0):
        seen.append(env.step({agent: action for agent in env.agents})[:2])
    return seen, env._sim.contamination_position.copy()


@pytest.mark.parametrize("forced", [False, True], ids=["plain", "forecast"])
@pytest.mark.parametrize("kind", ["single", "vector", "swarm"])
def test_rl_episodes_run_from_a_setup_handed_to_the_env(forecast, forced, kind):
    pytest.importorskip("gymnasium")
    from kalvora_tools import rl

    base = Scenario(region="dover-strait", dt="15min", flow=3.0, source_fuel=40, number_of_sources=1,
                    sources=[(80, 100)], forcing={"files": [str(forecast)]} if forced else None)
    task = {"horizon": 6, "sim_steps_per_action": 2, "launch_radius": 5}
    if kind == "single":
        play, make = _play_single, lambda s: rl.SpillSearchEnv(s, **task)
    elif kind == "vector":
        play, make = _play_vector, lambda s: rl.SpillSearchVectorEnv(2, s, **task)
    else:
        pytest.importorskip("pettingzoo")
        play, make = _play_swarm, lambda s: rl.SpillSearchSwarm(2, s, **task)

    expected = play(make, fresh(base))
    scenario = fresh(base)
    setup = prepare(scenario)
    spoil(scenario)
    np.testing.assert_equal(play(make, setup), expected)


def test_the_ensemble_command_goes_on_with_the_setup_its_checks_resolved(tmp_path, capfd, monkeypatch):
    from helpers import run_cli
    from kalvora_tools.cli import ensemble as ensemble_job
    from kalvora_tools.cli import main

    args = ["--map", "cove", "--steps", "8", "--members", "3", "--perturb", "flow=2:4", "--executor", "serial",
            "--no-gif", "--name", "ens"]
    code, out, err = run_cli([*args, "--out", tmp_path / "plain"], capfd)
    assert code == 0, err

    class Spoiling(ensemble_job.EnsembleRun):
        def __init__(self, scenario, options):
            super().__init__(scenario, options)
            spoil(scenario)

    monkeypatch.setattr(main, "EnsembleRun", Spoiling)
    code, spoiled_out, spoiled_err = run_cli([*args, "--out", tmp_path / "spoiled"], capfd)
    assert code == 0, spoiled_err
    assert spoiled_out.replace("spoiled", "plain") == out
    for name in ("ens.png", "ens.nc"):
        assert (tmp_path / "spoiled" / name).exists()
