"""Where the members run: in this thread, in threads of the batch engine, in worker processes, on Dask.

Every executor runs the same member code and hands each member's exact partial sums to one Tally, so
the result does not depend on the executor, the number of workers or the order in which members finish.
Members are built where they run, from the ensemble (plain data) and their index.
"""

from __future__ import annotations

import concurrent.futures
import concurrent.futures.process
import contextlib
import dataclasses
import functools
import importlib.util
import logging
import math
import multiprocessing
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import weakref
from collections import Counter
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TypeVar

import numpy as np

import kalvora
from kalvora_tools.diagnostics import classify, describe_counts
from kalvora_tools.ensemble.reduce import MemberTracker, Partial, Plan, Tally, combine
from kalvora_tools.ensemble.spec import Ensemble
from kalvora_tools.scenario import is_builtin

__all__ = [
    "EXECUTORS",
    "run_members",
    "run_chunk",
    "execute",
    "choose_executor",
    "native_batch",
    "worker_count",
    "SCHEDULER_VARIABLE",
    "CONNECT_TIMEOUT_VARIABLE",
    "RUN_TIMEOUT_VARIABLE",
    "RunFailed",
]

EXECUTORS = ("auto", "serial", "threads", "processes", "dask")
SCHEDULER_VARIABLE = "KALVORA_DASK_SCHEDULER"
# members stepped together by one call of the batch engine (their simulators and records held at once)
THREAD_BATCH = 256
# below this many member-steps, starting workers costs more than it saves
SMALL_WORK = 4000
# members are CPU-bound: more workers than this per usable core only cost memory
WORKERS_PER_CORE = 2
# a member's diagnostic lines kept word for word by a worker; the rest are counted by kind
KEPT_LINES = 100
# Dask time-outs in seconds: reaching the scheduler (default 10), and the whole run (default none)
CONNECT_TIMEOUT_VARIABLE = "KALVORA_DASK_CONNECT_TIMEOUT"
RUN_TIMEOUT_VARIABLE = "KALVORA_DASK_RUN_TIMEOUT"
DEFAULT_CONNECT_TIMEOUT = 10.0
# how often a Dask run looks at its scheduler and its clock
DASK_POLL_SECONDS = 0.5

Progress = Callable[[int], None]


class RunFailed(RuntimeError):
    """The run cannot go on for a reason outside the members: a worker process ended abruptly, or a Dask
    worker cannot run them. The command says it in one line."""


def native_batch() -> Any | None:
    """The batch engine (kalvora_tools._native) when it is built, else None."""
    try:
        from kalvora_tools import _native
    except ImportError:
        return None
    return _native if hasattr(_native, "step_many") and hasattr(_native, "density_many") else None


# each member's forcing drive (when its scenario has wind or currents from data), by simulator
_DRIVES: weakref.WeakKeyDictionary[kalvora.kalvora, Any] = weakref.WeakKeyDictionary()


def _drive(sim: kalvora.kalvora, step: int) -> None:
    """Writes a member's wind and currents before step ``step``; nothing for the built-in fields."""
    drive = _DRIVES.get(sim)
    if drive is not None:
        drive.update(sim, step)


# each member's releases (when its scenario has any), by simulator
_RELEASES: weakref.WeakKeyDictionary[kalvora.kalvora, Any] = weakref.WeakKeyDictionary()


def _release(sim: kalvora.kalvora, step: int) -> None:
    """Adds the particles a member's releases put in at step ``step``'s end, as run() does."""
    schedule = _RELEASES.get(sim)
    if schedule is not None and step in schedule.batches:
        from kalvora_tools import _native

        _native.release(sim, schedule.batches[step])


def _start_member(ensemble: Ensemble, plan: Plan, index: int) -> tuple[kalvora.kalvora, MemberTracker]:
    member = ensemble.member(index)
    # the drive's files are opened once per process and shared by its members
    setup = ensemble.member_setup(member).make()
    sim = setup.sim
    if setup.drive is not None:
        _DRIVES[sim] = setup.drive
    setup.begin()
    if setup.schedule is not None:
        _RELEASES[sim] = setup.schedule
    tracker = MemberTracker(plan, member)
    tracker.observe(0, sim.contamination_position)
    tracker.keep(0, sim.get_normalized_density(True))
    return sim, tracker


def _finish(sim: kalvora.kalvora, tracker: MemberTracker) -> Partial:
    from kalvora_tools import _native

    return tracker.finish(int(sim.contamination_position.shape[1]), np.array(sim.source_points.T, dtype=np.int32),
                          _native.describe(sim)["events"], _native.coast_of(sim)[1])


