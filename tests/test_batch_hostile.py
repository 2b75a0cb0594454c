"""The batch engine under hostile use: other threads, signals, fork, interpreter exit and absurd arguments.

Each case once crashed, hung or failed with a message that said nothing; those that could crash or hang
run in a child interpreter with a time limit, so a regression fails the test instead of the suite.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kalvora
from kalvora_tools import _native

# Simulators that take a while per step: a busy sea whose sources never run dry, so that a batch of them
# never speeds up and finishes early. One source sits in a corner and spawns some particles off the map
# every step, and the simulator says so on standard output: the first such line, read from a pipe, is the
# event that the batch is stepping (and so holds its simulators), whatever the machine's speed. The test's
# own lines go to the real standard output; the simulator's go to /dev/null otherwise.
PRELUDE = """
import os, select, signal, sys, threading, time
import numpy as np
import kalvora
from kalvora_tools import _native

sys.stdout = open(os.dup(1), "w", buffering=1)

def _simulator_lines_to(fd):
    os.dup2(fd, 1)
    os.close(fd)

_simulator_lines_to(os.open(os.devnull, os.O_WRONLY))

def busy(count, side=96):
    sims = [kalvora.kalvora(np.ones((side, side), np.int32), _random_seed=k, _source_fuel=2**31 - 1, _flow=5.0)
            for k in range(count)]
    corner_and_middle = np.array([[0, side // 2, side // 3], [0, side // 2, 2 * side // 3]], np.int32)
    for sim in sims:
        sim.reset(_source_points_pos=corner_and_middle)
    return sims

def in_thread(target, *args, daemon=False):
    outcome = {}
    def run():
        try:
            outcome["value"] = target(*args)
        except BaseException as error:
            outcome["error"] = error
    thread = threading.Thread(target=run, daemon=daemon)
    thread.start()
    return thread, outcome

def batch_in_thread(sims, *args, daemon=False):
    # step_many in another thread, returned once it is stepping
    said, said_to = os.pipe()
    _simulator_lines_to(said_to)
    thread, outcome = in_thread(_native.step_many, sims, *args, daemon=daemon)
    ready, _, _ = select.select([said], [], [], 60)
    assert ready and os.read(said, 1), ("the batch never stepped", outcome)
    _simulator_lines_to(os.open(os.devnull, os.O_WRONLY))
    os.close(said)
    return thread, outcome
"""

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(body: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    script = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)


def test_clearing_the_list_during_a_long_step_many_frees_nothing_in_use() -> None:
    # Used to abort ("unaligned tcache chunk"), segfault or step freed memory: the call kept raw pointers only.
    done = run_child("""
        sims = busy(8)
        thread, outcome = batch_in_thread(sims, 1000, 2)
        sims.clear()
        junk = [np.full(96 * 96 * 2, 7.0) for _ in range(64)]  # takes the freed memory, were it freed
        thread.join()
        assert "error" not in outcome, outcome
        print("ok")
    """)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr


def test_density_many_reads_the_simulators_it_was_given_while_the_list_changes() -> None:
    done = run_child("""
        sims = busy(64, side=64)
        _native.step_many(sims, 20)
        expected = np.stack([sim.get_normalized_density() for sim in sims])
        given = list(sims)
        thread, outcome = in_thread(_native.density_many, given)
        del given[:]
        thread.join()
        assert np.array_equal(outcome["value"], expected)
        print("ok")
    """)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr


def test_exit_while_a_daemon_thread_runs_step_many_is_clean() -> None:
    # Used to end in "FATAL: exception not rethrown" and SIGABRT (exit status 134).
    done = run_child("""
        sims = busy(4)
        batch_in_thread(sims, 10**7, daemon=True)
        print("leaving")
    """)
    assert done.returncode == 0, done.stderr
    assert "FATAL" not in done.stderr and "terminate" not in done.stderr


@pytest.mark.parametrize("call", ["step_many", "density_many"])
def test_ctrl_c_ends_a_wait_for_a_simulator_another_batch_is_stepping(call: str) -> None:
    # Used to wait for the other batch regardless of Ctrl-C (killed after 25 s).
    done = run_child(f"""
        sims = busy(2)
        running, outcome = batch_in_thread(sims, 10**7)
        other = busy(1)
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        began = time.monotonic()
        try:
            # the other's simulator first: a call that held what it could while it waited would step it
            _native.{call}([other[0], sims[1]], *([1] if {call!r} == "step_many" else []))
        except KeyboardInterrupt as stop:
            assert stop.steps_done == [0, 0]
            print("interrupted after %.1f s" % (time.monotonic() - began))
        _native.cancel()
        running.join()
        assert isinstance(outcome["error"], _native.Cancelled)
        assert list(_native.status_many(other)[:, 2]) == [0]
        _native.{call}([other[0], sims[1]], *([1] if {call!r} == "step_many" else []))  # free again
        print("ok")
    """, timeout=30)
    assert done.returncode == 0 and "interrupted after" in done.stdout and "ok" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("call", ["step_many", "density_many", "step_observe_many", "search"])
def test_a_batch_on_other_simulators_runs_while_a_long_batch_steps(call: str) -> None:
    # Every batch call used to wait for any other one: one lock stood for the whole engine.
    done = run_child(f"""
        running, outcome = batch_in_thread(busy(2), 10**7, 2)
        mine = busy(3, side=32)
        if {call!r} == "step_many":
            _native.step_many(mine, 4, 2)
            assert list(_native.status_many(mine)[:, 2]) == [4, 4, 4]
        elif {call!r} == "density_many":
            assert _native.density_many(mine).shape == (3, 32, 32)
        elif {call!r} == "step_observe_many":
            firsts = [np.full(32 * 32, 2**31 - 1, np.int32) for _ in mine]
            _native.step_observe_many(mine, firsts, 1, 4, 2)
            assert list(_native.status_many(mine)[:, 2]) == [4, 4, 4]
        else:
            from kalvora_tools.rl import SpillSearchEnv
            env = SpillSearchEnv("cove")
            env.reset(seed=4)
            env.step(3)
            assert env.unwrapped._state["t"][0] == 1
        assert running.is_alive() and "error" not in outcome, outcome
        _native.cancel()
        running.join()
        assert isinstance(outcome["error"], _native.Cancelled)
        print("ok")
    """, timeout=60)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stdout + done.stderr


@pytest.mark.parametrize("stop", ["ctrl-c", "cancel"])
def test_a_search_step_waiting_for_its_simulator_can_be_stopped(stop: str) -> None:
    # The RL task's native step used to wait for another batch call whatever Ctrl-C or cancel() said.
    done = run_child(f"""
        from kalvora_tools.rl import SpillSearchEnv
        env = SpillSearchEnv("cove")
        env.reset(seed=4)
        running, outcome = batch_in_thread(busy(2) + [env.simulator], 10**7)
        if {stop!r} == "ctrl-c":
            threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        else:
            threading.Timer(0.5, _native.cancel).start()
        began = time.monotonic()
        try:
            env.step(3)
        except (KeyboardInterrupt, _native.Cancelled) as error:
            assert error.steps_done == [0]
            print(type(error).__name__, "after %.1f s" % (time.monotonic() - began))
        _native.cancel()
        running.join()
        # nothing moved but what the other batch stepped: neither the drone nor the clock
        assert _native.status_many([env.simulator])[0, 2] == outcome["error"].steps_done[2]
        assert env.unwrapped._state["t"][0] == 0
        env.step(3)
        assert env.unwrapped._state["t"][0] == 1
        print("ok")
    """, timeout=30)
    expected = "KeyboardInterrupt" if stop == "ctrl-c" else "Cancelled"
    assert done.returncode == 0 and expected + " after" in done.stdout and "ok" in done.stdout, done.stdout + done.stderr


def test_cancel_stops_a_batch_running_in_another_thread_at_whole_steps() -> None:
    done = run_child("""
        sims = busy(6)
        thread, outcome = batch_in_thread(sims, 10**7, 3)
        _native.cancel()
        thread.join(10)
        assert not thread.is_alive()
        error = outcome["error"]
        assert isinstance(error, _native.Cancelled) and isinstance(error, RuntimeError)
        assert list(_native.status_many(sims)[:, 2]) == error.steps_done
        assert sum(error.steps_done) > 0 and max(error.steps_done) < 10**7
        _native.step_many(sims, 2)   # a later call runs as usual
        print("ok")
    """, timeout=30)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr


# The sanitizer runtime of this compiler (GCC 12's libasan) does not hold its allocator and thread registry
# across fork(): a child forked while another thread of the parent allocates can block inside the runtime
# (seen once in five sanitizer-stage runs, never without the sanitizer). The main stage runs this test.
@pytest.mark.skipif(UNDER_ASAN, reason="a fork while another thread allocates can block inside this libasan")
def test_a_child_forked_during_a_batch_runs_its_own_batches() -> None:
    # Used to block forever in the child's first step_many: the parent's batch lock was copied held.
    done = run_child("""
        running, outcome = batch_in_thread(busy(2), 10**7)
        child = os.fork()
        if child == 0:
            sims = busy(3, side=16)
            _native.step_many(sims, 5)
            _native.density_many(sims)
            os._exit(0 if list(_native.status_many(sims)[:, 2]) == [5, 5, 5] else 3)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pid, status = os.waitpid(child, os.WNOHANG)
            if pid:
                break
            time.sleep(0.05)
        else:
            os.kill(child, signal.SIGKILL)
            status = -1
        _native.cancel()
        running.join()
        print("child status", status)
    """, timeout=60)
    assert done.returncode == 0 and "child status 0" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("threads", [2**70, -(2**70), 0, 1025])
def test_thread_counts_out_of_range_are_refused_clearly(threads: int) -> None:
    sim = kalvora.kalvora(np.ones((4, 4), np.int32), _random_seed=1)
    sim.reset()
    with pytest.raises(ValueError, match=f"threads must lie in 1 .. 1024, not {threads}$"):
        _native.step_many([sim], threads=threads)
    with pytest.raises(ValueError, match=f"threads must lie in 1 .. 1024, not {threads}$"):
        _native.set_thread_count(threads)


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit and the sanitizer's shadow memory do not mix")
def test_threads_the_system_refuses_give_a_clear_error_and_leave_no_thread_behind() -> None:
    # Used to fail with "Resource temporarily unavailable" and leave 223 threads; afterwards every
    # density_many failed.
    done = run_child("""
        import resource
        sims = [kalvora.kalvora(np.ones((4, 4), np.int32), _random_seed=k) for k in range(1024)]
        for sim in sims:
            sim.reset()
        _native.step_many(sims, 1, 2)
        before = len(os.listdir("/proc/self/task"))
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
        room = (size + 48 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (room, room))
        try:
            # enough work (steps x particles) to want every thread asked for
            _native.step_many(sims, 1024, 1024)
        except RuntimeError as error:
            print("refused:", error)
        assert len(os.listdir("/proc/self/task")) == before, "threads left behind"
        _native.set_thread_count(1024)
        try:
            _native.density_many(sims)
        except RuntimeError as error:
            print("density refused:", error)
        _native.set_thread_count(2)
        _native.step_many(sims, 1)
        assert _native.density_many(sims).shape == (1024, 4, 4)
        assert list(set(_native.status_many(sims)[:, 2])) == [2]
        print("ok")
    """)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr
    assert "refused: the system refused a thread after" in done.stdout and "ask for fewer threads" in done.stdout


def test_a_sequence_whose_length_lies_is_refused_clearly() -> None:
    # Used to fail with "vector::reserve".
    sim = kalvora.kalvora(np.ones((4, 4), np.int32), _random_seed=1)
    sim.reset()

    class Lying(list):
        def __len__(self) -> int:
            return 2**62

    with pytest.raises(ValueError, match="sims says it holds 4611686018427387904 items, but item 1 is missing"):
        _native.step_many(Lying([sim]))


def test_an_out_array_whose_dtype_carries_metadata_is_taken() -> None:
    # Used to be refused with "must have dtype float64 or float32, not float64".
    sims = [kalvora.kalvora(np.ones((5, 4), np.int32), _random_seed=k) for k in range(2)]
    for sim in sims:
        sim.reset()
        sim.step()
    for base in (np.float64, np.float32):
        out = np.zeros((2, 5, 4), dtype=np.dtype(base, metadata={"units": "1"}))
        assert _native.density_many(sims, out=out) is out
        assert np.array_equal(out, _native.density_many(sims).astype(base))
    with pytest.raises(TypeError, match="machine's byte order, not dtype\\('>f8'\\)"):
        _native.density_many(sims, out=np.zeros((2, 5, 4), dtype=">f8"))
