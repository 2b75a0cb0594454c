"""Memory known before it is spent: kalvora-run estimates what a run keeps, keeps fewer frames when it
may, refuses with one line when the user's own choices exceed the budget, and draws pictures of a
sensible size and aspect whatever the map's shape. (bench/memory.py compares estimates with the
memory real runs take.)"""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import pytest

from helpers import run_cli
from kalvora_tools import budget

Image = pytest.importorskip("PIL.Image")


@pytest.fixture
def map_files(tmp_path: Path) -> Path:
    (tmp_path / "mega.csv").write_text(("1," * 999 + "1\n") * 1000)  # 1000 x 1000
    with open(tmp_path / "sparse.csv", "wb") as sparse:
        sparse.truncate(200 << 20)  # 200 MiB of nothing, under the map file limit
    return tmp_path


REFUSED = [
    (["--number-of-sources", "2147483647"],
     "up to 2147484647 particles at once (--source-fuel 1000 and --number-of-sources 2147483647) alone needs about"),
    (["--source-fuel", "2147483647"], "up to 2147483650 particles at once (--source-fuel 2147483647"),
    (["--steps", "2147483647"], "--steps 2147483647 alone needs about 8.0 GiB, over the memory budget of 4.0 GiB"),
    (["--map", "cove", "--steps", "1000000", "--every", "1"],
     "--every 1 keeps 1000001 frames of a 100 x 100 map, about "),
    (["--map", "{tmp}/sparse.csv", "--max-memory", "1G"],
     "a map file of 200.0 MiB (up to 104857600 cells) alone needs about 2.3 GiB, over the memory budget of 1.0 GiB"),
    (["--map", "{tmp}/mega.csv", "--max-memory", "380M"],
     "a run on a 1000 x 1000 map needs about "),
    (["--map", "{tmp}/mega.csv", "--max-memory", "380M"], "even keeping only its first and last step, over the memory "
     "budget of 380.0 MiB; use a smaller map"),
    (["--max-memory", "200M"], "the interpreter with its libraries alone needs about 300.0 MiB, over the memory "
     "budget of 200.0 MiB; raise the budget with --max-memory (to 300.8 MiB at least)"),
    (["--max-memory", "lots"], "argument --max-memory: not a size: 'lots'"),
    (["--max-memory", "0"], "argument --max-memory: not a usable size: '0'"),
]


@pytest.mark.parametrize("args, message", REFUSED, ids=[" ".join(a)[:40] for a, _ in REFUSED])
def test_runs_over_the_budget_are_refused_in_one_line_before_they_start(map_files, capfd, args, message):
    out_dir = map_files / "out"
    code, out, err = run_cli([a.format(tmp=map_files) for a in args] + ["--out", out_dir, "-q"], capfd)
    assert code == 2, err
    assert err.count("\n") == 1 and err.startswith("kalvora-run: error: "), err
    assert message in err
    assert "raise the budget with --max-memory" in err or "argument --max-memory" in err
    assert not out_dir.exists()


ENSEMBLE = ["--members", "2", "--executor", "serial"]
ENSEMBLE_REFUSED = [
    (["--max-memory", "1K"], "alone needs about"),
    (["--steps", "3000", "--every", "1"], "--every 1 keeps 3001 frames of an ensemble of 2 members on a 180 x 180 map"),
    (["--steps", "20000", "--every", "1"], "keeps 20001 frames of an ensemble of 2 members"),
    (["--map", "{tmp}/mega.csv", "--max-memory", "380M"], "an ensemble of 2 members on a 1000 x 1000 map needs about "),
]


@pytest.mark.parametrize("args, message", ENSEMBLE_REFUSED, ids=[" ".join(a)[:40] for a, _ in ENSEMBLE_REFUSED])
def test_ensembles_over_the_budget_are_refused_before_any_member_runs(map_files, capfd, monkeypatch, args, message):
    from kalvora_tools.cli import ensemble

    monkeypatch.setattr(ensemble, "run_ensemble", lambda *a, **k: pytest.fail("a member ran"))
    out_dir = map_files / "out"
    code, out, err = run_cli([a.format(tmp=map_files) for a in args] + [*ENSEMBLE, "--out", out_dir, "-q"], capfd)
    assert code == 2, err
    assert err.count("\n") == 1 and err.startswith("kalvora-run: error: "), err
    assert message in err and "raise the budget with --max-memory" in err
    assert not out_dir.exists()


