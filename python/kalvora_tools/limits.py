"""Checks on what the tools are handed from outside: input files, output names and output paths.

Input files (a scenario TOML file, a map file) must be regular files no larger than a documented limit,
checked before a byte is read: a FIFO, a device such as ``/dev/zero`` or ``/dev/urandom``, a folder or a
huge (possibly sparse) file is refused with one line instead of hanging or filling memory. Output names
must be plain file names, and no two outputs (nor an output and an input) may be the same file.

Every refusal is an ``InputError`` (a ``ValueError``) whose message is one line and names the file the
user gave, never a temporary one.
"""

from __future__ import annotations

import errno
import mmap
import os
import re
import stat
import tempfile
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "InputError",
    "MAX_SCENARIO_BYTES",
    "MAX_MAP_BYTES",
    "NAME_MAX",
    "check_folder_writable",
    "shown",
    "describe_kind",
    "check_regular_file",
    "read_regular_file",
    "check_stem",
    "check_output_path",
    "Outputs",
    "plan_outputs",
    "check_water",
    "map_warnings",
]

# A scenario file is a few hundred bytes; 1 MiB leaves room for an inline map of about 500 x 500 cells.
MAX_SCENARIO_BYTES = 1 << 20
# 256 MiB of map text is at most about 134 million cells; the memory budget usually refuses sooner.
MAX_MAP_BYTES = 256 << 20
# The longest file name (one path component) that common file systems take.
NAME_MAX = 255
# The longest suffix an output gets (".png", ".gif", ".nc", ".npz") and room for a temporary name.
_LONGEST_SUFFIX = 4


class InputError(ValueError):
    """Input that the tools refuse: the message is one line naming the file and the problem."""


def shown(path: str | os.PathLike[str] | bytes) -> str:
    """A path as it can be printed on one line: quoted, undecodable bytes and control characters escaped."""
    out = []
    for c in os.fsdecode(path):
        if "\udc80" <= c <= "\udcff":
            out.append(f"\\x{ord(c) - 0xDC00:02x}")  # a byte that is not UTF-8, as surrogateescape keeps it
        elif c.isprintable():
            out.append(c)
        else:
            out.append(repr(c)[1:-1])
    return "'" + "".join(out) + "'"


def describe_kind(mode: int) -> str:
    """A few words for a file type that is not a regular file, the same in every message that names one."""
    for test, words in (
        (stat.S_ISDIR, "a folder"),
        (stat.S_ISFIFO, "a FIFO (named pipe)"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    ):
        if test(mode):
            return words
    return "not a regular file"


def _size_text(size: int) -> str:
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size} bytes"


def _os_reason(error: OSError) -> str:
    if error.errno == errno.ENAMETOOLONG:
        return "the path or one of its names is too long"
    return error.strerror or str(error)


def _refuse_nul(label: str, path: str | os.PathLike[str]) -> None:
    # no file system takes a NUL in a name, and the os calls raise a bare ValueError for one
    text = os.fspath(path)
    if ("\0" if isinstance(text, str) else b"\0") in text:
        raise InputError(f"{label} {shown(path)} holds a NUL character, which no file name can hold")


def _check_stat(info: os.stat_result, what: str, path: str | os.PathLike[str], limit: int) -> None:
    if not stat.S_ISREG(info.st_mode):
        raise InputError(f"{what} {shown(path)} is {describe_kind(info.st_mode)}, not a regular file")
    if info.st_size > limit:
        raise InputError(
            f"{what} {shown(path)} is {_size_text(info.st_size)}, over the limit of {_size_text(limit)}"
        )


def check_regular_file(path: str | os.PathLike[str], what: str, limit: int) -> None:
    """Refuses ``path`` unless it is an existing regular file (symlinks followed) of at most ``limit``
    bytes, without opening it. Used for files that another reader (the simulator) opens by name."""
    _refuse_nul(what, path)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        raise InputError(f"{what} {shown(path)} does not exist") from None
    except OSError as error:
        raise InputError(f"{what} {shown(path)}: {_os_reason(error)}") from None
    _check_stat(info, what, path, limit)
    if not os.access(path, os.R_OK):
        raise InputError(f"{what} {shown(path)} cannot be read: permission denied")


