"""Catching the simulator's diagnostic lines.

The simulator writes its diagnostics ("looked for too long", "... particle spawned outside map", ...)
from C++ straight to file descriptor 1, the process's standard output. ``print``, ``sys.stdout`` and
``contextlib.redirect_stdout`` never see them. ``capture_core_output`` does: while its block runs, file
descriptor 1 is redirected into a pipe, and a reader thread hands each line to a callback, to ``logging``,
to a per-kind count, or (``echo=True``) back to the real standard output, byte for byte::

    from kalvora_tools.diagnostics import capture_core_output

    with capture_core_output() as core:
        for _ in range(100):
            sim.step()
    print(core.summary())          # ["1,329 relocations found no free water cell"]

It acts on the whole process, not on one simulator: for the duration of the block everything that any
thread or native library writes to file descriptor 1 is captured, and so is Python's own ``print`` when
``sys.stdout`` writes to file descriptor 1, as it normally does (it is flushed at both ends of the block).
Standard output is restored when the block ends, also on an exception, and all lines written before that are
handed on before the ``with`` statement returns. The callback runs on the
reader thread. What the simulator writes is never altered: lines are only read, counted and passed on.

A process started inside the block (a worker pool's helper, a local Dask cluster's processes) inherits the
pipe as its standard output and may outlive the block; the end of the block therefore never waits for the
pipe to close. It takes what is in the pipe when the block ends, which holds everything this process
wrote, and closes it: what such a process writes later is lost.
"""

from __future__ import annotations

import logging
import os
import selectors
import sys
import threading
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from types import TracebackType

__all__ = ["KINDS", "classify", "describe_counts", "CoreOutput", "capture_core_output", "pipe_off_standard"]


@dataclass(frozen=True)
class Kind:
    """One kind of diagnostic line: how to recognise it and how to say how many there were."""

    name: str
    marker: str  # text that lines of this kind contain
    one: str  # "1 {one}"
    many: str  # "{n} {many}"


KINDS: tuple[Kind, ...] = (
    Kind(
        "spawn_outside",
        "particle spawned outside map",
        "release attempt fell outside the map and was dropped",
        "release attempts fell outside the map and were dropped",
    ),
    Kind("no_free_cell", "looked for too long", "relocation found no free water cell", "relocations found no free water cell"),
    Kind(
        "negative_count",
        "erased particle where should be none",
        "cell count went below zero (reported by the simulator)",
        "cell counts went below zero (reported by the simulator)",
    ),
    Kind("random_seed", "no seed specified", "seed was drawn by the simulator", "seeds were drawn by the simulator"),
    Kind("bad_source", "bad source point", "source point was refused", "source points were refused"),
    Kind("missing_map", "\" does not exist", "map file was missing", "map files were missing"),
)
"""The kinds of line the simulator prints on standard output: the text that marks each, and how to count them."""
OTHER = Kind("other", "", "other line on standard output", "other lines on standard output")


def classify(line: str) -> str:
    """The name of the kind of a diagnostic line ("other" when it is none of ``KINDS``)."""
    for kind in KINDS:
        if kind.marker in line:
            return kind.name
    return OTHER.name


def describe_counts(counts: Counter[str] | dict[str, int]) -> list[str]:
    """One sentence per kind seen, in the order of ``KINDS``: "1,329 relocations found no free water cell"."""
    sentences = []
    for kind in (*KINDS, OTHER):
        n = counts.get(kind.name, 0)
        if n:
            sentences.append(f"{n:,} {kind.one if n == 1 else kind.many}")
    return sentences


@dataclass
class CoreOutput:
    """What a ``capture_core_output`` block caught: per-kind counts and (with ``keep``) the lines."""

    counts: Counter[str] = field(default_factory=Counter)
    lines: list[str] = field(default_factory=list)

    @property
    def total(self) -> int:
        return sum(self.counts.values())

    def summary(self) -> list[str]:
        return describe_counts(self.counts)


