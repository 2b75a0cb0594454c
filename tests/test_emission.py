"""The emission phase of a step: the shared single-precision credit, the fuel, the spawn offset and what
happens to a spawn outside the map, on land or in a full cell."""

from __future__ import annotations

from typing import Callable

import numpy as np
import pytest

from helpers import columns, points
from mt_reference import Outputs
from stepping import after_reset, assert_next_outputs_are

OUTSIDE = "something really bad happened with simulator, particle spawned outside map\n"

# Particles never move (no drift, no offset) and no cell fills up: only the emission phase changes anything.
QUIET = dict(_kw=0.0, _kc=0.0, _gamma=0.0, _max_contamination_value=10**6)

Position = tuple[float, float]


def at(*cells: tuple[int, int]) -> list[Position]:
    return [(float(x), float(y)) for x, y in cells]


def test_dt_10_flow_50_releases_fifty_per_source_each_step(make_sim):
    sources = [(1, 1), (4, 5), (6, 2)]
    pts = points(*sources)
    sim = make_sim(np.ones((8, 8)), _number_of_sources=3, _random_seed=30, _dt=10.0, _flow=50.0, **QUIET)
    sim.reset(_source_points_pos=pts)
    sim.step()
    released = at(*sources)
    for cell in sources:
        released += at(cell) * 50
    assert columns(sim) == released
    sim.step()
    for cell in sources:
        released += at(cell) * 50
    assert columns(sim) == released
    for cell in sources:
        assert sim.density[cell] == 101
    ref = after_reset(30, 8, 8)
    ref.skip((3 + 150) * 4 + (153 + 150) * 4)
    assert_next_outputs_are(sim, ref, pts)


def test_the_shared_credit_decides_which_source_releases(make_sim):
    # dt 1, flow 0.5: the credit after each visit reads 0.5, 1.0, 1.5 | 1.0, 1.5, 1.0 | 1.5, 1.0, 1.5 | ...
    sources = [(1, 1), (4, 5), (6, 2)]
    pts = points(*sources)
    sim = make_sim(np.ones((8, 8)), _number_of_sources=3, _random_seed=31, _dt=1.0, _flow=0.5, **QUIET)
    sim.reset(_source_points_pos=pts)
    released = at(*sources)
    outputs = 0
    for releasing in ([2], [1], [0, 2], [1]):
        outputs += 4 * (len(released) + len(releasing))
        sim.step()
        released += at(*(sources[j] for j in releasing))
        assert columns(sim) == released
    ref = after_reset(31, 8, 8)
    ref.skip(outputs)
    assert_next_outputs_are(sim, ref, pts)


def test_the_fuel_running_out_ends_the_loop(make_sim):
    sources = [(1, 1), (4, 5), (6, 2)]
    pts = points(*sources)
    sim = make_sim(np.ones((8, 8)), _number_of_sources=3, _random_seed=32, _dt=10.0, _flow=50.0,
                   _source_fuel=70, **QUIET)
    sim.reset(_source_points_pos=pts)
    sim.step()
    released = at(*sources) + at(sources[0]) * 50 + at(sources[1]) * 20
    assert columns(sim) == released
    sim.step()
    assert columns(sim) == released
    ref = after_reset(32, 8, 8)
    ref.skip((3 + 70) * 4 + 73 * 4)  # no attempt once the fuel is gone
    assert_next_outputs_are(sim, ref, pts)


