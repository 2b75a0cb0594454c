"""Search episodes on a forecast: each starts at a time drawn from the forcing's span, and its drift follows
the forecast from there exactly as a run of the same scenario does."""

from __future__ import annotations

import dataclasses
import pickle

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from kalvora_tools.rl import SpillSearchEnv, SpillSearchSwarm, SpillSearchVectorEnv  # noqa: E402
from kalvora_tools.run import run  # noqa: E402
from kalvora_tools.scenario import Scenario  # noqa: E402

HOURS = 30.0
K = 2  # simulator steps per action
TASK = {"horizon": 12, "sim_steps_per_action": K, "launch_radius": 5}


@pytest.fixture(scope="module")
def forecast(tmp_path_factory):
    """A current over the Strait of Dover that turns with time, so that the start of an episode matters."""

    def turning(lat, lon, hours, kind):
        angle = 2.0 * np.pi * hours / 12.0 + 0.0 * (lat + lon)
        return 0.8 * (np.cos(angle) if kind == "east" else np.sin(angle))

    path = tmp_path_factory.mktemp("rl") / "turning.nc"
    fd.forecast(field=turning, hours=np.arange(0.0, HOURS + 1.0), lats=np.arange(50.6, 51.41, 0.05),
                lons=np.arange(0.9, 2.11, 0.05)).to_netcdf(path)
    return str(path)


SCENARIO = Scenario(region="dover-strait", dt="15min", flow=3.0, source_fuel=40, number_of_sources=1,
                    sources=[(80, 100)])


def alone(env, episode, actions: int):
    """The run of the episode's scenario for as many steps as ``actions`` actions took."""
    layout = env.layout
    scenario = layout.drift.scenario(layout.scenario, episode.forecast_start)
    scenario = dataclasses.replace(scenario, seed=episode.sim_seed, steps=actions * K,
                                   sources=[tuple(int(c) for c in s) for s in episode.sources])
    return run(scenario, every=max(actions * K, 1))


def test_an_episode_drifts_as_a_run_of_its_forecast_does(forecast):
    env = SpillSearchEnv(SCENARIO, forcing=forecast, **TASK)
    _, info = env.reset(seed=4)
    episode = env._episode
    assert env.layout.drift.earliest == 0.0
    assert env.layout.drift.latest == HOURS * 3600.0 - (12 * K - 1) * 900.0
    assert 0.0 <= episode.forecast_start <= env.layout.drift.latest
    assert info["forecast_start"].startswith("2026-03-01T") or info["forecast_start"].startswith("2026-03-02T")
    for _ in range(6):
        env.step(3)
    record = alone(env, episode, 6)
    assert env.simulator.contamination_position.T.tobytes() == record.positions_at(-1).tobytes()
    assert record.stranding == "stop"


@pytest.fixture(scope="module")
def starts(forecast):
    env = SpillSearchEnv(SCENARIO, forcing=forecast, **TASK)
    return [env.reset(seed=seed)[1]["forecast_start"] for seed in range(12)] + [env.reset(seed=0)[1]["forecast_start"]]


def test_a_seed_repeats_its_start_and_seeds_spread_them(starts):
    assert starts[-1] == starts[0]
    assert len(set(starts[:-1])) > 8


def test_the_start_changes_the_drift(forecast):
    env = SpillSearchEnv(SCENARIO, forcing=forecast, **TASK)
    env.reset(seed=1)
    episode = env._episode
    other = dataclasses.replace(episode, forecast_start=(episode.forecast_start + 6 * 3600.0) % (10 * 3600.0))
    for _ in range(4):
        env.step(0)
    mine, theirs = alone(env, episode, 4), alone(env, other, 4)
    assert env.simulator.contamination_position.T.tobytes() == mine.positions_at(-1).tobytes()
    assert mine.positions_at(-1).tobytes() != theirs.positions_at(-1).tobytes()


def test_the_vector_env_is_the_single_env_on_a_forecast(forecast):
    vector = SpillSearchVectorEnv(3, SCENARIO, forcing=forecast, **TASK)
    observations, infos = vector.reset(seed=20)
    singles = [SpillSearchEnv(SCENARIO, forcing=forecast, **TASK) for _ in range(3)]
    firsts = [env.reset(seed=20 + i) for i, env in enumerate(singles)]
    assert list(infos["forecast_start"]) == [info["forecast_start"] for _, info in firsts]
    actions = np.array([1, 3, 5])
    for _ in range(4):
        observations, rewards, *_ = vector.step(actions)
        for i, env in enumerate(singles):
            observation, reward, *_ = env.step(int(actions[i]))
            assert reward == rewards[i]
            assert np.array_equal(observation["local"], observations["local"][i])
    for i, env in enumerate(singles):
        assert vector._sims[i].contamination_position.tobytes() == env.simulator.contamination_position.tobytes()


def test_the_swarm_drifts_with_the_forecast(forecast):
    swarm = SpillSearchSwarm(2, SCENARIO, forcing=forecast, **TASK)
    _, infos = swarm.reset(seed=2)
    assert "forecast_start" in infos["drone_0"]
    for _ in range(3):
        swarm.step({"drone_0": 1, "drone_1": 2})
    record = alone(swarm, swarm._episode, 3)
    assert swarm.simulator.contamination_position.T.tobytes() == record.positions_at(-1).tobytes()


def test_a_pickled_env_goes_on_as_the_original(forecast):
    env = SpillSearchEnv(SCENARIO, forcing=forecast, **TASK)
    env.reset(seed=9)
    env.step(2)
    copy = pickle.loads(pickle.dumps(env))
    for _ in range(3):
        env.step(4)
        copy.step(4)
    assert copy.simulator.contamination_position.tobytes() == env.simulator.contamination_position.tobytes()


@pytest.mark.parametrize(
    ("scenario", "task", "message"),
    [
        (SCENARIO, {"horizon": 200, "sim_steps_per_action": 1}, "an episode lasts 200 steps"),
        (Scenario(map="cove"), TASK, "need a map on the globe"),
    ],
    ids=["forecast too short", "map off the globe"],
)
def test_an_env_that_cannot_follow_the_forecast_is_refused(forecast, scenario, task, message):
    with pytest.raises(ValueError, match=message):
        SpillSearchEnv(scenario, forcing=forecast, **task)


def test_without_a_forcing_an_episode_draws_and_steps_as_before():
    # no extra draw: the episode's seed, sources and drones are those of a plain environment
    plain = SpillSearchEnv("cove", launch_radius=5)
    assert plain.layout.drift is None
    _, info = plain.reset(seed=3)
    assert "forecast_start" not in info and plain._episode.forecast_start == 0.0
