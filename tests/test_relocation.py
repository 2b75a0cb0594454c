"""Relocation away from full cells, seen through the sweep: a particle proposed into a cell at the cap moves to a
free water cell of the nearest ring that holds one, keeping its fractional part, or stays when none is in reach."""

from __future__ import annotations

import numpy as np
import pytest

from helpers import columns, points
from mt_reference import Outputs
from stepping import after_reset, assert_next_outputs_are, proposed, solve

LOOKED_TOO_LONG = "looked for too long\n"

# Still particles (no drift, no offset) and no emission: only the cap moves anything.
STILL = dict(_kw=0.0, _kc=0.0, _gamma=0.0, _source_fuel=0, _max_contamination_value=1)


def wind(seed: int) -> tuple[float, float]:
    ref = Outputs(seed)
    return ref.real(-1.0, 1.0), ref.real(-1.0, 1.0)


@pytest.mark.parametrize(
    "free, chooses",
    [
        ([(5, 5)], False),  # a single candidate is returned without a draw
        ([(3, 5), (5, 5)], True),  # two candidates: the lowest bit of the next output picks one
    ],
    ids=["one-free", "two-free"],
)
def test_a_full_target_sends_the_particle_to_a_free_neighbour(make_sim, free, chooses):
    # Two particles share (4, 5) under a cap of 1; the first is proposed (4.7, 5.2), still in that cell.
    seed = 1
    wx, wy = wind(seed)
    kw = solve(lambda k: ((0.0 + k * wx) * 1.0 + 0.0) + 4.0, 4.7, 0.7 / wx)
    edge = 0 if kw * wy >= 0 else 9  # source 0 on a border, its drift pointing into the map
    assert abs(kw * wy) < 1.0

    grid = np.ones((10, 10), dtype=np.int32)
    grid[3:6, 4:7] = 0
    for cell in free:
        grid[cell] = 1
    grid[4, 5] = 1
    pts = points((4, edge), (4, 5), (4, 5))
    scout = make_sim(grid, _number_of_sources=3, _random_seed=seed, _triangular=True)
    scout.reset(_source_points_pos=pts)
    u = float(scout.u[5, 4])
    assert float(scout.v[5, 4]) == 0.0 and u != 0.0
    kc = solve(lambda k: ((k * u + kw * wy) * 1.0 + 0.0) + 5.0, 5.2, (0.2 - kw * wy) / u)

    sim = make_sim(grid, _number_of_sources=3, _random_seed=seed, _triangular=True, _kw=kw, _kc=kc, _dt=1.0,
                   _gamma=0.0, _source_fuel=0, _max_contamination_value=1)
    sim.reset(_source_points_pos=pts)
    assert proposed(sim, (4.0, 5.0), kw=kw, kc=kc, dt=1.0) == (4.7, 5.2)
    first = proposed(sim, (4.0, float(edge)), kw=kw, kc=kc, dt=1.0)
    sim.step()

    ref = after_reset(seed, 10, 10, triangular=True)
    ref.skip(2 * 4)
    candidates = [(4.7 + dx, 5.2) for dx in (-1.0, 1.0) if (4 + int(dx), 5) in free]
    k = ref.integer(0, len(candidates) - 1)
    if not chooses:
        assert candidates == [(5.7, 5.2)]
    # the second particle, no longer crowded, stays in (4, 5) at its proposed position
    assert columns(sim) == [first, candidates[k], (4.7, 5.2)]
    assert sim.density[4, 5] == 1 and sim.density[int(candidates[k][0]), 5] == 1
    ref.skip(4)
    assert_next_outputs_are(sim, ref, pts)


@pytest.mark.parametrize("seed", [14, 1])
def test_offsets_folded_onto_one_cell_at_the_low_edge_are_two_candidates(make_sim, seed):
    # The first particle is proposed (0.5, 5 + f) in its full cell (0, 5); the only free water near it is (0, 6),
    # reached both by the offset (0, 1) and by (-1, 1), whose x of -0.5 still lies in row 0.
    wx, wy = wind(seed)
    kw = solve(lambda k: ((0.0 + k * wx) * 1.0 + 0.0) + 0.0, 0.5, 0.5 / wx)
    assert 0.0 <= kw * wy < 1.0
    grid = np.ones((6, 8), dtype=np.int32)
    grid[0, 4] = grid[1, 4] = grid[1, 5] = grid[1, 6] = 0
    pts = points((0, 5), (0, 5))
    sim = make_sim(grid, _number_of_sources=2, _random_seed=seed, _kw=kw, _kc=0.0, _gamma=0.0, _dt=1.0,
                   _source_fuel=0, _max_contamination_value=1)
    sim.reset(_source_points_pos=pts)
    p = proposed(sim, (0.0, 5.0), kw=kw, kc=0.0, dt=1.0)
    assert p[0] == 0.5 and int(p[1]) == 5
    sim.step()

    ref = after_reset(seed, 6, 8)
    ref.skip(4)
    candidates = [(p[0] - 1.0, p[1] + 1.0), (p[0], p[1] + 1.0)]
    k = ref.integer(0, 1)
    assert columns(sim) == [candidates[k], p]
    assert sim.density[0, 6] == 1 and sim.density[0, 5] == 1
    ref.skip(4)
    assert_next_outputs_are(sim, ref, pts)


def test_the_corners_of_ring_three_belong_to_ring_four(make_sim):
    # (6, 6) is full; the only other water lies at the offsets (3, 3) and (0, 4), both in ring 4.
    grid = np.zeros((13, 13), dtype=np.int32)
    grid[6, 6] = grid[9, 9] = grid[6, 10] = 1
    pts = points((6, 6), (6, 6))
    sim = make_sim(grid, _number_of_sources=2, _random_seed=22, **STILL)
    sim.reset(_source_points_pos=pts)
    sim.step()
    ref = after_reset(22, 13, 13)
    ref.skip(4)
    k = ref.integer(0, 1)  # scan order: (0, 4) comes before (3, 3); this seed picks (0, 4)
    assert k == 0
    assert columns(sim) == [[(6.0, 10.0), (9.0, 9.0)][k], (6.0, 6.0)]
    ref.skip(4)
    assert_next_outputs_are(sim, ref, pts)


@pytest.mark.parametrize(
    "grid, moved, lines",
    [
        # 2 x 2: the search limit is 0, so it gives up at once although three free cells touch (0, 0)
        ([[1, 1], [1, 1]], (0.0, 0.0), 2),
        # 3 x 1: limit 1; ring 1 holds only land, the free cell two rows down is out of reach
        ([[1], [0], [1]], (0.0, 0.0), 2),
        # 6 x 1: limit 2 reaches it; a single candidate
        ([[1], [0], [1], [1], [1], [1]], (2.0, 0.0), 0),
    ],
    ids=["2x2", "3x1", "6x1"],
)
def test_the_search_limit(make_sim, capfd, grid, moved, lines):
    grid = np.array(grid, dtype=np.int32)
    pts = points((0, 0), (0, 0))
    sim = make_sim(grid, _number_of_sources=2, _random_seed=24, **STILL)
    sim.reset(_source_points_pos=pts)
    sim.step()
    assert capfd.readouterr().out == LOOKED_TOO_LONG * lines
    assert columns(sim) == [moved, (0.0, 0.0)]
    if lines:
        # both gave up and entered their full cell: the count exceeds the cap
        assert sim.density[0, 0] == 2
    ref = after_reset(24, *grid.shape)
    ref.skip(2 * 4)
    assert_next_outputs_are(sim, ref, pts)
