"""Files replaced safely: every output is written under a temporary name beside its target and renamed
into place only when complete.

What the helper promises:

- An interrupted or failed write leaves the target as it was (the old file, or no file) and removes its
  temporary. The temporaries being written are listed in ``pending()``, so a signal handler that must end
  the process at once (``kalvora_tools.interrupt``) can remove them too.
- Only a regular file is ever replaced. A directory, FIFO, socket or device node at the target is refused
  with ``NotRegularFileError`` (an ``OSError`` naming the target) before anything is written.
- A replaced file keeps its permission bits (read, write, execute for owner, group and others; the
  set-user-id, set-group-id and sticky bits are not carried over). A new file gets the usual mode
  (0666 less the umask). The new file belongs to the user who writes it.
- A symbolic link at the target is followed: the file it points to is replaced (in that file's own
  folder, so the rename stays atomic) and the link itself is kept, just as a plain ``open(path, "w")``
  would write through it. The link's final target must be a regular file or not exist yet.
- The temporary file is flushed to disk (``fsync``) before the rename and its folder after it, so a power
  cut leaves either the complete old file or the complete new one, never an empty or half-written one.
- A hard-linked target gets a new file under its name; the other names keep the old content.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Iterator
from pathlib import Path

from kalvora_tools.limits import describe_kind

__all__ = ["NotRegularFileError", "atomic_path", "atomic_write_bytes", "atomic_write_text", "pending", "writable_target"]

# temporary files being written now; read by signal handlers, so only set operations touch it
_PENDING: set[Path] = set()

# room for the temporary name's prefix and suffix within the usual 255-byte limit of a file name
_NAME_BYTES = 200


class NotRegularFileError(OSError):
    """The target exists and is not a regular file (a directory, FIFO, socket or device)."""


def writable_target(file: str | Path) -> tuple[Path, int | None]:
    """The path that a write to ``file`` replaces (a symbolic link resolved to its final target) and the
    permission bits of the file there, or None when there is none yet. Raises NotRegularFileError when
    something other than a regular file is there."""
    file = Path(file)
    target = Path(os.path.realpath(file)) if file.is_symlink() else file
    try:
        info = os.stat(target)
    except FileNotFoundError:
        return target, None
    if not stat.S_ISREG(info.st_mode):
        code = errno.EISDIR if stat.S_ISDIR(info.st_mode) else errno.EEXIST
        raise NotRegularFileError(
            code, f"{describe_kind(info.st_mode)} is there, not a regular file; it is left alone", str(file)
        )
    return target, stat.S_IMODE(info.st_mode) & 0o777


def _temporary_name(name: str) -> str:
    encoded = name.encode("utf-8", "surrogateescape")
    if len(encoded) > _NAME_BYTES:
        name = encoded[:_NAME_BYTES].decode("utf-8", "ignore")
    # hidden, unique to this process and call, and recognisable as ours
    return f".{name}.{os.getpid()}-{secrets.token_hex(4)}.part"


def _fsync_path(path: Path, directory: bool = False) -> None:
    flags = os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if directory else 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        if directory:  # some file systems do not open folders; the rename itself is still atomic
            return
        raise
    try:
        os.fsync(fd)
    except OSError as error:
        # folders on some file systems refuse fsync (EINVAL); the data itself was already synced
        if not directory or error.errno not in (errno.EINVAL, errno.EBADF, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_path(file: str | Path) -> Iterator[Path]:
    """Yields a temporary path beside ``file`` for the block to write; when the block succeeds the
    temporary is synced and renamed to ``file`` (see the module's promises), otherwise it is removed."""
    file = Path(file)
    target, _ = writable_target(file)
    target.parent.mkdir(parents=True, exist_ok=True)
    tmp = target.with_name(_temporary_name(target.name))
    _PENDING.add(tmp)
    try:
        yield tmp
        # checked again: the target may have changed while the block wrote
        target, mode = writable_target(file)
        if mode is not None:
            os.chmod(tmp, mode)
        _fsync_path(tmp)
        os.replace(tmp, target)
        _fsync_path(target.parent, directory=True)
    except BaseException:
        with contextlib.suppress(OSError):
            tmp.unlink()
        raise
    finally:
        _PENDING.discard(tmp)


def atomic_write_bytes(file: str | Path, data: bytes) -> Path:
    """Replaces ``file`` with ``data`` safely; returns the path written."""
    file = Path(file)
    with atomic_path(file) as tmp:
        tmp.write_bytes(data)
    return file


def atomic_write_text(file: str | Path, text: str) -> Path:
    """Replaces ``file`` with ``text`` (UTF-8) safely; returns the path written."""
    return atomic_write_bytes(file, text.encode("utf-8"))


def pending() -> list[Path]:
    """The temporary files being written at this moment."""
    return list(_PENDING)
