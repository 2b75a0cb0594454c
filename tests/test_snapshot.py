"""Snapshots, restores and clones: an independent simulator that goes on exactly as the original.

The byte format is documented in docs/snapshot-format.md; bad bytes must give a ValueError that names
what is wrong, never a crash and never an allocation out of proportion to the bytes.
"""

from __future__ import annotations

import gc
import math
import struct

import numpy as np
import pytest

import kalvora
from golden_scenarios import SCENARIOS, Fd1Capture
from kalvora_tools import _native
from test_batch import assert_same

SCENARIO_BY_NAME = {s.name: s for s in SCENARIOS}


def follow(sims: list[kalvora.kalvora], program, capture: Fd1Capture) -> list[bytes]:
    """Runs the same calls on every simulator, one after the other, and returns what each printed."""
    printed = []
    for sim in sims:
        capture.take()
        for op, arg in program:
            if op == "steps":
                for _ in range(arg):
                    sim.step()
            elif op == "reset":
                sim.reset(**arg)
            else:
                with pytest.raises(RuntimeError):
                    sim.reset(**arg)
        printed.append(capture.take())
    return printed


@pytest.mark.parametrize("name", sorted(SCENARIO_BY_NAME))
def test_a_restored_simulator_continues_like_the_original(name: str) -> None:
    scenario = SCENARIO_BY_NAME[name]
    program = list(scenario.program)
    half = len(program) // 2 or 1
    with Fd1Capture() as capture:
        sim = kalvora.kalvora(scenario.make_map(), **scenario.keywords)
        follow([sim], program[:half] + [("steps", 9)], capture)
        capture.take()
        restored = _native.restore(_native.snapshot(sim))
        cloned = _native.clone(sim)
        assert capture.take() == b"", "restoring must print nothing"
        assert_same(sim, restored)
        # Further steps, resets with and without a seed, emission and refused resets alike.
        rest = program[half:] + [("steps", 15), ("reset", {}), ("steps", 5), ("reset", {"_seed": 99}), ("steps", 5)]
        printed = follow([sim, restored, cloned], rest, capture)
    assert printed[0] == printed[1] == printed[2]
    assert_same(sim, restored)
    assert_same(sim, cloned)


def test_simulator_seeded_by_the_system_restores_exactly() -> None:
    with Fd1Capture() as capture:
        sim = kalvora.kalvora(np.ones((30, 30), np.int32), _random_seed=-1)
        assert capture.take() == b"no seed specified (-1), using random seed\n"
        copy = _native.clone(sim)
        assert capture.take() == b""
        for s in (sim, copy):
            s.reset()
            for _ in range(20):
                s.step()
    assert _native.describe(copy)["random_seed"] == -1
    assert_same(sim, copy)


@pytest.mark.parametrize("stage", ["constructed", "failed first reset", "reset", "stepped"])
def test_snapshot_of_a_snapshot_is_the_same_bytes(stage: str) -> None:
    sim = kalvora.kalvora(np.ones((9, 11), np.int32), _random_seed=4, _number_of_sources=2)
    with Fd1Capture():
        if stage == "failed first reset":
            with pytest.raises(RuntimeError):
                sim.reset(_source_points_pos=np.array([[99, 0], [0, 0]], np.int32))
        if stage in ("reset", "stepped"):
            sim.reset()
        if stage == "stepped":
            for _ in range(6):
                sim.step()
    data = _native.snapshot(sim)
    assert _native.snapshot(_native.restore(data)) == data
    assert _native.snapshot(_native.clone(sim)) == data
    copy = _native.restore(bytearray(data))
    if stage in ("constructed", "failed first reset"):
        with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
            copy.step()


def test_a_clone_is_independent() -> None:
    sim = kalvora.kalvora(np.ones((20, 20), np.int32), _random_seed=1)
    sim.reset()
    copy = _native.clone(sim)
    for _ in range(10):
        copy.step()
    assert _native.describe(sim)["step_count"] == 0
    assert sim.contamination_position.shape == (2, 3)
    del sim
    copy.step()
    assert _native.describe(copy)["step_count"] == 11


