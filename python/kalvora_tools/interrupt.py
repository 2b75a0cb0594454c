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
within milliseconds unless native code holds the interpreter lock for longer.
"""

from __future__ import annotations

import contextlib
import os
import signal
import threading
from collections.abc import Callable, Iterator

from kalvora_tools.outputs.files import pending

__all__ = ["exit_on_signals", "INTERRUPTED"]

INTERRUPTED = 130  # the shell's status for a command ended by Ctrl-C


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

    def end(signum: int) -> None:
        if signum not in signals:
            return
        if lock.acquire(blocking=False):
            _end(text, status)
        threading.Event().wait()  # the other path is ending the process

    read_end, write_end = _pipe()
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
    watcher.start()
    try:
        yield
    finally:
        signal.set_wakeup_fd(previous_fd)
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        with contextlib.suppress(OSError):
            os.write(write_end, b"\0")
        watcher.join()
        os.close(read_end)
        os.close(write_end)


def _pipe() -> tuple[int, int]:
    """A pipe whose ends are never file descriptors 0, 1 or 2, even when one of those is closed."""
    ends = []
    for fd in os.pipe():
        if fd <= 2:
            import fcntl  # POSIX only; elsewhere a pipe never lands on the standard descriptors here

            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
            os.close(fd)
            fd = moved
        ends.append(fd)
    return ends[0], ends[1]
