"""The normalised density grid: plain counts over the cap, and the windowed Gaussian-weighted mean."""

from __future__ import annotations

import math

import numpy as np
import pytest

from helpers import points


def water_cells(grid: np.ndarray) -> list[tuple[int, int]]:
    """The cells of value exactly 1, column by column (y outer, x inner)."""
    x_size, y_size = grid.shape
    return [(x, y) for y in range(y_size) for x in range(x_size) if grid[x, y] == 1]


def gaussian_weights() -> tuple[list[list[float]], float]:
    """The 5 x 5 weights exp(-(r*r)/2)/(pi*2) with r the rounded distance, and their sum in row order."""
    weights = [[0.0] * 5 for _ in range(5)]
    total = 0.0
    for a in range(5):
        for b in range(5):
            r = math.sqrt((a - 2) ** 2 + (b - 2) ** 2)
            weights[a][b] = math.exp(-(r * r) / 2.0) / (math.pi * 2.0)
            total += weights[a][b]
    return weights, total


def smoothed(grid: np.ndarray, counts: np.ndarray, cap: int) -> np.ndarray:
    """The weighted mean of count / cap over the neighbours inside the window that are not land.

    The window is 2 <= i <= x_size - 3 in x but 2 <= j <= y_size - 2 in y. Each left-out weight is taken
    off the weight sum one at a time, and the terms are added, in loop order.
    """
    weights, total = gaussian_weights()
    x_size, y_size = grid.shape
    out = np.zeros((x_size, y_size))
    for x, y in water_cells(grid):
        divisor = total
        value = 0.0
        for a in range(5):
            i = x - 2 + a
            if i < 2 or i > x_size - 3:
                for b in range(5):
                    divisor -= weights[a][b]
                continue
            for b in range(5):
                j = y - 2 + b
                if j < 2 or j > y_size - 2 or grid[i, j] == 0:
                    divisor -= weights[a][b]
                else:
                    value += (float(counts[i, j]) * weights[a][b]) / float(cap)
        out[x, y] = value / divisor
    return out


def count_grid(shape: tuple[int, int], given: np.ndarray) -> np.ndarray:
    counts = np.zeros(shape, dtype=np.int32)
    for x, y in given.T:
        counts[x, y] += 1
    return counts


# 7 x 8 with land, two cells of value 2 (not water, yet they take part as neighbours) and water at x < 2.
SHORE = np.array(
    [
        [1, 1, 1, 0, 0, 1, 1, 1],
        [1, 1, 1, 1, 0, 1, 1, 1],
        [1, 0, 1, 1, 1, 1, 2, 1],
        [1, 1, 1, 0, 1, 1, 1, 1],
        [0, 1, 2, 1, 1, 0, 1, 1],
        [1, 1, 1, 1, 1, 1, 1, 0],
        [1, 1, 0, 1, 1, 1, 1, 1],
    ],
    dtype=np.int32,
)

SMOOTHING_CASES = {
    # name: (grid, sources with repeats for higher counts, cap)
    "shore": (
        SHORE,
        [(2, 2), (2, 2), (3, 4), (1, 1), (4, 6), (4, 6), (4, 6), (5, 6), (2, 5), (3, 2), (0, 7), (4, 3)],
        3,
    ),
    "counts above the cap": (SHORE, [(3, 4)] * 5 + [(2, 3)] * 2 + [(4, 4)], 2),
    "smallest window, 5 x 4": (np.ones((5, 4)), [(2, 2), (2, 2), (0, 0), (3, 1)], 4),
    "fewer than 5 rows": (np.ones((4, 6)), [(1, 2), (2, 3), (2, 3)], 2),
    "fewer than 4 columns": (np.ones((6, 3)), [(2, 1), (3, 2)], 1),
    "one row": (np.ones((1, 9)), [(0, 4)], 1),
}


@pytest.mark.parametrize("grid, sources, cap", SMOOTHING_CASES.values(), ids=SMOOTHING_CASES.keys())
def test_smoothed_density_is_the_windowed_weighted_mean(make_sim, grid, sources, cap):
    grid = np.asarray(grid, dtype=np.int32)
    given = points(*sources)
    sim = make_sim(grid, _number_of_sources=len(sources), _max_contamination_value=cap)
    sim.reset(_source_points_pos=given)
    counts = count_grid(grid.shape, given)
    assert np.array_equal(sim.density, counts)

    result = sim.get_normalized_density(gaussian=True)
    assert result.shape == grid.shape
    assert np.array_equal(result, smoothed(grid, counts, cap))


def test_smoothed_density_after_steps(make_sim):
    # counts spread by the time step; whatever they are, the output is the same mean of them
    sim = make_sim(SHORE, _number_of_sources=2, _flow=3.0, _gamma=0.5, _source_fuel=40, _max_contamination_value=3)
    sim.reset(_source_points_pos=points((3, 4), (5, 2)))
    for _ in range(4):
        sim.step()
    assert np.array_equal(sim.get_normalized_density(), smoothed(SHORE, sim.density, 3))


