"""Runs the module and the plain-Python model side by side and demands identical results.

Every scenario is a map, the constructor arguments and a script of resets and steps. After every call
both sides must agree bit for bit on the particles, the counts, the wind, the current field, the
sources and both density outputs, on the error raised (if any) and on the diagnostic lines written to
standard output.
"""

from __future__ import annotations

import numpy as np
import pytest

import kalvora
from reference_model import ModelError, ReferenceSimulator

# ---------------------------------------------------------------- maps


def water(rows: int, cols: int) -> np.ndarray:
    return np.ones((rows, cols), dtype=np.int32)


def islands_12x10() -> np.ndarray:
    grid = water(12, 10)
    grid[3:6, 4:7] = 0
    grid[8, 1:4] = 0
    grid[0, 9] = 0
    grid[10, 8] = 2  # neither water nor land
    grid[5, 2] = -1
    return grid


def coast_20x13() -> np.ndarray:
    grid = water(20, 13)
    grid[:, 0:2] = 0  # land strip along the low y edge
    grid[12:16, 5:9] = 0
    grid[2, 10] = 2
    grid[17, 11] = -1
    grid[7, 6] = 0
    return grid


def channel_16x16() -> np.ndarray:
    grid = water(16, 16)
    grid[6, :] = 0
    grid[6, 7:9] = 1  # a gap in the wall
    grid[11:13, 3:5] = 2
    return grid


def odd_7x9() -> np.ndarray:
    grid = water(7, 9)
    grid[3, 4] = 2
    grid[1, 1] = -1
    grid[5, 7] = 0
    return grid


def no_water() -> np.ndarray:
    grid = np.zeros((4, 5), dtype=np.int32)
    grid[1, 1] = 2
    return grid


def single_water() -> np.ndarray:
    grid = np.zeros((6, 6), dtype=np.int32)
    grid[3, 2] = 1
    return grid


# ---------------------------------------------------------------- scenarios

R = "reset"
S = "step"

