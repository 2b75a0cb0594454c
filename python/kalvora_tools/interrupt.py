"""Ending a command at once on Ctrl-C or SIGTERM, leaving no temporary or half-written file behind.

Raising ``KeyboardInterrupt`` in the middle of a library is not safe: an interrupt that lands while
xarray or the NetCDF library holds a lock in its ``close`` leaves the process waiting on that lock for
ever, and the clean-up code that would remove the temporary never runs. So within ``exit_on_signals``
a signal does not unwind the stack: the temporaries that ``kalvora_tools.outputs.files`` is writing are removed,
one line goes to standard error and the process ends with ``os._exit``. Complete files are never touched:
each output reaches its final name only by an atomic rename, so a file is either the complete old one,
the complete new one, or absent.

The signal is acted on by whichever comes first: the handler in the main thread (as soon as the
interpreter gets control back), or a watcher thread woken through ``signal.set_wakeup_fd`` (while the
main thread waits in native code that released the interpreter lock). Either way the process is gone
within milliseconds unless native code holds the interpreter lock for longer. A second signal while
the first is being acted on changes nothing: the process still ends once, with one line.

A process forked within the block (a worker of a process pool) is not the command: it gets the signal
handling that was there before the block, and never the wake-up pipe, which would tell the command that
it had been signalled itself when a worker is. Signals are held back across the fork, so none reaches
the child before that.
"""

from __future__ import annotations

import contextlib
import os
import signal
import threading
from collections.abc import Callable, Iterator
from typing import Any

from kalvora_tools.diagnostics import pipe_off_standard
from kalvora_tools.outputs.files import pending

__all__ = ["exit_on_signals", "INTERRUPTED"]

INTERRUPTED = 130  # the shell's status for a command ended by Ctrl-C


# the block in force in this process, if any: its signals and the handlers it replaced
_active: dict[str, Any] = {}


def _before_fork() -> None:
    if _active.get("pid") == os.getpid():
        _active["mask"] = signal.pthread_sigmask(signal.SIG_BLOCK, _active["signals"])


def _after_fork_in_parent() -> None:
    mask = _active.pop("mask", None)
    if mask is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _after_fork_in_child() -> None:
    mask = _active.pop("mask", None)
    if mask is None:
        return
    signal.set_wakeup_fd(-1)
    for signum, handler in _active["previous"].items():
        signal.signal(signum, handler)
    _active.clear()
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)


def _end(message: Callable[[], str], status: int) -> None:
    for tmp in pending():
        with contextlib.suppress(OSError):
            os.unlink(tmp)
    text = message()
    with contextlib.suppress(OSError):
        # straight to the file descriptor: sys.stderr may be half-way through a write of its own
        os.write(2, text.encode("utf-8", "replace"))
    os._exit(status)


@contextlib.contextmanager
def exit_on_signals(
    message: str | Callable[[], str],
    status: int = INTERRUPTED,
    signals: tuple[int, ...] = (signal.SIGINT, signal.SIGTERM),
) -> Iterator[None]:
    """Within the block, any of ``signals`` ends the process with ``status`` after removing the files
    being written and writing ``message`` (a line, or a function giving it) to standard error.

    Outside the main thread (where Python cannot set signal handlers) the block runs unguarded.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    text: Callable[[], str] = message if callable(message) else (lambda: message)
    lock = threading.Lock()
    ender: list[int] = []

    owner = os.getpid()

    def end(signum: int) -> None:
        if signum not in signals:
            return
        if os.getpid() != owner:  # a child forked past the hooks above: it is not the command; it just ends
            os._exit(128 + signum)
        if lock.acquire(blocking=False):
            ender.append(threading.get_ident())
            _end(text, status)
        if ender and ender[0] == threading.get_ident():
            return  # a signal during the ending, in the thread that ends the process: that ending goes on
        threading.Event().wait()  # the other path is ending the process

    read_end, write_end = pipe_off_standard()
    os.set_blocking(write_end, False)

    def watch() -> None:
        while True:
            data = os.read(read_end, 64)
            if not data or 0 in data:
                return
            for signum in data:
                end(signum)

    watcher = threading.Thread(target=watch, name="kalvora-signal-watcher", daemon=True)
    previous = {signum: signal.signal(signum, lambda signum, frame: end(signum)) for signum in signals}
    previous_fd = signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
    outer = dict(_active)
    _active.clear()
    _active.update(pid=os.getpid(), signals=set(signals), previous=previous)
    watcher.start()
    try:
        yield
    finally:
        _active.clear()
        _active.update(outer)
        signal.set_wakeup_fd(previous_fd)
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        with contextlib.suppress(OSError):
            os.write(write_end, b"\0")
        watcher.join()
        os.close(read_end)
        os.close(write_end)