def run_member(ensemble: Ensemble, plan: Plan, index: int) -> Partial:
    """Runs member ``index`` and returns its partial sums."""
    sim, tracker = _start_member(ensemble, plan, index)
    frame, frames = 1, plan.frames
    for step in range(1, plan.kept[-1] + 1):
        _drive(sim, step)
        sim.step()
        _release(sim, step)
        tracker.observe(step, sim.contamination_position)
        if frame < frames and plan.kept[frame] == step:
            tracker.keep(frame, sim.get_normalized_density(True))
            frame += 1
    return _finish(sim, tracker)


def _result(future: concurrent.futures.Future[Any]) -> Any:
    """The future's result, waited for in slices: a signal that the kernel hands to another thread (the
    stepping one) runs its handler only once the main thread wakes, and a wait without a time-out wakes
    only when the future is done."""
    while True:
        try:
            return future.result(timeout=0.1)
        except concurrent.futures.TimeoutError:
            continue


def run_batch_native(
    ensemble: Ensemble, plan: Plan, indices: Sequence[int], threads: int | None, tally: Tally | None = None
) -> list[Partial]:
    """Runs the members together, stepped by the batch engine: one call per step for all of them, and one
    native call that records every member's first arrivals; Python per member only for the wind and
    currents of members driven from data, and at the kept frames. With ``tally``, the kept frames after
    the first go into it for all members at once (``Tally.add_frame``) and the partials returned hold
    the rest."""
    native = native_batch()
    if native is None:  # pragma: no cover - guarded by the caller
        raise RuntimeError("the batch engine is not built")
    started = [_start_member(ensemble, plan, i) for i in indices]
    sims = [sim for sim, _ in started]
    driven = [sim for sim in sims if sim in _DRIVES]
    released = [sim for sim in sims if sim in _RELEASES]  # members whose releases add particles between steps
    observe_many = getattr(native, "observe_many", None)
    firsts = [tracker.first for _, tracker in started]
    frame, since = 1, 0
    step_observe = getattr(native, "step_observe_many", None)
    if step_observe is not None and observe_many is not None and not driven and not released:
        # nothing to do between kept frames but step and record arrivals: one call per kept frame, in a
        # thread of its own, so that a frame's statistics are made while the members step to the next
        workers = threads if threads is not None else native.thread_count()
        # Ctrl-C or a signal may land anywhere here, even while the stepping thread is being started or
        # is about to enter its call, where a cancel finds nothing to stop: a call that starts after
        # ``stop`` is set does nothing, and one under way is cancelled until the thread is idle again.
        stop, idle = threading.Event(), threading.Event()
        idle.set()

        def step_to(*args: Any) -> None:
            idle.clear()
            try:
                if not stop.is_set():
                    step_observe(*args)
            finally:
                idle.set()

        with concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="kalvora-members") as stepper:
            ahead = None
            try:
                if plan.frames > 1:
                    ahead = stepper.submit(step_to, sims, firsts, 1, int(plan.kept[1]), workers)
                for frame in range(1, plan.frames):
                    step = int(plan.kept[frame])
                    assert ahead is not None
                    _result(ahead)
                    density = native.density_many(sims, True)
                    for sim, tracker in started:  # all that reads the members, before they step on
                        tracker.arrivals(since, step)
                        tracker.observe(step, sim.contamination_position)  # the cells held now
                    if frame + 1 < plan.frames:
                        ahead = stepper.submit(step_to, sims, firsts, step + 1, int(plan.kept[frame + 1]) - step,
                                               workers)
                    if tally is not None:
                        tally.add_frame(frame, density, [t.occupied for _, t in started],
                                        [t.take_arrived() for _, t in started])
                    else:
                        for k, (_, tracker) in enumerate(started):
                            tracker.keep(frame, density[k])
                    since = step
            except BaseException as error:
                if not isinstance(error, Exception):  # the stepping thread stops at once
                    stop.set()
                    while not idle.wait(0.05):
                        native.cancel()
                raise
        return [_finish(sim, tracker) for sim, tracker in started]
    for step in range(1, plan.kept[-1] + 1):
        for sim in driven:
            _drive(sim, step)
        native.step_many(sims, 1, threads)
        for sim in released:
            _release(sim, step)  # put in at this step's end, as run() does, before the cells are read
        kept = frame < plan.frames and plan.kept[frame] == step
        if observe_many is None:
            for sim, tracker in started:
                tracker.observe(step, sim.contamination_position)
        else:
            observe_many(sims, firsts, step)
            if kept:
                for sim, tracker in started:
                    tracker.arrivals(since, step)
                    tracker.observe(step, sim.contamination_position)  # the cells held now
                since = step
        if kept:
            density = native.density_many(sims, True)
            if tally is not None:
                tally.add_frame(frame, density, [t.occupied for _, t in started], [t.take_arrived() for _, t in started])
            else:
                for k, (_, tracker) in enumerate(started):
                    tracker.keep(frame, density[k])
            frame += 1
    return [_finish(sim, tracker) for sim, tracker in started]


