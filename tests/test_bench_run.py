"""bench/run.py without Eigen's headers: the figure that builds the simulator's sources is skipped with a
line that says what to install, and every other figure still runs and is written."""

from __future__ import annotations

import importlib.util
import json
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "bench" / "run.py"


@pytest.fixture
def bench(monkeypatch):
    spec = importlib.util.spec_from_file_location("bench_run", BENCH)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setattr(sys, "path", list(sys.path))  # the script puts bench/ on the path
    monkeypatch.setitem(sys.modules, "bench_run", module)
    spec.loader.exec_module(module)
    return module


def test_without_eigen_the_relocation_figure_is_skipped_and_the_rest_runs(bench, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(bench, "eigen_include", lambda: None)
    monkeypatch.setattr(bench, "RESULTS", tmp_path)
    built = []
    monkeypatch.setattr(bench, "build_floor", lambda: built.append("floor") or tmp_path / "floor")
    monkeypatch.setattr(bench, "FIGURES", {
        "relocation": bench.fig_relocation,
        "stub": lambda cfg, floor: [bench.Figure("stub", 1.0, "ns", 1.0, "itself", 1.0)],
    })
    out = tmp_path / "r.json"
    monkeypatch.setattr(sys, "argv", ["run.py", "--quick", "--json", str(out)])
    assert bench.main() == 0
    err = capsys.readouterr().err
    assert "[relocation: skipped: needs Eigen's headers" in err and "pip install cmeel-eigen" in err
    report = json.loads(out.read_text())
    assert [f["name"] for f in report["figures"]] == ["stub"]
    assert list(report["skipped"]) == ["relocation"]
