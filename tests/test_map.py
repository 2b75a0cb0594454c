"""Map files: what a file may look like, what it is read as, and every way it is refused."""

from __future__ import annotations

import numpy as np
import pytest

import kalvora
from mt_reference import Outputs
from water import map_shape, water_mask

# rows 1,0,1 and 0,1,1: two rows (x) of three columns (y)
SEA = [[1, 0, 1], [0, 1, 1]]
# its water cells in the order sources are drawn from: by y, then by x
SEA_WATER_ORDER = [(0, 0), (1, 1), (0, 2), (1, 2)]


@pytest.fixture
def load(write_map):
    """Builds a one-source seeded simulator from map file text."""

    def build(content: str | bytes, **keywords) -> kalvora.kalvora:
        keywords.setdefault("_random_seed", 7)
        keywords.setdefault("_number_of_sources", 1)
        return kalvora.kalvora(str(write_map(content)), **keywords)

    return build


@pytest.mark.parametrize(
    "content, grid",
    [
        pytest.param("1,0,1\n0,1,1\n", SEA, id="comma"),
        pytest.param("1;0;1\n0;1;1\n", SEA, id="semicolon"),
        pytest.param("1 0 1\n0 1 1\n", SEA, id="blank"),
        pytest.param("1,0,1\r\n0,1,1\r\n", SEA, id="crlf"),
        pytest.param("1;0;1\r\n0;1;1\r\n", SEA, id="crlf-semicolon"),
        pytest.param("1,0,1,\n0,1,1,\n", SEA, id="final-delimiter"),
        pytest.param("1, 0, 1\n0, 1, 1\n", SEA, id="blank-after-comma"),
        pytest.param("1,0,1\n\n0,1,1\n", SEA, id="empty-line-between"),
        pytest.param("1,0,1\n0,1,1", SEA, id="no-final-line-feed"),
        pytest.param("1,0,1\n0,1,1\n\n\n", SEA, id="empty-lines-at-end"),
        pytest.param("1,0,1\n# open sea\n0,1,1\n", SEA, id="line-without-number-ignored"),
        pytest.param("+1,-0,1\n0,+1,1\n", SEA, id="signs"),
        pytest.param("1,0,1\n0,1,1 harbour\n", SEA, id="text-ends-row"),
        pytest.param("1,0,1\n0,1,1,2147483648\n", SEA, id="extra-value-past-int32-ignored"),
        pytest.param("1,\n0,\n1,\n", [[1], [0], [1]], id="single-column"),
        pytest.param("1,2,-1\n-1,1,2\n", [[1, 2, -1], [-1, 1, 2]], id="values-2-and-minus-1"),
        pytest.param("2147483647,1\n-2147483648,1\n", [[2147483647, 1], [-2147483648, 1]], id="int32-limits"),
    ],
)
def test_map_file_is_read(load, content, grid):
    sim = load(content)
    expected = np.array(grid, dtype=np.int64)
    assert map_shape(sim) == expected.shape
    # only a value of exactly 1 is water; 0, 2, -1 and the int32 limits are not
    assert np.array_equal(water_mask(sim), expected == 1)


@pytest.mark.parametrize(
    "content, error, message",
    [
        pytest.param("1\t0\t1\n0\t1\t1\n", RuntimeError, "Could not recognise delimiter in map", id="tab"),
        pytest.param("x,y,z\n1,0,1\n", RuntimeError, "Could not recognise delimiter in map", id="text-header"),
        pytest.param("1\n1\n", RuntimeError, "Could not recognise delimiter in map", id="single-value-rows"),
        pytest.param("1\r\n1\r\n", RuntimeError, "Could not recognise delimiter in map", id="single-value-crlf"),
        pytest.param("", RuntimeError, "Could not recognise delimiter in map", id="empty-file"),
        pytest.param("\n1,0,1\n", RuntimeError, "Could not recognise delimiter in map", id="empty-first-line"),
        pytest.param("1,0\n0,1,1\n", IndexError, "vector", id="too-many-values"),
        pytest.param(
            "1,0,1\n0,1\n",
            RuntimeError,
            "map row 1 (file line 2) has 2 values but the first row has 3",
            id="short-row",
        ),
        pytest.param(
            "1,0,1\n\n1,1,1\n0,1\n",
            RuntimeError,
            "map row 2 (file line 4) has 2 values but the first row has 3",
            id="short-row-after-empty-line",
        ),
        pytest.param(
            "1,0,1\n0,2147483648,1\n",
            RuntimeError,
            "map row 1 (file line 2) has 1 values but the first row has 3",
            id="value-past-int32-cuts-row",
        ),
        pytest.param(
            "1,0\n1 ,0\n",
            RuntimeError,
            "map row 1 (file line 2) has 1 values but the first row has 2",
            id="blank-before-comma-cuts-row",
        ),
        pytest.param(
            "1,,1\n1,1,1\n",
            RuntimeError,
            "map row 0 (file line 1) has 1 values but its delimiters make 3 columns",
            id="empty-piece-in-first-row",
        ),
        pytest.param(
            "1  0\n1 1\n",
            RuntimeError,
            "map row 0 (file line 1) has 2 values but its delimiters make 3 columns",
            id="double-blank-in-first-row",
        ),
        pytest.param(
            "1,0,\r\n1,1,\r\n",
            RuntimeError,
            "map row 0 (file line 1) has 2 values but its delimiters make 3 columns",
            id="final-delimiter-then-cr",
        ),
        pytest.param(
            "1,2147483648,1\n1,1,1\n",
            RuntimeError,
            "map row 0 (file line 1) has 1 values but its delimiters make 3 columns",
            id="first-row-stops-early",
        ),
        pytest.param(
            "1.5,1\n0,1\n",
            RuntimeError,
            "map row 0 (file line 1) has 1 values but its delimiters make 2 columns",
            id="fraction-in-first-row",
        ),
    ],
)
def test_map_file_is_refused(load, capfd, content, error, message):
    with pytest.raises(error) as caught:
        load(content)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "relative, name",
    [
        pytest.param("maps/sea.csv", "sea.csv", id="in-folder"),
        pytest.param("deep/er/sea.csv", "sea.csv", id="two-folders"),
        pytest.param("sea.csv", "sea.csv", id="bare-name"),
        pytest.param("maps/", "", id="trailing-slash"),
    ],
)
def test_missing_map_prints_red_line_then_fails(tmp_path, monkeypatch, capfd, relative, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=r"^Could not open file$"):
        kalvora.kalvora(relative, _random_seed=7)
    assert capfd.readouterr().out == f'\x1b[1;31mmap "{name}" does not exist\x1b[0m\n'


