"""Wind and currents written into the simulator: metres per second become cells per step exactly, and
fields equal to the built-in ones change nothing."""

from __future__ import annotations

import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kalvora
from kalvora_tools import _native

pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from kalvora_tools.forcing import ConstantReader, Drive, Place, gamma_for, open_forcing, parse_start  # noqa: E402
from kalvora_tools.places.grid import Box, GeoGrid  # noqa: E402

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


def _gappy(lat, lon, hours, kind):
    """Land in the file: one missing point, and a corner of four, so some cells have no value at all."""
    value = fd.linear(lat, lon, hours, kind)
    land = ((lat == 50.25) & (lon == 0.0)) | ((lat >= 50.5) & (lon >= 0.5))
    return np.where(land, np.nan, value)


def _land_at_one_time(lat, lon, hours, kind):
    """A point without a value at the second file time alone: only the pairs of frames that hold it have gaps."""
    value = fd.linear(lat, lon, hours, kind)
    return np.where((hours == fd.HOURS[1]) & (lat == 50.25) & (lon == 0.0), np.nan, value)


def _no_read(start, stop):
    raise AssertionError(f"the run read frames {start} .. {stop - 1} of the file")


NARROW_LATS = np.arange(50.1, 50.41, 0.1)  # inside the map's box: its edge cells lie outside the file
NARROW_LONS = np.arange(-0.2, 0.21, 0.1)

# (readers, fill, time offset in s, steps, frames per block read)
SAMPLING_CASES = {
    "interior": (lambda: open_forcing(fd.forecast()), None, 0.0, 14, None),
    "edges nearest": (lambda: open_forcing(fd.forecast(lats=NARROW_LATS, lons=NARROW_LONS)), "nearest", 0.0, 6, None),
    "edges zero": (lambda: open_forcing(fd.forecast(lats=NARROW_LATS, lons=NARROW_LONS)), "zero", 0.0, 6, None),
    "time ends nearest": (lambda: open_forcing(fd.forecast(hours=np.array([0.5, 1.0, 1.5]))), "nearest", 0.0, 14, None),
    "time ends zero": (lambda: open_forcing(fd.forecast(hours=np.array([0.5, 1.0, 1.5]))), "zero", 0.0, 14, None),
    "land and gaps": (lambda: open_forcing(fd.forecast(field=_gappy)), None, 0.0, 14, None),
    "one file time": (lambda: open_forcing(fd.forecast(hours=np.array([1.0]))), "nearest", 0.0, 4, None),
    "offset member": (lambda: open_forcing(fd.forecast()), None, 1234.5, 12, None),
    "blocks of two frames": (lambda: open_forcing(fd.forecast()), None, 0.0, 14, 2),
    "land at one file time": (lambda: open_forcing(fd.forecast(field=_land_at_one_time)), None, 0.0, 14, 2),
    "current and wind of two files": (
        lambda: [*open_forcing(fd.forecast(field=_gappy)), *open_forcing(fd.forecast("wind"))], None, 0.0, 14, 2),
    "two files and a constant current": (
        lambda: [*open_forcing(fd.forecast("wind", field=_gappy)), ConstantReader("current", 0.1, -0.3)],
        None, 0.0, 14, None),
}


