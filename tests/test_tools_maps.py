"""Built-in sample maps: their files, their generator, and the map file reader of kalvora_tools."""

from __future__ import annotations

import subprocess
import sys
from collections import deque
from pathlib import Path

import numpy as np
import pytest

import kalvora
from kalvora_tools.cli import main as cli
from kalvora_tools.places import maps

ROOT = Path(__file__).resolve().parent.parent


def water_reaching_the_edge(grid: np.ndarray) -> np.ndarray:
    """Water cells connected (4-neighbour) to a water cell on the map's border."""
    water = grid == 1
    seen = np.zeros_like(water)
    rows, cols = water.shape
    queue = deque((r, c) for r in range(rows) for c in range(cols)
                  if water[r, c] and (r in (0, rows - 1) or c in (0, cols - 1)))
    for r, c in queue:
        seen[r, c] = True
    while queue:
        r, c = queue.popleft()
        for nr, nc in ((r - 1, c), (r + 1, c), (r, c - 1), (r, c + 1)):
            if 0 <= nr < rows and 0 <= nc < cols and water[nr, nc] and not seen[nr, nc]:
                seen[nr, nc] = True
                queue.append((nr, nc))
    return seen


@pytest.mark.parametrize("name", maps.names())
def test_builtin_map_is_a_realistic_sea(name):
    grid = maps.load(name)
    assert grid.dtype == np.int32 and grid.ndim == 2
    assert all(100 <= side <= 300 for side in grid.shape)
    assert set(np.unique(grid).tolist()) == {0, 1}
    assert 0.2 < grid.mean() < 0.95, "a sea map has both land and water"
    # no enclosed lakes: every water cell can reach the open sea
    assert np.array_equal(water_reaching_the_edge(grid), grid == 1)


def test_the_four_kinds_of_sea_are_there():
    assert {"bay", "strait", "archipelago", "coast"} <= set(maps.names())


@pytest.mark.parametrize("name", ["cove", "strait"])
def test_simulator_reads_the_builtin_file_as_the_same_map(name):
    # a run from the file and a run from the array that maps.load gives must be identical
    grid = maps.load(name)
    from_file = kalvora.kalvora(str(maps.path(name)), _random_seed=5)
    from_array = kalvora.kalvora(grid, _random_seed=5)
    for sim in (from_file, from_array):
        sim.reset()
        for _ in range(5):
            sim.step()
    assert from_file.x.shape == grid.T.shape
    assert np.array_equal(from_file.contamination_position, from_array.contamination_position)
    assert np.array_equal(from_file.get_normalized_density(), from_array.get_normalized_density())


def test_unknown_name_lists_the_builtin_maps():
    with pytest.raises(maps.UnknownMapError, match="the built-in maps are bay, strait"):
        maps.path("atlantis")


def test_generator_reproduces_the_committed_maps(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "tools" / "make_maps.py"), "--out", str(tmp_path)], check=True,
                   capture_output=True)
    for name in maps.names():
        assert (tmp_path / f"{name}.csv").read_bytes() == maps.path(name).read_bytes(), name


@pytest.mark.parametrize(
    "text",
    [
        "1,0,1\n0,1,1\n",
        "1;0;1\n0;1;1\n",
        "1 0 1\n0 1 1\n",
        "1,0,1\r\n0,1,1\r\n",
        "1,0,1,\n0,1,1,\n",
        "1,0,1\n\n0,1,1",
    ],
    ids=["comma", "semicolon", "blank", "crlf", "final-delimiter", "empty-line-no-final-newline"],
)
def test_read_map_file_accepts_the_usual_forms(write_map, text):
    path = write_map(text)
    grid = maps.read_map_file(path)
    assert grid.dtype == np.int32
    assert grid.tolist() == [[1, 0, 1], [0, 1, 1]]


@pytest.mark.parametrize(
    "text, message",
    [
        ("1,0,1\n0,1\n", r"file line 2\) has 2 values but the first row has 3"),
        ("", "Could not recognise delimiter in map"),
        ("1\n1\n", "delimiter"),
    ],
    ids=["ragged", "empty", "single-column-without-delimiter"],
)
def test_read_map_file_rejects_bad_files(write_map, text, message):
    with pytest.raises(ValueError, match=message):
        maps.read_map_file(write_map(text))


# Texts on which a second, Python-side reader used to disagree with the simulator's: the tools now
# see exactly the simulator's map. Expected grids are what the simulator reads: a row is read up to
# the first text that is not an integer, a line that does not begin with a number is no row, and
# whitespace (a form feed too) before a value is skipped.
ONE_READER = [
    ("1,1,1\n1,1,0_1\n", [[1, 1, 1], [1, 1, 0]]),
    ("1,1,1\n\u0661,1,1\n1,0,1\n", [[1, 1, 1], [1, 0, 1]]),
    ("\f1,1,1\n1,1,1\n1,0,1\n", [[1, 1, 1], [1, 1, 1], [1, 0, 1]]),
    ("1,1,1\n1,1,\u0661\n", [[1, 1, 1], None]),
]


@pytest.mark.parametrize("text, expected", ONE_READER, ids=["underscore", "unicode-digit-row", "form-feed", "unicode-cell"])
def test_the_tools_see_the_simulators_map(write_map, tmp_path, monkeypatch, text, expected):

    from kalvora_tools import _native

    path = write_map(text.encode())
    try:
        core = _native.map_of(kalvora.kalvora(str(path), _random_seed=1))
    except RuntimeError:
        core = None
    if expected[-1] is None:
        assert core is None  # the simulator refuses the file; so do the tools
        with pytest.raises(ValueError, match="has 2 values but the first row has 3"):
            maps.read_map_file(path)
        return
    assert core.tolist() == expected
    assert np.array_equal(maps.read_map_file(path), core)

    # a run takes its map from the simulator: no Python-side parse of the file at all
    def no_second_reader(*args, **kwargs):
        raise AssertionError("the map file was parsed again")

    monkeypatch.setattr(maps, "read_map_file", no_second_reader)
    out = tmp_path / "out"
    assert cli.main(["--map", str(path), "--steps", "2", "--source", "0,0", "--out", str(out), "-q", "--no-png",
                     "--no-gif", "--format", "npz"]) == 0
    with np.load(out / "map.npz") as data:
        assert np.array_equal(data["land_mask"], (core != 1).astype(np.int8))
