"""The time step: refusal, the transport sweep (drift, offsets, land, the map edge, removals), its diagnostics,
and the bookkeeping of a long seeded run."""

from __future__ import annotations

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import columns, points
from mt_reference import Outputs
from stepping import after_reset, assert_next_outputs_are, proposed, recount, solve, writable_alias

NOT_INITIATED = "Environment not initiated!"
MOVE_IN = "something weird happened, erased particle where should be none, move in at "
MOVE_OUT = "something weird happened, erased particle where should be none, move out at "

# No motion at all: every proposed position is the old one. Fuel 0 keeps the emission phase out of the way.
STILL = dict(_kw=0.0, _kc=0.0, _gamma=0.0, _source_fuel=0)


# ---------------------------------------------------------------- refusal


def test_step_before_any_reset_is_refused_and_draws_nothing(make_sim):
    sim = make_sim(np.ones((5, 5)), _number_of_sources=1, _random_seed=5)
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            sim.step()
        assert str(caught.value) == NOT_INITIATED
    assert sim.contamination_position.shape == (0, 0)
    assert sim.density.shape == (0, 0)
    # the refused steps took nothing from the generator: the first reset still draws the seed's first outputs
    assert_next_outputs_are(sim, Outputs(5), points((2, 2)))
    sim.step()


@pytest.mark.parametrize(
    "bad",
    [
        np.zeros((3, 1), dtype=np.int32),  # wrong shape
        points((9, 1)),  # out of bounds
        points((1, 1)),  # land
    ],
    ids=["shape", "out-of-bounds", "land"],
)
def test_step_after_a_failed_first_reset_is_refused(make_sim, capfd, bad):
    grid = np.ones((5, 5))
    grid[1, 1] = 0
    sim = make_sim(grid, _number_of_sources=1, _random_seed=6)
    with pytest.raises(RuntimeError):
        sim.reset(_source_points_pos=bad)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as caught:
        sim.step()
    assert str(caught.value) == NOT_INITIATED
    assert capfd.readouterr().out == ""
    assert sim.contamination_position.shape == (0, 0)
    assert sim.density.shape == (0, 0)
    assert_next_outputs_are(sim, Outputs(6), points((2, 2)))


def test_a_failed_reset_after_a_good_one_leaves_the_episode_steppable(make_sim, capfd):
    sim = make_sim(np.ones((6, 6)), _number_of_sources=2, _random_seed=8, **STILL)
    pts = points((1, 1), (4, 2))
    sim.reset(_source_points_pos=pts)
    with pytest.raises(RuntimeError):
        sim.reset(_source_points_pos=points((1, 1), (9, 9)))
    sim.step()
    assert columns(sim) == [(1.0, 1.0), (4.0, 2.0)]
    ref = after_reset(8, 6, 6)
    ref.skip(2 * 4)
    assert_next_outputs_are(sim, ref, pts)


# ---------------------------------------------------------------- the sweep


def test_no_sources_no_particles(make_sim):
    sim = make_sim(np.ones((4, 6)), _number_of_sources=0, _random_seed=9)
    sim.reset()
    for _ in range(3):
        sim.step()
    assert sim.contamination_position.shape == (2, 0)
    assert np.array_equal(sim.density, np.zeros((4, 6)))
    # neither the sweep nor the emission phase drew anything
    assert_next_outputs_are(sim, after_reset(9, 4, 6), np.zeros((2, 0), dtype=np.int32))


def test_an_empty_sweep_still_lets_the_sources_emit(make_sim):
    # kc = inf on a border cell, whose current is 0, proposes NaN: the particle leaves in the first step.
    sim = make_sim(np.ones((5, 9)), _number_of_sources=1, _random_seed=10, _triangular=True, _kc=math.inf,
                   _kw=0.0, _gamma=0.0, _dt=1.0, _flow=0.6, _source_fuel=10)
    pts = points((0, 4))
    sim.reset(_source_points_pos=pts)
    sim.step()  # the particle leaves; credit 0.6 releases nothing
    assert sim.contamination_position.shape == (2, 0)
    sim.step()  # nothing to sweep; credit 1.2 releases one particle on the source
    assert columns(sim) == [(0.0, 4.0)]
    assert sim.density[0, 4] == 1 and sim.density.sum() == 1
    ref = after_reset(10, 5, 9, triangular=True)
    ref.skip(4 + 4)  # one offset in the first sweep, one for the release
    assert_next_outputs_are(sim, ref, pts)


