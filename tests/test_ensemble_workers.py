"""Ensemble workers that end with their run, in numbers within reason, and a Dask executor that fails fast.

Everything runs on this machine: worker processes, real sockets on 127.0.0.1, a real Dask scheduler.
"""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Callable

import pytest

from kalvora_tools.cli.main import main as run_command
from kalvora_tools.ensemble import executors

LONG = ["--map", "cove", "--source", "50,50", "--steps", "100000", "--every", "50000", "--flow", "6", "--members", "8",
        "--no-png", "--no-gif", "-q"]
SHORT = ["--map", "cove", "--source", "50,50", "--steps", "6", "--every", "3", "--flow", "6", "--members", "4",
         "--no-png", "--no-gif", "-q"]


def stat(pid: int | str) -> list[str] | None:
    """The fields of /proc/PID/stat after the command's name (state, parent, group, session, ...), or None
    for a process that is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None


def processes(keep: Callable[[list[str]], bool]) -> set[int]:
    """The processes whose stat fields ``keep`` takes."""
    found = set()
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            fields = stat(entry.name)
            if fields is not None and keep(fields):
                found.add(int(entry.name))
    return found


def children(pid: int) -> set[int]:
    return processes(lambda fields: int(fields[1]) == pid)


def alive(pid: int) -> bool:
    fields = stat(pid)
    return fields is not None and fields[0] != "Z"


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signalling_the_main_process_leaves_no_worker_behind(tmp_path, signum) -> None:
    # Used to leave both workers running, orphaned, 6 times out of 6; later each worker printed the
    # command's line as well (it had the command's handlers), and one signalled again while it ended slept
    # for ever. The signal may come at once: a worker that has not started yet ends too.
    main = subprocess.Popen(
        [sys.executable, "-m", "kalvora_tools", *LONG, "--executor", "processes", "--workers", "2", "--out", str(tmp_path)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )
    try:
        wait_for_workers(main, 2)
        workers = children(main.pid)
        main.send_signal(signum)
        _, err = main.communicate(timeout=30)
        assert main.returncode == 130 and err.count("interrupted") == 1, err
        deadline = time.monotonic() + 10
        while any(alive(w) for w in workers) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not any(alive(w) for w in workers), "workers outlived their run"
    finally:
        main.kill()
        main.wait()


def session(leader: int) -> set[int]:
    """The processes of the session that ``leader`` started (start_new_session), zombies left out: a
    process started by the command stays in it, also once reparented."""
    return processes(lambda fields: int(fields[3]) == leader and fields[0] != "Z")


def assert_session_empties(leader: int, within: float = 20) -> None:
    # helpers end when the command's end reaches them (the end of a pipe, a parent-death signal)
    deadline = time.monotonic() + within
    while session(leader) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not session(leader), f"processes left behind: {session(leader)}"


@contextlib.contextmanager
def command(args: list[str], out: Path) -> Iterator[subprocess.Popen[str]]:
    """The command started in a session of its own (its standard error a pipe); at the end whatever is left
    of its process group is killed."""
    main = subprocess.Popen([sys.executable, "-m", "kalvora_tools", *args, "--out", str(out)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        yield main
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(main.pid, signal.SIGKILL)
        main.wait()


def wait_for_workers(main: subprocess.Popen[str], count: int) -> None:
    deadline = time.monotonic() + 60
    while len(children(main.pid)) < count:
        assert time.monotonic() < deadline and main.poll() is None, "the workers never started"
        time.sleep(0.05)


@pytest.mark.parametrize("signals", [
    [signal.SIGINT],
    [signal.SIGINT, signal.SIGTERM],
    [signal.SIGTERM, signal.SIGTERM],
], ids=["ctrl-c", "ctrl-c-then-term", "term-twice"])
def test_signals_to_the_whole_process_group_end_the_run_once(tmp_path, signals) -> None:
    # As a terminal's Ctrl-C does: every process of the group gets the signal, main and workers. Used to
    # hang in 1 of 2 tries and otherwise print its line three to five times (each worker printed it too, and
    # a worker signalled while ending on an earlier signal slept for ever, deaf to SIGTERM).
    with command([*LONG, "--executor", "processes", "--workers", "3"], tmp_path) as main:
        wait_for_workers(main, 3)
        for signum in signals:
            os.killpg(main.pid, signum)
        _, err = main.communicate(timeout=60)
        assert main.returncode == 130, err
        assert err.strip().splitlines()[-1:] == ["kalvora-run: interrupted; no files were left half-written"], err
        assert err.count("interrupted") == 1, err
        assert_session_empties(main.pid)
        assert list(tmp_path.iterdir()) == []


def test_a_worker_terminated_by_someone_else_is_not_taken_for_an_interrupt_of_the_command(tmp_path) -> None:
    # A worker shared the command's wake-up pipe: a SIGTERM to a worker used to end the command as
    # "interrupted" (exit 130), and the worker printed the command's line itself.
    with command([*LONG, "--executor", "processes", "--workers", "2"], tmp_path) as main:
        wait_for_workers(main, 2)
        os.kill(min(children(main.pid)), signal.SIGTERM)
        _, err = main.communicate(timeout=60)
        assert main.returncode == 1 and "interrupted" not in err, err
        assert len(err.strip().splitlines()) == 1, err
        assert_session_empties(main.pid)


def test_absurd_worker_counts_are_cut_down_and_said(capsys) -> None:
    # --workers 4096 used to start 983 processes and take 2.3 GB in 9 s.
    cores = len(os.sched_getaffinity(0))
    assert executors.worker_count(4096, 3, "worker processes") == min(3, 2 * cores)
    assert "running" in capsys.readouterr().err
    assert executors.worker_count(4096, 10**6, "threads") == 2 * cores
    assert executors.worker_count(None, 10**6, "threads") == cores
    assert capsys.readouterr().err.count("note:") == 1


@pytest.mark.slow
def test_a_worker_streams_and_counts_a_flood_of_lines() -> None:
    # A member printing 16 M lines used to be held whole in the worker (MemoryError).
    script = """
