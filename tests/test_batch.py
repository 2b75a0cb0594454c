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


@pytest.mark.parametrize("gaussian", [True, False])
def test_density_into_writes_the_core_density_in_place(gaussian: bool) -> None:
    with Fd1Capture():
        sims = [started(s) for s in BATCH_SCENARIOS.values()]
        _native.step_many(sims, steps=6)
    sims.append(kalvora.kalvora(np.ones((6, 7), np.int32), _random_seed=1))  # before its first reset
    for sim in sims:
        expected = sim.get_normalized_density(gaussian)
        # a buffer full of stale values: every cell must be written, the empty ones +0.0
        out = np.full(expected.shape, np.nan)
        assert _native.density_into(sim, out, gaussian) is None
        assert out.tobytes() == expected.tobytes()


def bad_outs(shape: tuple[int, int]) -> dict[str, tuple[object, type, str]]:
    read_only = np.zeros(shape)
    read_only.setflags(write=False)
    return {
        "wrong shape": (np.zeros(shape[::-1]), ValueError, r"shape \(12, 10\), the simulator's map"),
        "one dimension": (np.zeros(shape[0] * shape[1]), ValueError, "shape"),
        "float32": (np.zeros(shape, np.float32), TypeError, "dtype float64"),
        "byte-swapped": (np.zeros(shape, ">f8"), TypeError, "dtype float64"),
        "Fortran order": (np.zeros(shape, order="F"), ValueError, "C-contiguous"),
        "strided view": (np.zeros((shape[0], 2 * shape[1]))[:, ::2], ValueError, "C-contiguous"),
        "read-only": (read_only, ValueError, "read-only"),
        "a list": ([[0.0] * shape[1]] * shape[0], TypeError, "NumPy array of float64, not list"),
    }


@pytest.mark.parametrize("case", list(bad_outs((12, 10))))
def test_density_into_refuses_a_buffer_it_cannot_fill(pair, case: str) -> None:
    ready, _ = pair
    out, error, message = bad_outs((12, 10))[case]
    before = np.array(out, copy=True)
    with pytest.raises(error, match=message):
        _native.density_into(ready[0], out)
    assert np.array_equal(np.asarray(out), before)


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


def unequal() -> list[kalvora.kalvora]:
    """Simulators whose steps cost very different amounts: a few particles beside many, some releasing more."""
    sims = []
    for k, (particles, fuel) in enumerate([(1, 0), (4000, 0), (3, 200), (20, 0), (1500, 3000), (2, 0), (600, 0)]):
        sim = kalvora.kalvora(np.ones((64, 48), np.int32), _number_of_sources=particles, _source_fuel=fuel,
                              _flow=3.0, _random_seed=k)
        sim.reset()
        sims.append(sim)
    return sims


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_simulators_of_unequal_cost_end_as_a_loop_leaves_them(threads: int) -> None:
    # The batch takes the costliest first, so the order of the work differs from the list's: the results
    # must not.
    with Fd1Capture():
        loop, batch = unequal(), unequal()
        for sim in loop:
            for _ in range(12):
                sim.step()
        for _ in range(3):
            _native.step_many(batch, steps=4, threads=threads)
        assert [_native.snapshot(sim) for sim in batch] == [_native.snapshot(sim) for sim in loop]
        assert _native.density_many(batch).tobytes() == np.stack([s.get_normalized_density() for s in loop]).tobytes()