def read_regular_file(path: str | os.PathLike[str], what: str, limit: int) -> bytes:
    """The bytes of a regular file of at most ``limit`` bytes.

    The file is opened without blocking (a FIFO opened for reading would otherwise wait for a writer
    for ever) and checked through its open descriptor, so it cannot be swapped between check and read;
    at most ``limit`` + 1 bytes are read, so a file that grows meanwhile is refused too.
    """
    _refuse_nul(what, path)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        raise InputError(f"{what} {shown(path)} does not exist") from None
    except OSError as error:
        raise InputError(f"{what} {shown(path)} cannot be read: {_os_reason(error)}") from None
    try:
        _check_stat(os.fstat(fd), what, path, limit)
        chunks: list[bytes] = []
        left = limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
    except OSError as error:
        raise InputError(f"{what} {shown(path)} cannot be read: {_os_reason(error)}") from None
    finally:
        os.close(fd)
    data = b"".join(chunks)
    if len(data) > limit:
        raise InputError(f"{what} {shown(path)} grew over the limit of {_size_text(limit)} while it was read")
    return data


def check_stem(stem: str) -> str:
    """Refuses an output name that is not a plain file name, or too long once a suffix is added."""
    problem = None
    if stem in ("", ".", ".."):
        problem = "is not a file name"
    elif "/" in stem or "\\" in stem or os.sep in stem or (os.altsep and os.altsep in stem):
        problem = "must be a plain file name, without a folder (use --out for the folder)"
    elif any(ord(c) < 32 or ord(c) == 127 for c in stem):
        problem = "holds a control character"
    elif any("\udc80" <= c <= "\udcff" for c in stem):
        problem = "is not UTF-8 text"
    elif len(os.fsencode(stem)) + _LONGEST_SUFFIX > NAME_MAX:
        problem = f"is too long: at most {NAME_MAX - _LONGEST_SUFFIX} bytes, to leave room for the suffix"
    if problem is not None:
        raise InputError(f"--name {shown(stem)} {problem}")
    return stem


def check_output_path(label: str, path: str | os.PathLike[str], *, folder: bool = False) -> None:
    """Refuses an output that cannot be written: an existing path that is not a regular file (or, with
    ``folder``, not a folder), a path under something that is not a folder, or a name too long."""
    _refuse_nul(label, path)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return
    except NotADirectoryError:
        raise InputError(f"{label} {shown(path)} lies under something that is not a folder") from None
    except OSError as error:
        raise InputError(f"{label} {shown(path)}: {_os_reason(error)}") from None
    if folder and not stat.S_ISDIR(info.st_mode):
        raise InputError(f"{label} {shown(path)} is not a folder")
    if not folder and not stat.S_ISREG(info.st_mode):
        raise InputError(
            f"cannot write {label} {shown(path)}: {describe_kind(info.st_mode)} is there, not a regular file; "
            "it is left alone"
        )


def check_folder_writable(label: str, folder: str | os.PathLike[str]) -> None:
    """Refuses, before any work, an output folder that cannot take a new file: the folder, or the nearest
    folder above it that exists (the missing ones are made when the first file is written). A probe file
    is made and removed, so a read-only file system is caught whatever the permission bits say."""
    _refuse_nul(f"the {label}", folder)
    existing = Path(folder)
    while not os.path.lexists(existing) and existing != existing.parent:
        existing = existing.parent
    try:
        handle, probe = tempfile.mkstemp(prefix=".kalvora-probe-", dir=existing)
    except OSError as error:
        raise InputError(f"cannot write in the {label} {shown(folder)}: {_os_reason(error)}") from None
    os.close(handle)
    os.unlink(probe)


@dataclass(frozen=True)
class Outputs:
    """The files a run will write, each resolved, keyed by what they are."""

    files: dict[str, Path]  # label (e.g. "the PNG") -> path as the user will see it


