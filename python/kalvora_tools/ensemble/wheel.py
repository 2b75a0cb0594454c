"""Putting kalvora on the workers of a running Dask cluster, from a wheel built once.

No package index serves kalvora, so a worker cannot ``pip install kalvora``. ``install_wheel`` sends the
bytes of a wheel built here (``pip wheel . --no-deps -w dist``) to the nanny of every worker; the nanny
installs it with its own interpreter's pip, with the extras asked for, and restarts its worker, which then
imports the new kalvora. The plugin stays registered with the scheduler, so a worker that joins later gets
the same wheel before its first task.

The workers have no kalvora_tools to unpickle the plugin from, so its class is made inside a function:
cloudpickle then sends it by value, and what it runs there needs only the standard library and distributed.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Sequence
from typing import Any

__all__ = ["install_wheel", "wheel_plugin"]


def wheel_plugin(wheel: str | os.PathLike[str], extras: Sequence[str] = ("dask",), pip_options: Sequence[str] = ()) -> Any:
    """A Dask nanny plugin that installs ``wheel`` (with ``extras``) on each worker and restarts it."""
    from distributed.diagnostics.plugin import NannyPlugin

    filename = os.path.basename(os.fspath(wheel))
    if not filename.endswith(".whl"):
        raise ValueError(f"{os.fspath(wheel)!r} is not a wheel file (*.whl); build one with: pip wheel . --no-deps -w dist")
    with open(wheel, "rb") as file:
        data = file.read()

    class InstallKalvoraWheel(NannyPlugin):
        # the worker process starts again after the install, so it imports the installed module afresh
        restart = True

        def __init__(self) -> None:
            self.name = f"install-{filename}"
            self.filename = filename
            self.data = data
            self.extras = tuple(extras)
            self.pip_options = tuple(pip_options)

        async def setup(self, nanny: Any) -> None:
            import asyncio
            import pathlib
            import sys

            path = pathlib.Path(nanny.local_directory) / self.filename
            path.write_bytes(self.data)
            requirement = f"{path}[{','.join(self.extras)}]" if self.extras else str(path)
            # pip runs as a child process, so the nanny keeps answering the scheduler meanwhile
            pip = await asyncio.create_subprocess_exec(
                sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                *self.pip_options, requirement,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            )
            _, stderr = await pip.communicate()
            if pip.returncode != 0:
                message = stderr.decode(errors="replace").strip()[-2000:]
                raise RuntimeError(f"pip could not install {self.filename} on this worker: {message}")

    return InstallKalvoraWheel()


def install_wheel(
    client: Any,
    wheel: str | os.PathLike[str],
    extras: Sequence[str] = ("dask",),
    pip_options: Sequence[str] = (),
    timeout: float = 300.0,
) -> None:
    """Installs ``wheel`` on every worker of ``client``'s cluster (and on every worker that joins later).

    ``extras`` are the wheel's extras to install with it (``("dask",)`` brings the progress bar's tqdm);
    ``pip_options`` go to each worker's pip (``["--no-index", "--find-links", "/wheels"]`` for workers
    without an index). Waits until as many workers as before are back; raises ``RuntimeError`` with pip's
    message when a worker could not install it.
    """
    plugin = wheel_plugin(wheel, extras, pip_options)
    workers = len(client.nthreads())
    try:
        client.register_plugin(plugin)
    except Exception:
        # a wheel that does not install is not handed to the workers that join later
        with contextlib.suppress(Exception):
            client.unregister_worker_plugin(plugin.name, nanny=True)
        raise
    if workers:
        client.wait_for_workers(workers, timeout=timeout)