def test_many_tiny_calls_from_several_threads_lose_no_step() -> None:
    # Calls too short to let the pool's threads fall asleep, and calls far apart enough that they do,
    # from threads that each drive their own simulators on their own thread counts, with a refused call
    # between them: every simulator must end exactly where a loop of its own steps leaves it. A lost
    # wake-up would hang the call, so it runs in a child process with a time limit. The child shares
    # even the smallest call among the threads it asks for (by default a call this small wakes none).
    script = textwrap.dedent("""
        import os, threading, time
        import numpy as np
        import kalvora
        from kalvora_tools import _native

        def tiny(seed):
            sims = [kalvora.kalvora(np.ones((10, 10), np.int32), _number_of_sources=1 + k % 3,
                                    _random_seed=seed + k) for k in range(24)]
            for sim in sims:
                sim.reset()
            return sims

        calls, drivers = 400, 4
        mine = [tiny(100 * d) for d in range(drivers)]
        never_reset = kalvora.kalvora(np.ones((10, 10), np.int32), _random_seed=0)
        failures = []

        def drive(d):
            try:
                for call in range(calls):
                    _native.step_many(mine[d], 1, 1 + (d + call) % 6)
                    if call % 50 == 0:
                        try:
                            _native.step_many([*mine[d], never_reset], 1, 3)
                            failures.append("a batch with a simulator never reset ran")
                        except RuntimeError as error:
                            assert "simulator 24: Environment not initiated!" == str(error), error
                        time.sleep(0.002)  # long enough for the pool's threads to go to sleep
            except BaseException as error:
                failures.append(repr(error))

        threads = [threading.Thread(target=drive, args=(d,)) for d in range(drivers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not failures, failures
        # the pool's five threads and this one: the calls were shared
        assert len(os.listdir("/proc/self/task")) >= 6, os.listdir("/proc/self/task")
        for d in range(drivers):
            reference = tiny(100 * d)
            for sim in reference:
                for _ in range(calls):
                    sim.step()
            assert [_native.snapshot(s) for s in mine[d]] == [_native.snapshot(s) for s in reference], d
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "KALVORA_TOOLS_PARTICLES_PER_THREAD": "1"})
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr[-3000:]


def test_threads_stepping_overlapping_lists_at_once_step_each_simulator_as_often_as_asked() -> None:
    # Calls on lists that share simulators wait for each other, calls on others run at once, each on
    # pool threads of its own; a thread taken by two calls at once, a job withdrawn from the wrong call
    # or a simulator stepped by two calls together would lose or repeat steps, or hang (hence the child).
    script = textwrap.dedent("""
        import random, threading
        import numpy as np
        import kalvora
        from kalvora_tools import _native

        def made():
            sims = [kalvora.kalvora(np.ones((12, 12), np.int32), _number_of_sources=1 + k % 4,
                                    _random_seed=k) for k in range(16)]
            for sim in sims:
                sim.reset()
            return sims

        sims = made()
        counts = [0] * len(sims)
        counted = threading.Lock()
        failures = []

        def drive(seed):
            pick = random.Random(seed)
            try:
                for call in range(150):
                    chosen = pick.sample(range(len(sims)), pick.randint(1, 6))
                    steps = pick.randint(1, 3)
                    if call % 3 == 0:
                        firsts = [np.full(144, 2**31 - 1, np.int32) for _ in chosen]
                        _native.step_observe_many([sims[k] for k in chosen], firsts, 1, steps, pick.randint(1, 4))
                    else:
                        _native.step_many([sims[k] for k in chosen], steps, pick.randint(1, 4))
                    if call % 7 == 0:
                        _native.density_many([sims[k] for k in chosen])
                    with counted:
                        for k in chosen:
                            counts[k] += steps
            except BaseException as error:
                failures.append(repr(error))

        threads = [threading.Thread(target=drive, args=(seed,)) for seed in range(5)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not failures, failures
        reference = made()
        for sim, count in zip(reference, counts):
            for _ in range(count):
                sim.step()
        assert [_native.snapshot(s) for s in sims] == [_native.snapshot(s) for s in reference], counts
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "KALVORA_TOOLS_PARTICLES_PER_THREAD": "1"})
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr[-3000:]


@pytest.mark.parametrize(("particles", "shared"), [(1, False), (3000, True)])
@pytest.mark.parametrize("alternating", [False, True], ids=["one-list", "two-lists-in-turn"])
def test_a_call_wakes_threads_only_for_work_worth_sharing(particles: int, shared: bool, alternating: bool) -> None:
    # 64 one-particle simulators take less time on the calling thread alone than handing them out
    # costs; 64 of 3000 particles are worth all eight threads. A list the last call measured is stepped
    # by as many threads as its particles are worth, and the results are those of a loop either way.
    script = textwrap.dedent(f"""
        import os
        import numpy as np
        import kalvora
        from kalvora_tools import _native

        def made():
            sims = [kalvora.kalvora(np.ones((64, 64), np.int32), _number_of_sources={particles}, _source_fuel=0,
                                    _max_contamination_value=2**31 - 1, _random_seed=k) for k in range(64)]
            for sim in sims:
                sim.reset()
            return sims

        sims, loop = made(), made()
        others = made() if {alternating} else []
        for each in (sims, others) if others else (sims,):
            _native.step_many(each, 1, 1)
        before = len(os.listdir("/proc/self/task"))
        for _ in range(5):
            _native.step_many(sims, 1, 8)
            if others:  # another list between two calls on the first: each is remembered
                _native.step_many(others, 1, 8)
        print("threads added:", len(os.listdir("/proc/self/task")) - before)
        for sim in loop:
            for _ in range(6):
                sim.step()
        assert [_native.snapshot(s) for s in sims] == [_native.snapshot(s) for s in loop]
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr[-3000:]
    assert f"threads added: {7 if shared else 0}\n" in done.stdout, done.stdout


@pytest.mark.parametrize("particles", [1, 3000])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_refused_call_on_the_caller_or_shared_steps_nothing(particles: int, threads: int) -> None:
    # Small calls are checked by the calling thread, large ones by the workers: either way the first
    # simulator that cannot step is named and no simulator moves, the second time (the list measured) too.
    def made(k: int) -> kalvora.kalvora:
        return kalvora.kalvora(np.ones((64, 64), np.int32), _number_of_sources=particles, _source_fuel=0,
                               _max_contamination_value=2**31 - 1, _random_seed=k)

    sims = [made(k) for k in range(12)]
    for sim in sims:
        sim.reset()
    _native.step_many(sims, 1, threads)
    fresh = [made(100), made(101)]
    batch = sims[:5] + [fresh[0]] + sims[5:] + [fresh[1]]
    before = [_native.snapshot(sim) for sim in batch]
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^simulator 5: Environment not initiated!$"):
            _native.step_many(batch, 1, threads)
    assert [_native.snapshot(sim) for sim in batch] == before
