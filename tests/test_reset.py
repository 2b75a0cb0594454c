"""Episode reset: source placement and its errors, the wind, the two current fields and the counts."""

from __future__ import annotations

import math

import numpy as np
import pytest

from helpers import points
from mt_reference import Outputs

# The long double nearest to pi: two of the four frequencies of the random field are divided with it.
PI_EXTENDED = np.longdouble("3.141592653589793238462643383279502884")

EPISODE_FIELDS = ("source_points", "contamination_position", "density", "wind_speed", "u", "v")


def water_cells(grid: np.ndarray) -> list[tuple[int, int]]:
    """The cells of value exactly 1, column by column (y outer, x inner)."""
    x_size, y_size = grid.shape
    return [(x, y) for y in range(y_size) for x in range(x_size) if grid[x, y] == 1]


def spacing(n: int) -> list[int]:
    """The coordinate values along one axis: n values from 0 in steps of n // (n - 1); a single 1 for n = 1."""
    if n == 0:
        return []
    if n == 1:
        return [1]
    return [k * (n // (n - 1)) for k in range(n)]


def draw_wind(ref: Outputs) -> list[float]:
    return [ref.real(-1.0, 1.0), ref.real(-1.0, 1.0)]


def draw_random_field(
    ref: Outputs, x_size: int, y_size: int, extended: bool = True
) -> tuple[np.ndarray, np.ndarray]:
    """The random current field, with its six draws taken from ref, element by element with libm.

    extended=False divides all four frequencies in double, to show that the difference is seen.
    """
    a1 = ref.integer(0, y_size - 1)
    a2 = ref.integer(0, x_size - 1)
    r1, r2, r3, r4 = (ref.real(3.0, 100.0) for _ in range(4))
    fa = float(PI_EXTENDED / np.longdouble(r1)) if extended else math.pi / r1
    fb = math.pi / r2
    fc = float(PI_EXTENDED / np.longdouble(r3)) if extended else math.pi / r3
    fd = math.pi / r4
    x_line, y_line = spacing(x_size), spacing(y_size)
    u = np.zeros((y_size, x_size))
    v = np.zeros((y_size, x_size))
    for row in range(y_size):
        for col in range(x_size):
            d1 = float(x_line[col] - a1)
            d2 = float(y_line[row] - a2)
            u[row, col] = math.sin(d1 * fa) * math.cos(d2 * fb)
            v[row, col] = -math.cos(d1 * fc) * math.sin(d2 * fd)
    return u, v


def draw_triangular_field(ref: Outputs, x_size: int, y_size: int, source: tuple[int, int]):
    """The triangular current field around source 0 with the default scale 1 and exponent 1.2."""
    u = np.zeros((y_size, x_size))
    v = np.zeros((y_size, x_size))
    if x_size < 3 or y_size < 3:
        return u, v
    sx, sy = float(source[0]), float(source[1])
    for row in range(1, y_size - 1):
        for col in range(1, x_size - 1):
            dx = float(col) - sx
            dy = float(row) - sy
            if dx == 0.0 and dy == 0.0:
                u[row, col] = float(ref.integer(-1, 1)) * 1.0
                v[row, col] = float(ref.integer(-1, 1)) * 1.0
            elif abs(dx) > abs(dy):
                v[row, col] = (1.0 * dx) / math.pow(abs(dx), 1.2)
            else:
                u[row, col] = (1.0 * dy) / math.pow(abs(dy), 1.2)
    return u, v


def counts(x_size: int, y_size: int, source_points: np.ndarray) -> np.ndarray:
    expected = np.zeros((x_size, y_size), dtype=np.int32)
    for x, y in source_points.T:
        expected[x, y] += 1
    return expected


def snapshot(sim) -> dict[str, np.ndarray]:
    return {name: np.array(getattr(sim, name), copy=True) for name in EPISODE_FIELDS}


def assert_same_episode(a: dict[str, np.ndarray], b: dict[str, np.ndarray]) -> None:
    for name in EPISODE_FIELDS:
        assert np.array_equal(a[name], b[name]), name


# A 5 x 7 map with land, a cell of value 2 (not water) and water in every column.
MIXED = np.array(
    [
        [1, 1, 0, 1, 1, 1, 1],
        [1, 0, 0, 1, 2, 1, 0],
        [1, 1, 1, 1, 1, 0, 1],
        [0, 1, 1, 1, 0, 1, 1],
        [1, 1, 1, 1, 1, 1, 0],
    ],
    dtype=np.int32,
)

LAND_AT_1_1 = np.ones((4, 4), dtype=np.int32)
LAND_AT_1_1[1, 1] = 0
VALUE_2_AT_2_2 = np.ones((4, 4), dtype=np.int32)
VALUE_2_AT_2_2[2, 2] = 2


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "given, message",
    [
        (np.zeros((3, 2)), "bad source points shape 2x3 when it should be 3x2"),
        (np.zeros((2, 4)), "bad source points shape 4x2 when it should be 3x2"),
        (np.zeros((1, 3)), "bad source points shape 3x1 when it should be 3x2"),
        # a one-dimensional pair arrives as one column of two rows
        (np.array([1, 1]), "bad source points shape 1x2 when it should be 3x2"),
    ],
    ids=["3x2", "2x4", "1x3", "1-d pair"],
)
def test_shape_error_is_printed_then_raised(make_sim, capfd, given, message):
    sim = make_sim(np.ones((4, 4)), _number_of_sources=3)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        sim.reset(_source_points_pos=np.asarray(given, dtype=np.int32))
    assert str(raised.value) == message
    assert capfd.readouterr().out == message + "\n"


@pytest.mark.parametrize(
    "grid, given, message",
    [
        (np.ones((4, 4)), [(4, 1)], "bad source point position 4,1 is out of bounds"),
        (np.ones((4, 4)), [(1, 4)], "bad source point position 1,4 is out of bounds"),
        (LAND_AT_1_1, [(1, 1)], "bad source point position 1,1 is not visitable"),
        (np.ones((4, 4)), [(-1, 0)], "bad source point position -1,0 is not visitable"),
        (np.ones((4, 4)), [(0, -3)], "bad source point position 0,-3 is not visitable"),
        # only the upper bounds are tested for "out of bounds", and before the water test
        (np.ones((4, 4)), [(-1, 4)], "bad source point position -1,4 is out of bounds"),
        # a cell of any value other than 1 is not water
        (VALUE_2_AT_2_2, [(2, 2)], "bad source point position 2,2 is not visitable"),
        # without any water every point is refused as not visitable, even one far outside
        (np.zeros((4, 4)), [(9, 9)], "bad source point position 9,9 is not visitable"),
        # the first failing point in order is the one reported
        (LAND_AT_1_1, [(0, 0), (4, 1), (1, 1)], "bad source point position 4,1 is out of bounds"),
        (LAND_AT_1_1, [(3, 3), (1, 1), (4, 1)], "bad source point position 1,1 is not visitable"),
    ],
    ids=[
        "x too large",
        "y too large",
        "land",
        "negative x",
        "negative y",
        "negative x with y too large",
        "value 2",
        "map without water",
        "second point out of bounds",
        "second point on land",
    ],
)
def test_position_error_is_printed_then_raised(make_sim, capfd, grid, given, message):
    sim = make_sim(grid, _number_of_sources=len(given))
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        sim.reset(_source_points_pos=points(*given))
    assert str(raised.value) == message
    assert capfd.readouterr().out == message + "\n"


def test_random_placement_without_water_is_refused(make_sim, capfd):
    sim = make_sim(np.array([[0, 2], [0, 0]]), _number_of_sources=2)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        sim.reset()
    assert str(raised.value) == "no water cell to place the sources on"
    assert capfd.readouterr().out == "no water cell to place the sources on\n"
    assert sim.wind_speed.shape == (0,)


BAD_RESETS = {
    "shape": points((0, 0), (1, 1)),
    "out of bounds": points((0, 0), (2, 2), (5, 0)),
    "land": points((0, 0), (0, 2), (1, 1)),
}


@pytest.mark.parametrize("bad", BAD_RESETS.values(), ids=BAD_RESETS.keys())
def test_failed_reset_keeps_the_previous_episode_and_draws_nothing(make_sim, bad):
    grid = MIXED
    sim = make_sim(grid, _random_seed=13)
    sim.reset()
    before = snapshot(sim)

    with pytest.raises(RuntimeError):
        sim.reset(_source_points_pos=bad)
    assert_same_episode(snapshot(sim), before)

    # the generator goes on from where the first episode left it
    ref = Outputs(13)
    cells = water_cells(grid)
    for _ in range(3):
        ref.integer(0, len(cells) - 1)
    draw_wind(ref)
    draw_random_field(ref, *grid.shape)
    sim.reset(_source_points_pos=points((0, 0), (0, 1), (2, 2)))
    assert sim.wind_speed.tolist() == draw_wind(ref)


def test_failed_reset_on_a_fresh_object_leaves_it_empty(make_sim):
    sim = make_sim(MIXED, _random_seed=13)
    with pytest.raises(RuntimeError):
        sim.reset(_source_points_pos=BAD_RESETS["land"])
    assert sim.contamination_position.shape == (0, 0)
    assert sim.density.shape == (0, 0)
    assert sim.u.shape == (0, 0)
    assert sim.v.shape == (0, 0)
    assert sim.wind_speed.shape == (0,)

    sim.reset(_source_points_pos=points((0, 0), (0, 1), (2, 2)))
    assert sim.wind_speed.tolist() == draw_wind(Outputs(13))


def test_failed_reset_with_a_seed_still_reseeds(make_sim):
    sim = make_sim(MIXED, _random_seed=13)
    with pytest.raises(RuntimeError):
        sim.reset(_seed=21, _source_points_pos=BAD_RESETS["shape"])
    sim.reset(_source_points_pos=points((0, 0), (0, 1), (2, 2)))
    assert sim.wind_speed.tolist() == draw_wind(Outputs(21))


# ---------------------------------------------------------------- placement


EMPTY_MEANS_RANDOM = {
    "default": None,
    "0x0": np.zeros((0, 0), dtype=np.int32),
    "0x5": np.zeros((0, 5), dtype=np.int32),
    "2x0": np.zeros((2, 0), dtype=np.int32),
}


@pytest.mark.parametrize("given", EMPTY_MEANS_RANDOM.values(), ids=EMPTY_MEANS_RANDOM.keys())
def test_random_placement_episode_follows_the_draws(make_sim, given):
    sim = make_sim(MIXED, _number_of_sources=4, _random_seed=2024)
    if given is None:
        sim.reset()
    else:
        sim.reset(_source_points_pos=given)

    ref = Outputs(2024)
    cells = water_cells(MIXED)
    # one integer draw per source over the whole water list, in source order
    expected_points = points(*(cells[ref.integer(0, len(cells) - 1)] for _ in range(4)))
    expected_wind = draw_wind(ref)
    expected_u, expected_v = draw_random_field(ref, *MIXED.shape)

    assert np.array_equal(sim.source_points, expected_points)
    assert sim.wind_speed.tolist() == expected_wind
    assert np.array_equal(sim.u, expected_u)
    assert np.array_equal(sim.v, expected_v)
    assert sim.contamination_position.dtype == np.float64
    assert np.array_equal(sim.contamination_position, expected_points.astype(np.float64))
    assert np.array_equal(sim.density, counts(*MIXED.shape, expected_points))


def test_given_points_are_taken_as_they_are_without_a_placement_draw(make_sim):
    # three sources on one cell with a cap of 2: the counts of a reset are not capped
    given = points((2, 2), (4, 5), (2, 2), (0, 6), (2, 2))
    sim = make_sim(MIXED, _number_of_sources=5, _max_contamination_value=2, _random_seed=99)
    sim.reset(_source_points_pos=given)

    ref = Outputs(99)
    assert np.array_equal(sim.source_points, given)
    assert sim.wind_speed.tolist() == draw_wind(ref)
    expected_u, expected_v = draw_random_field(ref, *MIXED.shape)
    assert np.array_equal(sim.u, expected_u)
    assert np.array_equal(sim.v, expected_v)
    assert np.array_equal(sim.contamination_position, given.astype(np.float64))
    assert np.array_equal(sim.density, counts(*MIXED.shape, given))
    assert sim.density[2, 2] == 3


def test_single_water_cell_takes_every_source_without_a_draw(make_sim):
    grid = np.zeros((4, 5), dtype=np.int32)
    grid[1, 3] = 1
    grid[2, 0] = 2
    sim = make_sim(grid, _number_of_sources=3, _max_contamination_value=2, _random_seed=5)
    sim.reset()

    assert np.array_equal(sim.source_points, points((1, 3), (1, 3), (1, 3)))
    assert sim.density[1, 3] == 3
    assert sim.density.sum() == 3
    # a draw over a single value uses no output, so the wind is the first thing drawn
    assert sim.wind_speed.tolist() == draw_wind(Outputs(5))


def test_reset_places_one_particle_per_source_whatever_the_fuel(make_sim):
    # the fuel budget governs emission during steps only; a reset neither checks nor spends it
    sim = make_sim(MIXED, _number_of_sources=3, _source_fuel=0)
    sim.reset(_source_points_pos=points((0, 0), (0, 1), (2, 2)))
    sim.reset()
    assert sim.contamination_position.shape == (2, 3)
    assert np.array_equal(sim.contamination_position, sim.source_points.astype(np.float64))


def test_zero_sources_on_a_map_without_water(make_sim):
    grid = np.zeros((3, 4), dtype=np.int32)
    sim = make_sim(grid, _number_of_sources=0, _random_seed=8)
    sim.reset()
    assert sim.source_points.shape == (2, 0)
    assert sim.contamination_position.shape[1] == 0
    assert np.array_equal(sim.density, np.zeros((3, 4), dtype=np.int32))
    assert sim.wind_speed.tolist() == draw_wind(Outputs(8))


# ---------------------------------------------------------------- random current field


@pytest.mark.parametrize("x_size, y_size", [(4, 7), (7, 4), (2, 3), (3, 2), (1, 1), (1, 6), (12, 9)])
@pytest.mark.parametrize("seed", [1, 4242])
def test_random_field_is_built_element_by_element(make_sim, x_size, y_size, seed):
    sim = make_sim(np.ones((x_size, y_size)), _number_of_sources=1, _random_seed=seed)
    sim.reset(_source_points_pos=points((0, 0)))

    ref = Outputs(seed)
    draw_wind(ref)
    expected_u, expected_v = draw_random_field(ref, x_size, y_size)
    assert sim.u.shape == sim.v.shape == (y_size, x_size)
    assert np.array_equal(sim.u, expected_u)
    assert np.array_equal(sim.v, expected_v)

    # exactly those draws were made: the next episode's wind follows them
    sim.reset(_source_points_pos=points((0, 0)))
    assert sim.wind_speed.tolist() == draw_wind(ref)


def test_random_field_divides_two_frequencies_in_extended_precision(make_sim):
    # with seed 15 on a 12 x 9 map both extended divisions round to another double than pi / R would
    sim = make_sim(np.ones((12, 9)), _number_of_sources=1, _random_seed=15)
    sim.reset(_source_points_pos=points((0, 0)))

    ref = Outputs(15)
    draw_wind(ref)
    expected_u, expected_v = draw_random_field(ref, 12, 9)
    assert np.array_equal(sim.u, expected_u)
    assert np.array_equal(sim.v, expected_v)

    # the same draws with both divisions in double give a field that differs in the last bits
    plain = Outputs(15)
    draw_wind(plain)
    double_u, double_v = draw_random_field(plain, 12, 9, extended=False)
    assert not np.array_equal(sim.u, double_u)
    assert not np.array_equal(sim.v, double_v)


def test_random_field_and_wind_bounds(make_sim):
    sim = make_sim(np.ones((30, 40)), _number_of_sources=2, _random_seed=3)
    for _ in range(25):
        sim.reset()
        assert sim.wind_speed.shape == (2,)
        assert np.all(np.abs(sim.wind_speed) <= 1.0)
        assert np.all(np.abs(sim.u) <= 1.0)
        assert np.all(np.abs(sim.v) <= 1.0)
        assert not np.array_equal(sim.u, sim.v)


# ---------------------------------------------------------------- triangular current field


def test_triangular_field_around_a_central_source(make_sim):
    sim = make_sim(np.ones((5, 5)), _number_of_sources=1, _triangular=True, _random_seed=17)
    sim.reset(_source_points_pos=points((2, 2)))
    u, v = sim.u, sim.v

    # [row y, column x]
    for field, row, col, value in [
        (v, 2, 3, 1.0),
        (v, 2, 1, -1.0),
        (u, 2, 3, 0.0),
        (u, 2, 1, 0.0),
        (u, 3, 2, 1.0),
        (u, 1, 2, -1.0),
        (v, 3, 2, 0.0),
        (v, 1, 2, 0.0),
        (u, 3, 3, 1.0),
        (v, 3, 3, 0.0),
        (u, 1, 1, -1.0),
        (v, 1, 1, 0.0),
    ]:
        assert field[row, col] == value, (row, col)

    for field in (u, v):
        assert not field[0, :].any() and not field[4, :].any()
        assert not field[:, 0].any() and not field[:, 4].any()

    # the source cell takes two integer draws over [-1, 1] after the wind
    ref = Outputs(17)
    draw_wind(ref)
    assert u[2, 2] == ref.integer(-1, 1)
    assert v[2, 2] == ref.integer(-1, 1)


def test_triangular_field_two_cells_away(make_sim):
    sim = make_sim(np.ones((9, 11)), _number_of_sources=2, _triangular=True)
    sim.reset(_source_points_pos=points((3, 4), (7, 7)))
    assert sim.v[4, 5] == 2.0 / 2.0**1.2 == pytest.approx(0.8706, abs=5e-5)
    assert sim.v[4, 1] == -(2.0 / 2.0**1.2)
    assert sim.u[6, 3] == 2.0 / 2.0**1.2
    assert sim.u[2, 3] == -(2.0 / 2.0**1.2)


@pytest.mark.parametrize(
    "x_size, y_size, source",
    [
        (5, 5, (2, 2)),
        (6, 9, (4, 2)),
        (9, 6, (1, 4)),
        (5, 5, (0, 2)),  # border row of the map
        (5, 5, (2, 4)),  # border column of the map
        (7, 4, (6, 0)),  # corner
        (2, 5, (1, 2)),  # fewer than 3 rows
        (5, 2, (2, 1)),  # fewer than 3 columns
        (1, 1, (0, 0)),
    ],
)
def test_triangular_field_and_its_draws(make_sim, x_size, y_size, source):
    # the second source never matters: the field is built around source 0 alone
    sim = make_sim(np.ones((x_size, y_size)), _number_of_sources=2, _triangular=True, _random_seed=31)
    sim.reset(_source_points_pos=points(source, (x_size - 1, y_size - 1)))

    ref = Outputs(31)
    draw_wind(ref)
    expected_u, expected_v = draw_triangular_field(ref, x_size, y_size, source)
    assert sim.u.shape == sim.v.shape == (y_size, x_size)
    assert np.array_equal(sim.u, expected_u)
    assert np.array_equal(sim.v, expected_v)

    # exactly the field's draws were made (none for a source off the interior): the next wind follows
    sim.reset(_source_points_pos=points(source, source))
    assert sim.wind_speed.tolist() == draw_wind(ref)


def test_triangular_field_without_sources_is_zero(make_sim):
    sim = make_sim(np.ones((4, 6)), _number_of_sources=0, _triangular=True, _random_seed=12)
    sim.reset()
    assert np.array_equal(sim.u, np.zeros((6, 4)))
    assert np.array_equal(sim.v, np.zeros((6, 4)))

    ref = Outputs(12)
    assert sim.wind_speed.tolist() == draw_wind(ref)
    sim.reset()
    assert sim.wind_speed.tolist() == draw_wind(ref)


# ---------------------------------------------------------------- repeatability


@pytest.mark.parametrize("triangular", [False, True])
def test_same_seed_and_points_give_the_same_episode(make_sim, triangular):
    given = points((2, 1), (0, 6), (4, 4))
    sim = make_sim(MIXED, _triangular=triangular, _random_seed=1)
    sim.reset(_seed=77, _source_points_pos=given)
    first = snapshot(sim)
    sim.reset()
    sim.reset(_seed=77, _source_points_pos=given)
    assert_same_episode(snapshot(sim), first)

    other = make_sim(MIXED, _triangular=triangular, _random_seed=500)
    other.reset(_seed=77, _source_points_pos=given)
    assert_same_episode(snapshot(other), first)


@pytest.mark.parametrize("triangular", [False, True])
def test_same_seed_objects_start_alike_and_episodes_move_on(make_sim, triangular):
    a = make_sim(MIXED, _triangular=triangular, _random_seed=64)
    b = make_sim(MIXED, _triangular=triangular, _random_seed=64)
    a.reset()
    b.reset()
    first = snapshot(a)
    assert_same_episode(snapshot(b), first)

    a.reset()
    second = snapshot(a)
    assert not np.array_equal(second["wind_speed"], first["wind_speed"])
    assert not (
        np.array_equal(second["source_points"], first["source_points"])
        and np.array_equal(second["u"], first["u"])
        and np.array_equal(second["v"], first["v"])
    )
