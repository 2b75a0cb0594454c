"""The typed surface: the stubs match the built modules, a user's own project finds them with no
configuration, and kalvora_tools passes mypy --strict."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytest.importorskip("mypy")


def mypy_run(*args: str) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "MYPYPATH": str(ROOT / "src" / "module")}
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True)


@pytest.mark.slow
def test_stub_matches_the_built_module():
    done = mypy_run(
        "mypy.stubtest", "kalvora", "kalvora_tools._native", "--allowlist", str(ROOT / "tools" / "stubtest_allowlist.txt")
    )
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.slow
def test_kalvora_tools_passes_mypy_strict():
    done = mypy_run("mypy", "--strict", "python/kalvora_tools", "tools/make_maps.py", "tools/make_regions.py")
    assert done.returncode == 0, done.stdout + done.stderr


USER_SCRIPT = """\
import numpy as np

import kalvora
from kalvora_tools import _native

sim = kalvora.kalvora(np.ones((8, 8), dtype=np.int32), _random_seed=1)
sim.reset()
_native.step_many([sim], steps=3)
grid = _native.density_many([sim], out=np.zeros((1, 8, 8), dtype=np.float32))
copy: kalvora.kalvora = _native.restore(_native.snapshot(sim))
print(grid.dtype, copy.density.sum())
"""


def outside_run(folder: Path, *args: str) -> subprocess.CompletedProcess[str]:
    """Runs a module in a folder outside the repository with no mypy configuration or search path."""
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run([sys.executable, "-m", *args], cwd=folder, env=env, capture_output=True, text=True)


@pytest.mark.slow
def test_a_users_project_type_checks_with_the_installed_stubs(tmp_path: Path) -> None:
    (tmp_path / "use.py").write_text(USER_SCRIPT)
    # The types are read, not guessed: a wrong call is reported (one mypy run checks both files).
    (tmp_path / "wrong.py").write_text("import kalvora\n\nkalvora.kalvora('map.csv').step(1)\n")
    done = outside_run(tmp_path, "mypy", "--strict", "use.py", "wrong.py")
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("wrong.py:3:") and "Too many arguments" in errors[0], done.stdout


@pytest.mark.slow
def test_stubtest_passes_outside_the_repository(tmp_path: Path) -> None:
    allowlist = str(ROOT / "tools" / "stubtest_allowlist.txt")
    done = outside_run(tmp_path, "mypy.stubtest", "kalvora", "kalvora_tools._native", "--allowlist", allowlist)
    assert done.returncode == 0, done.stdout + done.stderr