def test_generator_state_is_the_classic_mersenne_twister_form() -> None:
    # Another program can continue the sequence from the stored state: NumPy's MT19937 keeps the same
    # 624 words and position, and seeding by the classic rule gives the words a fresh simulator holds.
    sim = kalvora.kalvora(np.ones((3, 3), np.int32), _random_seed=1234)
    data = _native.snapshot(sim)
    layout = Layout(data)
    words = np.frombuffer(data, dtype="<u4", count=624, offset=layout.generator)
    position = struct.unpack_from("<I", data, layout.generator + 4 * 624)[0]
    reference = np.random.MT19937(0)
    reference._legacy_seeding(1234)
    state = reference.state["state"]
    assert position == state["pos"] == 624
    assert np.array_equal(words, state["key"])


def test_numpy_continues_the_stored_generator() -> None:
    # Mid-sequence: the next reset draws the wind first, from the next four outputs, low word first.
    sim = kalvora.kalvora(np.ones((8, 8), np.int32), _random_seed=5, _number_of_sources=1)
    points = np.array([[3], [4]], np.int32)
    sim.reset(_source_points_pos=points)
    data = _native.snapshot(sim)
    at = Layout(data).generator
    generator = np.random.MT19937(0)
    generator.state = {
        "bit_generator": "MT19937",
        "state": {"key": np.frombuffer(data, "<u4", 624, at).astype(np.uint32),
                  "pos": struct.unpack_from("<I", data, at + 4 * 624)[0]},
    }
    g = generator.random_raw(4).astype(float)
    expected = [2.0 * ((g[0] + g[1] * 2.0**32) / 2.0**64) - 1.0, 2.0 * ((g[2] + g[3] * 2.0**32) / 2.0**64) - 1.0]
    sim.reset(_source_points_pos=points)
    assert list(sim.wind_speed) == expected


class Layout:
    """Offsets of the fields of a version-3 snapshot, read the way the format document describes."""

    def __init__(self, data: bytes) -> None:
        at = 8 + 4  # magic, version
        self.parameters = at
        at += 5 * 8 + 4 * 4 + 1 + 3 * 8
        self.credit = at
        at += 4 + 1 + 1 + 4
        self.x_size = at
        xs, ys = struct.unpack_from("<ii", data, at)
        at += 8
        self.map = at
        at += 4 * xs * ys
        self.generator = at
        at += 4 * 625
        sources = struct.unpack_from("<i", data, self.parameters + 5 * 8)[0]
        self.sources = at
        at += 8 * sources
        self.particle_flag = at
        self.particle_count = at + 1
        count = struct.unpack_from("<Q", data, at + 1)[0]
        self.particles = at + 9
        at += 9 + 16 * count
        self.density = at
        rows, cols = struct.unpack_from("<ii", data, at)
        at += 8 + 4 * rows * cols
        self.v = at
        rows, cols = struct.unpack_from("<ii", data, at)
        at += 8 + 8 * rows * cols
        self.u = at
        rows, cols = struct.unpack_from("<ii", data, at)
        at += 8 + 8 * rows * cols
        self.wind = at
        at += 4 + 8 * struct.unpack_from("<I", data, at)[0]
        self.events = at
        at += 8 * 5
        self.version_2_end = at
        self.released = at
        self.gone = at + 8
        at += 16
        self.stranding = at
        at += 1
        self.stranded = at
        at += 8 + struct.unpack_from("<Q", data, at)[0]
        self.first_stranding = at
        rows, cols = struct.unpack_from("<ii", data, at)
        at += 8 + 4 * rows * cols
        self.end = at


@pytest.fixture(scope="module")
def good() -> bytes:
    sim = kalvora.kalvora(np.ones((6, 5), np.int32), _random_seed=3, _number_of_sources=2)
    sim.reset()
    with Fd1Capture():
        for _ in range(3):
            sim.step()
    data = _native.snapshot(sim)
    assert Layout(data).end == len(data)
    return data


def patched(data: bytes, offset: int, fmt: str, *values) -> bytes:
    buffer = bytearray(data)
    struct.pack_into(fmt, buffer, offset, *values)
    return bytes(buffer)


