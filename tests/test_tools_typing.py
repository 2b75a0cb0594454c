"""The typed surface: the module's stub matches the built module, and kalvora_tools passes mypy --strict."""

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


def test_stub_matches_the_built_module():
    done = mypy_run("mypy.stubtest", "kalvora", "--allowlist", str(ROOT / "tools" / "stubtest_allowlist.txt"))
    assert done.returncode == 0, done.stdout + done.stderr


def test_kalvora_tools_passes_mypy_strict():
    done = mypy_run("mypy", "--strict", "python/kalvora_tools", "tools/make_maps.py")
    assert done.returncode == 0, done.stdout + done.stderr