import os, resource
from kalvora_tools.ensemble import executors
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
line = b"looked for too long\\n" * 65536
with executors._captured_stdout() as lines:
    for _ in range(256):           # 16.8 M lines, 336 MB
        os.write(1, line)
print(len(lines), lines[0], lines[-1])
"""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit and the sanitizer's shadow memory do not mix")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        f"{executors.KEPT_LINES + 1} looked for too long (after the first {executors.KEPT_LINES} lines)"
        f" {16777216 - executors.KEPT_LINES:,} relocations found no free water cell"
    )


# ------------------------------------------------------------------------------------------------ Dask

pytest.importorskip("distributed")


def connected(pid: int, port: int) -> bool:
    """Whether process ``pid`` holds a TCP connection to 127.0.0.1:``port`` (read from ``ss``)."""
    listing = subprocess.run(["ss", "-tnp"], capture_output=True, text=True).stdout.splitlines()[1:]
    return any(
        len(fields) > 5 and fields[4] == f"127.0.0.1:{port}" and f"pid={pid}," in fields[5]
        for fields in (line.split() for line in listing)
    )


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def dask_cluster(preload: Path | None = None) -> Iterator[tuple[str, subprocess.Popen[bytes]]]:
    """A Dask scheduler on a free local port and one worker of one thread (``preload`` run in the worker as it
    starts), once the worker has joined: the scheduler's address and its process. Both are killed at the end."""
    import distributed

    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    quiet: dict[str, Any] = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--no-dashboard"], **quiet)
    extra = ["--preload", str(preload)] if preload is not None else []
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                               "--no-dashboard", *extra], **quiet)
    try:
        with distributed.Client(address, timeout=60) as watcher:
            watcher.wait_for_workers(1, timeout=60)
        yield address, scheduler
    finally:
        for process in (worker, scheduler):
            process.kill()
            process.wait()


def run_dask(tmp_path, address: str, capfd) -> tuple[int, str, float]:
    began = time.monotonic()
    code = run_command([*SHORT, "--executor", "dask", "--scheduler", address, "--out", str(tmp_path)])
    return code, capfd.readouterr().err, time.monotonic() - began


@pytest.mark.parametrize(
    "address, message",
    [
        ("127.0.0.1", "is not HOST:PORT"),
        ("foo", "is not HOST:PORT"),
        ("tls://127.0.0.1:1", "only tcp://HOST:PORT is supported, not tls://"),
        ("inproc://x", "only tcp://HOST:PORT is supported, not inproc://"),
        ("tcp://127.0.0.1:99999", "is not HOST:PORT"),
    ],
)
def test_bad_scheduler_addresses_fail_in_one_line(tmp_path, capfd, address, message) -> None:
    # Used to end in 53-line tracebacks.
    code, err, _ = run_dask(tmp_path, address, capfd)
    assert code == 2 and message in err and len(err.strip().splitlines()) == 1, err


def test_a_refused_port_fails_at_once(tmp_path, capfd) -> None:
    # Used to take 32 s.
    code, err, took = run_dask(tmp_path, f"tcp://127.0.0.1:{free_port()}", capfd)
    assert code == 2 and "refused" in err and len(err.strip().splitlines()) == 1, err
    assert took < 5


def test_a_listener_that_never_speaks_times_out(tmp_path, capfd, monkeypatch) -> None:
    # Used to hang past 180 s.
    monkeypatch.setenv(executors.CONNECT_TIMEOUT_VARIABLE, "2")
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        code, err, took = run_dask(tmp_path, f"tcp://127.0.0.1:{silent.getsockname()[1]}", capfd)
    assert code == 2 and "within 2 s" in err and len(err.strip().splitlines()) == 1, err
    assert took < 30


