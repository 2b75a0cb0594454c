"""Run records: which steps are kept, and that the kept data are the simulator's own, bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

import kalvora
from kalvora_tools import maps
from kalvora_tools.run import kept_steps, run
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