def run_members(ensemble: Ensemble, plan: Plan, indices: Sequence[int]) -> list[Partial]:
    return [run_member(ensemble, plan, i) for i in indices]


@contextlib.contextmanager
def _captured_stdout() -> Iterator[list[str]]:
    """Collects what the simulator writes to file descriptor 1 in a worker process: the first KEPT_LINES
    lines word for word, then one line per kind saying how many more came. The lines are read one at a
    time, so a member that prints millions of them needs no more memory than one that prints few."""
    if sys.stdout is not None:  # None in a worker of a process started with standard output closed
        sys.stdout.flush()
    saved = os.dup(1)
    lines: list[str] = []
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 1)
        try:
            yield lines
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            held.seek(0)
            more: Counter[str] = Counter()
            kinds: dict[bytes, str] = {}  # the kind of each line seen, for the few distinct lines of a flood
            for raw in held:
                if len(lines) < KEPT_LINES:
                    lines.append(raw.decode(errors="replace").rstrip("\r\n"))
                    continue
                kind = kinds.get(raw)
                if kind is None:
                    kind = classify(raw.decode(errors="replace"))
                    if len(kinds) < 4096:
                        kinds[raw] = kind
                more[kind] += 1
            lines.extend(f"(after the first {KEPT_LINES} lines) {sentence}" for sentence in describe_counts(more))


def run_chunk(ensemble: Ensemble, plan: Plan, indices: Sequence[int]) -> Partial:
    """A worker's task: runs the members and merges their sums. The simulator's diagnostic lines
    are collected and returned with the sums (a worker's own output would be lost or interleaved)."""
    parts = []
    for i in indices:
        with _captured_stdout() as lines:
            part = run_member(ensemble, plan, i)
        part.diagnostics = [(i, line) for line in lines]
        parts.append(part)
    return combine(plan, parts)


def worker_count(asked: int | None, members: int, kind: str) -> int:
    """Workers to start: as asked (default: the usable cores), but at most one per member and
    WORKERS_PER_CORE per usable core; a request cut down is said on standard error."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    most = max(1, min(members, WORKERS_PER_CORE * cores))
    count = asked or cores
    if count > most:
        if asked:
            print(
                f"note: running {most} {kind}, not {asked}: at most one per member and {WORKERS_PER_CORE} per usable"
                f" core ({cores})",
                file=sys.stderr,
            )
        count = most
    return count


def merge_pair(plan: Plan, a: Partial, b: Partial) -> Partial:
    return combine(plan, [a, b])


def chunks(indices: Sequence[int], size: int) -> list[list[int]]:
    return [list(indices[k : k + size]) for k in range(0, len(indices), size)]


def choose_executor(members: int, steps: int) -> str:
    """``auto``: serial for small work, the batch engine's threads when built, else processes."""
    if members < 2 or members * max(steps, 1) < SMALL_WORK or (os.cpu_count() or 1) < 2:
        return "serial"
    return "threads" if native_batch() is not None else "processes"


def execute(
    ensemble: Ensemble,
    plan: Plan,
    executor: str,
    workers: int | None,
    address: str | None,
    progress: Progress | None,
    *,
    client: Any = None,
    note: Callable[[str], None] | None = None,
) -> Tally:
    """Runs every member with ``executor`` and returns the filled Tally. ``client`` is a connected
    ``distributed.Client`` for the dask executor; ``note`` receives a line to show the user (a local
    cluster starting, its dashboard)."""
    indices = list(range(ensemble.members))
    tally = Tally(plan)
    update: Progress = progress if progress is not None else (lambda n: None)
    if executor == "serial":
        for i in indices:
            tally.add(run_member(ensemble, plan, i))
            update(1)
    elif executor == "threads":
        _threads(ensemble, plan, indices, workers, tally, update)
    elif executor == "processes":
        _processes(ensemble, plan, indices, workers, tally, update)
    elif executor == "dask":
        _dask(ensemble, plan, indices, workers, address, tally, update, client, note or (lambda text: None))
    else:
        raise ValueError(f"unknown executor {executor!r}; choose one of {', '.join(EXECUTORS)}")
    return tally


