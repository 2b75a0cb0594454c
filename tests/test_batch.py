"""Batch stepping and batch density on the companion module's C++ threads.

Every simulator stepped in a batch must end exactly as a loop of step() calls leaves it, whatever the
thread count; a call that fails must change nothing; Ctrl-C must leave every simulator at a whole step;
and the diagnostic lines of simulators running side by side must come out whole.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kalvora
from golden_scenarios import SCENARIOS, Fd1Capture
from kalvora_tools import _native

# The scenarios with relocations, searches that give up, removals at the edge, spawns outside the map,
# emission until the fuel ends, refused resets and both current fields.
BATCH_SCENARIOS = {s.name: s for s in SCENARIOS}
PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")


def started(scenario) -> kalvora.kalvora:
    """The scenario's simulator after its first reset."""
    sim = kalvora.kalvora(scenario.make_map(), **scenario.keywords)
    op, arg = scenario.program[0]
    assert op == "reset"
    sim.reset(**arg)
    return sim


def state(sim: kalvora.kalvora) -> list[np.ndarray]:
    arrays = [np.array(getattr(sim, name)) for name in PROPERTIES]
    arrays += [sim.get_normalized_density(gaussian=False), sim.get_normalized_density(gaussian=True)]
    arrays.append(np.array(sorted(_native.describe(sim).items()), dtype=object))
    return arrays


def assert_same(a: kalvora.kalvora, b: kalvora.kalvora) -> None:
    for left, right in zip(state(a), state(b)):
        if left.dtype == object:
            assert (left == right).all()
        else:
            assert left.shape == right.shape and left.tobytes() == right.tobytes()


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_batch_equals_a_loop_of_steps(threads: int) -> None:
    steps = 40
    with Fd1Capture() as capture:
        loop = [started(s) for s in BATCH_SCENARIOS.values()]
        capture.take()
        for sim in loop:
            for _ in range(steps):
                sim.step()
        printed_by_loop = capture.take()
        batch = [started(s) for s in BATCH_SCENARIOS.values()]
        capture.take()
        _native.step_many(batch, steps=steps, threads=threads)
        printed_by_batch = capture.take()
    for a, b in zip(loop, batch):
        assert_same(a, b)
    # Lines of different simulators may interleave, but every line is there, whole.
    assert printed_by_loop, "the table should print diagnostics"
    assert sorted(printed_by_batch.splitlines()) == sorted(printed_by_loop.splitlines())


def test_batches_continue_like_single_steps_across_resets() -> None:
    scenario = BATCH_SCENARIOS["resets_and_refusals"]
    with Fd1Capture():
        a, b = started(scenario), started(scenario)
        for round_ in range(3):
            for _ in range(7):
                a.step()
            _native.step_many([b], steps=7, threads=2)
            a.reset(_seed=round_)
            b.reset(_seed=round_)
        assert_same(a, b)


def test_zero_steps_changes_nothing() -> None:
    sim = started(BATCH_SCENARIOS["fuel_runs_out_mid_source"])
    before = _native.snapshot(sim)
    _native.step_many([sim], steps=0)
    assert _native.snapshot(sim) == before


@pytest.fixture
def pair():
    """Two reset simulators and one that was never reset, as a batch call would get them."""
    grid = np.ones((12, 10), dtype=np.int32)
    ready = [kalvora.kalvora(grid, _random_seed=s) for s in (1, 2)]
    for sim in ready:
        sim.reset()
    fresh = kalvora.kalvora(grid, _random_seed=3)
    return ready, fresh


def bad_calls(ready, fresh):
    uninitialised = kalvora.kalvora.__new__(kalvora.kalvora)
    return {
        "empty": (lambda: _native.step_many([]), ValueError, "empty"),
        "not a list": (lambda: _native.step_many(ready[0]), TypeError, "list or tuple"),
        "not a simulator": (lambda: _native.step_many([ready[0], 3]), TypeError, "item 1 is a int"),
        "uninitialised": (lambda: _native.step_many([ready[0], uninitialised]), TypeError, "simulator 1: .*__init__"),
        "twice": (lambda: _native.step_many([ready[0], ready[1], ready[0]]), ValueError,
                  "simulator 2 is the same object as simulator 0"),
        "cannot step": (lambda: _native.step_many([ready[0], fresh]), RuntimeError,
                        "^simulator 1: Environment not initiated!$"),
        "negative steps": (lambda: _native.step_many(ready, steps=-1), ValueError, "steps"),
        "no threads": (lambda: _native.step_many(ready, threads=0), ValueError, "threads"),
        "float threads": (lambda: _native.step_many(ready, threads=1.5), TypeError, "threads"),
        "density of mixed maps": (
            lambda: _native.density_many([ready[0], kalvora.kalvora(np.ones((10, 12), np.int32), _random_seed=1)]),
            ValueError, "simulator 1 has a 10 x 12 map"),
        "out of wrong shape": (lambda: _native.density_many(ready, out=np.zeros((2, 10, 12))), ValueError, "shape"),
        "out of wrong dtype": (lambda: _native.density_many(ready, out=np.zeros((2, 12, 10), np.int32)), TypeError,
                               "dtype"),
        "out in Fortran order": (lambda: _native.density_many(ready, out=np.zeros((2, 12, 10), order="F")),
                                 ValueError, "C-contiguous"),
        "out not an array": (lambda: _native.density_many(ready, out=[[0.0]]), TypeError, "NumPy array"),
    }