@pytest.mark.slow
@pytest.mark.dask
def test_a_scheduler_killed_mid_run_ends_the_run_saying_what_finished(tmp_path) -> None:
    # Used to hang until killed (400 s).
    with dask_cluster() as (address, scheduler):
        run = subprocess.Popen(
            [sys.executable, "-m", "kalvora_tools", *LONG, "--executor", "dask", "--scheduler", address,
             "--out", str(tmp_path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # the run must be connected and under way before the scheduler goes (imports are slow on a busy machine)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and not connected(run.pid, int(address.rsplit(":", 1)[1])):
            time.sleep(0.5)
        time.sleep(5)
        scheduler.kill()
        _, err = run.communicate(timeout=120)
        assert run.returncode == 2, err
        assert "the Dask scheduler was lost" in err and "members had finished" in err
        assert len(err.strip().splitlines()) == 1, err


@pytest.mark.dask
def test_the_command_on_a_local_dask_cluster_ends_with_the_serial_bytes(tmp_path) -> None:
    # Used never to end: the capture of standard output waited for the local cluster's helper processes,
    # which held its pipe, to let go of it.
    for executor in ("dask", "serial"):
        with command([*SHORT, "--executor", executor, "--workers", "2"], tmp_path / executor) as main:
            _, err = main.communicate(timeout=120)
        assert main.returncode == 0, err
        assert "Traceback" not in err and "leaked" not in err, err
        assert_session_empties(main.pid)
    assert sorted(p.name for p in (tmp_path / "dask").iterdir()) == ["cove-ensemble.nc"]
    assert (tmp_path / "dask" / "cove-ensemble.nc").read_bytes() == (tmp_path / "serial" / "cove-ensemble.nc").read_bytes()


@pytest.mark.dask
def test_ctrl_c_on_a_local_dask_cluster_ends_in_one_line_and_leaves_no_process(tmp_path) -> None:
    # Used to be followed by the resource tracker's warning of leaked semaphores.
    loud = [arg for arg in LONG if arg != "-q"]
    with command([*loud, "--executor", "dask", "--workers", "2"], tmp_path) as main:
        assert main.stderr is not None
        said = ""
        deadline = time.monotonic() + 120
        while "Dask dashboard" not in said:  # the cluster is up
            assert time.monotonic() < deadline and main.poll() is None, said
            said += main.stderr.readline()
        os.killpg(main.pid, signal.SIGINT)
        _, err = main.communicate(timeout=60)
        assert main.returncode == 130, err
        assert err.strip().splitlines()[-1:] == ["kalvora-run: interrupted; no files were left half-written"], err
        assert "leaked" not in err and "Traceback" not in err, err
        assert_session_empties(main.pid)


@pytest.mark.parametrize("executor", ["serial", "threads", "processes", pytest.param("dask", marks=pytest.mark.dask)])
def test_members_outside_the_forcing_are_one_line_of_error_on_every_executor(tmp_path, forecast, executor) -> None:
    # Used to be a traceback on serial and threads, 16 false "interrupted" lines and exit 130 on processes
    # (each worker stopped after the error took the command's wake-up pipe for its own), and a hang on Dask.
    args = ["--region", "dover-strait", "--source-deg", "51.02,1.45", "--number-of-sources", "1", "--dt", "20min",
            "--duration", "3h", "--flow", "4", "--forcing", str(forecast), "--members", "6",
            "--perturb", "time_offset=0:18000", "--executor", executor, "--workers", "2", "-q"]
    with command(args, tmp_path / "out") as main:
        _, err = main.communicate(timeout=120)
    assert main.returncode == 2, err
    assert len(err.strip().splitlines()) == 1 and "forcing dover.nc covers" in err, err
    assert "interrupted" not in err
    assert_session_empties(main.pid)
    assert not (tmp_path / "out").exists() or list((tmp_path / "out").iterdir()) == []


@pytest.mark.dask
def test_dask_workers_without_kalvora_are_one_line_of_error(tmp_path) -> None:
    # Used to end in the cluster's traceback of the failed scatter (a bare Exception naming ModuleNotFoundError).
    hide = tmp_path / "without_kalvora.py"
    hide.write_text("import sys\nsys.modules['kalvora'] = None\nsys.modules['kalvora_tools'] = None\n")
    with dask_cluster(preload=hide) as (address, _), \
            command([*SHORT, "--executor", "dask", "--scheduler", address], tmp_path / "out") as main:
        _, err = main.communicate(timeout=120)
    assert main.returncode == 1, err
    assert len(err.strip().splitlines()) == 1 and "1 of 1 Dask workers cannot import kalvora" in err, err