def _threads(
    ensemble: Ensemble, plan: Plan, indices: list[int], workers: int | None, tally: Tally, update: Progress
) -> None:
    count = worker_count(workers, len(indices), "threads")
    if native_batch() is not None:
        # The members in batches as large as memory allows, one after the other, each stepped by the batch
        # engine on every worker from one kept frame to the next in one call (the members with the most
        # particles first); between those calls, Python only for the kept frames' statistics.
        for batch in chunks(indices, THREAD_BATCH):
            for part in run_batch_native(ensemble, plan, batch, count, tally):
                tally.add(part)
            update(len(batch))
        return
    # without the batch engine: plain threads, each stepping its own members (step() releases the lock)
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        for part in _bounded(pool, lambda i: run_member(ensemble, plan, i), indices, 2 * count):
            tally.add(part)
            update(1)


T = TypeVar("T")
R = TypeVar("R")


def _bounded(pool: concurrent.futures.Executor, work: Callable[[T], R], items: Sequence[T], limit: int) -> Iterator[R]:
    """Submits at most ``limit`` items at a time and yields results as they finish."""
    pending: set[concurrent.futures.Future[R]] = set()
    queue = list(items)[::-1]
    try:
        while queue or pending:
            while queue and len(pending) < limit:
                pending.add(pool.submit(work, queue.pop()))
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                yield future.result()
    finally:
        for future in pending:
            future.cancel()


def _process_context() -> multiprocessing.context.BaseContext:
    methods = multiprocessing.get_all_start_methods()
    # Before 3.12, fork is the platform's own default on Linux and starts a worker in milliseconds; the
    # workers run members alone and never use the batch engine's threads, which a child does not inherit.
    if sys.version_info < (3, 12) and sys.platform.startswith("linux") and "fork" in methods:
        return multiprocessing.get_context("fork")
    # later interpreters warn about fork in a process with threads: a fork server starts clean, once,
    # with this module loaded
    if "forkserver" in methods:
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["kalvora_tools.ensemble.executors"])
        return context
    return multiprocessing.get_context("spawn")


def _worker_started(parent: int) -> None:
    """Runs first in every worker process: the worker ends with its run. The kernel stops it when the
    process that started it dies (SIGTERM, SIGKILL), and Ctrl-C is left to that process, which stops
    its workers itself. SIGTERM ends a worker at once, without a word: the command says what happened."""
    if sys.platform.startswith("linux"):
        import ctypes

        pr_set_pdeathsig = 1
        ctypes.CDLL(None).prctl(pr_set_pdeathsig, signal.SIGTERM)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if os.getppid() != parent:  # the parent died before the line above
        os._exit(1)


# seconds that idle workers get to leave after the run before they are stopped
WORKERS_LEAVE_SECONDS = 30.0


def _stop_workers(pool: concurrent.futures.ProcessPoolExecutor, grace: float = 0.0) -> None:
    """Ends the pool's workers: at once, or after ``grace`` seconds for those that leave by themselves.
    Every wait is bounded, so a worker that never answers cannot hold the command."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    deadline = time.monotonic() + grace
    for process in processes:
        process.join(max(0.0, deadline - time.monotonic()))
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(5)
        if process.is_alive():
            process.kill()
            process.join(5)


def _processes(
    ensemble: Ensemble, plan: Plan, indices: list[int], workers: int | None, tally: Tally, update: Progress
) -> None:
    count = worker_count(workers, len(indices), "worker processes")
    size = max(1, min(8, math.ceil(len(indices) / (4 * count))))
    pool = concurrent.futures.ProcessPoolExecutor(
        max_workers=count, mp_context=_process_context(), initializer=_worker_started, initargs=(os.getpid(),)
    )
    try:
        # a few chunks in flight at a time, and each result dropped once added, so that the memory held
        # here does not grow with the member count
        work = functools.partial(run_chunk, ensemble, plan)
        for part in _bounded(pool, work, chunks(indices, size), 2 * count):
            tally.add(part)
            update(part.members)
    except concurrent.futures.process.BrokenProcessPool:
        _stop_workers(pool)
        raise RunFailed("a worker process ended abruptly (killed, or out of memory); the run stops") from None
    except BaseException:
        # Ctrl-C, or a failure: the workers stop now rather than finish chunks nobody will read
        _stop_workers(pool)
        raise
    _stop_workers(pool, grace=WORKERS_LEAVE_SECONDS)


def _import_distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise ImportError(
            "the dask executor needs dask.distributed: pip install 'kalvora[dask]'", name="distributed"
        ) from None
    return distributed


def _quiet_resource_tracker() -> None:
    """Starts multiprocessing's resource tracker (unless it runs already) with its standard output and
    error on /dev/null. The local cluster's processes make it start anyway; started from here it does
    not hold the pipe of a capture of standard output open, and when Ctrl-C ends the command at once it
    still removes the semaphores the cluster left, without a warning after the command's last line."""
    from multiprocessing import resource_tracker

    saved = [os.dup(1), os.dup(2)]
    quiet = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
        resource_tracker.ensure_running()
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in (*saved, quiet):
            os.close(fd)