def test_reset_neither_refills_the_fuel_nor_clears_the_credit(make_sim):
    pts = points((2, 2))
    sim = make_sim(np.ones((5, 5)), _number_of_sources=1, _random_seed=33, _dt=10.0, _flow=50.0,
                   _source_fuel=60, **QUIET)
    sim.reset(_source_points_pos=pts)
    sim.step()
    assert sim.contamination_position.shape == (2, 51)
    sim.reset(_source_points_pos=pts)
    sim.step()
    assert columns(sim) == at((2, 2)) * 11  # the ten particles of fuel left
    sim.step()
    assert sim.contamination_position.shape == (2, 11)
    sim.reset(_source_points_pos=pts)
    sim.step()
    assert columns(sim) == at((2, 2))

    # dt 1, flow 0.6: a first step leaves 0.6 of credit, which the next episode starts from
    kept = make_sim(np.ones((5, 5)), _number_of_sources=1, _random_seed=33, _dt=1.0, _flow=0.6, **QUIET)
    fresh = make_sim(np.ones((5, 5)), _number_of_sources=1, _random_seed=33, _dt=1.0, _flow=0.6, **QUIET)
    kept.reset(_source_points_pos=pts)
    kept.step()
    for sim in (kept, fresh):
        sim.reset(_source_points_pos=pts)
        sim.step()
    assert kept.contamination_position.shape == (2, 2)
    assert fresh.contamination_position.shape == (2, 1)


@pytest.mark.parametrize(
    "dt, flow, fuel",
    [(10.0, 0.0, 1000), (0.0, 50.0, 1000), (10.0, 50.0, 0)],
    ids=["flow-0", "dt-0", "fuel-0"],
)
def test_nothing_is_released(make_sim, dt, flow, fuel):
    pts = points((1, 1), (3, 2))
    sim = make_sim(np.ones((5, 5)), _number_of_sources=2, _random_seed=34, _dt=dt, _flow=flow,
                   _source_fuel=fuel, **QUIET)
    sim.reset(_source_points_pos=pts)
    for _ in range(5):
        sim.step()
    assert columns(sim) == at((1, 1), (3, 2))
    ref = after_reset(34, 5, 5)
    ref.skip(5 * 2 * 4)  # the sweep's offsets only: not one release attempt
    assert_next_outputs_are(sim, ref, pts)


def predict_release(ref: Outputs, source: tuple[int, int], *, flow: float, dt: float, gamma: float, fuel: int,
                    place: Callable[[Position], Position | None]) -> tuple[list[Position], int]:
    """One source's visit in the emission phase, starting from a credit of 0: the particles released (where
    ``place`` puts each spawn position, None outside the map) and the number of spawns outside the map."""
    credit = np.float32(0.0 + flow)
    released: list[Position] = []
    outside = 0
    while float(credit) * dt > 1.0 and fuel > 0:
        s0, s1 = ref.offset(gamma)
        spot = place((s0 + source[0], s1 + source[1]))
        if spot is None:
            outside += 1
        else:
            released.append(spot)
            fuel -= 1
        credit = np.float32(credit - np.float32(1.0))
    return released, outside


@pytest.mark.parametrize("other", [0, 2])
def test_a_spawn_on_land_falls_back_to_the_source(make_sim, other):
    # one water cell, (2, 2), among cells of value `other`: only a value of exactly 0 sends a spawn back
    grid = np.full((5, 5), other, dtype=np.int32)
    grid[2, 2] = 1
    gamma = 0.4
    sim = make_sim(grid, _number_of_sources=1, _random_seed=35, _kw=0.0, _kc=0.0, _gamma=gamma, _dt=10.0,
                   _flow=50.0, _max_contamination_value=10**6)
    sim.reset(_source_points_pos=points((2, 2)))
    sim.step()

    ref = after_reset(35, 5, 5)
    s0, s1 = ref.offset(gamma)
    moved = (s0 + 2.0, s1 + 2.0)
    first = moved if (int(moved[0]), int(moved[1])) == (2, 2) else (2.0, 2.0)

    def place(p: Position) -> Position:
        return (2.0, 2.0) if grid[int(p[0]), int(p[1])] == 0 else p

    released, outside = predict_release(ref, (2, 2), flow=50.0, dt=10.0, gamma=gamma, fuel=1000, place=place)
    assert outside == 0 and len(released) == 50
    assert columns(sim) == [first] + released
    if other == 0:
        assert 0 < released.count((2.0, 2.0)) < 50
    else:
        assert any((int(x), int(y)) != (2, 2) for x, y in released)


