"""Wind and currents written into the simulator: metres per second become cells per step exactly, and
fields equal to the built-in ones change nothing."""

from __future__ import annotations

import math

import numpy as np
import pytest

import kalvora
from kalvora_tools import _native

pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from kalvora_tools.forcing import ConstantReader, Drive, Place, gamma_for, open_forcing, parse_start  # noqa: E402

START = parse_start(fd.START)
EARTH_M = 6371008.8


def water_sim(shape, sources, *, dt=900.0, gamma=0.0, cap=5, seed=3) -> kalvora.kalvora:
    sim = kalvora.kalvora(np.ones(shape, dtype=np.int32), _dt=dt, _kw=0.0, _kc=1.0, _gamma=gamma, _flow=0.0,
                          _number_of_sources=len(sources), _max_contamination_value=cap, _source_fuel=0,
                          _random_seed=seed)
    sim.reset(_seed=seed, _source_points_pos=np.array(sources, dtype=np.int32).T.copy())
    return sim


def drift_run(readers, steps, dt=900.0, source=(14, 10)):
    grid = fd.grid()
    place = Place.of(grid)
    sim = water_sim(grid.shape, [source], dt=dt)
    drive = Drive(readers, place, dt=dt, start=START)
    drive.check(steps)
    for step in range(1, steps + 1):
        drive.update(sim, step)
        sim.step()
    return grid, place, np.array(sim.contamination_position[:, 0])


@pytest.mark.parametrize("dt", [900.0, 3600.0, 600.0])
def test_one_metre_per_second_east_moves_3_6_km_per_hour(dt):
    steps = round(3600.0 / dt)
    grid, place, (x, y) = drift_run([ConstantReader("current", 1.0, 0.0)], steps, dt)
    assert x == 14.0
    cells = y - 10.0
    assert cells * place.cell_ew_m[14] == pytest.approx(3600.0, rel=1e-12)
    lat = place.latitudes[14]
    degrees = cells * grid.dlon
    assert math.radians(degrees) * EARTH_M * math.cos(math.radians(lat)) == pytest.approx(3600.0, rel=1e-9)


def test_northward_moves_up_the_picture():
    _, place, (x, y) = drift_run([ConstantReader("current", 0.0, 0.5)], 4)
    assert y == 10.0
    assert (14.0 - x) * place.cell_ns_m == pytest.approx(1800.0, rel=1e-12)  # row 0 is the northern edge


def test_wind_drifts_at_its_factor():
    _, place, (x, y) = drift_run([ConstantReader("wind", 10.0, 0.0)], 4)
    assert (y - 10.0) * place.cell_ew_m[14] == pytest.approx(0.03 * 10.0 * 3600.0, rel=1e-12)


def recorded(sim, steps, before=None):
    positions = []
    for step in range(1, steps + 1):
        if before is not None:
            before(sim, step)
        sim.step()
        positions.append(np.array(sim.contamination_position))
    return positions, np.array(sim.density)


@pytest.mark.parametrize("triangular", [False, True])
def test_fields_equal_to_the_built_in_ones_repeat_the_run_bit_for_bit(triangular):
    def build():
        sim = kalvora.kalvora(np.ones((40, 30), dtype=np.int32), _random_seed=11, _triangular=triangular, _flow=2.0)
        sim.reset(_seed=11)
        return sim

    plain = build()
    want = recorded(plain, 30)
    driven = build()
    u, v, wind = np.array(driven.u), np.array(driven.v), np.array(driven.wind_speed)

    def write(sim, step):
        _native.set_fields(sim, u.copy(), v.copy(), wind.copy())

    got = recorded(driven, 30, write)
    for a, b in zip(want[0], got[0]):
        assert np.array_equal(a, b)
    assert np.array_equal(want[1], got[1])


def test_a_forcing_file_is_written_into_the_core_unchanged_and_in_the_right_layout():
    """The file's road (update before each step) and a direct write of the cells per second it stands
    for agree bit for bit; the field varies along both axes, so a transposed write would show."""
    place = Place.of(fd.grid())
    hold = fd.forecast(hours=np.array([0.0]))  # one time: the same field all along
    drive = Drive(open_forcing(hold), place, dt=900.0, start=START, fill="nearest")
    u, v = drive.cells_per_second(0.0)
    want_east, want_north = (fd.linear(place.latitudes[:, None], place.longitudes[None, :], 0.0, k) for k in ("east", "north"))
    np.testing.assert_allclose(u * place.cell_ew_m[:, None], want_east, rtol=1e-12)
    np.testing.assert_allclose(-v * place.cell_ns_m, want_north, rtol=1e-12)
    sources = [(5, 3), (20, 12), (12, 8)]

    def by_drive(sim, step):
        drive.update(sim, step)

    def by_hand(sim, step):
        _native.set_fields(sim, np.ascontiguousarray(u.T), np.ascontiguousarray(v.T), (0.0, 0.0))

    runs = [recorded(water_sim(place.shape, sources, gamma=0.3), 8, write) for write in (by_drive, by_hand)]
    for a, b in zip(*[r[0] for r in runs]):
        assert np.array_equal(a, b)
    assert not np.array_equal(runs[0][0][0], runs[0][0][-1])


