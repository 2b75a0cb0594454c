"""Ctrl-C and SIGTERM sent to a real kalvora-run process at each phase: it ends within a second with one
line and status 130, leaves no temporary and no half-written file, and never touches a complete file
from an earlier run."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

xr = pytest.importorskip("xarray")
Image = pytest.importorskip("PIL.Image")

STEPS = 400
RUN = ["--map", "bay", "--steps", str(STEPS), "--every", "1"]
EARLIER = b"a complete file from an earlier run\n"
MESSAGE = "kalvora-run: interrupted; no files were left half-written\n"

# phase, extra options, the text on standard error that says the phase has begun, outputs in order
PHASES = [
    ("simulate", [], "step/s]", ["bay.png", "bay.gif", "bay.nc"]),
    ("png", [], "writing bay.png", ["bay.png", "bay.gif", "bay.nc"]),
    ("gif", [], "writing bay.gif", ["bay.png", "bay.gif", "bay.nc"]),
    ("netcdf", [], "writing bay.nc", ["bay.png", "bay.gif", "bay.nc"]),
    ("npz", ["--format", "npz", "--no-png"], "writing bay.npz", ["bay.gif", "bay.npz"]),
]


def complete(path: Path) -> bool:
    """True when ``path`` is a whole output of this run (not the earlier stand-in)."""
    if path.suffix == ".png":
        with Image.open(path) as image:
            image.verify()
        return True
    if path.suffix == ".gif":
        with Image.open(path) as image:
            return image.n_frames == STEPS + 1
    if path.suffix == ".nc":
        with xr.open_dataset(path) as ds:
            return ds.sizes["time"] == STEPS + 1 and float(ds["density"][-1].sum()) > 0
    raise AssertionError(path)


def interrupt(args: list[str], marker: str, signum: int, cwd: Path) -> tuple[int, str, float]:
    """Starts kalvora-run, waits for ``marker`` on its standard error, then sends ``signum``."""
    process = subprocess.Popen(
        [sys.executable, "-m", "kalvora_tools", *args], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    assert process.stderr is not None
    err = b""
    deadline = time.monotonic() + 120
    try:
        while marker.encode() not in err:
            assert time.monotonic() < deadline, f"no {marker!r} on standard error: {err!r}"
            ready, _, _ = select.select([process.stderr], [], [], 1.0)
            if ready:
                chunk = os.read(process.stderr.fileno(), 65536)
                assert chunk, f"the run ended before {marker!r}: {err!r}"
                err += chunk
        # frozen at once, so the signal lands just after the phase began, however loaded the machine is
        process.send_signal(signal.SIGSTOP)
        process.send_signal(signum)
        sent = time.monotonic()
        process.send_signal(signal.SIGCONT)
        _, rest = process.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, (err + rest).decode(), elapsed


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("phase, extra, marker, names", PHASES, ids=[p[0] for p in PHASES])
def test_a_signal_ends_the_run_cleanly_at_any_phase(tmp_path, phase, extra, marker, names, signum):
    out = tmp_path / "out"
    out.mkdir()
    for name in names:
        (out / name).write_bytes(EARLIER)
    inodes = {name: (out / name).stat().st_ino for name in names}

    code, err, elapsed = interrupt([*RUN, *extra, "--out", "out"], marker, signum, tmp_path)

    assert code == 130, err
    assert err.endswith("\n" + MESSAGE), err[-300:]
    assert elapsed < 1.0, f"the run took {elapsed:.2f} s to end"
    # the phase that was interrupted is the last one named on standard error
    begun = [name for name in names if f"writing {name}" in err]
    if phase == "simulate":
        assert begun == []
    else:
        assert begun[-1] == marker.split()[-1]
    assert sorted(p.name for p in out.iterdir()) == sorted(names), "no temporary file is left"
    for name in names:
        path = out / name
        if name in begun[:-1]:
            assert complete(path), f"{name} was written before the interrupt and is whole"
        else:
            assert path.read_bytes() == EARLIER and path.stat().st_ino == inodes[name], f"{name} is untouched"


def test_called_from_python_an_interrupt_is_a_keyboard_interrupt_that_leaves_nothing(tmp_path, capfd, monkeypatch):
    from kalvora_tools.cli import main as cli
    from kalvora_tools.cli import single
    from kalvora_tools.outputs import pictures
    from kalvora_tools.outputs.files import atomic_path

    def interrupted_gif(record, file, **options):
        with atomic_path(file) as tmp:
            tmp.write_bytes(b"half a GIF")
            raise KeyboardInterrupt

    monkeypatch.setattr(pictures, "save_gif", interrupted_gif)
    monkeypatch.setattr(single, "save_gif", interrupted_gif)
    handler = signal.getsignal(signal.SIGINT)
    code = cli.main(["--map", "cove", "--steps", "2", "--out", str(tmp_path), "-q", "--no-data"])
    assert code == 130
    assert capfd.readouterr().err == MESSAGE
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cove.png"]
    assert signal.getsignal(signal.SIGINT) is handler, "the caller's handler is untouched"


def test_a_child_forked_inside_the_guard_is_not_the_command() -> None:
    # A forked worker used to keep the command's handlers and wake-up pipe: a SIGTERM to the worker woke the
    # command's watcher, which ended the command as interrupted, and the worker printed the line as well.
    script = """
import os, signal
from kalvora_tools.interrupt import exit_on_signals

with exit_on_signals("the command: interrupted\\n"):
    said, say = os.pipe()
    child = os.fork()
    if child == 0:
        plain = signal.getsignal(signal.SIGTERM) == signal.SIG_DFL and signal.set_wakeup_fd(-1) == -1
        os.write(say, b"plain" if plain else b"guarded")
        signal.pause()
        os._exit(0)
    print("child", os.read(said, 16).decode())
    os.kill(child, signal.SIGTERM)
    _, status = os.waitpid(child, 0)
    print("child ended by", os.WTERMSIG(status) if os.WIFSIGNALED(status) else status)
print("command went on")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["child plain", f"child ended by {int(signal.SIGTERM)}", "command went on"]
    assert "interrupted" not in done.stderr