CASES = [
    "empty", "not a list", "not a simulator", "uninitialised", "twice", "cannot step", "negative steps",
    "no threads", "float threads", "density of mixed maps", "out of wrong shape", "out of wrong dtype",
    "out in Fortran order", "out not an array",
]


@pytest.mark.parametrize("case", CASES)
def test_a_refused_call_changes_nothing(pair, case: str) -> None:
    ready, fresh = pair
    before = [_native.snapshot(sim) for sim in ready + [fresh]]
    call, error, message = bad_calls(ready, fresh)[case]
    with pytest.raises(error, match=message):
        call()
    assert [_native.snapshot(sim) for sim in ready + [fresh]] == before


def test_read_only_out_is_refused(pair) -> None:
    ready, _ = pair
    out = np.zeros((2, 12, 10))
    out.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        _native.density_many(ready, out=out)


@pytest.mark.parametrize("gaussian", [True, False])
@pytest.mark.parametrize("dtype", [None, np.float64, np.float32])
def test_density_many_equals_each_density(gaussian: bool, dtype) -> None:
    scenario = BATCH_SCENARIOS["archipelago_triangular_cap3"]
    with Fd1Capture():
        sims = [started(scenario) for _ in range(3)]
        for k, sim in enumerate(sims):
            for _ in range(5 * k):
                sim.step()
    expected = np.stack([sim.get_normalized_density(gaussian) for sim in sims])
    if dtype is None:
        got = _native.density_many(sims, gaussian)
        assert got.dtype == np.float64 and got.flags.c_contiguous
    else:
        out = np.full(expected.shape, np.nan, dtype=dtype)
        got = _native.density_many(sims, gaussian, out=out)
        assert got is out
    assert got.tobytes() == expected.astype(got.dtype).tobytes()


def test_density_many_before_a_reset_matches_the_core() -> None:
    sims = [kalvora.kalvora(np.ones((6, 7), np.int32), _random_seed=k) for k in range(2)]
    assert np.array_equal(_native.density_many(sims), np.stack([s.get_normalized_density() for s in sims]))


def test_status_many_reports_particles_fuel_and_steps() -> None:
    scenario = BATCH_SCENARIOS["fuel_runs_out_mid_source"]
    sims = [started(scenario) for _ in range(2)]
    _native.step_many(sims[:1], steps=30)
    status = _native.status_many(sims)
    assert status.dtype == np.int64 and status.shape == (2, 3 + len(_native.EVENT_KINDS))
    for row, sim in zip(status, sims):
        info = _native.describe(sim)
        assert list(row) == [sim.contamination_position.shape[1], info["source_fuel"], info["step_count"],
                             *info["events"].values()]
    assert status[0, 2] == 30 and status[1, 2] == 0 and status[0, 1] < status[1, 1]


def test_thread_count_is_settable() -> None:
    before = _native.thread_count()
    assert before >= 1
    try:
        _native.set_thread_count(3)
        assert _native.thread_count() == 3
        with pytest.raises(ValueError):
            _native.set_thread_count(0)
    finally:
        _native.set_thread_count(before)


def test_ctrl_c_leaves_every_simulator_at_a_whole_step() -> None:
    grid = np.ones((200, 200), dtype=np.int32)
    sims = []
    for seed in range(4):
        sim = kalvora.kalvora(grid, _random_seed=seed, _source_fuel=20000, _max_contamination_value=50)
        sim.reset()
        sims.append(sim)
    twins = [_native.clone(sim) for sim in sims]
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            _native.step_many(sims, steps=100_000, threads=2)
    finally:
        timer.cancel()
    done = caught.value.steps_done  # type: ignore[attr-defined]
    assert len(done) == 4 and all(0 <= d < 100_000 for d in done)
    assert list(_native.status_many(sims)[:, 2]) == done
    for sim, twin, steps in zip(sims, twins, done):
        for _ in range(steps):
            twin.step()
        assert_same(sim, twin)


LINE_FORMS = re.compile(
    rb"(looked for too long"
    rb"|something really bad happened with simulator, particle spawned outside map"
    rb"|something weird happened, erased particle where should be none, move (in|out) at .*)"
)


def test_diagnostic_lines_of_parallel_simulators_come_out_whole() -> None:
    # Eight simulators that print on almost every step, stepped on four threads into one pipe.
    script = textwrap.dedent(
        """
        import numpy as np, kalvora
        from kalvora_tools import _native
        sims = []
        for seed in range(8):
            sim = kalvora.kalvora(np.ones((4, 4), np.int32), _random_seed=seed, _max_contamination_value=1,
                                  _source_fuel=2000, _gamma=3.0, _flow=5.0, _dt=1.0, _number_of_sources=2)
            sim.reset(_source_points_pos=np.array([[0, 3], [0, 3]], np.int32))
            sims.append(sim)
        _native.step_many(sims, steps=300, threads=4)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=300, check=True)
    lines = done.stdout.split(b"\n")
    assert lines[-1] == b""
    assert len(lines) > 1000
    broken = [line for line in lines[:-1] if not LINE_FORMS.fullmatch(line)]
    assert not broken, broken[:5]


def test_every_module_shows_the_one_project_version() -> None:
    from importlib.metadata import version

    import kalvora_tools

    assert kalvora.__version__ == _native.__version__ == kalvora_tools.__version__ == version("kalvora")