@pytest.mark.parametrize("exact_fuel", [False, True])
def test_a_spawn_outside_the_map_costs_credit_but_no_fuel(make_sim, capfd, exact_fuel):
    gamma = 3.0
    source = (0, 2)

    def place(p: Position) -> Position | None:
        return p if 0 <= int(p[0]) <= 4 and 0 <= int(p[1]) <= 4 else None

    ref = after_reset(36, 5, 5)
    s0, s1 = ref.offset(gamma)
    first = place((s0 + 0.0, s1 + 2.0))
    inside, outside = predict_release(ref, source, flow=50.0, dt=10.0, gamma=gamma, fuel=1000, place=place)
    assert 0 < outside < 50
    # with exactly the fuel the spawns inside need, all of them are still released
    fuel = len(inside) if exact_fuel else 1000

    sim = make_sim(np.ones((5, 5)), _number_of_sources=1, _random_seed=36, _kw=0.0, _kc=0.0, _gamma=gamma,
                   _dt=10.0, _flow=50.0, _source_fuel=fuel, _max_contamination_value=10**6)
    sim.reset(_source_points_pos=points(source))
    sim.step()

    ref = after_reset(36, 5, 5)
    ref.offset(gamma)
    released, outside = predict_release(ref, source, flow=50.0, dt=10.0, gamma=gamma, fuel=fuel, place=place)
    assert released == inside
    assert capfd.readouterr().out == OUTSIDE * outside
    assert columns(sim) == ([first] if first is not None else []) + released
    assert_next_outputs_are(sim, ref, points(source))


def test_a_spawn_into_a_full_cell_is_relocated(make_sim):
    # cap 1 and the source's own particle in (2, 2): the spawn goes to one of the eight neighbours
    sim = make_sim(np.ones((5, 5)), _number_of_sources=1, _random_seed=37, _kw=0.0, _kc=0.0, _gamma=0.0,
                   _dt=1.0, _flow=1.5, _max_contamination_value=1)
    pts = points((2, 2))
    sim.reset(_source_points_pos=pts)
    sim.step()
    ref = after_reset(37, 5, 5)
    ref.skip(4 + 4)  # the sweep's offset, then the spawn's
    ring = [(2.0 + dx, 2.0 + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1) if (dx, dy) != (0, 0)]
    spot = ring[ref.integer(0, 7)]
    assert columns(sim) == [(2.0, 2.0), spot]
    assert sim.density[2, 2] == 1 and sim.density[int(spot[0]), int(spot[1])] == 1
    assert_next_outputs_are(sim, ref, pts)


def releases_by_the_rule(flow: float, dt: float, sources: int, steps: int) -> list[int]:
    """Particles released per step: each source's visit adds ``flow`` to the shared credit in double
    precision and keeps the sum in single precision; a particle costs one unit while credit x dt > 1."""
    credit = np.float32(0.0)
    released = []
    for _ in range(steps):
        count = 0
        for _ in range(sources):
            credit = np.float32(np.float64(credit) + flow)
            while np.float64(credit) * dt > 1.0:
                count += 1
                credit = np.float32(credit - np.float32(1.0))
        released.append(count)
    return released


@pytest.mark.parametrize("flow", [0.3, 1.0 / 3.0, 0.7, 2.2, 0.123456789])
@pytest.mark.parametrize("sources", [1, 3])
def test_a_flow_that_single_precision_cannot_hold_is_added_before_rounding(make_sim, flow, sources):
    """With a flow that is not a single-precision number, adding it to the credit in single precision
    instead rounds differently within a few steps and shifts releases from one step to the next."""
    cells = [(1, 1), (4, 5), (6, 2)][:sources]
    sim = make_sim(np.ones((8, 8)), _number_of_sources=sources, _random_seed=35, _dt=1.0, _flow=flow,
                   _source_fuel=10**6, **QUIET)
    sim.reset(_source_points_pos=points(*cells))
    counts = [sim.contamination_position.shape[1]]
    for _ in range(60):
        sim.step()
        counts.append(sim.contamination_position.shape[1])
    assert list(np.diff(counts)) == releases_by_the_rule(flow, 1.0, sources, 60)