def test_an_ensemble_keeps_fewer_frames_to_fit(tmp_path, capfd):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    args = ["--map", "cove", "--source", "50,50", "--steps", "400", "--max-memory", "310M", *ENSEMBLE,
            "--out", tmp_path, "--no-png", "--no-gif"]
    code, out, err = run_cli(args, capfd)
    assert code == 0, err
    note = re.search(r"kalvora-run: note: keeping one step in (\d+) \((\d+) frames\)", err)
    assert note is not None, err
    every, frames = int(note.group(1)), int(note.group(2))
    assert every > 10 and budget.kept_count(400, every) == frames  # 10 is the default for 400 steps
    with xr.open_dataset(tmp_path / "cove-ensemble.nc") as ds:
        assert ds.sizes["time"] == frames
    shape = budget.Run(100, 100, 1, 1000, 400, gif=False, data=True, members=2, workers=1, thresholds=3,
                       percentiles=3, bins=20)
    assert budget.estimate(shape, every).total <= 310 << 20 < budget.estimate(shape, every - 1).total


def test_the_suggested_every_is_the_smallest_that_fits():
    shape = budget.Run(100, 100, 3, 1000, 1_000_000)
    with pytest.raises(budget.BudgetError, match=r"use --every (\d+) or more") as refused:
        budget.plan(shape, 4 << 30, every=1)
    every = int(re.search(r"--every (\d+) or more", str(refused.value)).group(1))
    assert budget.plan(shape, 4 << 30, every=every) == (every, None)
    assert budget.estimate(shape, every).total <= 4 << 30 < budget.estimate(shape, every - 1).total


def test_without_every_fewer_frames_are_kept_to_fit(tmp_path, capfd):
    args = ["--map", "cove", "--steps", "1000", "--max-memory", "330M", "--out", tmp_path, "--no-png", "--format",
            "npz"]
    code, out, err = run_cli(args, capfd)
    assert code == 0, err
    note = re.search(r"kalvora-run: note: keeping one step in (\d+) \((\d+) frames\) to stay within the memory "
                     r"budget of 330.0 MiB", err)
    assert note is not None, err
    every, frames = int(note.group(1)), int(note.group(2))
    assert frames < 201 and budget.kept_count(1000, every) == frames
    with np.load(tmp_path / "cove.npz") as data:
        assert data["time"].size == frames and int(data["attr_every"]) == every
    shape = budget.Run(100, 100, 3, 1000, 1000, gif=True, data=True)
    assert budget.estimate(shape, every).total <= 330 << 20 < budget.estimate(shape, every - 1).total
    assert f"{frames} frames kept (every {every})" in out


def test_the_default_run_is_not_thinned(capfd, tmp_path):
    code, out, err = run_cli(["--map", "cove", "--steps", "50", "--out", tmp_path, "--no-png", "--no-gif"], capfd)
    assert code == 0 and "note:" not in err
    assert "51 frames kept (every 1)" in out


@pytest.mark.parametrize("text, size", [("4G", 4 << 30), ("512M", 512 << 20), ("1.5GiB", 3 << 29), ("100000", 100000),
                                        ("2 gb", 2 << 30), ("64k", 64 << 10)])
def test_sizes_are_read_in_binary_units(text, size):
    assert budget.parse_size(text) == size


SHAPES = [
    ((100, 100), (400, 400)),  # small maps keep whole pixels per cell
    ((180, 180), (360, 360)),
    ((140, 240), (140, 240)),
    ((5000, 5000), (800, 800)),  # large maps are sampled down
    ((3000, 5), (800, 200)),  # long thin maps are stretched across
    ((5, 3000), (200, 800)),
    ((1, 70000), (200, 800)),
    ((1, 1), (400, 400)),
]


@pytest.mark.parametrize("cells, pixels", SHAPES, ids=[f"{r}x{c}" for (r, c), _ in SHAPES])
def test_pictures_keep_a_sensible_size_and_aspect(cells, pixels):
    assert budget.picture_shape(*cells) == pixels


@pytest.mark.parametrize("rows, cols", [(3000, 5), (1, 70000)], ids=["3000x5", "1x70000"])
def test_extreme_maps_give_readable_pictures(tmp_path, capfd, rows, cols):
    path = tmp_path / "m.csv"
    path.write_text(("1," * (cols - 1) + "1\n") * rows)
    code, out, err = run_cli(["--map", path, "--steps", "3", "--out", tmp_path / "o", "-q", "--no-data"], capfd)
    assert code == 0, err
    for suffix in ("png", "gif"):
        with Image.open(tmp_path / "o" / f"m.{suffix}") as image:
            width, height = image.size
            assert max(width, height) <= 1000 and max(width, height) <= 4 * min(width, height), (suffix, image.size)