def test_window_edges_worked_by_hand(make_sim):
    # On a 5 x 5 map the window is the single row x = 2 and the columns y = 2 and 3 (= y_size - 2).
    # Cell (2, 3) holds 2 particles and takes part; cell (3, 2) holds 4 (the cap) in row x_size - 2 and
    # does not. Cell (1, 2) lies outside the window, with x < 2, and still gets a value: its neighbours
    # that take part are (2, 2) (count 0, offset 1,0) and (2, 3) (count 2, offset 1,1), so its value is
    # (2/4 * e^-1) / (e^-0.5 + e^-1) = 0.5 / (1 + e^0.5). Cell (3, 2) sees the same two neighbours from
    # the other side, so its own four particles count for nothing.
    sim = make_sim(np.ones((5, 5)), _number_of_sources=6, _max_contamination_value=4)
    sim.reset(_source_points_pos=points((2, 3), (2, 3), (3, 2), (3, 2), (3, 2), (3, 2)))
    result = sim.get_normalized_density()

    by_hand = 0.5 / (1.0 + math.exp(0.5))
    assert result[1, 2] == pytest.approx(by_hand, rel=1e-12)
    assert result[3, 2] == pytest.approx(by_hand, rel=1e-12)
    # (0, 0) reaches only (2, 2) at offset (2, 2), which holds nothing
    assert result[0, 0] == 0.0
    # (4, 4) reaches (2, 3) and (2, 2): the same mean of 0 and 2/4 with other weights
    w21, w22 = math.exp(-2.5), math.exp(-4.0)
    assert result[4, 4] == pytest.approx(0.5 * w21 / (w21 + w22), rel=1e-12)


def test_uniform_counts_inside_the_window_give_count_over_cap(make_sim):
    # every cell of a 9 x 8 map holds one particle; (4, 4) has all 25 neighbours inside the window
    grid = np.ones((9, 8), dtype=np.int32)
    every_cell = [(x, y) for x in range(9) for y in range(8)]
    sim = make_sim(grid, _number_of_sources=len(every_cell), _max_contamination_value=3)
    sim.reset(_source_points_pos=points(*every_cell))
    assert sim.get_normalized_density()[4, 4] == pytest.approx(1.0 / 3.0, rel=1e-12)


def test_water_outside_the_window_among_land_gives_zero(make_sim):
    grid = np.zeros((6, 6), dtype=np.int32)
    grid[0, 2] = 1
    grid[5, 5] = 1
    sim = make_sim(grid, _number_of_sources=2, _max_contamination_value=4)
    sim.reset(_source_points_pos=points((0, 2), (0, 2)))
    assert sim.get_normalized_density(gaussian=True)[0, 2] == 0.0
    assert sim.get_normalized_density(gaussian=False)[0, 2] == 0.5


def test_plain_density_is_count_over_cap_on_water_only(make_sim):
    grid = SHORE
    sources = [(2, 2), (2, 2), (4, 6), (4, 6), (4, 6), (4, 6), (0, 7), (1, 3)]
    sim = make_sim(grid, _number_of_sources=len(sources), _max_contamination_value=4)
    sim.reset(_source_points_pos=points(*sources))
    result = sim.get_normalized_density(gaussian=False)

    assert result[2, 2] == 0.5
    assert result[4, 6] == 1.0
    assert result[0, 7] == 0.25
    expected = np.zeros(grid.shape)
    for x, y in water_cells(grid):
        expected[x, y] = sim.density[x, y] / 4.0
    assert np.array_equal(result, expected)
    # land and the cells of value 2 stay 0 in both modes, next to full cells included
    not_water = grid != 1
    assert not result[not_water].any()
    assert not sim.get_normalized_density(gaussian=True)[not_water].any()


def test_plain_density_above_the_cap(make_sim):
    grid = np.zeros((3, 3), dtype=np.int32)
    grid[1, 1] = 1
    sim = make_sim(grid, _number_of_sources=3, _max_contamination_value=2)
    sim.reset()
    assert sim.get_normalized_density(gaussian=False)[1, 1] == 1.5


@pytest.mark.parametrize("gaussian", [True, False])
def test_zeros_before_the_first_reset_and_on_a_map_without_water(make_sim, gaussian):
    sim = make_sim(SHORE)
    assert np.array_equal(sim.get_normalized_density(gaussian=gaussian), np.zeros((7, 8)))

    dry = make_sim(np.array([[0, 0, 0, 2], [0, 0, 0, 0], [0, 2, 0, 0]]), _number_of_sources=0)
    assert np.array_equal(dry.get_normalized_density(gaussian=gaussian), np.zeros((3, 4)))
    dry.reset()
    assert np.array_equal(dry.get_normalized_density(gaussian=gaussian), np.zeros((3, 4)))


def test_default_is_smoothed(make_sim):
    sim = make_sim(SHORE, _number_of_sources=3, _max_contamination_value=2)
    sim.reset(_source_points_pos=points((2, 2), (3, 4), (5, 3)))
    smooth = sim.get_normalized_density(gaussian=True)
    assert not np.array_equal(smooth, sim.get_normalized_density(gaussian=False))
    assert np.array_equal(sim.get_normalized_density(), smooth)


def test_each_call_returns_a_new_writeable_array(make_sim):
    sim = make_sim(SHORE, _number_of_sources=3, _max_contamination_value=2)
    sim.reset(_source_points_pos=points((2, 2), (3, 4), (5, 3)))
    counts = np.array(sim.density, copy=True)

    first = sim.get_normalized_density()
    second = sim.get_normalized_density()
    for result in (first, second):
        assert result.dtype == np.float64
        assert result.shape == (7, 8)
        assert result.flags.writeable
    assert not np.shares_memory(first, second)

    kept = second.copy()
    first[:] = -7.0
    assert np.array_equal(second, kept)
    assert np.array_equal(sim.get_normalized_density(), kept)
    assert np.array_equal(sim.density, counts)
