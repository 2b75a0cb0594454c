"""The README's code blocks run as written from a fresh install.

Convention: fenced blocks marked ``python`` or ``bash`` are run, in the order of the README, in one fresh
folder (so a later block may read a file that an earlier one wrote, as a reader following along would);
``pip install`` lines of bash blocks are skipped (the test runs in the installed environment); blocks
marked ``text`` or anything else are only shown. Each python block runs in its own interpreter, so it must
carry its own imports, and each must pass ``mypy --strict`` as a module of its own, checked against the
installed package and its stubs, as a user's code would be.
"""

from __future__ import annotations

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from fenced_blocks import RUN, Block, blocks, run_block, runnable, simulator_lines

README = Path(__file__).resolve().parents[1] / "README.md"


def test_block_parser_follows_the_fence_rules():
    text = "a\n```python\nx = 1\n```\n````text\n```bash\nnot a block\n```\n````\n~~~bash\necho hi\n~~~\n"
    assert [(b.language, b.line, b.code) for b in blocks(text)] == [
        ("python", 2, "x = 1\n"),
        ("text", 5, "```bash\nnot a block\n```\n"),
        ("bash", 10, "echo hi\n"),
    ]
    assert runnable(Block("bash", 1, "pip install '.[cli]'   # comment\nkalvora-run\n")) == "\nkalvora-run\n"


@pytest.fixture(scope="module")
def session(tmp_path_factory) -> Path:
    """The one folder in which all the README's blocks run, in order."""
    return tmp_path_factory.mktemp("readme")


README_BLOCKS = [b for b in blocks(README.read_text(encoding="utf-8")) if b.language in RUN]


def test_the_readme_has_blocks_to_run():
    assert {b.language for b in README_BLOCKS} == set(RUN)


@pytest.mark.parametrize("block", README_BLOCKS, ids=[b.id for b in README_BLOCKS])
def test_readme_block_runs(session, block):
    done = run_block(block, session)
    assert done.returncode == 0, f"README line {block.line} failed:\n{block.code}\n--- stderr:\n{done.stderr[-3000:]}"
    # an example that makes the simulator complain would alarm whoever copies it
    noise = simulator_lines(done)
    assert noise == [], f"README line {block.line} printed {len(noise)} simulator diagnostics, first: {noise[0]!r}"


def test_the_readme_names_exactly_what_the_package_exports():
    import kalvora_tools

    text = README.read_text(encoding="utf-8")
    sentence = re.search(r"exports exactly these names:(.*?)\.\n", text, re.S)
    assert sentence is not None, "the README says what kalvora_tools exports"
    promised = re.findall(r"`(\w+)`", sentence[1])
    assert sorted(promised) == sorted(kalvora_tools.__all__)
    for name in promised:
        assert getattr(kalvora_tools, name) is not None
    # and every name a README example imports from the package is one of them, or a module of the package
    imported = {name.strip() for block in README_BLOCKS if block.language == "python"
                for names in re.findall(r"^from kalvora_tools import (.+)$", block.code, re.M)
                for name in names.split("#")[0].split(",")}
    modules = {name for name in imported if importlib.util.find_spec(f"kalvora_tools.{name}") is not None}
    assert imported - modules <= set(kalvora_tools.__all__)


def test_the_readme_plot_draws_the_map_the_same_way_up_as_the_png_with_land_blank(tmp_path):
    """Row 0 of the map is the top row of the PNG; the README's plot of a density grid puts it there too."""
    xr = pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kalvora_tools.outputs.netcdf import save_netcdf
    from kalvora_tools.run import run
    from kalvora_tools.scenario import Scenario

    calls = [line.split("#")[0].strip() for block in README_BLOCKS if block.language == "python"
             for line in block.code.splitlines() if ".plot(" in line]
    assert calls, "the README shows how to plot a density grid"
    record = run(Scenario(map="cove", sources=[(30, 80)], seed=1, steps=6), every=3)
    with xr.open_dataset(save_netcdf(record, tmp_path / "cove.nc"), decode_times=False) as ds:
        for call in calls:
            figure = plt.figure()
            try:
                exec(call, {"ds": ds})
                axes = figure.axes[0]
                bottom, top = axes.get_ylim()
                assert top < bottom, f"{call}: row 0 is drawn at the bottom"
                drawn = axes.collections[0].get_array()
                assert np.array_equal(np.ma.getmaskarray(drawn).reshape(record.grid.shape), record.grid != 1), call
            finally:
                plt.close(figure)



PYTHON_BLOCKS = [b for b in README_BLOCKS if b.language == "python"]
# the blocks that draw random numbers of their own (a Gymnasium space's sample), beside the simulator's
SAMPLING = [b for b in PYTHON_BLOCKS if ".sample(" in b.code]


@pytest.mark.parametrize("block", SAMPLING, ids=[b.id for b in SAMPLING])
def test_readme_block_that_samples_prints_the_same_every_run(tmp_path, block):
    printed = []
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", block.code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        printed.append(done.stdout)
    assert printed[0] == printed[1] != ""


@pytest.mark.slow
def test_readme_python_blocks_type_check(tmp_path):
    files = []
    for block in PYTHON_BLOCKS:
        path = tmp_path / f"readme_line_{block.line}.py"
        path.write_text(block.code, encoding="utf-8")
        files.append(path.name)
    # run outside the checkout, so no project configuration applies and kalvora is seen as installed
    command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *files]
    done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    where = "mypy --strict on the README's python blocks (the file name gives the README line)"
    assert done.returncode == 0, f"{where}:\n{done.stdout}{done.stderr}"
