"""The smoothed density read only where it is needed (the search task's windows and contaminated cells)
against the whole grid of ``get_normalized_density``: the same bits at every cell read."""

from __future__ import annotations

import numpy as np
import pytest

import kalvora
from golden_scenarios import SCENARIOS, Fd1Capture
from kalvora_tools import _native

SCENARIO_BY_NAME = {s.name: s for s in SCENARIOS}


def check_against_whole_grid(sim: kalvora.kalvora, rng: np.random.Generator) -> None:
    whole = sim.get_normalized_density(True)
    x_size, y_size = whole.shape
    cells, values = _native.smoothed_cells(sim)
    assert values.tobytes() == whole[cells[:, 0], cells[:, 1]].tobytes()
    rest = whole.copy()
    rest[cells[:, 0], cells[:, 1]] = 0.0
    assert rest.tobytes() == np.zeros_like(rest).tobytes()  # +0.0 at every cell not listed
    # every cell one by one, then square windows around random centres, edges and corners included
    every = np.argwhere(np.ones_like(whole, dtype=bool))
    assert _native.density_at(sim, every).tobytes() == whole.reshape(-1).tobytes()
    offsets = np.arange(-3, 4)
    centres = np.concatenate(
        [rng.integers(-3, [x_size + 3, y_size + 3], size=(20, 2)), [[0, 0], [x_size - 1, y_size - 1], [0, y_size - 1]]]
    )
    for cx, cy in centres:
        window = np.stack(np.meshgrid(cx + offsets, cy + offsets, indexing="ij"), axis=-1).reshape(-1, 2)
        inside = (window[:, 0] >= 0) & (window[:, 0] < x_size) & (window[:, 1] >= 0) & (window[:, 1] < y_size)
        expected = np.zeros(len(window))
        expected[inside] = whole[window[inside, 0], window[inside, 1]]
        assert _native.density_at(sim, window).tobytes() == expected.tobytes()


@pytest.mark.parametrize("name", sorted(SCENARIO_BY_NAME))
def test_density_where_read_equals_the_whole_grid_on_the_golden_scenarios(name):
    scenario = SCENARIO_BY_NAME[name]
    rng = np.random.default_rng(0)
    with Fd1Capture():
        sim = kalvora.kalvora(scenario.make_map(), **scenario.keywords)
        check_against_whole_grid(sim, rng)  # before the first reset: no counts yet
        for op, arg in scenario.program:
            if op == "steps":
                for done in range(arg):
                    sim.step()
                    if done % 20 == 0:
                        check_against_whole_grid(sim, rng)
            elif op == "reset":
                sim.reset(**arg)
            else:
                with pytest.raises(RuntimeError):
                    sim.reset(**arg)
            check_against_whole_grid(sim, rng)


@pytest.mark.parametrize("shape", [(4, 3), (5, 4), (6, 9), (12, 5)], ids=str)
def test_density_where_read_on_maps_too_small_for_the_window(shape):
    grid = np.ones(shape, dtype=np.int32)
    grid[0, 0] = 0
    sim = kalvora.kalvora(grid, _random_seed=1, _number_of_sources=1, _max_contamination_value=2)
    sim.reset(_seed=1, _source_points_pos=np.array([[shape[0] // 2], [shape[1] // 2]], dtype=np.int32))
    rng = np.random.default_rng(1)
    for _ in range(15):
        sim.step()
        check_against_whole_grid(sim, rng)