def _identity(path: Path) -> tuple[str, tuple[int, int] | None]:
    """The resolved path of ``path`` and, for an existing file, its device and inode (hard links meet)."""
    resolved = Path(os.path.realpath(path))
    try:
        info = os.stat(resolved)
    except OSError:
        return str(resolved), None
    return str(resolved), (info.st_dev, info.st_ino)


def plan_outputs(outputs: dict[str, Path], inputs: Iterable[tuple[str, Path]]) -> Outputs:
    """Resolves every output and input path and refuses two outputs, or an output and an input, that
    are the same file (through ``..``, symlinks or hard links). Nothing is written here."""
    seen: dict[object, str] = {}
    for label, path in inputs:  # each already read or checked by name, so none holds a NUL
        name, inode = _identity(path)
        seen[name] = label
        if inode is not None:
            seen[inode] = label
    for label, path in outputs.items():
        _refuse_nul(label, path)
        name, inode = _identity(path)
        for key in (name, inode):
            if key is not None and key in seen:
                raise InputError(f"{label} {shown(path)} would overwrite {seen[key]}; choose another name")
        seen[name] = label
        if inode is not None:
            seen[inode] = label
    return Outputs(dict(outputs))


def check_water(grid: NDArray[np.int32], where: str = "map") -> None:
    """Refuses a map without a single water cell (value 1): nothing could be released or move on it."""
    if not (grid == 1).any():
        raise InputError(f"{where} has no water cell (no cell of value 1), so nothing can spread on it")


# A map row (a line whose first non-blank character starts a number) holding a character that is
# neither a digit, a sign, a delimiter nor a blank: the simulator reads the row only up to it.
_ODD_TEXT = re.compile(rb"(?m)^[ \t\r\f\v]*[+-]?[0-9][0-9+\-,; \t\r\f\v]*([^0-9+\-,; \t\r\f\v\n][^,; \n]{0,15})")


def map_warnings(grid: NDArray[np.int32], file: str | os.PathLike[str] | None, where: str = "map") -> list[str]:
    """What is worth a warning about a map that runs: values other than 0 and 1 (only 1 is water),
    and, for a map file, text in a row that is not an integer (the row is read only up to it).

    The file scan reads the bytes once more (the simulator reads the map itself), by one regular
    expression over a memory map: about 0.1 s for 100 MB.
    """
    warnings = []
    odd = np.unique(grid[(grid != 0) & (grid != 1)])
    if odd.size:
        listed = ", ".join(str(v) for v in odd[:5].tolist()) + (", ..." if odd.size > 5 else "")
        warnings.append(
            f"{where} holds values other than 0 and 1 ({listed}); only cells of exactly 1 are water, "
            "every other value is land"
        )
    if file is not None:
        found = _first_odd_text(file)
        if found is not None:
            line, text = found
            warnings.append(
                f"{where} line {line} holds {text!r}, which is not an integer; the simulator reads a row only "
                "up to such text (0.5 is read as 0), so check that the map holds whole numbers"
            )
    return warnings


def _first_odd_text(file: str | os.PathLike[str]) -> tuple[int, str] | None:
    try:
        # opened without blocking and checked through the descriptor, like every input file
        fd = os.open(file, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
        with open(fd, "rb") as handle:
            info = os.fstat(handle.fileno())
            if not stat.S_ISREG(info.st_mode) or info.st_size == 0 or info.st_size > MAX_MAP_BYTES:
                return None
            with mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as data:
                match = _ODD_TEXT.search(data)
                if match is None:
                    return None
                odd = match.start(1)
                line_start = data.rfind(b"\n", 0, odd) + 1
                # the whole value the odd text belongs to, from the delimiter or blank before it
                start = max([line_start] + [data.rfind(c, line_start, odd) + 1 for c in (b",", b";", b" ", b"\t")])
                line = data[:line_start].count(b"\n") + 1
                return line, data[start : match.end(1)].decode("utf-8", "backslashreplace")
    except (OSError, ValueError):
        return None