# (id, grid, constructor arguments, script); a script entry is (R, seed, points) or (S, count)
SCENARIOS = [
    ("defaults_7x9", odd_7x9(), dict(_source_fuel=400), [(R, -1, None), (S, 30)]),
    (
        "islands_random_current_cap2",
        islands_12x10(),
        dict(_dt=1.0, _flow=0.5, _max_contamination_value=2, _source_fuel=200, _random_seed=11),
        [(R, -1, None), (S, 60)],
    ),
    (
        "channel_triangular_center",
        channel_16x16(),
        dict(_dt=10.0, _flow=50.0, _kw=0.2, _gamma=0.3, _number_of_sources=2, _source_fuel=300,
             _triangular=True, _random_seed=3),
        [(R, 5, [[9, 3], [8, 12]]), (S, 40)],
    ),
    (
        "coast_border_sources_spawn_outside",
        coast_20x13(),
        dict(_dt=1.0, _flow=3.0, _gamma=2.5, _kw=0.0, _kc=0.5, _number_of_sources=3, _source_fuel=250,
             _random_seed=-5),
        [(R, -1, [[0, 19, 10], [12, 12, 2]]), (S, 50)],
    ),
    (
        "coast_triangular_border_source0",
        coast_20x13(),
        dict(_dt=0.5, _flow=5.0, _gamma=1.5, _number_of_sources=2, _source_fuel=150, _triangular=True,
             _random_seed=2024),
        [(R, -1, [[0, 9], [5, 4]]), (S, 40), (R, 17, None), (S, 30)],
    ),
    (
        "cap0_looks_too_long",
        water(7, 5),
        dict(_max_contamination_value=0, _dt=1.0, _flow=1.5, _number_of_sources=2, _source_fuel=40,
             _random_seed=9),
        [(R, -1, None), (S, 30)],
    ),
    (
        "cap1_crowding",
        islands_12x10(),
        dict(_max_contamination_value=1, _dt=10.0, _flow=50.0, _gamma=0.7, _number_of_sources=1,
             _source_fuel=120, _random_seed=31),
        [(R, -1, [[6], [3]]), (S, 40)],
    ),
    (
        "gamma0_drift_only",
        water(12, 10),
        dict(_gamma=0.0, _kw=0.8, _kc=1.3, _dt=0.7, _flow=2.0, _source_fuel=100, _random_seed=44),
        [(R, -1, None), (S, 50)],
    ),
    (
        "gamma_large",
        odd_7x9(),
        dict(_gamma=40.0, _dt=1.0, _flow=4.0, _source_fuel=100, _random_seed=45),
        [(R, -1, None), (S, 30)],
    ),
    (
        "flow_half_dt_one",
        water(9, 7),
        dict(_dt=1.0, _flow=0.5, _number_of_sources=3, _random_seed=1),
        [(R, -1, None), (S, 80)],
    ),
    (
        "flow0_dt10",
        water(9, 7),
        dict(_dt=10.0, _flow=0.0, _random_seed=2),
        [(R, -1, None), (S, 30)],
    ),
    (
        "flow3_dt0",
        water(9, 7),
        dict(_dt=0.0, _flow=3.0, _random_seed=4),
        [(R, -1, None), (S, 30)],
    ),
    (
        "fuel_runs_out_across_resets",
        islands_12x10(),
        dict(_dt=10.0, _flow=2.35, _number_of_sources=3, _source_fuel=37, _random_seed=8),
        [(R, -1, None), (S, 10), (R, -1, None), (S, 10), (R, 3, None), (S, 10)],
    ),
    (
        "resets_in_a_row",
        channel_16x16(),
        dict(_dt=2.0, _flow=1.1, _number_of_sources=4, _source_fuel=150, _random_seed=77),
        [(R, -1, None), (R, -1, None), (S, 15), (R, 5, None), (R, 5, None), (S, 15), (R, -1, None), (S, 15)],
    ),
    (
        "short_map_4_rows",
        water(4, 12),
        dict(_dt=1.0, _flow=1.3, _number_of_sources=2, _source_fuel=100, _random_seed=12),
        [(R, -1, None), (S, 40)],
    ),
    (
        "one_column_map",
        water(9, 1),
        dict(_dt=1.0, _flow=0.8, _gamma=0.5, _number_of_sources=1, _source_fuel=60, _random_seed=13),
        [(R, -1, None), (S, 40)],
    ),
    (
        "one_row_map",
        water(1, 8),
        dict(_dt=1.0, _flow=0.8, _gamma=0.5, _number_of_sources=2, _source_fuel=60, _random_seed=14),
        [(R, -1, None), (S, 40)],
    ),
    (
        "three_by_one_ring1_only",
        water(3, 1),
        dict(_dt=1.0, _flow=2.0, _gamma=0.3, _max_contamination_value=1, _number_of_sources=1,
             _source_fuel=20, _random_seed=15),
        [(R, -1, None), (S, 20)],
    ),
    (
        "two_by_two_gives_up",
        water(2, 2),
        dict(_dt=1.0, _flow=2.0, _gamma=0.3, _max_contamination_value=1, _number_of_sources=1,
             _source_fuel=20, _random_seed=16),
        [(R, -1, None), (S, 20)],
    ),
    (
        "single_water_cell",
        single_water(),
        dict(_dt=1.0, _flow=1.0, _number_of_sources=3, _max_contamination_value=2, _source_fuel=30,
             _random_seed=17),
        [(R, -1, None), (S, 20)],
    ),
    (
        "triangular_small_and_zero_sources",
        water(5, 5),
        dict(_triangular=True, _number_of_sources=0, _random_seed=18),
        [(R, -1, None), (S, 5)],
    ),
    (
        "random_field_zero_sources",
        islands_12x10(),
        dict(_number_of_sources=0, _random_seed=19),
        [(R, -1, None), (S, 5), (R, 4, None)],
    ),
    (
        "triangular_5x5_center",
        water(5, 5),
        dict(_triangular=True, _number_of_sources=1, _dt=1.0, _flow=1.0, _gamma=0.4, _source_fuel=30,
             _random_seed=20),
        [(R, 1, [[2], [2]]), (S, 30)],
    ),
    (
        "triangular_narrow",
        water(2, 9),
        dict(_triangular=True, _number_of_sources=1, _dt=1.0, _flow=1.0, _source_fuel=30, _random_seed=21),
        [(R, -1, None), (S, 20)],
    ),
    (
        "errors_then_episode",
        islands_12x10(),
        dict(_number_of_sources=2, _source_fuel=50, _dt=1.0, _flow=1.0, _random_seed=22),
        [
            (R, -1, np.zeros((3, 2), dtype=np.int32)),
            (S, 1),
            (R, 6, [[12, 0], [0, 0]]),
            (R, -1, [[4, 0], [5, 0]]),
            (R, -1, [[-1, 0], [0, 0]]),
            (R, -1, [[0, 0], [0, 10]]),
            (R, -1, [[0, 1], [0, 1]]),
            (S, 10),
            (R, 8, [[0, 4], [0, 5]]),
            (S, 10),
            (R, 9, [[0, 4, 1], [0, 5, 1]]),
            (S, 5),
        ],
    ),
    (
        "no_water_map",
        no_water(),
        dict(_number_of_sources=2, _random_seed=23),
        [(R, -1, None), (S, 1), (R, -1, [[1, 1], [1, 1]]), (S, 1)],
    ),
    (
        "no_water_map_zero_sources",
        no_water(),
        dict(_number_of_sources=0, _random_seed=28),
        [(R, -1, None), (S, 2), (R, -1, None)],
    ),
    (
        # a2 is drawn over the x range [0, -1]: the span wraps to the whole 32-bit range and takes one output
        "empty_map_zero_sources",
        np.zeros((0, 3), dtype=np.int32),
        dict(_number_of_sources=0, _random_seed=29),
        [(R, -1, None), (S, 2), (R, -1, None), (R, 3, None)],
    ),
    (
        "empty_point_matrices_mean_random",
        odd_7x9(),
        dict(_number_of_sources=2, _dt=1.0, _flow=1.0, _source_fuel=40, _random_seed=24),
        [(R, -1, np.zeros((0, 5), dtype=np.int32)), (S, 10), (R, -1, np.zeros((2, 0), dtype=np.int32)),
         (S, 10)],
    ),
    (
        "nan_dt_removes_everything",
        water(6, 6),
        dict(_dt=float("nan"), _number_of_sources=3, _random_seed=25),
        [(R, -1, None), (S, 3)],
    ),
    (
        "infinite_gamma",
        water(6, 6),
        dict(_gamma=float("inf"), _dt=1.0, _flow=2.0, _number_of_sources=2, _source_fuel=20, _random_seed=26),
        [(R, -1, None), (S, 5)],
    ),
    (
        # the particle next to source 0 drifts by exactly 2**32 cells: that does not fit in 32 bits,
        # so it leaves the map instead of wrapping round to its old cell
        "drift_past_32_bits",
        water(5, 5),
        dict(_triangular=True, _kw=0.0, _gamma=0.0, _dt=4294967296.0, _flow=0.0, _number_of_sources=2,
             _random_seed=27),
        [(R, -1, [[2, 3], [2, 2]]), (S, 2)],
    ),
]


