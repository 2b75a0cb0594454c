"""The pip command that adds an extra (``cli``, ``rl``, ...) to kalvora the way it was installed.

kalvora is usually built from a checkout, where ``pip install 'kalvora[cli]'`` would look for a package
index entry that may not exist. pip records where an installed package came from (``direct_url.json``,
PEP 610), so the hint can name the same source: the checkout folder (``.`` when it is the working folder),
the editable checkout, the wheel or archive file, or the version-control URL; an install from an index
gets the plain ``kalvora[extra]``.
"""

from __future__ import annotations

import json
import shlex
from pathlib import Path
from urllib.parse import unquote, urlparse

__all__ = ["install_hint", "hint_for"]

PACKAGE = "kalvora"


def _local_path(url: str) -> Path | None:
    parsed = urlparse(url)
    if parsed.scheme != "file":
        return None
    return Path(unquote(parsed.path))


def hint_for(extra: str, direct_url: str | None, cwd: Path | None = None) -> str:
    """The pip command for ``extra`` given the text of the install's ``direct_url.json`` (None: from an index)."""
    if direct_url is None:
        return f"pip install '{PACKAGE}[{extra}]'"
    try:
        origin = json.loads(direct_url)
        url = str(origin["url"])
    except (ValueError, KeyError, TypeError):
        return f"pip install '.[{extra}]' in the kalvora checkout"
    cwd = Path.cwd() if cwd is None else cwd
    folder = _local_path(url)
    if "dir_info" in origin and folder is not None:
        editable = "-e " if isinstance(origin["dir_info"], dict) and origin["dir_info"].get("editable") else ""
        where = "." if folder == cwd else str(folder)
        return f"pip install {editable}{shlex.quote(f'{where}[{extra}]')}"
    if "archive_info" in origin and folder is not None:
        return f"pip install {shlex.quote(f'{folder}[{extra}]')}"
    if "vcs_info" in origin:
        vcs = origin["vcs_info"].get("vcs", "git") if isinstance(origin["vcs_info"], dict) else "git"
        return f"pip install {shlex.quote(f'{PACKAGE}[{extra}] @ {vcs}+{url}')}"
    return f"pip install {shlex.quote(f'{PACKAGE}[{extra}] @ {url}')}"


def install_hint(extra: str) -> str:
    """The pip command that adds ``extra`` to this installation of kalvora."""
    from importlib import metadata

    try:
        direct_url = metadata.distribution(PACKAGE).read_text("direct_url.json")
    except metadata.PackageNotFoundError:
        # running from a source tree that pip has not installed
        return f"pip install '.[{extra}]' in the kalvora checkout"
    return hint_for(extra, direct_url)
