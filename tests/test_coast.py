"""Stranding at the coast and the release counts: a particle whose move is blocked by land stays where it
struck and moves no more, counted apart, once ``_native.set_stranding`` has switched it on; every
simulator counts the particles released, afloat, stranded and gone over the map edge."""

from __future__ import annotations

import numpy as np
import pytest

import kalvora
from golden_scenarios import Fd1Capture
from kalvora_tools import _native


def shore_sim(stranding: bool, *, cap: int = 10**6, seed: int = 4, fuel: int = 400) -> kalvora.kalvora:
    """A 12 x 12 sea whose columns 8 on are land and whose row 0 is the map's edge, sources near both, and a
    wind toward the land and the edge: particles strand, leave and are emitted in one run."""
    base = np.ones((12, 12), np.int32)
    base[:, 8:] = 0
    base[5, 4] = 2  # a cell of another value blocks as land does
    with Fd1Capture():
        sim = kalvora.kalvora(base, _random_seed=seed, _number_of_sources=2, _dt=1.0, _gamma=0.6, _flow=3.0,
                              _source_fuel=fuel, _max_contamination_value=cap)
        if stranding:
            _native.set_stranding(sim, True)
        sim.reset(_source_points_pos=np.array([[2, 6], [6, 6]], np.int32))
    _native.set_fields(sim, np.zeros((12, 12)), np.zeros((12, 12)), wind=(-0.4, 0.9))
    return sim


def step(sim: kalvora.kalvora, steps: int = 1) -> None:
    with Fd1Capture():
        for _ in range(steps):
            sim.step()


def histogram(sim: kalvora.kalvora) -> np.ndarray:
    counts = np.zeros(sim.density.shape, np.int64)
    cells = sim.contamination_position.astype(np.int32)
    np.add.at(counts, (cells[0], cells[1]), 1)
    return counts


@pytest.mark.parametrize("stranding", [False, True], ids=["stay afloat", "stop"])
def test_released_is_afloat_stranded_and_gone_at_every_step(stranding: bool) -> None:
    sim = shore_sim(stranding)
    assert list(_native.particle_counts(sim)) == [2, 2, 0, 0]
    seen_gone = seen_stranded = 0
    for _ in range(40):
        step(sim)
        released, afloat, stranded, gone = (int(v) for v in _native.particle_counts(sim))
        alive = sim.contamination_position.shape[1]
        assert released == afloat + stranded + gone
        assert afloat + stranded == alive
        assert stranded == int(_native.stranded_of(sim).sum())
        # Released counts the reset's particle per source and each one emitted: the fuel spent.
        assert released == 2 + 400 - int(_native.status_many([sim])[0, 1])
        seen_gone, seen_stranded = max(seen_gone, gone), max(seen_stranded, stranded)
    assert seen_gone > 0
    assert (seen_stranded > 0) == stranding


def test_a_stranded_particle_stays_where_it_struck_and_stays_in_its_cell_count() -> None:
    sim = shore_sim(True, cap=6)
    step(sim, 12)
    before = sim.contamination_position.copy()
    flags = _native.stranded_of(sim).copy()
    assert flags.any()
    gone_before = int(_native.particle_counts(sim)[3])
    step(sim, 5)
    after = sim.contamination_position
    # Nobody ahead of a stranded particle left: compare through the gone count, which shifts columns.
    if int(_native.particle_counts(sim)[3]) == gone_before:
        assert np.array_equal(after[:, : before.shape[1]][:, flags], before[:, flags])
    # The stranded ones sit on water next to the land they struck, and the counts hold them.
    cells = after[:, _native.stranded_of(sim)].astype(int)
    assert (sim.density[cells[0], cells[1]] > 0).all()
    assert np.array_equal(sim.density, histogram(sim))
    assert int(sim.density.max()) <= 6 or _native.describe(sim)["events"]["no_free_cell"] > 0


def test_stranded_particles_never_move_again() -> None:
    sim = shore_sim(True, fuel=0)
    step(sim, 3)
    for _ in range(30):
        positions = sim.contamination_position.copy()
        flags = _native.stranded_of(sim).copy()
        gone = int(_native.particle_counts(sim)[3])
        step(sim)
        if int(_native.particle_counts(sim)[3]) != gone:
            continue  # a leaver shifts the columns after it
        assert np.array_equal(sim.contamination_position[:, flags], positions[:, flags])
        assert _native.stranded_of(sim)[flags].all()


def test_without_a_strike_stranding_changes_nothing() -> None:
    # On open water no move is blocked, so a simulator that strands draws and moves as one that does not.
    runs = []
    for stranding in (False, True):
        with Fd1Capture():
            sim = kalvora.kalvora(np.ones((30, 30), np.int32), _random_seed=9, _number_of_sources=3, _gamma=0.3)
            if stranding:
                _native.set_stranding(sim, True)
            sim.reset()
            for _ in range(25):
                sim.step()
        runs.append((sim.contamination_position.tobytes(), sim.density.tobytes(), _native.snapshot(sim)[:-100]))
        assert int(_native.particle_counts(sim)[2]) == 0
    assert runs[0][:2] == runs[1][:2]


def test_a_simulator_does_not_strand_unless_told() -> None:
    sim = shore_sim(False)
    assert not _native.stranding(sim)
    step(sim, 30)
    assert not _native.stranded_of(sim).any()
    count, first = _native.coast_of(sim)
    assert not count.any() and (first == -1).all()


def test_the_coast_cells_hold_the_stranded_count_and_the_first_stranding_step() -> None:
    sim = shore_sim(True)
    first_seen = np.full(sim.density.shape, -1)
    for k in range(1, 31):
        step(sim)
        count, first = _native.coast_of(sim)
        first_seen[(first_seen < 0) & (count > 0)] = k
        assert np.array_equal(first, first_seen)
    cells = sim.contamination_position[:, _native.stranded_of(sim)].astype(int)
    expected = np.zeros(sim.density.shape, np.int64)
    np.add.at(expected, (cells[0], cells[1]), 1)
    assert np.array_equal(count, expected)
    assert count.sum() == _native.particle_counts(sim)[2] > 0
    # Every coast cell lies within one move (under three cells here) of land or the other value.
    base = _native.map_of(sim)
    padded = np.pad(base, 3, constant_values=1)
    for x, y in zip(*np.nonzero(count)):
        assert (padded[x : x + 7, y : y + 7] != 1).any()


def test_a_reset_and_switching_off_drop_the_stranded_state() -> None:
    sim = shore_sim(True)
    step(sim, 20)
    assert _native.particle_counts(sim)[2] > 0
    sim.reset(_source_points_pos=np.array([[2, 6], [6, 6]], np.int32))
    assert list(_native.particle_counts(sim)) == [2, 2, 0, 0]
    assert (_native.coast_of(sim)[1] == -1).all() and _native.stranding(sim)
    step(sim, 20)
    _native.set_stranding(sim, False)
    assert list(_native.particle_counts(sim))[2] == 0
    assert not _native.stranded_of(sim).any()
    step(sim, 3)  # the particles that had stranded move again without complaint
    released, afloat, stranded, gone = _native.particle_counts(sim)
    assert released == afloat + gone and stranded == 0
