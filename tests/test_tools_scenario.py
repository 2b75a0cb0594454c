"""Scenarios: TOML in and out, defaults, and the checks that keep bad values away from the simulator."""

from __future__ import annotations

import numpy as np
import pytest

from kalvora_tools.scenario import Scenario, ScenarioError, default_scenario


def test_toml_round_trip_keeps_every_field():
    scenario = Scenario(
        map="strait", dt=2.5, kw=0.25, kc=0.75, gamma=1e-05, flow=12.0, number_of_sources=2,
        max_contamination_value=7, source_fuel=300, triangular=True, sources=[(60, 10), (70, 200)],
        seed=123, steps=42,
    )
    again = Scenario.from_toml(scenario.to_toml())
    assert again == scenario
    assert again.keywords() == scenario.keywords()


def test_toml_round_trip_of_an_array_map():
    grid = np.array([[1, 0, 1], [1, 1, 0]], dtype=np.int32)
    again = Scenario.from_toml(Scenario(map=grid, steps=3).to_toml())
    assert isinstance(again.map, np.ndarray)
    assert np.array_equal(again.map, grid) and again.map.dtype == np.int32
    assert again.to_dict() == Scenario(map=grid, steps=3).to_dict()


def test_save_and_load_resolve_a_relative_map_path_against_the_file(tmp_path, write_map):
    write_map("1,1,1\n1,1,1\n1,1,1\n", name="sea.csv")
    config = tmp_path / "runs" / "scenario.toml"
    config.parent.mkdir()
    config.write_text('map = "../sea.csv"\nseed = 4\n')
    scenario = Scenario.load(config)
    assert scenario.map_file() == config.parent / "../sea.csv"
    assert np.array_equal(scenario.grid(), np.ones((3, 3), dtype=np.int32))
    scenario.save(tmp_path / "copy.toml")
    assert Scenario.load(tmp_path / "copy.toml").to_dict() == scenario.to_dict()


def test_number_of_sources_follows_the_given_sources():
    assert Scenario().sources_count == 3
    assert Scenario(sources=[(1, 1)]).sources_count == 1
    assert Scenario(sources=[(1, 1)], number_of_sources=2).sources_count == 2
    assert Scenario.from_toml("sources = [[1, 2], [3, 4]]").keywords()["_number_of_sources"] == 2
    # reset takes a 2 x n matrix: row 0 x, row 1 y
    assert Scenario(sources=[(1, 2), (3, 4)]).source_matrix().tolist() == [[1, 3], [2, 4]]


def test_default_scenario_runs_inside_the_bay():
    scenario = default_scenario().validate()
    grid = scenario.grid()
    assert scenario.sources and all(grid[x, y] == 1 for x, y in scenario.sources)
    assert scenario.keywords()["_random_seed"] != -1, "the simulator must never pick its own seed"


@pytest.mark.parametrize(
    "toml, message",
    [
        ("colour = 3", "unknown scenario key 'colour'"),
        ('dt = "fast"', "dt 'fast' is not a duration"),
        ("dt = true", "dt must be a number"),
        ("steps = 2.5", "steps must be an integer"),
        ("number_of_sources = true", "number_of_sources must be an integer"),
        ("triangular = 1", "triangular must be true or false"),
        ("sources = [[1, 2, 3]]", "a source must be an \\[x, y\\] pair"),
        ("map = 7", "map must be a name, a path or a list of integer rows"),
        ("map = [[1, 0], [1]]", "map must be a name, a path or a list of integer rows"),
        ("dt = ", "not valid TOML"),
    ],
)
def test_bad_toml_values_are_named(toml, message):
    with pytest.raises(ScenarioError, match=message):
        Scenario.from_toml(toml)


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"dt": float("nan")}, "dt must be a finite number"),
        ({"flow": float("inf")}, "flow must be a finite number"),
        ({"max_contamination_value": 0}, "max_contamination_value must be an integer from 1"),
        ({"number_of_sources": 2**31}, "number_of_sources must be an integer from 1 to 2147483647"),
        ({"source_fuel": -1}, "source_fuel must be an integer from 0"),
        ({"seed": -1}, "seed must be an integer from 0 to 2147483647"),
        ({"steps": -3}, "steps must be an integer from 0 to 2147483647"),
        ({"map": "atlantis"}, "unknown map 'atlantis': not a built-in map"),
        ({"map": "no/such/map.csv"}, "map file 'no/such/map.csv' does not exist"),
        ({"map": np.zeros((2, 2, 2), dtype=np.int32)}, "two dimensions"),
    ],
    ids=lambda value: str(value)[:30],
)
def test_validate_rejects_values_the_simulator_would_misread(changes, message):
    with pytest.raises(ScenarioError, match=message):
        Scenario(**changes).validate()