@pytest.mark.parametrize("preloaded", [False, True], ids=["blocks read as it goes", "frames read ahead"])
@pytest.mark.parametrize("case", list(SAMPLING_CASES))
def test_the_native_drive_writes_what_the_numpy_sampler_gives_bit_for_bit(case, preloaded, monkeypatch):
    """The drive samples natively; the NumPy sampler (drift_at, cells_per_second) is the reference. Every
    step, the cells that hold particles and, on the whole-field write, every cell must carry exactly its
    values: between and at file times, past the file's times and edges, with gaps, several frames. With
    the frames read ahead, the run reads no file; the reference reads its own blocks as it goes."""
    from kalvora_tools.forcing import onto

    make, fill, offset, steps, block = SAMPLING_CASES[case]
    if block is not None:
        monkeypatch.setattr(onto, "BLOCK_FRAMES", block)
    readers = make()
    place = Place.of(fd.grid())
    nx, ny = place.shape
    # particles on the map's edges and inside, fewer than a quarter of the cells (so the drive writes theirs alone)
    sources = sorted({(x, y) for x in (0, 1, nx // 3, nx // 2, nx - 2, nx - 1) for y in (0, 2, ny // 2, ny - 3, ny - 1)})
    sim = water_sim(place.shape, sources, dt=600.0, gamma=0.4, cap=2)
    drive = Drive(readers, place, dt=600.0, start=START, fill=fill, time_offset=offset)
    with monkeypatch.context() as m:
        m.setattr(onto, "shared_sampler", onto._Sampler)  # a sampler of its own, never read ahead
        reference = Drive(readers, place, dt=600.0, start=START, fill=fill, time_offset=offset)
    if preloaded:
        drive.preload(steps)
        for _, sampler, _ in drive.groups:
            monkeypatch.setattr(sampler, "_read", _no_read)
    for step in range(1, steps + 1):
        drive.update(sim, step)
        positions = np.array(sim.contamination_position)
        assert positions.shape[1] * 4 < nx * ny
        xs, ys = positions[0].astype(np.intp), positions[1].astype(np.intp)
        east, north = reference.drift_at((step - 1) * 600.0, xs, ys)
        u, v = np.array(sim.u), np.array(sim.v)
        assert np.array_equal(u[ys, xs], east / place.cell_ew_m[xs]), step
        assert np.array_equal(v[ys, xs], -north / place.cell_ns_m), step
        if step % 5 == 1:
            drive.write_all(sim, step)
            want_u, want_v = reference.cells_per_second((step - 1) * 600.0)
            assert np.array_equal(np.array(sim.u), want_u.T) and np.array_equal(np.array(sim.v), want_v.T), step
            assert list(sim.wind_speed) == [0.0, 0.0]
        sim.step()


def test_the_native_sampler_equals_the_numpy_one_on_its_own_table():
    """The sampler alone, on a table with gaps and masked cells, at every cell of the map."""
    from kalvora_tools.forcing.onto import shared_sampler

    def southern_land(lat, lon, hours, kind):
        return np.where((lat < 50.15) & (lon < 0.05), np.nan, fd.linear(lat, lon, hours, kind))

    readers = open_forcing(fd.forecast(field=southern_land, lats=NARROW_LATS, lons=NARROW_LONS))
    place = Place.of(fd.grid())
    sampler = shared_sampler(readers, place, "zero")
    assert not sampler.keeps_all
    rows, cols = np.meshgrid(np.arange(place.shape[0]), np.arange(place.shape[1]), indexing="ij")
    xs, ys = rows.ravel().astype(np.intp), cols.ravel().astype(np.intp)
    for k, count in [(0, 2), (1, 2), (3, 1)]:
        table, gaps = sampler.frames(k, count)
        assert gaps
        for with_gaps in (True, False):
            want = sampler.sample(table, with_gaps, xs, ys)
            got = sampler.native.sample(table, with_gaps, xs, ys)
            assert np.array_equal(got, want, equal_nan=True)


def test_the_native_drive_checks_before_it_writes():
    readers = open_forcing(fd.forecast())
    place = Place.of(fd.grid())
    drive = Drive(readers, place, dt=600.0, start=START)
    sim = water_sim(place.shape, [(3, 4)], dt=600.0)
    drive.update(sim, 1)
    parts = drive._parts(0.0)
    before = np.array(sim.u)
    other = water_sim((5, 5), [(1, 1)])
    sampler, table = parts[0][0], parts[0][1]
    for sim_, parts_, message in [
        (other, parts, "sampler is for a"),
        (sim, [(sampler, table[:, :1], 0, False, 0, None, [1.0])], "fewer than its readers need"),
        (sim, [(sampler, table[:5], 0, False, 0, None, [1.0])], "fewer than the"),
        (sim, [(sampler, table)], "a part is"),
    ]:
        with pytest.raises(ValueError, match=message):
            _native.drive_cells(sim_, parts_, [], place.cell_ew_m, place.cell_ns_m, None)
        assert np.array_equal(np.array(sim.u), before)
    bad = np.array(table)
    bad[:] = np.inf
    with pytest.raises(ValueError, match="not finite"):
        _native.drive_cells(sim, [(sampler, bad, 0, False, 0, None, [1.0])], [], place.cell_ew_m, place.cell_ns_m, True)
    assert np.array_equal(np.array(sim.u), before)
    fresh = kalvora.kalvora(np.ones(place.shape, dtype=np.int32), _random_seed=1)
    with pytest.raises(RuntimeError, match="not initiated"):
        _native.drive_cells(fresh, parts, [], place.cell_ew_m, place.cell_ns_m, None)


@pytest.mark.parametrize("fits", [True, False], ids=["all members read ahead", "too many frames to read ahead"])
def test_members_at_other_time_offsets_share_the_frames_read_ahead(fits, monkeypatch):
    """Members of an ensemble at other time offsets share one sampler: each member's frames join those
    read ahead (the frames between them too), so no member reads the file during the run and each
    gets the values of a sampler of its own. When the frames together do not fit, the frames read ahead
    stay as they were and a member outside them reads blocks as it goes, with the same values."""
    from kalvora_tools.forcing import onto

    readers = open_forcing(fd.forecast(hours=np.arange(9.0)))
    place = Place.of(fd.grid())
    offsets, steps = (2.5 * 3600.0, 0.0, 6.0 * 3600.0), 7  # an hour each: frames 2..4, 0..2, 5..8
    drives = [Drive(readers, place, dt=600.0, start=START, time_offset=o) for o in offsets]
    sampler = drives[0].groups[0][1]
    assert all(d.groups[0][1] is sampler for d in drives)
    if not fits:
        monkeypatch.setattr(onto, "PRELOAD_BYTES", 5 * sampler.frame_bytes)
    with monkeypatch.context() as m:
        m.setattr(onto, "shared_sampler", onto._Sampler)
        references = [Drive(readers, place, dt=600.0, start=START, time_offset=o) for o in offsets]
    reads: list[tuple[int, int]] = []
    read = sampler._read
    monkeypatch.setattr(sampler, "_read", lambda start, stop: reads.append((start, stop)) or read(start, stop))
    for drive in drives:
        drive.preload(steps)
    held = (sampler.first, sampler.first + sampler.block.shape[0])
    assert reads == ([(2, 5), (0, 2), (5, 9)] if fits else [(2, 5), (0, 2)])
    assert held == ((0, 9) if fits else (0, 5))
    reads.clear()
    sims = [water_sim(place.shape, [(3, 4), (14, 10), (25, 18)], dt=600.0, gamma=0.4) for _ in drives]
    for step in range(1, steps + 1):
        for drive, reference, sim in zip(drives, references, sims):
            drive.write_all(sim, step)
            want_u, _ = reference.cells_per_second((step - 1) * 600.0)
            assert np.array_equal(np.array(sim.u), want_u.T), (drive.offset, step)
    assert bool(reads) != fits, reads


FINE_BOX = Box(fd.BOX.lat_min, fd.BOX.lat_max, fd.BOX.lon_min, fd.BOX.lon_max, cell_km=0.5)


@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("case", ["interior", "land and gaps", "current and wind of two files",
                                  "two files and a constant current"])
def test_the_drive_on_the_pool_writes_what_one_thread_and_the_numpy_sampler_give(case, threads, monkeypatch):
    """On a map big enough for the pool to share the cells out (thousands of particles, every cell of
    the whole field), every thread count writes the reference's values bit for bit, with and without
    gaps, one or two files, a constant beside them."""
    from kalvora_tools.forcing import onto

    make, fill, offset, steps, block = SAMPLING_CASES[case]
    if block is not None:
        monkeypatch.setattr(onto, "BLOCK_FRAMES", block)
    readers = make()
    place = Place.of(GeoGrid.of(FINE_BOX))
    nx, ny = place.shape
    rng = np.random.default_rng(5)
    cells = rng.choice(nx * ny, size=nx * ny // 4 - 1, replace=False)
    sim = water_sim(place.shape, [(int(c) // ny, int(c) % ny) for c in cells], dt=600.0, gamma=0.4, cap=2)
    drive = Drive(readers, place, dt=600.0, start=START, fill=fill, time_offset=offset)
    drive.threads = threads
    with monkeypatch.context() as m:
        m.setattr(onto, "shared_sampler", onto._Sampler)
        reference = Drive(readers, place, dt=600.0, start=START, fill=fill, time_offset=offset)
    for step in range(1, 6):
        drive.update(sim, step)
        positions = np.array(sim.contamination_position)
        xs, ys = positions[0].astype(np.intp), positions[1].astype(np.intp)
        east, north = reference.drift_at((step - 1) * 600.0, xs, ys)
        u, v = np.array(sim.u), np.array(sim.v)
        assert np.array_equal(u[ys, xs], east / place.cell_ew_m[xs]), step
        assert np.array_equal(v[ys, xs], -north / place.cell_ns_m), step
        if step in (1, 4):
            drive.write_all(sim, step)
            want_u, want_v = reference.cells_per_second((step - 1) * 600.0)
            assert np.array_equal(np.array(sim.u), want_u.T) and np.array_equal(np.array(sim.v), want_v.T), step
        sim.step()


def test_a_refused_drive_on_the_pool_leaves_the_field_as_it_was():
    # every cell is computed and checked, on every thread, before any is written
    place = Place.of(GeoGrid.of(FINE_BOX))
    drive = Drive(open_forcing(fd.forecast()), place, dt=600.0, start=START)
    drive.threads = 4
    sim = water_sim(place.shape, [(3, 4)], dt=600.0)
    drive.write_all(sim, 1)
    parts = drive._parts(0.0)
    sampler, table = parts[0][0], np.array(parts[0][1])
    table[-1] = np.inf  # the last window point: only the last cells reach it
    before = np.array(sim.u), np.array(sim.v)
    with pytest.raises(ValueError, match=r"the current of cell \d+ is not finite"):
        _native.drive_cells(sim, [(sampler, table, 0, False, 0, None, [1.0])], [], place.cell_ew_m, place.cell_ns_m,
                            True, 4)
    assert np.array_equal(np.array(sim.u), before[0]) and np.array_equal(np.array(sim.v), before[1])


DRIVE_BESIDE_BATCH = """
import sys, threading
import numpy as np
sys.path.insert(0, {tests!r})
import forcing_data as fd
from test_forcing_drift import FINE_BOX, START, water_sim
from kalvora_tools import _native
from kalvora_tools.forcing import Drive, Place, open_forcing
from kalvora_tools.places.grid import GeoGrid

place = Place.of(GeoGrid.of(FINE_BOX))
nx, ny = place.shape
sims = [water_sim(place.shape, [(x, y) for x in range(0, nx, 2) for y in range(0, ny, 2)], dt=600.0)
        for _ in range(3)]
drive = Drive(open_forcing(fd.forecast()), place, dt=600.0, start=START)
drive.threads = 4
done = threading.Event()

def batches():
    while not done.is_set():
        _native.step_many(sims, 1, threads=4)

stepper = threading.Thread(target=batches)
stepper.start()
try:
    for step in range(1, 400):
        drive.update(sims[step % 3], 1 + step % 12)
finally:
    done.set()
    stepper.join()
print("ok")
"""


def test_a_drive_on_the_pool_beside_batch_steps_of_its_simulator_ends():
    # The drive takes the batch lock before the simulator's, as a batch call does: the other order
    # deadlocks against step_many of the same simulator (a child process, so that a hang fails the test).
    script = DRIVE_BESIDE_BATCH.format(tests=str(Path(__file__).resolve().parent))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.split()[-1:] == ["ok"], done.stderr[-2000:]