# ---------------------------------------------------------------- random scenarios


def random_scenario(seed: int):
    rs = np.random.RandomState(seed)
    rows, cols = int(rs.randint(1, 15)), int(rs.randint(1, 15))
    land = rs.choice([0.0, 0.15, 0.35])
    grid = (rs.rand(rows, cols) >= land).astype(np.int32)
    odd = rs.rand(rows, cols)
    grid[odd < 0.04] = 2
    grid[odd > 0.97] = -1
    cap = int(rs.choice([0, 1, 2, 5]))
    args = dict(
        _dt=float(rs.choice([10.0, 1.0, 0.5, 0.0, 3.0], p=[0.25, 0.3, 0.2, 0.05, 0.2])),
        _kw=float(rs.choice([0.0, 0.5, 2.0])),
        _kc=float(rs.choice([0.0, 1.0, 3.0])),
        _gamma=float(rs.choice([0.0, 0.5, 1.0, 3.0, 20.0])),
        _flow=float(rs.choice([50.0, 0.5, 3.0, 0.0, 1.7], p=[0.2, 0.25, 0.25, 0.05, 0.25])),
        _number_of_sources=int(rs.choice([0, 1, 2, 3], p=[0.1, 0.3, 0.3, 0.3])),
        _max_contamination_value=cap,
        _source_fuel=int(rs.randint(0, 40 if cap == 0 else 160)),
        _random_seed=int(rs.randint(-(2**31), 2**31 - 1)),
        _triangular=bool(rs.rand() < 0.5),
    )
    water_cells = np.argwhere(grid == 1)
    script = []
    for _ in range(int(rs.randint(1, 4))):
        reset_seed = -1 if rs.rand() < 0.5 else int(rs.randint(-1000, 100000))
        points = None
        if len(water_cells) and args["_number_of_sources"] and rs.rand() < 0.5:
            picks = water_cells[rs.randint(0, len(water_cells), args["_number_of_sources"])]
            points = picks.T.astype(np.int32)
        script.append((R, reset_seed, points))
        script.append((S, int(rs.randint(5, 30))))
    return (f"random_{seed}", grid, args, script)