def bad_snapshots(data: bytes) -> dict[str, tuple[bytes, str]]:
    at = Layout(data)
    (alive,) = struct.unpack_from("<Q", data, at.particle_count)
    return {
        "empty": (b"", "magic"),
        "wrong magic": (b"KALVSNAQ" + data[8:], "magic"),
        "newer version": (patched(data, 8, "<I", 4), "version 4 is newer"),
        "version 0": (patched(data, 8, "<I", 0), "version 0 is not"),
        "truncated in the map": (data[: at.map + 7], "truncated"),
        "truncated in the particles": (data[: at.particles + 20], "truncated"),
        "truncated by one byte": (data[:-1], "truncated"),
        "a byte too many": (data + b"\0", "1 bytes follow"),
        "huge particle count": (patched(data, at.particle_count, "<Q", 2**62), "particles needs"),
        "huge map": (patched(data, at.x_size, "<ii", 2**30, 2**30), "map cells needs"),
        "negative map side": (patched(data, at.x_size, "<ii", -3, 5), "map dimensions -3 x 5 are impossible"),
        "negative sources": (patched(data, at.parameters + 5 * 8, "<i", -1), "number_of_sources is negative"),
        "nan wind": (patched(data, at.wind + 4, "<d", math.nan), "wind is not a finite number"),
        "nan current": (patched(data, at.u + 8, "<d", math.nan), "current u is not a finite number"),
        "nan particle": (patched(data, at.particles, "<d", math.nan), "particle 0 lies outside"),
        "particle off the map": (patched(data, at.particles + 8, "<d", 5.0), "particle 0 lies outside"),
        # the last particle: past the runs checked four at a time
        "last particle off the map": (patched(data, at.particles + 16 * (alive - 1), "<d", -1.0),
                                      f"particle {alive - 1} lies outside"),
        "flag of 2": (patched(data, at.credit + 4, "<B", 2), "initiated must be 0 or 1"),
        "generator index past the state": (patched(data, at.generator + 4 * 624, "<I", 625), "generator index 625"),
        "wrong density shape": (patched(data, at.density, "<ii", 5, 6), "density has shape 5 x 6"),
        "counts that disagree": (patched(data, at.density + 8, "<i", 7), "count of cell \\(0, 0\\) is 7"),
        "source on no water": (patched(data, at.sources, "<i", 40), "source 0 at \\(40"),
        "wind of three": (patched(data, at.wind, "<I", 3), "wind has 3 elements"),
        "event count past 2**63": (patched(data, at.events + 8, "<Q", 2**63), "no_free_cell events is beyond"),
        # The next step would release the whole fuel at once: minutes of work and a MemoryError.
        "credit no step leaves with fuel left": (
            patched(patched(data, at.credit, "<f", 3e38), at.parameters + 6 * 8, "<i", 2**31 - 2), "emission_credit"),
        "credit beyond one step's flow without fuel": (
            patched(patched(data, at.credit, "<f", 1e6), at.parameters + 6 * 8, "<i", 0), "emission_credit"),
        "credit far below zero": (patched(data, at.credit, "<f", -5.0), "emission_credit"),
    }


BAD_CASES = [
    "empty", "wrong magic", "newer version", "version 0", "truncated in the map", "truncated in the particles",
    "truncated by one byte", "a byte too many", "huge particle count", "huge map", "negative map side",
    "negative sources", "nan wind", "nan current", "nan particle", "particle off the map", "last particle off the map",
    "flag of 2",
    "generator index past the state", "wrong density shape", "counts that disagree", "source on no water",
    "wind of three", "event count past 2**63", "credit no step leaves with fuel left",
    "credit beyond one step's flow without fuel", "credit far below zero",
]


@pytest.mark.parametrize("case", BAD_CASES)
def test_bad_bytes_are_refused_with_a_message(good: bytes, case: str) -> None:
    data, message = bad_snapshots(good)[case]
    with pytest.raises(ValueError, match=message):
        _native.restore(data)


def test_every_truncation_is_refused(good: bytes) -> None:
    for length in range(len(good)):
        with pytest.raises(ValueError):
            _native.restore(good[:length])


def test_restore_takes_only_bytes() -> None:
    with pytest.raises(TypeError):
        _native.restore("KALVSNAP")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        _native.restore(np.zeros(4, dtype=np.int32))  # type: ignore[arg-type]


@pytest.mark.parametrize(("flow", "dt", "credit"), [
    (math.nan, 10.0, math.nan),     # a NaN flow gives a NaN credit
    (5e7, 10.0, 4e8),               # a flow so large that spending a unit cannot lower the credit
    (50.0, 0.0, 3e5),               # no release ever happens with dt 0, so the credit only grows
    (-50.0, 10.0, -1e6),            # a negative flow only lowers it
])
def test_credits_a_simulator_with_such_parameters_reaches_restore(good: bytes, flow, dt, credit) -> None:
    at = Layout(good)
    data = patched(good, at.parameters, "<d", dt)
    data = patched(data, at.parameters + 4 * 8, "<d", flow)
    data = patched(data, at.credit, "<f", credit)
    restored = _native.restore(data)
    assert _native.snapshot(restored) == data