def test_a_particle_that_does_not_move_still_spends_four_outputs(make_sim):
    sim = make_sim(np.ones((7, 5)), _number_of_sources=3, _random_seed=12, _max_contamination_value=2, **STILL)
    # two particles share (5, 1) at the cap: each sees the count without itself and stays
    pts = points((2, 3), (5, 1), (5, 1))
    sim.reset(_source_points_pos=pts)
    start = sim.contamination_position.copy()
    counts = sim.density.copy()
    for _ in range(3):
        sim.step()
    assert np.array_equal(sim.contamination_position, start)
    assert np.array_equal(sim.density, counts)
    ref = after_reset(12, 7, 5)
    ref.skip(3 * 3 * 4)
    assert_next_outputs_are(sim, ref, pts)


def test_a_move_onto_land_keeps_the_particle(make_sim):
    grid = np.ones((6, 6))
    grid[3, 2] = 0
    kw, kc, dt = 0.0, 1.0, 1.5
    sim = make_sim(grid, _number_of_sources=2, _random_seed=13, _triangular=True, _kw=kw, _kc=kc, _dt=dt,
                   _gamma=0.0, _source_fuel=0)
    pts = points((0, 2), (2, 2))  # source 0 on the border: the current pushes (2, 2) along +x
    sim.reset(_source_points_pos=pts)
    target = proposed(sim, (2.0, 2.0), kw=kw, kc=kc, dt=dt)
    assert (int(target[0]), int(target[1])) == (3, 2)
    counts = sim.density.copy()
    sim.step()
    assert columns(sim) == [(0.0, 2.0), (2.0, 2.0)]
    assert np.array_equal(sim.density, counts)
    ref = after_reset(13, 6, 6, triangular=True)
    ref.skip(2 * 4)
    assert_next_outputs_are(sim, ref, pts)


@pytest.mark.parametrize("target_x, leaves", [(-0.5, False), (-1.0, True)])
def test_the_low_edge_follows_truncation_toward_zero(make_sim, target_x, leaves):
    # source 0 at (3, 0) makes the current at (1, 1) point along -x (v = -2**-0.2)
    triangular = make_sim(np.ones((6, 6)), _number_of_sources=2, _random_seed=14, _triangular=True)
    pts = points((3, 0), (1, 1))
    triangular.reset(_source_points_pos=pts)
    v = float(triangular.v[1, 1])
    assert v < 0 and float(triangular.u[1, 1]) == 0.0
    kc = solve(lambda k: ((k * v + 0.0) * 1.0 + 0.0) + 1.0, target_x, (target_x - 1.0) / v)

    sim = make_sim(np.ones((6, 6)), _number_of_sources=2, _random_seed=14, _triangular=True, _kc=kc,
                   _kw=0.0, _gamma=0.0, _dt=1.0, _source_fuel=0)
    sim.reset(_source_points_pos=pts)
    assert proposed(sim, (1.0, 1.0), kw=0.0, kc=kc, dt=1.0) == (target_x, 1.0)
    sim.step()
    if leaves:
        assert columns(sim) == [(3.0, 0.0)]
        assert sim.density[1, 1] == 0 and sim.density.sum() == 1
    else:
        assert columns(sim) == [(3.0, 0.0), (-0.5, 1.0)]
        assert sim.density[0, 1] == 1 and sim.density[1, 1] == 0


