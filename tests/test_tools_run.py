"""Run records: which steps are kept, and that the kept data are the simulator's own, bit for bit."""

from __future__ import annotations

import re

import numpy as np
import pytest

import kalvora
from kalvora_tools.places import maps
from kalvora_tools.run import build_simulator, kept_steps, run
from kalvora_tools.scenario import Scenario


@pytest.mark.parametrize(
    "steps, every, expected",
    [(10, 3, [0, 3, 6, 9, 10]), (10, 5, [0, 5, 10]), (0, 4, [0]), (3, 1, [0, 1, 2, 3]), (2, 10, [0, 2])],
)
def test_kept_steps_are_every_kth_plus_first_and_last(steps, every, expected):
    assert kept_steps(steps, every).tolist() == expected


def test_every_below_one_is_refused():
    with pytest.raises(ValueError, match="every must be 1 or more"):
        kept_steps(5, 0)


@pytest.fixture(scope="module")
def cove_scenario() -> Scenario:
    return Scenario(map="cove", sources=[(30, 80), (50, 90)], seed=17, steps=12, flow=3.0)


@pytest.fixture(scope="module")
def full_record(cove_scenario):
    return run(cove_scenario, every=1)


def test_record_holds_what_a_hand_driven_simulator_shows(cove_scenario, full_record):
    grid = maps.load("cove")
    sim = kalvora.kalvora(grid, **cove_scenario.keywords())
    sim.reset(_seed=17, _source_points_pos=np.array([[30, 50], [80, 90]], dtype=np.int32))
    assert np.array_equal(full_record.positions_at(0), sim.contamination_position.T)
    for _ in range(cove_scenario.steps):
        sim.step()
    assert np.array_equal(full_record.positions_at(-1), sim.contamination_position.T)
    assert np.array_equal(full_record.density[-1], sim.get_normalized_density(True).astype(np.float32))
    assert np.array_equal(full_record.density_plain[-1], sim.get_normalized_density(False).astype(np.float32))
    assert np.array_equal(full_record.wind, sim.wind_speed)
    assert np.array_equal(full_record.current_x, sim.v.T) and np.array_equal(full_record.current_y, sim.u.T)
    assert full_record.sources.tolist() == [[30, 80], [50, 90]]
    assert np.array_equal(full_record.grid, grid)


def test_thinned_record_is_a_subset_of_the_full_one(cove_scenario, full_record):
    thin = run(cove_scenario, every=5)
    kept = [0, 5, 10, 12]
    assert thin.steps.tolist() == kept and thin.frames == 4
    assert thin.density.shape == (4, *full_record.grid.shape)
    assert np.array_equal(thin.density, full_record.density[kept])
    assert np.array_equal(thin.density_plain, full_record.density_plain[kept])
    assert np.array_equal(thin.counts, full_record.counts[kept])
    assert thin.positions.shape == (int(thin.counts.sum()), 2)
    for frame, step in enumerate(kept):
        assert np.array_equal(thin.positions_at(frame), full_record.positions_at(step))
    # the particle count is kept for every step whatever the thinning
    assert np.array_equal(thin.alive, full_record.alive) and thin.alive.shape == (13,)
    assert np.array_equal(full_record.alive[kept], thin.counts)


def test_same_seed_repeats_and_another_seed_differs(cove_scenario, full_record):
    again = run(cove_scenario)
    assert np.array_equal(again.positions, full_record.positions)
    assert np.array_equal(again.density, full_record.density)
    other = run(Scenario(**{**cove_scenario.__dict__, "seed": 18}))
    assert not np.array_equal(other.wind, full_record.wind)


def test_summary_reports_the_peak_cell(full_record):
    summary = full_record.summary()
    frame = int(np.argmax(full_record.density_plain.max(axis=(1, 2))))
    assert summary["peak_density"] == float(full_record.density_plain.max())
    assert summary["peak_step"] == int(full_record.steps[frame])
    x, y = summary["peak_cell"]
    assert full_record.density_plain[frame, x, y] == full_record.density_plain.max()
    assert summary["alive"] == int(full_record.alive[-1])


def test_progress_is_called_once_per_step(cove_scenario):
    calls: list[int] = []
    run(Scenario(**{**cove_scenario.__dict__, "steps": 4}), progress=calls.append)
    assert calls == [1, 1, 1, 1]


def _cove_with_an_island() -> np.ndarray:
    grid = maps.load("cove").copy()
    grid[40:44, 40:44] = 0
    return grid


def _stepped(scenario: Scenario, reset_again: bool):
    sim = build_simulator(scenario)
    sim.reset(_seed=1)
    sim.step()
    if reset_again:
        sim.reset(_seed=1)
    return sim


