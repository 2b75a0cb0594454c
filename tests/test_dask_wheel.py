"""kalvora onto the workers of a Dask cluster from a wheel built once, as the ensembles guide shows it.

The worker runs in a second virtual environment that has Dask but not kalvora: it gets this interpreter's
packages through a folder of links that leaves out everything of kalvora's, and pip there may not use an
index (``--no-index``), so nothing is fetched and the wheel alone brings kalvora. Scheduler and worker listen
on 127.0.0.1. The wheel is the one CI built (``$KALVORA_WHEEL``), else one built here once per session.
"""

from __future__ import annotations

import contextlib
import os
import site
import subprocess
import sys
import sysconfig
import venv
from pathlib import Path

import numpy as np
import pytest

import kalvora
from kalvora_tools.ensemble import Ensemble, install_wheel, run_ensemble
from kalvora_tools.scenario import Scenario

distributed = pytest.importorskip("distributed")

pytestmark = pytest.mark.dask

ROOT = Path(__file__).resolve().parents[1]
COVE = Scenario(map="cove", sources=[(50, 50)], steps=20, flow=8.0, source_fuel=200)
NO_INDEX = ["--no-index"]


@pytest.fixture(scope="session")
def wheel(tmp_path_factory) -> Path:
    given = os.environ.get("KALVORA_WHEEL")
    if given:
        return Path(given)
    out = tmp_path_factory.mktemp("wheel")
    # a build tree of its own, without build isolation, so a second session compiles nothing
    command = [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--no-build-isolation",
               "-Cbuild-dir=build/test-wheel", "-w", str(out), str(ROOT)]
    subprocess.run(command, check=True, cwd=ROOT, timeout=900)
    (built,) = out.glob("kalvora-*.whl")
    return built


def _site_folders() -> list[Path]:
    folders = [Path(p) for p in site.getsitepackages()]
    folders += [Path(p) for p in sys.path if p.endswith("site-packages") and Path(p) not in folders]
    return [f for f in folders if f.is_dir()]


@pytest.fixture(scope="module")
def worker_python(tmp_path_factory) -> Path:
    """The interpreter of a fresh virtual environment that sees this one's packages except kalvora's."""
    base = tmp_path_factory.mktemp("worker")
    env = base / "env"
    venv.create(env, with_pip=True)
    shared = base / "shared"
    shared.mkdir()
    for folder in _site_folders():
        for entry in folder.iterdir():
            name = entry.name
            if "kalvora" in name.lower() or name.endswith(".pth") or name == "__pycache__":
                continue
            if not (shared / name).exists():
                (shared / name).symlink_to(entry)
    purelib = sysconfig.get_path("purelib", vars={"base": str(env), "platbase": str(env)})
    Path(purelib, "shared.pth").write_text(f"{shared}\n")
    python = env / "bin" / "python"
    probe = "import importlib.util as u, distributed; print(u.find_spec('kalvora'), u.find_spec('kalvora_tools'))"
    assert subprocess.run([python, "-c", probe], capture_output=True, text=True, check=True).stdout.split() == ["None"] * 2
    return python


@contextlib.contextmanager
def worker_process(python: Path, address: str, folder: Path):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    command = [str(python), "-m", "distributed.cli.dask_worker", address, "--nworkers", "1", "--nthreads", "1",
               "--host", "127.0.0.1", "--no-dashboard", "--local-directory", str(folder)]
    process = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield process
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def kalvora_on_worker(client) -> list[str | None]:
    """The version of kalvora each worker imports (None: it has none)."""

    def version() -> str | None:  # made here, so it travels by value to a worker without this file
        import importlib.util

        if importlib.util.find_spec("kalvora") is None:
            return None
        import kalvora as module

        return str(module.__version__)

    return list(client.run(version).values())


@pytest.mark.slow
def test_a_worker_without_kalvora_gets_the_wheel_and_runs_members(wheel, worker_python, tmp_path):
    with distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client, \
            worker_process(worker_python, cluster.scheduler_address, tmp_path):
        client.wait_for_workers(1, timeout=120)
        assert kalvora_on_worker(client) == [None]

        broken = tmp_path / "kalvora-0.0.0-py3-none-any.whl"
        broken.write_bytes(b"not a zip file")
        with pytest.raises(RuntimeError, match="pip could not install kalvora-0.0.0-py3-none-any.whl"):
            install_wheel(client, broken, pip_options=NO_INDEX)

        install_wheel(client, wheel, pip_options=NO_INDEX, timeout=120)
        assert kalvora_on_worker(client) == [kalvora.__version__]

        ensemble = Ensemble(COVE, members=4, base_seed=5, perturb={"kw": (0.4, 0.6)})
        on_cluster = run_ensemble(ensemble, every=10, executor="dask", address=cluster.scheduler_address,
                                  progress=False)
    serial = run_ensemble(ensemble, every=10, executor="serial", progress=False)
    for name, value in serial.data_variables().items():
        assert np.array_equal(on_cluster.data_variables()[name], value, equal_nan=True), name


@pytest.mark.parametrize("name", ["kalvora.tar.gz", "kalvora-0.0.2.zip"])
def test_only_a_wheel_file_is_sent(tmp_path, name):
    path = tmp_path / name
    path.write_bytes(b"")
    with pytest.raises(ValueError, match=r"not a wheel file .*pip wheel \. --no-deps -w dist"):
        install_wheel(None, path)