@pytest.mark.parametrize("cell", [(0, 0), (5, 3), (2, 3)])
def test_a_proposed_position_that_is_not_a_number_leaves_the_map(make_sim, cell):
    # kc = inf: a zero current (the border, or the source's own cell drawn 0) gives NaN, any other +-inf
    sim = make_sim(np.ones((6, 6)), _number_of_sources=1, _random_seed=15, _triangular=True, _kc=math.inf,
                   _kw=0.0, _gamma=0.0, _source_fuel=0)
    sim.reset(_source_points_pos=points(cell))
    sim.step()
    assert sim.contamination_position.shape == (2, 0)
    assert np.array_equal(sim.density, np.zeros((6, 6)))


# Source 0 at the corner (0, 0) on a 6 x 6 map, kc 1, dt 3: (0, 0) sits on the border and stays,
# (4, 1) is pushed past x = 5 and leaves, (1, 1) goes to (1, 4), (2, 1) to (4.61..., 1).
@pytest.mark.parametrize(
    "order, iterations",
    [
        ([(0, 0), (4, 1), (1, 1), (2, 1)], 3),  # the particle shifted into the freed column is skipped
        ([(0, 0), (1, 1), (2, 1), (4, 1)], 4),  # removing the last column only shrinks the matrix
    ],
    ids=["middle", "last"],
)
def test_a_removal_shifts_the_next_particle_which_waits_a_step(make_sim, order, iterations):
    kw, kc, dt = 0.0, 1.0, 3.0
    sim = make_sim(np.ones((6, 6)), _number_of_sources=4, _random_seed=16, _triangular=True, _kw=kw, _kc=kc,
                   _dt=dt, _gamma=0.0, _source_fuel=0)
    pts = points(*order)
    sim.reset(_source_points_pos=pts)
    moved = {cell: proposed(sim, (float(cell[0]), float(cell[1])), kw=kw, kc=kc, dt=dt) for cell in order}
    assert moved[(0, 0)] == (0.0, 0.0) and moved[(4, 1)][0] >= 6.0

    sim.step()
    expected = []
    skip_next = False
    for cell in order:
        if skip_next:
            expected.append((float(cell[0]), float(cell[1])))
            skip_next = False
        elif cell == (4, 1):
            skip_next = True
        else:
            expected.append(moved[cell])
    assert columns(sim) == expected
    assert np.array_equal(sim.density, recount(sim.contamination_position, (6, 6)))
    ref = after_reset(16, 6, 6, triangular=True)
    ref.skip(iterations * 4)
    if order[1] == (4, 1):
        # the particle that waited moves in the next step; (4.61..., 1) leaves from the last column
        sim.step()
        assert columns(sim) == [(0.0, 0.0), moved[(1, 1)]]
        ref.skip(3 * 4)
    assert_next_outputs_are(sim, ref, pts)


# ---------------------------------------------------------------- diagnostics

# Source 0 on the border at (4, 9) of a 5 x 13 map: the current at (3, 10) is u = 1 along +y, v = 0.


def diagnostic_sim(make_sim, kc: float):
    sim = make_sim(np.ones((5, 13)), _number_of_sources=2, _random_seed=17, _triangular=True, _kc=kc,
                   _kw=0.0, _gamma=0.0, _dt=1.0, _source_fuel=0)
    sim.reset(_source_points_pos=points((4, 9), (3, 10)))
    return sim


@pytest.mark.parametrize(
    "kc, steps_before, line",
    [
        (0.25, 0, MOVE_IN + "0   3 10"),
        (0.25, 2, MOVE_IN + "2     3 10.5"),
        (0.123456789, 1, MOVE_IN + "1        3 10.1235"),
    ],
)
def test_the_move_in_line(make_sim, capfd, kc, steps_before, line):
    sim = diagnostic_sim(make_sim, kc)
    for _ in range(steps_before):
        sim.step()
    assert capfd.readouterr().out == ""
    # the count of the particle's cell says it is not there: moving it out drives the count below zero
    writable_alias(sim.density)[3, 10] = 0
    sim.step()
    assert capfd.readouterr().out == line + "\n"
    # the count was repaired to 0 before the particle came back into the same cell
    assert sim.density[3, 10] == 1
    assert np.array_equal(sim.density, recount(sim.contamination_position, (5, 13)))


