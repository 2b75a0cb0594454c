"""Building a simulator: the base matrix conversions, keywords and their defaults, seeding, grids, first state."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest

import kalvora
from mt_reference import Outputs
from water import map_shape, water_mask

SEA = [[1, 0, 1], [0, 1, 1]]
SEA_WATER = np.array(SEA) == 1
SEED_LINE = "no seed specified (-1), using random seed\n"
EPISODE_FIELDS = ("source_points", "contamination_position", "density", "u", "v", "wind_speed")


def one_source(base_matrix, **keywords):
    keywords.setdefault("_random_seed", 7)
    return kalvora.kalvora(base_matrix, _number_of_sources=1, **keywords)


def run(sim, steps=4):
    """Resets with a fixed seed and steps a few times; returns every field the episode touches."""
    sim.reset(_seed=5)
    for _ in range(steps):
        sim.step()
    fields = {name: getattr(sim, name).copy() for name in EPISODE_FIELDS}
    fields["smoothed"] = sim.get_normalized_density()
    return fields


def assert_same_run(a, b):
    for name in a:
        assert np.array_equal(a[name], b[name]), name


@pytest.mark.parametrize(
    "base_matrix",
    [
        pytest.param(np.array(SEA, dtype=np.int32), id="int32-c-order"),
        pytest.param(np.asfortranarray(np.array(SEA, dtype=np.int32)), id="int32-fortran-order"),
        pytest.param(np.array([[1, 0, 1, 9], [0, 1, 1, 9]], dtype=np.int32)[:, :3], id="int32-sliced"),
        pytest.param(SEA, id="nested-list"),
        pytest.param(tuple(tuple(row) for row in SEA), id="nested-tuple"),
        pytest.param(np.array(SEA, dtype=np.int64), id="int64"),
        pytest.param(np.array([[1.9, 0.99, 1.0], [-0.7, 1.5, 1.2]]), id="float64-truncated"),
        pytest.param(np.array(SEA, dtype=bool), id="bool"),
    ],
)
def test_base_matrix_conversions_give_the_same_map(base_matrix):
    sim = one_source(base_matrix)
    assert map_shape(sim) == (2, 3)
    assert np.array_equal(water_mask(sim), SEA_WATER)


def test_float_values_are_truncated_toward_zero():
    # 1.9 -> 1 is water; -1.5 -> -1, 2.9 -> 2 and 0.5 -> 0 are not
    sim = one_source(np.array([[1.9, -1.5, 2.9, 0.5]]))
    assert np.array_equal(water_mask(sim), [[True, False, False, False]])


def test_one_dimensional_array_is_a_single_column():
    sim = one_source(np.array([1, 0, 1, 1], dtype=np.int32))
    assert map_shape(sim) == (4, 1)
    assert sim.x.shape == (1, 4)
    assert np.array_equal(water_mask(sim), [[True], [False], [True], [True]])


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((np.ones((2, 2, 2), dtype=np.int32),), id="three-dimensional"),
        pytest.param((5,), id="scalar"),
        pytest.param((np.array(1, dtype=np.int32),), id="zero-dimensional-array"),
        pytest.param((None,), id="none"),
        pytest.param((), id="no-argument"),
    ],
)
def test_first_argument_that_no_constructor_takes(args, capfd):
    with pytest.raises(TypeError):
        kalvora.kalvora(*args)
    assert capfd.readouterr().out == ""


def test_path_object_is_refused_even_for_an_existing_file(write_map, capfd):
    path = write_map("1,0,1\n0,1,1\n")
    assert isinstance(path, pathlib.Path)
    with pytest.raises(TypeError):
        kalvora.kalvora(path, _random_seed=7)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("convert", [str, lambda p: bytes(str(p), "utf-8"), lambda p: bytearray(str(p), "utf-8")],
                         ids=["str", "bytes", "bytearray"])
def test_path_as_str_bytes_or_bytearray(write_map, convert):
    sim = kalvora.kalvora(convert(write_map("1,0,1\n0,1,1\n")), _random_seed=7, _number_of_sources=1)
    assert np.array_equal(water_mask(sim), SEA_WATER)


def test_path_alone_uses_the_defaults(write_map, capfd):
    sim = kalvora.kalvora(str(write_map("1,1,1,1\n1,1,1,1\n1,1,1,1\n")))
    assert capfd.readouterr().out == SEED_LINE
    assert sim.source_points.shape == (2, 3)
    assert sim.x.shape == (4, 3)
    sim.reset()
    # the default current field is the random one: it reaches the border, the triangular one never does
    assert sim.u.shape == (4, 3)
    assert np.any(sim.u[0, :] != 0) or np.any(sim.u[-1, :] != 0) or np.any(sim.v[:, 0] != 0)
    assert capfd.readouterr().out == ""


def test_defaults_equal_their_stated_values():
    grid = np.ones((12, 10), dtype=np.int32)
    implicit = kalvora.kalvora(grid, _random_seed=3)
    explicit = kalvora.kalvora(
        grid,
        _dt=10.0,
        _kw=0.5,
        _kc=1.0,
        _gamma=1.0,
        _flow=50.0,
        _number_of_sources=3,
        _max_contamination_value=5,
        _source_fuel=1000,
        _random_seed=3,
        _triangular=False,
    )
    assert_same_run(run(implicit), run(explicit))


def test_positional_and_keyword_arguments_agree(write_map):
    path = str(write_map("\n".join([",".join(["1"] * 9)] * 11) + "\n"))
    values = (2.5, 0.25, 0.75, 0.5, 3.0, 2, 3, 40, 11, True)
    names = ("_dt", "_kw", "_kc", "_gamma", "_flow", "_number_of_sources", "_max_contamination_value",
             "_source_fuel", "_random_seed", "_triangular")
    by_position = kalvora.kalvora(path, *values)
    by_keyword = kalvora.kalvora(_filepath=path, **dict(zip(names, values)))
    grid = np.ones((11, 9), dtype=np.int32)
    matrix_by_keyword = kalvora.kalvora(base_matrix=grid, **dict(zip(names, values)))
    first = run(by_position)
    assert_same_run(first, run(by_keyword))
    assert_same_run(first, run(matrix_by_keyword))


def test_keywords_reach_their_fields(make_sim):
    sim = make_sim(np.ones((6, 6)), _number_of_sources=2, _max_contamination_value=4, _triangular=True)
    assert sim.source_points.shape == (2, 2)
    sim.reset(_source_points_pos=np.array([[3, 3], [2, 2]], dtype=np.int32))
    # two sources on one cell, divided by the cap of 4
    assert sim.get_normalized_density(gaussian=False)[3, 2] == 0.5
    # triangular field: zero on the border, along y next to source 0 at x 3, y 2
    assert not sim.u[0, :].any() and not sim.v[:, 0].any()
    assert sim.u[3, 3] == 1.0 and sim.v[3, 3] == 0.0


@pytest.mark.parametrize(
    "keyword, value",
    [
        pytest.param("_number_of_sources", 3.0, id="float-for-int"),
        pytest.param("_max_contamination_value", 2.5, id="float-for-cap"),
        pytest.param("_random_seed", 2**31, id="seed-above-int32"),
        pytest.param("_random_seed", -(2**31) - 1, id="seed-below-int32"),
        pytest.param("_random_seed", 4294967294, id="seed-as-unsigned"),
        pytest.param("_dt", "10", id="str-for-float"),
    ],
)
def test_argument_types_refused(keyword, value, capfd):
    with pytest.raises(TypeError):
        kalvora.kalvora(np.ones((3, 3), dtype=np.int32), **{keyword: value})
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "keyword, given, same_as",
    [
        pytest.param("_dt", 10, 10.0, id="int-for-dt"),
        pytest.param("_gamma", np.float32(0.5), 0.5, id="numpy-float-for-gamma"),
        pytest.param("_number_of_sources", np.int64(2), 2, id="numpy-int-for-sources"),
        pytest.param("_triangular", None, False, id="none-is-false"),
        pytest.param("_triangular", np.True_, True, id="numpy-bool"),
        pytest.param("_triangular", 1, True, id="int-for-bool"),
    ],
)
def test_argument_types_converted(keyword, given, same_as):
    grid = np.ones((8, 7), dtype=np.int32)
    assert_same_run(
        run(kalvora.kalvora(grid, _random_seed=4, **{keyword: given})),
        run(kalvora.kalvora(grid, _random_seed=4, **{keyword: same_as})),
    )


def test_seed_at_int32_limits_accepted():
    for seed in (2**31 - 1, -(2**31)):
        sim = kalvora.kalvora(np.ones((2, 2), dtype=np.int32), _number_of_sources=1, _random_seed=seed)
        sim.reset(_source_points_pos=np.array([[0], [0]], dtype=np.int32))
        ref = Outputs(seed)
        assert sim.wind_speed.tolist() == [ref.real(-1.0, 1.0), ref.real(-1.0, 1.0)]


@pytest.mark.parametrize("count", [-1, -5])
def test_negative_number_of_sources_is_an_allocation_failure(count):
    with pytest.raises(MemoryError):
        kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=count, _random_seed=7)


def test_zero_sources():
    sim = kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=0, _random_seed=7)
    assert sim.source_points.shape == (2, 0)


def test_given_seed_prints_nothing(capfd):
    kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _random_seed=7)
    assert capfd.readouterr().out == ""


def test_random_seed_line_is_printed_once_per_object(capfd):
    first = kalvora.kalvora(np.ones((20, 20), dtype=np.int32))
    assert capfd.readouterr().out == SEED_LINE
    second = kalvora.kalvora(np.ones((20, 20), dtype=np.int32), _random_seed=-1)
    assert capfd.readouterr().out == SEED_LINE
    first.reset()
    second.reset()
    assert capfd.readouterr().out == ""
    # two 64-bit-derived wind components agreeing by chance is out of the question
    assert not np.array_equal(first.wind_speed, second.wind_speed)


@pytest.mark.parametrize("triangular", [False, True])
def test_same_seed_gives_the_same_episodes(triangular):
    grid = np.ones((9, 13), dtype=np.int32)
    grid[4, 2:9] = 0
    a = kalvora.kalvora(grid, _random_seed=7, _triangular=triangular)
    b = kalvora.kalvora(grid.copy(order="F"), _random_seed=7, _triangular=triangular)
    for _ in range(3):
        a.reset()
        b.reset()
        for name in EPISODE_FIELDS:
            assert np.array_equal(getattr(a, name), getattr(b, name)), name
        a.step()
        b.step()
        assert np.array_equal(a.contamination_position, b.contamination_position)


def test_seed_minus_2_is_the_unsigned_seed_4294967294():
    points = np.array([[1], [1]], dtype=np.int32)
    sim = kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=1, _random_seed=-2)
    sim.reset(_source_points_pos=points)
    ref = Outputs(4294967294)
    expected = [ref.real(-1.0, 1.0), ref.real(-1.0, 1.0)]
    assert sim.wind_speed.tolist() == expected
    # reseeding through reset takes the seed the same way
    other = kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=1, _random_seed=99)
    other.reset(_seed=-2, _source_points_pos=points)
    assert other.wind_speed.tolist() == expected


@pytest.mark.parametrize(
    "shape, x, y",
    [
        pytest.param((4, 3), [[0, 1, 2, 3]] * 3, [[0] * 4, [1] * 4, [2] * 4], id="4x3"),
        pytest.param((2, 2), [[0, 2], [0, 2]], [[0, 0], [2, 2]], id="2x2"),
        pytest.param((1, 1), [[1]], [[1]], id="1x1"),
        pytest.param((1, 3), [[1], [1], [1]], [[0], [1], [2]], id="1x3"),
        pytest.param((2, 1), [[0, 2]], [[1, 1]], id="2x1"),
    ],
)
def test_coordinate_grids(shape, x, y):
    sim = kalvora.kalvora(np.ones(shape, dtype=np.int32), _random_seed=7)
    assert sim.x.tolist() == x
    assert sim.y.tolist() == y


def test_empty_base_matrix_gives_empty_grids():
    sim = kalvora.kalvora(np.zeros((0, 0), dtype=np.int32), _random_seed=7)
    assert sim.x.shape == sim.y.shape == (0, 0)


def test_state_before_the_first_reset():
    sim = kalvora.kalvora(np.ones((4, 3), dtype=np.int32), _random_seed=7, _number_of_sources=5)
    assert sim.source_points.shape == (2, 5)
    assert sim.source_points.dtype == np.int32
    for name in ("contamination_position", "density", "u", "v"):
        assert getattr(sim, name).shape == (0, 0), name
    assert sim.wind_speed.shape == (0,)
    assert sim.contamination_position.dtype == sim.u.dtype == sim.v.dtype == sim.wind_speed.dtype == np.float64
    assert sim.density.dtype == np.int32
    assert sim.x.shape == sim.y.shape == (3, 4)