BASE = dict(map="cove", seed=3, steps=2)
MISMATCHED = [
    ("other-land", lambda: build_simulator(Scenario(**{**BASE, "map": _cove_with_an_island()})),
     "built for another map"),
    ("other-cap", lambda: build_simulator(Scenario(**BASE, max_contamination_value=3)),
     "its max_contamination_value is 3, the scenario's 5"),
    ("other-dt", lambda: build_simulator(Scenario(**BASE, dt=2.0)), "its dt is 2.0, the scenario's 10.0"),
    ("other-triangular", lambda: build_simulator(Scenario(**BASE, triangular=True)), "its triangular is True"),
    ("stepped", lambda: _stepped(Scenario(**BASE), False), "has already been stepped (1 steps"),
    ("stepped-then-reset", lambda: _stepped(Scenario(**BASE), True), "has already been stepped"),
    ("hand-built-other-map", lambda: kalvora.kalvora(np.ones((100, 100), dtype=np.int32), **Scenario(**BASE).keywords()),
     "built for another map"),
]


@pytest.mark.parametrize("make, message", [m[1:] for m in MISMATCHED], ids=[m[0] for m in MISMATCHED])
def test_run_refuses_a_simulator_of_another_scenario(make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        run(Scenario(**BASE), simulator=make())


def test_run_refuses_what_is_not_a_simulator():
    with pytest.raises(TypeError, match="simulator must be a kalvora.kalvora, not str"):
        run(Scenario(**BASE), simulator="cove")  # type: ignore[arg-type]


def test_run_takes_a_matching_simulator_built_by_hand():
    scenario = Scenario(**BASE)
    by_hand = kalvora.kalvora(str(maps.path("cove")), **scenario.keywords())
    by_hand.reset(_seed=99)  # reset but not stepped: run() reseeds it, so nothing is lost
    assert np.array_equal(run(scenario, simulator=by_hand).density, run(scenario).density)


BAD_VALUES = [
    ({"seed": 1.7}, TypeError, "seed must be an integer, not 1.7"),
    ({"number_of_sources": 1.5}, TypeError, "number_of_sources must be an integer, not 1.5"),
    ({"steps": True}, TypeError, "steps must be an integer, not True"),
    ({"dt": [10]}, TypeError, "dt must be a number, not [10]"),
    ({"triangular": 1}, TypeError, "triangular must be true or false"),
    ({"map": np.array([[1, 1], [1, 2**40]], dtype=np.int64)}, ValueError, "map cell value 1099511627776 does not fit"),
    ({"map": np.ones((3, 3))}, TypeError, "an array map must hold integers, not float64"),
    ({"map": np.ones((0, 3), dtype=np.int32)}, ValueError, "at least one row and one column"),
    ({"map": 7}, TypeError, "map must be a built-in name, a file path or a 2-D integer array, not int"),
    ({"sources": np.array([[1.5, 2.0]])}, TypeError, "sources must hold integers, not float64"),
    ({"sources": np.array([1, 2, 3])}, ValueError, "sources must be an (n, 2) array"),
    ({"sources": [(1, 2, 3)]}, TypeError, "a source must be an (x, y) pair of integers"),
]


@pytest.mark.parametrize("changes, kind, message", BAD_VALUES, ids=[str(c)[:30] for c, _, _ in BAD_VALUES])
def test_scenario_checks_types_and_ranges(changes, kind, message):
    with pytest.raises(kind, match=re.escape(message)):
        Scenario(**{**BASE, **changes}).validate()


def test_sources_and_numbers_may_come_as_numpy_values():
    points = np.array([[30, 80], [50, 90]], dtype=np.int64)
    scenario = Scenario(map="cove", sources=points, seed=np.int64(4), steps=np.int32(3), dt=np.float32(10.0))
    scenario.validate()
    assert scenario.sources == [(30, 80), (50, 90)] and type(scenario.seed) is int
    assert scenario.source_matrix().tolist() == [[30, 50], [80, 90]]
    record = run(scenario)
    assert record.sources.tolist() == [[30, 80], [50, 90]]


def test_a_resolved_setup_runs_as_the_scenario_would():
    from kalvora_tools.setup import resolve

    scenario = Scenario(map="cove", steps=12, seed=5, flow=3.0)
    expected = run(scenario, every=4)
    record = run(scenario, every=4, setup=resolve(scenario))
    np.testing.assert_array_equal(record.positions, expected.positions)
    np.testing.assert_array_equal(record.density, expected.density)
    np.testing.assert_array_equal(record.alive, expected.alive)


@pytest.mark.parametrize(
    "how",
    ["another scenario", "a simulator beside it", "a stranding beside it"],
)
def test_a_setup_is_run_only_for_its_own_scenario(how):
    import dataclasses

    from kalvora_tools.setup import resolve

    scenario = Scenario(map="cove", steps=3, seed=5)
    setup = resolve(scenario)
    target, more = scenario, {}
    if how == "another scenario":
        target = dataclasses.replace(scenario, seed=6)
    elif how == "a simulator beside it":
        more = {"simulator": setup.sim}
    else:
        more = {"stranding": "stop"}
    with pytest.raises(ValueError, match="the scenario it was resolved for"):
        run(target, setup=setup, **more)
