"""Thresholds met exactly: a statistic that says "at least" counts a cell whose density is exactly the
threshold, in an ensemble's exceedance and in a run summary's area."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from kalvora_tools import Scenario, run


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