def test_the_step_count_stops_at_its_largest_value_and_its_snapshots_restore(good: bytes) -> None:
    # Used to wrap to -2**31 after one more step, and restore refused the simulator's own snapshot.
    near_end = patched(good, Layout(good).credit + 6, "<i", 2**31 - 2)
    sim = _native.restore(near_end)
    with Fd1Capture():
        for expected in (2**31 - 1, 2**31 - 1):
            sim.step()
            assert _native.describe(sim)["step_count"] == expected
            own = _native.restore(_native.snapshot(sim))
            assert _native.describe(own)["step_count"] == expected
        _native.step_many([sim, own], steps=3)
    assert list(_native.status_many([sim, own])[:, 2]) == [2**31 - 1] * 2
    assert_same(sim, own)


@pytest.fixture(scope="module")
def stranding_sim() -> kalvora.kalvora:
    """A basin whose east third is land, sources near the shore, a wind onto it: particles strand."""
    base = np.ones((10, 10), np.int32)
    base[:, 7:] = 0
    sim = kalvora.kalvora(base, _random_seed=5, _number_of_sources=2, _dt=1.0, _gamma=0.5)
    _native.set_stranding(sim, True)
    sim.reset(_source_points_pos=np.array([[3, 6], [5, 6]], np.int32))
    _native.set_fields(sim, np.zeros((10, 10)), np.zeros((10, 10)), wind=(0.0, 2.0))
    with Fd1Capture():
        for _ in range(6):
            sim.step()
    assert 0 < _native.particle_counts(sim)[2] < sim.contamination_position.shape[1]
    return sim


def stepped(sim: kalvora.kalvora, steps: int) -> tuple:
    with Fd1Capture():
        for _ in range(steps):
            sim.step()
    return (sim.contamination_position.tobytes(), sim.density.tobytes(), _native.particle_counts(sim).tolist(),
            _native.stranded_of(sim).tolist(), [a.tolist() for a in _native.coast_of(sim)])


@pytest.mark.parametrize("copy", ["restore", "clone"])
def test_the_stranded_state_travels_with_a_snapshot_and_a_clone(stranding_sim: kalvora.kalvora, copy: str) -> None:
    data = _native.snapshot(stranding_sim)
    at = Layout(data)
    assert at.end == len(data)
    assert data[at.stranding] == 1
    other = _native.restore(data) if copy == "restore" else _native.clone(stranding_sim)
    assert _native.stranding(other)
    first = _native.clone(stranding_sim)
    # Both continue exactly as the original: stranded particles stay, the afloat ones draw the same.
    assert stepped(other, 4) == stepped(first, 4)


def test_a_version_2_snapshot_is_read_with_its_particles_counted_released(good: bytes) -> None:
    at = Layout(good)
    old = patched(good[: at.version_2_end], 8, "<I", 2)
    sim = _native.restore(old)
    released, afloat, stranded, gone = _native.particle_counts(sim)
    assert (released, afloat, stranded, gone) == (sim.contamination_position.shape[1],) * 2 + (0, 0)
    assert not _native.stranding(sim)
    # It continues as the version-3 one does.
    again = _native.restore(good)
    assert stepped(sim, 3)[:2] == stepped(again, 3)[:2]


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda d, at: patched(d, at.released, "<Q", 1), "particles_released 1 is not"),
        (lambda d, at: patched(d, at.gone, "<Q", 2**63), "particles_gone is beyond"),
        (lambda d, at: patched(d, at.stranding, "<B", 0), "stranded state is recorded while stranding is off"),
        (lambda d, at: d[: at.stranded] + struct.pack("<Q", 0) + d[at.first_stranding:],
         "stranded holds 0 flags"),
        (lambda d, at: patched(d, at.stranded + 8, "<B", 2), "stranded must be 0 or 1"),
        (lambda d, at: patched(d, at.first_stranding + 8, "<i", -2), "first_stranding holds a step below -1"),
    ],
    ids=["released disagrees", "gone too large", "flags without stranding", "flags missing", "flag of 2",
         "first step below -1"],
)
def test_a_bad_stranded_state_is_refused(stranding_sim: kalvora.kalvora, change, message: str) -> None:
    data = _native.snapshot(stranding_sim)
    with pytest.raises(ValueError, match=message):
        _native.restore(change(data, Layout(data)))