def test_the_move_out_line(make_sim, capfd):
    sim = diagnostic_sim(make_sim, 3.0)  # (3, 10) is pushed to (3, 13), past the last column
    writable_alias(sim.density)[3, 10] = 0
    sim.step()
    assert capfd.readouterr().out == MOVE_OUT + "0 3 10\n"
    assert columns(sim) == [(4.0, 9.0)]
    assert sim.density[3, 10] == -1  # left negative


def test_the_move_out_line_names_the_steps_done(make_sim, capfd):
    sim = make_sim(np.ones((5, 9)), _number_of_sources=1, _random_seed=18, _triangular=True, _kc=math.inf,
                   _kw=0.0, _gamma=0.0, _dt=1.0, _flow=0.6, _source_fuel=10)
    sim.reset(_source_points_pos=points((0, 4)))
    sim.step()  # the particle leaves (NaN)
    sim.step()  # one particle released on the source
    assert capfd.readouterr().out == ""
    writable_alias(sim.density)[0, 4] = 0
    sim.step()
    assert capfd.readouterr().out == MOVE_OUT + "20 4\n"
    assert sim.density[0, 4] == -1


# ---------------------------------------------------------------- long runs


def coast() -> np.ndarray:
    grid = np.ones((30, 30), dtype=np.int32)
    grid[10:16, 12:20] = 0
    grid[:, 27:] = 0
    grid[0:3, 0:4] = 0
    grid[20, 5:25] = 0
    return grid


@pytest.mark.parametrize(
    "keywords, steps",
    [
        ({}, 40),
        (dict(_dt=1.0, _kw=0.2, _kc=0.3, _gamma=0.7, _flow=5.0, _max_contamination_value=2, _source_fuel=3000),
         80),
    ],
    ids=["defaults", "crowded"],
)
def test_counts_follow_the_particles_and_twins_agree(make_sim, capfd, keywords, steps):
    grid = coast()
    twins = [make_sim(grid, _random_seed=21, **keywords) for _ in range(2)]
    for sim in twins:
        sim.reset(_seed=99)
    most = 0
    for _ in range(steps):
        for sim in twins:
            sim.step()
        a, b = twins
        for name in ("contamination_position", "density", "source_points", "wind_speed"):
            assert np.array_equal(getattr(a, name), getattr(b, name)), name
        positions = a.contamination_position
        assert np.array_equal(a.density, recount(positions, grid.shape))
        cells = np.trunc(positions).astype(np.int64)
        assert np.all(grid[cells[0], cells[1]] == 1)
        most = max(most, positions.shape[1])
    assert most > 30
    assert "something weird" not in capfd.readouterr().out


REPEAT_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import kalvora

    sea = np.ones((64, 64), dtype=np.int32)
    sea[20:30, 20:40] = 0
    sea[45:64, 0:12] = 0
    sea[:, 60:] = 0
    sea[5, 5:50] = 0
    sim = kalvora.kalvora(sea, _random_seed=2024)
    sim.reset()
    for _ in range(200):
        sim.step()
    np.savez(sys.argv[1], position=sim.contamination_position, density=sim.density,
             normalized=sim.get_normalized_density())
    """
)


def test_a_seeded_run_repeats_in_fresh_processes(tmp_path):
    runs = []
    for k in range(2):
        out = tmp_path / f"run{k}.npz"
        subprocess.run([sys.executable, "-c", REPEAT_SCRIPT, str(out)], check=True, cwd=tmp_path,
                       stdout=subprocess.DEVNULL)
        with np.load(out) as saved:
            runs.append({name: saved[name] for name in saved.files})
    first, second = runs
    assert first["position"].shape[1] > 3
    for name in ("position", "density", "normalized"):
        assert np.array_equal(first[name], second[name]), name