@contextlib.contextmanager
def _local_client(distributed: Any, workers: int, note: Callable[[str], None]) -> Iterator[Any]:
    """A LocalCluster of worker processes on loopback and a client of it; its start takes seconds, so
    that is said first, and then where its dashboard is (served when bokeh is installed). The dashboard
    listens on a free port: without an address Dask takes its usual one, which another cluster may hold."""
    dashboard = importlib.util.find_spec("bokeh") is not None
    _quiet_resource_tracker()
    note(f"starting a local Dask cluster of {workers} worker process{'es' if workers != 1 else ''}; "
         "this takes a few seconds")
    with distributed.LocalCluster(
        n_workers=workers,
        processes=True,
        threads_per_worker=1,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        silence_logs=logging.CRITICAL,  # a member's error is said once, by the command, not logged by each worker
    ) as cluster, distributed.Client(cluster) as client:
        link = client.dashboard_link if dashboard else ""
        note(f"Dask dashboard: {link}" if link else "no Dask dashboard: it needs bokeh (pip install 'kalvora[dask]')")
        yield client


def portable(ensemble: Ensemble) -> Ensemble:
    """The ensemble with a map file replaced by its cells, so workers on other machines need no file."""
    setup = ensemble.setup()
    scenario = setup.scenario
    if isinstance(scenario.map, np.ndarray) or setup.map_file is None or is_builtin(str(scenario.map)):
        return ensemble  # an array, or a map shipped with kalvora
    return dataclasses.replace(ensemble, scenario=dataclasses.replace(scenario, map=ensemble.grid()))


def _seconds(value: float | None, variable: str, default: float | None) -> float | None:
    """A time-out: as given, else from the environment variable, else the default; 0 or less means none."""
    if value is None:
        text = os.environ.get(variable, "").strip()
        if not text:
            return default
        try:
            value = float(text)
        except ValueError:
            raise ValueError(f"{variable} must be a number of seconds, not {text!r}") from None
    return value if value > 0 else None


def scheduler_address(address: str) -> tuple[str, str, int]:
    """``tcp://HOST:PORT`` (or ``HOST:PORT``) as (address, host, port); anything else is a ConnectionError
    that says what is wrong, before any connection is tried."""
    scheme, separator, rest = address.strip().partition("://")
    if not separator:
        scheme, rest = "tcp", address.strip()
    if scheme != "tcp":
        raise ConnectionError(f"scheduler address {address!r}: only tcp://HOST:PORT is supported, not {scheme}://")
    host, colon, port = rest.rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ConnectionError(f"scheduler address {address!r} is not HOST:PORT (for example tcp://127.0.0.1:8786)")
    return f"tcp://{host}:{port}", host.strip("[]"), int(port)


@contextlib.contextmanager
def _quiet_logger(name: str) -> Iterator[None]:
    """Silences a logger below CRITICAL for the block and puts its level back afterwards."""
    logger = logging.getLogger(name)
    level = logger.level
    logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        logger.setLevel(level)


def _connect(distributed: Any, address: str, timeout: float | None) -> Any:
    """A client of the scheduler at ``address``; a refused port fails at once and a silent one in ``timeout``."""
    full, host, port = scheduler_address(address)
    # A scheduler greets every new connection first; a port that accepts and stays silent is not one.
    try:
        with socket.create_connection((host, port), timeout=timeout) as probe:
            greeted = probe.recv(1)
    except socket.timeout:
        raise TimeoutError(f"{full} did not answer as a Dask scheduler within {timeout:g} s") from None
    except OSError as error:
        raise ConnectionError(f"{full}: {error.strerror or error}") from None
    if not greeted:
        raise ConnectionError(f"{full} closed the connection without answering as a Dask scheduler")
    try:
        return distributed.Client(full, timeout=timeout)
    except (OSError, TimeoutError) as error:
        raise TimeoutError(f"{full} did not answer as a Dask scheduler within {timeout:g} s") from error