def seas() -> dict[str, np.ndarray]:
    """Maps that a restore must tell apart although they look alike: the same cells in another shape,
    one cell of land more, a cell of another kind."""
    base = np.ones((6, 8), np.int32)
    base[2:4, 3:5] = 0
    more_land = base.copy()
    more_land[5, 7] = 0
    other_kind = base.copy()
    other_kind[0, 0] = 2
    return {"base": base, "transposed": base.reshape(8, 6).copy(), "more land": more_land, "other kind": other_kind}


@pytest.mark.parametrize("after", ["base", "transposed", "more land", "other kind"])
def test_simulators_restored_one_after_another_keep_their_own_maps(after: str) -> None:
    # Restores of one map after another copy what the map gives instead of building it: a simulator of
    # a map that only looks like the last one must still get its own.
    maps = seas()
    sims = {}
    for name in ("base", after):
        sim = kalvora.kalvora(maps[name], _random_seed=7, _number_of_sources=3, _source_fuel=40)
        sim.reset()
        sims[name] = sim
    snapshots = {name: _native.snapshot(sim) for name, sim in sims.items()}
    restored = [(name, _native.restore(snapshots[name])) for name in ("base", after, "base", after, after)]
    for name, copy in restored:
        assert np.array_equal(_native.map_of(copy), maps[name])
    with Fd1Capture():
        for name, copy in restored:
            twin = _native.restore(snapshots[name]) if name != after else _native.clone(sims[name])
            for sim in (copy, twin):
                for _ in range(15):
                    sim.step()
            assert_same(copy, twin)
        # and each goes on exactly as the simulator it was taken from
        for _ in range(15):
            sims[after].step()
        assert_same(restored[-1][1], sims[after])


@pytest.mark.parametrize("copy", ["clone", "restore"])
def test_copies_of_one_simulator_share_its_map_and_outlive_it(copy: str) -> None:
    # What the map gives (the grids among it) is held once by every copy, so a clone or restore copies
    # none of it; the copies must still keep it, and step on it, once every other holder is gone.
    sea = seas()["more land"]
    with Fd1Capture():
        sim = kalvora.kalvora(sea, _random_seed=7, _number_of_sources=3, _source_fuel=40)
        sim.reset()
        for _ in range(4):
            sim.step()
        data = _native.snapshot(sim)
        first, second = (_native.clone(sim) if copy == "clone" else _native.restore(data) for _ in range(2))
        grids = np.array(sim.x), np.array(sim.y)
        assert np.shares_memory(first.x, second.x) and np.shares_memory(first.y, second.y)
        if copy == "clone":
            assert np.shares_memory(sim.x, first.x)
        reference = _native.clone(sim)
        del sim, first
        gc.collect()
        # the map last restored is kept too: a restore of another map lets it go
        _native.restore(_native.snapshot(kalvora.kalvora(np.ones((5, 9), np.int32), _random_seed=1)))
        assert np.array_equal(second.x, grids[0]) and np.array_equal(second.y, grids[1])
        assert np.array_equal(_native.map_of(second), sea)
        for _ in range(12):
            second.step()
            reference.step()
    assert_same(second, reference)


@pytest.mark.parametrize("case", ["counts that disagree", "particle off the map", "source on no water"])
def test_a_refused_snapshot_leaves_the_next_restores_unharmed(good: bytes, case: str) -> None:
    # The particles' recount is kept between restores: one refused half-way, before it or after it,
    # must leave it as the good snapshots need it, restore after restore.
    bad_data, message = bad_snapshots(good)[case]
    for _ in range(3):
        with pytest.raises(ValueError, match=message):
            _native.restore(bad_data)
        assert _native.snapshot(_native.restore(good)) == good
        assert _native.snapshot(_native.restore(good)) == good


def test_counts_that_disagree_name_the_particles_that_lie_in_the_cell(good: bytes) -> None:
    at = Layout(good)
    sim = _native.restore(good)
    counts = np.asarray(sim.density)
    x, y = (int(v) for v in np.argwhere(counts > 0)[0])
    cells_before = x + y * counts.shape[0]  # column-major, as the counts are stored
    with pytest.raises(ValueError, match=rf"count of cell \({x}, {y}\) is 99 but {counts[x, y]} particles lie there$"):
        _native.restore(patched(good, at.density + 8 + 4 * cells_before, "<i", 99))