SCENARIOS += [random_scenario(seed) for seed in range(1001, 1031)]


# ---------------------------------------------------------------- running both sides


def call(fn):
    try:
        fn()
    except (RuntimeError, ModelError) as error:
        return str(error)
    return None


def assert_same_state(sim, model, where: str) -> None:
    assert np.array_equal(sim.contamination_position, model.contamination_position), where
    assert np.array_equal(sim.density, model.density), where
    assert np.array_equal(sim.wind_speed, model.wind_speed), where
    assert np.array_equal(sim.u, model.u), where
    assert np.array_equal(sim.v, model.v), where
    assert np.array_equal(sim.x, model.x), where
    assert np.array_equal(sim.y, model.y), where
    if model.has_episode:
        assert np.array_equal(sim.source_points, model.source_points), where
    for gaussian in (True, False):
        # a cap of 0 makes the quotients inf or nan; both sides must still agree
        module_out = sim.get_normalized_density(gaussian=gaussian)
        model_out = model.get_normalized_density(gaussian)
        assert np.array_equal(module_out, model_out, equal_nan=True), f"{where}, gaussian={gaussian}"


def assert_same_lines(capfd, model, since: int, where: str) -> int:
    lines = capfd.readouterr().out.splitlines()
    assert lines == model.printed[since:], where
    return len(model.printed)


@pytest.mark.parametrize("name, grid, args, script", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_module_matches_model(name, grid, args, script, capfd):
    args = dict(args)
    args.setdefault("_random_seed", 7)
    sim = kalvora.kalvora(grid, **args)
    model = ReferenceSimulator(
        grid,
        args.get("_dt", 10.0),
        args.get("_kw", 0.5),
        args.get("_kc", 1.0),
        args.get("_gamma", 1.0),
        args.get("_flow", 50.0),
        args.get("_number_of_sources", 3),
        args.get("_max_contamination_value", 5),
        args.get("_source_fuel", 1000),
        args["_random_seed"],
        args.get("_triangular", False),
    )
    seen = assert_same_lines(capfd, model, 0, "construction")
    assert_same_state(sim, model, "construction")

    steps_done = 0
    for number, action in enumerate(script):
        if action[0] == R:
            _, seed, points = action
            where = f"action {number}: reset({seed}, {points!r})"
            if points is None:
                module_error = call(lambda: sim.reset(_seed=seed))
            else:
                module_error = call(lambda: sim.reset(_seed=seed, _source_points_pos=points))
            model_error = call(lambda: model.reset(seed, points))
            assert module_error == model_error, where
            seen = assert_same_lines(capfd, model, seen, where)
            assert_same_state(sim, model, where)
        else:
            for _ in range(action[1]):
                steps_done += 1
                where = f"action {number}: step {steps_done}"
                module_error = call(sim.step)
                model_error = call(model.step)
                assert module_error == model_error, where
                seen = assert_same_lines(capfd, model, seen, where)
                assert_same_state(sim, model, where)


def test_model_long_double_is_the_x87_type_and_pi_is_nearest():
    # the random current field divides pi by two of its draws in 80-bit long double; the model can only
    # repeat that when numpy's longdouble is that type and the constant is the long double nearest pi
    from reference_model import PI_LONG

    assert np.finfo(np.longdouble).nmant == 63
    assert int(np.ldexp(PI_LONG, 62)) == 0xC90FDAA22168C235