def _check_workers(client: Any) -> None:
    """Refuses a cluster whose workers cannot import kalvora, in one line: otherwise the first thing sent
    to them fails in a traceback of the cluster's own."""
    # exec is a builtin: a worker unpickles it without kalvora, and its fresh namespace is thrown away
    answers = client.run(exec, "import kalvora, kalvora_tools.ensemble.executors", {}, on_error="return")
    failed = {address: answer for address, answer in answers.items() if isinstance(answer, BaseException)}
    if failed:
        address, error = next(iter(failed.items()))
        raise RunFailed(
            f"{len(failed)} of {len(answers)} Dask workers cannot import kalvora ({address}: {error}); install"
            f" kalvora {kalvora.__version__} with its [dask] extra where the workers run"
        )


def _dask(
    ensemble: Ensemble,
    plan: Plan,
    indices: list[int],
    workers: int | None,
    address: str | None,
    tally: Tally,
    update: Progress,
    client: Any = None,
    note: Callable[[str], None] = print,
    connect_timeout: float | None = None,
    run_timeout: float | None = None,
) -> None:
    distributed = _import_distributed()
    address = address or os.environ.get(SCHEDULER_VARIABLE) or None
    connect_timeout = _seconds(connect_timeout, CONNECT_TIMEOUT_VARIABLE, DEFAULT_CONNECT_TIMEOUT)
    run_timeout = _seconds(run_timeout, RUN_TIMEOUT_VARIABLE, None)
    with contextlib.ExitStack() as stack:
        if client is not None:
            pass  # the caller's client, left open for the caller
        elif address:
            # a lost scheduler is reported in one line below; the client's own reconnection tracebacks are not
            stack.enter_context(_quiet_logger("distributed.client"))
            client = stack.enter_context(_connect(distributed, address, connect_timeout))
        else:
            count_local = worker_count(workers, len(indices), "Dask workers")
            client = stack.enter_context(_local_client(distributed, count_local, note))
        _check_workers(client)
        count = workers or max(1, len(client.scheduler_info().get("workers", {})))
        size = max(1, min(8, math.ceil(len(indices) / (4 * count))))
        # a key of its own: with the key hashed from the data, a second run of the same ensemble on one client
        # could be handed the first run's key while the scheduler was forgetting it ("lost dependencies")
        shipped = client.scatter(portable(ensemble), broadcast=True, hash=False)
        leaves: dict[str, int] = {}
        pending = set()
        for chunk in chunks(indices, size):
            future = client.submit(run_chunk, shipped, plan, chunk, pure=False, retries=2)
            leaves[future.key] = len(chunk)
            pending.add(future)
        # partial sums are merged on the workers, two at a time as they finish; the sums are exact,
        # so the pairing (which depends on timing) cannot change the result. Only the futures not yet
        # merged are held, so the cluster lets go of partial sums once they are merged.
        deadline = None if run_timeout is None else time.monotonic() + run_timeout
        finished = 0
        waiting = None
        while pending:
            try:
                done, pending = distributed.wait(pending, timeout=DASK_POLL_SECONDS, return_when="FIRST_COMPLETED")
            except TimeoutError:
                done = set()
            except Exception:
                if client.status == "running":
                    raise
                done = set()
            if client.status != "running":
                raise ConnectionError(
                    f"the Dask scheduler was lost; {finished} of {len(indices)} members had finished, and the run stops"
                )
            if deadline is not None and time.monotonic() > deadline and not done:
                raise TimeoutError(
                    f"the run took more than {run_timeout:g} s on the Dask cluster; {finished} of {len(indices)} members"
                    " had finished, and the run stops"
                )
            for future in done:
                if future.key in leaves:
                    members = leaves.pop(future.key)
                    finished += members
                    update(members)
                if future.status == "error":
                    future.result()  # raises the task's error
                if waiting is None:
                    waiting = future
                    continue
                pending.add(client.submit(merge_pair, plan, waiting, future, pure=False, retries=2))
                waiting = None
        if waiting is None:  # pragma: no cover - there is always at least one member
            raise RuntimeError("no result came back")
        tally.add(waiting.result())