class capture_core_output:  # noqa: N801 - used as a context manager, like contextlib's
    """Redirects file descriptor 1 through a pipe for the duration of the block (see the module docs).

    ``on_line`` is called with each line (text without its newline, decoded as UTF-8 with bad bytes
    replaced); ``logger`` receives each line at ``level`` (INFO by default, so a program that has not
    configured logging does not print them through logging's last-resort handler); ``echo`` writes the raw bytes on to the real
    standard output unchanged; ``keep`` keeps the lines in ``CoreOutput.lines``. Counts are always kept.
    """

    def __init__(
        self,
        on_line: Callable[[str], None] | None = None,
        *,
        logger: logging.Logger | None = None,
        level: int = logging.INFO,
        echo: bool = False,
        keep: bool = False,
    ) -> None:
        self._on_line = on_line
        self._logger = logger
        self._level = level
        self._echo = echo
        self._keep = keep
        self.output = CoreOutput()
        self._saved = -1
        self._closed = False
        self._read_end = -1
        self._stop_read = -1
        self._stop_write = -1
        self._reader: threading.Thread | None = None
        self._failure: BaseException | None = None

    def __enter__(self) -> CoreOutput:
        if self._reader is not None:
            raise RuntimeError("capture_core_output is already active; use a new one")
        _flush_stdout()
        self._closed = False
        try:
            os.fstat(1)
        except OSError:
            # standard output is closed: hold its number with /dev/null (so the pipe cannot take it) and
            # close it again at the end
            self._closed = True
            placeholder = os.open(os.devnull, os.O_WRONLY)
            if placeholder != 1:
                os.dup2(placeholder, 1)
                os.close(placeholder)
        self._saved = os.dup(1)
        self._read_end, write_end = pipe_off_standard()
        self._stop_read, self._stop_write = pipe_off_standard()
        try:
            os.dup2(write_end, 1)
        finally:
            os.close(write_end)  # file descriptor 1 is now the pipe's only writer
        self._reader = threading.Thread(target=self._read, name="kalvora-core-output", daemon=True)
        self._reader.start()
        return self.output

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        try:
            _flush_stdout()
        finally:
            os.dup2(self._saved, 1)  # this process writes to the pipe no more; a child may, for ever
            os.write(self._stop_write, b"\0")  # the reader takes what is in the pipe and ends
            assert self._reader is not None
            self._reader.join()
            os.close(self._saved)
            for fd in (self._read_end, self._stop_read, self._stop_write):
                os.close(fd)
            if self._closed:
                os.close(1)
        if self._failure is not None and error is None:
            raise self._failure

    def _read(self) -> None:
        pending = b""
        ending = False
        with selectors.DefaultSelector() as selector:
            selector.register(self._read_end, selectors.EVENT_READ)
            selector.register(self._stop_read, selectors.EVENT_READ)
            while True:
                if not ending and any(key.fd == self._stop_read for key, _ in selector.select()):
                    ending = True  # everything this process wrote is in the pipe: read until it is empty
                    os.set_blocking(self._read_end, False)
                try:
                    chunk = os.read(self._read_end, 65536)
                except BlockingIOError:
                    if ending:
                        break
                    continue
                if not chunk:
                    break
                pending += chunk
                *complete, pending = pending.split(b"\n")
                for raw in complete:
                    self._line(raw, b"\n")
        if pending:
            self._line(pending, b"")

    def _line(self, raw: bytes, end: bytes) -> None:
        if self._echo:
            data = memoryview(raw + end)
            try:
                while data:
                    data = data[os.write(self._saved, data) :]
            except OSError:
                self._echo = False  # standard output is gone; keep reading, or the writers would block
        text = raw.decode("utf-8", "replace")
        self.output.counts[classify(text)] += 1
        if self._keep:
            self.output.lines.append(text)
        try:
            if self._on_line is not None:
                self._on_line(text)
            if self._logger is not None:
                self._logger.log(self._level, "%s", text)
        except BaseException as failure:  # reported by __exit__; the pipe is still drained
            if self._failure is None:
                self._failure = failure


def _flush_stdout() -> None:
    stream = sys.stdout
    if stream is not None:
        try:
            stream.flush()
        except (OSError, ValueError):  # a closed or broken standard output has nothing to flush
            pass


def pipe_off_standard() -> tuple[int, int]:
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