def test_missing_map_given_as_absolute_bytes_path(tmp_path, capfd):
    missing = tmp_path / "charts" / "north.csv"
    with pytest.raises(RuntimeError, match=r"^Could not open file$"):
        kalvora.kalvora(bytes(missing), _random_seed=7)
    assert capfd.readouterr().out == '\x1b[1;31mmap "north.csv" does not exist\x1b[0m\n'


def test_file_map_equals_matrix_map(load, make_sim):
    grid = [[1, 1, 0, 0], [0, 1, 0, 1], [1, 0, 0, 0]]
    from_file = load("\n".join(",".join(map(str, row)) for row in grid) + "\n")
    from_matrix = make_sim(grid, _number_of_sources=1)
    assert np.array_equal(from_file.x, from_matrix.x)
    assert np.array_equal(from_file.y, from_matrix.y)
    assert np.array_equal(water_mask(from_file), water_mask(from_matrix))
    # same map, same seed: the same episode
    from_file.reset(_seed=3)
    from_matrix.reset(_seed=3)
    for name in ("source_points", "wind_speed", "u", "v", "density"):
        assert np.array_equal(getattr(from_file, name), getattr(from_matrix, name)), name


@pytest.mark.parametrize("seed", range(8))
def test_random_sources_are_drawn_from_water_in_column_order(load, seed):
    sim = load("1,0,1\n0,1,1\n", _number_of_sources=3)
    sim.reset(_seed=seed)
    ref = Outputs(seed)
    expected = [SEA_WATER_ORDER[ref.integer(0, len(SEA_WATER_ORDER) - 1)] for _ in range(3)]
    assert [tuple(p) for p in sim.source_points.T.tolist()] == expected


def test_sources_land_only_on_water(load):
    sim = load("0 0 1 0 0\n0 0 0 0 0\n1 0 0 2 0\n0 0 0 0 -1\n", _number_of_sources=5, _random_seed=21)
    water = {(0, 2), (2, 0)}
    seen = set()
    for _ in range(40):
        sim.reset()
        points = {tuple(p) for p in sim.source_points.T.tolist()}
        assert points <= water
        seen |= points
    assert seen == water


def test_reset_accepts_water_and_refuses_land(load, capfd):
    sim = load("1,0,1\n0,1,1\n", _number_of_sources=2)
    sim.reset(_source_points_pos=np.array([[0, 1], [2, 1]], dtype=np.int32))
    assert sim.source_points.tolist() == [[0, 1], [2, 1]]
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=r"^bad source point position 1,0 is not visitable$"):
        sim.reset(_source_points_pos=np.array([[0, 1], [0, 0]], dtype=np.int32))
    assert capfd.readouterr().out == "bad source point position 1,0 is not visitable\n"


@pytest.mark.parametrize("triangular", [False, True])
def test_episode_shapes_follow_the_file_map(load, triangular):
    # 4 rows (x) by 5 columns (y)
    sim = load("1;1;1;1;1\n1;1;1;1;1\n1;0;1;1;1\n1;1;1;1;1\n", _number_of_sources=2, _triangular=triangular)
    assert sim.x.shape == sim.y.shape == (5, 4)
    sim.reset()
    assert sim.density.shape == (4, 5)
    assert sim.density.sum() == 2
    assert sim.get_normalized_density().shape == (4, 5)
    assert sim.get_normalized_density(gaussian=False).shape == (4, 5)
    assert sim.u.shape == sim.v.shape == (5, 4)
    assert sim.contamination_position.shape == (2, 2)
    assert sim.wind_speed.shape == (2,)


@pytest.mark.parametrize("other", [2, -1, 7])
def test_values_other_than_water_and_land_are_kept(make_sim, other):
    # The smoothed density weighs neighbours by whether their map value is non-zero, so a stored 2
    # or -1 next to the source widens the divisor where a 0 would not.
    def smoothed_at_source(value):
        grid = np.zeros((5, 5), dtype=np.int32)
        grid[2, 2] = 1
        grid[2, 3] = value
        sim = make_sim(grid, _number_of_sources=1)
        sim.reset(_source_points_pos=np.array([[2], [2]], dtype=np.int32))
        return sim.get_normalized_density()[2, 2]

    kept, land = smoothed_at_source(other), smoothed_at_source(0)
    assert kept == smoothed_at_source(2)
    assert land == pytest.approx(1 / 5)
    centre, beside = 1 / (2 * np.pi), np.exp(-1 / 2) / (2 * np.pi)
    assert kept == pytest.approx(centre / (centre + beside) / 5)