def test_diffusivity_spreads_a_cloud_at_the_documented_rate():
    place = Place.of(fd.grid())
    diffusivity, dt, steps = 5.0, 600.0, 40
    gamma = gamma_for(diffusivity, dt, place.cell_ns_m)
    count = 4000
    sim = water_sim((200, 200), [(100, 100)] * count, dt=dt, gamma=gamma, cap=2**31 - 1)
    still = np.zeros((200, 200))
    _native.set_fields(sim, still, still, (0.0, 0.0))
    for _ in range(steps):
        sim.step()
    spread = np.array(sim.contamination_position).var(axis=1) * place.cell_ns_m**2
    want = 2.0 * diffusivity * dt * steps
    assert spread == pytest.approx([want, want], rel=0.08)


def test_set_fields_checks_before_it_writes():
    sim = kalvora.kalvora(np.ones((4, 3), dtype=np.int32), _random_seed=1)
    good = np.zeros((3, 4))
    with pytest.raises(RuntimeError, match="not initiated"):
        _native.set_fields(sim, good, good)
    sim.reset(_seed=1)
    before = np.array(sim.u)
    for u, v, wind, error, message in [
        (np.zeros((4, 3)), good, None, ValueError, r"shape \(y_size, x_size\) = \(3, 4\)"),
        (good, np.full((3, 4), np.nan), None, ValueError, "not finite at row 0, column 0"),
        (good, good, (1.0,), ValueError, "two numbers"),
        (good, good, (np.inf, 0.0), ValueError, "finite"),
        ("east", good, None, TypeError, "array of numbers"),
    ]:
        with pytest.raises(error, match=message):
            _native.set_fields(sim, u, v, wind)
        assert np.array_equal(np.array(sim.u), before)
    _native.set_fields(sim, np.full((3, 4), 0.25), good, (0.5, -0.5))
    assert (np.array(sim.u) == 0.25).all() and list(sim.wind_speed) == [0.5, -0.5]


def test_writing_only_the_particles_cells_steps_exactly_as_the_whole_field():
    """Between file times the drive writes the cells that hold particles only; a run that is written the
    whole field before every step must come out the same, bit for bit, with gaps in the file too."""

    def patchy(lat, lon, hours, kind):
        value = fd.linear(lat, lon, hours, kind) * 0.02
        return np.where((lat == 50.25) & (lon == 0.0), np.nan, value)

    place = Place.of(fd.grid())
    sources = [(3, 4), (14, 10), (25, 18), (14, 11)]

    def run(whole):
        drive = Drive(open_forcing(fd.forecast(field=patchy)), place, dt=600.0, start=START)
        sim = water_sim(place.shape, sources, dt=600.0, gamma=0.2)
        out = []
        for step in range(1, 13):
            (drive.write_all if whole else drive.update)(sim, step)
            sim.step()
            out.append(np.array(sim.contamination_position))
        return out

    for a, b in zip(run(True), run(False)):
        assert np.array_equal(a, b)


def test_set_cells_checks_before_it_writes():
    sim = kalvora.kalvora(np.ones((4, 3), dtype=np.int32), _random_seed=1)
    cell = np.zeros(1, dtype=np.int32)
    with pytest.raises(RuntimeError, match="not initiated"):
        _native.set_cells(sim, cell, cell, [0.5], [0.5])
    sim.reset(_seed=1)
    before = np.array(sim.v)
    one = np.zeros(1)
    for x, y, u, v, message in [
        ([4], [0], one, one, r"cell 0 \(4, 0\) lies outside the 4 x 3 map"),
        ([0], [-1], one, one, "outside"),
        ([0, 1], [0], one, one, "with 2 items, like x"),
        ([0], [0], one, [np.nan], "not finite"),
    ]:
        with pytest.raises(ValueError, match=message):
            _native.set_cells(sim, np.array(x, dtype=np.int32), np.array(y, dtype=np.int32), u, np.array(v))
        assert np.array_equal(np.array(sim.v), before)
    _native.set_cells(sim, np.array([3], dtype=np.int32), np.array([2], dtype=np.int32), [0.5], [-0.25])
    assert sim.u[2, 3] == 0.5 and sim.v[2, 3] == -0.25
