"""The single-drone search environment: Gymnasium's checker, seeding, rewards, bad arguments, rendering."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")

from gymnasium.utils.env_checker import check_env  # noqa: E402

from kalvora_tools import Scenario  # noqa: E402
from kalvora_tools.places import maps  # noqa: E402
from kalvora_tools.rl import ENV_ID, SpillSearchEnv  # noqa: E402
from kalvora_tools.rl.task import NEVER, SeaLayout, SearchSettings, resample  # noqa: E402
from kalvora_tools.rl.tracker import Tracker  # noqa: E402


def small_sea(x: int = 20, y: int = 24) -> np.ndarray:
    """Open water with a small island, so land and water both show in a window."""
    grid = np.ones((x, y), dtype=np.int32)
    grid[8:11, 10:13] = 0
    return grid


def play(env, seed: int, steps: int, action_seed: int = 0):
    """Resets with ``seed`` and takes ``steps`` seeded random actions; returns everything it saw."""
    rng = np.random.default_rng(action_seed)
    obs, info = env.reset(seed=seed)
    trace = [(obs, info)]
    for _ in range(steps):
        obs, reward, terminated, truncated, info = env.step(int(rng.integers(env.action_space.n)))
        trace.append((obs, reward, terminated, truncated, info))
        if terminated or truncated:
            break
    return trace


def assert_same(a, b) -> None:
    if isinstance(a, dict):
        assert a.keys() == b.keys()
        for key in a:
            assert_same(a[key], b[key])
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b)
        for left, right in zip(a, b):
            assert_same(left, right)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert a.tobytes() == b.tobytes()
    else:
        assert type(a) is type(b) and a == b


@pytest.mark.parametrize("render_mode", [None, "rgb_array"])
def test_gymnasium_checker_passes(render_mode):
    # made through gym.make, so the checker can build the environment in every render mode
    env = gym.make(ENV_ID, scenario="cove", render_mode=render_mode)
    check_env(env.unwrapped, skip_render_check=False)


def test_make_by_id_and_by_module_form():
    env = gym.make(ENV_ID)
    assert env.spec.max_episode_steps == 200
    assert isinstance(env.unwrapped, SpillSearchEnv)
    other = gym.make("kalvora_tools.rl:kalvora_tools/SpillSearch-v0", reward="coverage", scenario="cove")
    assert other.unwrapped.settings.reward == "coverage"


def test_a_seed_repeats_the_episode_bit_for_bit_and_another_seed_differs():
    env = SpillSearchEnv("cove")
    first = play(env, seed=3, steps=40)
    # the first episode used up fuel; the repeat must still start from the whole budget
    again = play(env, seed=3, steps=40)
    assert_same(first, again)
    fresh = play(SpillSearchEnv("cove"), seed=3, steps=40)
    assert_same(first, fresh)
    other = play(env, seed=4, steps=40)
    assert first[0][1]["sim_seed"] != other[0][1]["sim_seed"]


def test_every_episode_starts_with_the_whole_fuel_budget():
    _native = pytest.importorskip("kalvora_tools._native")
    env = SpillSearchEnv(Scenario(map="cove", source_fuel=300))
    env.reset(seed=0)
    for _ in range(20):
        env.step(0)
    assert _native.status_many([env.simulator])[0, 1] == 0
    env.reset()
    assert _native.status_many([env.simulator])[0, 1] == 300


def test_running_episodes_prints_nothing(capfd):
    env = SpillSearchEnv("bay", render_mode="rgb_array")
    for seed in range(3):
        play(env, seed=seed, steps=30)
        env.render()
    assert capfd.readouterr().out == ""


def test_scenario_forms_give_the_same_map(tmp_path):
    grid = maps.load("cove")
    file = tmp_path / "cove.csv"
    file.write_text(maps.path("cove").read_text())
    envs = [SpillSearchEnv("cove"), SpillSearchEnv(grid), SpillSearchEnv(Scenario(map="cove")), SpillSearchEnv(str(file))]
    for env in envs:
        assert np.array_equal(env.layout.grid, grid)
    assert_same(play(envs[0], seed=1, steps=10), play(envs[1], seed=1, steps=10))


def test_given_sources_are_used():
    env = SpillSearchEnv(small_sea(), sources=[(3, 4), (15, 20)])
    env.reset(seed=0)
    assert env.simulator.source_points.T.tolist() == [[3, 4], [15, 20]]
    scenario_sources = SpillSearchEnv(Scenario(map=small_sea(), sources=[(5, 5)]))
    scenario_sources.reset(seed=0)
    assert scenario_sources.simulator.source_points.T.tolist() == [[5, 5]]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"reward": "speed"}, "unknown reward 'speed'"),
        ({"sensor_radius": -1}, "sensor_radius must be an integer of 0 or more"),
        ({"drone_speed": 0}, "drone_speed must be an integer of 1 or more"),
        ({"moves": 6}, "moves must be 8 or 4"),
        ({"revisit_after": 0}, "revisit_after must be an integer of 1 or more"),
        ({"step_cost": float("nan")}, "step_cost must be a finite number"),
        ({"horizon": 0}, "horizon must be an integer of 1 or more"),
        ({"scenario": np.zeros((6, 6), dtype=np.int32)}, "has no water cell"),
        ({"scenario": small_sea(), "sources": [(9, 11)]}, "source 9,11 lies on land"),
        ({"scenario": small_sea(), "sources": [(20, 0)]}, "source 20,0 lies outside the 20 x 24 map"),
        ({"scenario": small_sea(), "sources": []}, "sources is empty"),
        ({"scenario": "atlantis"}, "unknown map 'atlantis'"),
        ({"render_mode": "human"}, "render_mode must be None or 'rgb_array'"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_bad_arguments_fail_at_construction(kwargs, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        SpillSearchEnv(**kwargs)


# Actions the space does not contain: truncating them to an integer would take a move nobody chose.
NOT_ACTIONS = [5, -1, 1.5, 1.9, 2.0, "3", np.float32(2.0), np.float64(1.0), np.array([1]), None]


@pytest.mark.parametrize("action", NOT_ACTIONS, ids=repr)
def test_action_outside_the_space_is_refused(action):
    env = SpillSearchEnv("cove", moves=4)
    assert env.action_space.n == 5
    env.reset(seed=0)
    with pytest.raises(ValueError, match=r"action must be an integer in \[0, 4\]"):
        env.step(action)
    assert env._state["t"][0] == 0  # nothing moved


@pytest.mark.parametrize("action", [3, np.int64(3), np.int32(3), np.uint8(3), np.array(3)], ids=repr)
def test_integer_actions_of_any_kind_are_taken(action):
    env = SpillSearchEnv("cove", moves=4)
    env.reset(seed=0)
    reference = SpillSearchEnv("cove", moves=4)
    reference.reset(seed=0)
    assert_same(env.step(action), reference.step(3))


def test_observation_layout_and_bounds():
    env = SpillSearchEnv(small_sea(), sources=[(4, 4)], sensor_radius=2, global_size=8, launch_radius=0)
    obs, _ = env.reset(seed=0)
    assert obs["local"].shape == (4, 5, 5) and obs["global"].shape == (3, 8, 8) and obs["agent"].shape == (3,)
    for value in obs.values():
        assert value.dtype == np.float32 and value.min() >= 0.0 and value.max() <= 1.0
    # launched on the source: the window is centred on it, all inside the map, all water
    x, y = env._state["pos"][0, 0]
    assert (x, y) == (4, 4)
    assert obs["local"][2].sum() == 0 and obs["local"][1].sum() == 0
    assert obs["local"][0, 2, 2] > 0  # the source's own cell holds the first particle
    assert obs["agent"][2] == 1.0
    obs, *_ = env.step(0)
    assert obs["agent"][2] == np.float32(199 / 200)


@pytest.mark.parametrize("scenario, global_size", [("cove", 32), ("cove", 7), (small_sea(), 32), (small_sea(), 20)])
def test_global_view_kept_look_by_look_equals_block_means_of_the_belief(scenario, global_size):
    # the global channels are updated from each window; they must match a fresh resampling of the maps
    env = SpillSearchEnv(scenario, global_size=global_size, sensor_radius=2, launch_radius=3)
    obs, _ = env.reset(seed=2)
    rng = np.random.default_rng(0)
    for _ in range(60):
        obs, *_ = env.step(int(rng.integers(9)))
    state = env._state
    belief = resample(np.clip(state["belief"][0], 0.0, 1.0), global_size)[0]
    visited = resample((state["seen_at"][0] > NEVER).astype(np.float64), global_size)[0]
    assert visited.max() > 0 and belief.max() > 0
    np.testing.assert_allclose(obs["global"][0], belief, rtol=0, atol=1e-6)
    np.testing.assert_allclose(obs["global"][1], visited, rtol=0, atol=1e-6)
    land = resample((env.layout.grid != 1).astype(np.float64)[None], global_size)[0]
    np.testing.assert_allclose(obs["global"][2], land, rtol=0, atol=1e-6)


def sea_tracker(**settings) -> Tracker:
    """A tracker of one drone over a 20 x 24 all-water map, sensor radius 1, at cell (5, 5)."""
    grid = np.ones((20, 24), dtype=np.int32)
    chosen = SearchSettings(sensor_radius=1, **settings)
    tracker = Tracker(SeaLayout.build(grid, [(1, 1)], chosen), chosen, 1)
    tracker.start(np.zeros(1, dtype=np.intp), np.array([[[5, 5]]]), np.zeros((1, 20, 24)))
    return tracker


def spill(*cells: tuple[int, int], value: float = 0.5) -> np.ndarray:
    density = np.zeros((1, 20, 24))
    for x, y in cells:
        density[0, x, y] = value
    return density


def test_detect_counts_a_cell_again_only_after_revisit_after_steps_out_of_sight():
    tracker = sea_tracker(revisit_after=3)
    rows = np.zeros(1, dtype=np.intp)
    density = spill((4, 4), (5, 6), (6, 5), (12, 12))  # three in the 3 x 3 window, one far away
    found = []
    for cell in [(5, 5), (5, 5), (15, 15), (5, 5), (15, 15), (15, 15), (15, 15), (5, 5)]:
        tracker.pos[0, 0] = cell
        tracker.move(np.array([[0]]))
        found.append(int(tracker.sense(rows, density)[0]))
    # seen contaminated at steps 1 and 2: back at step 4 is too soon (and restarts the clock), step 8 counts
    assert found == [3, 0, 0, 0, 0, 0, 0, 3]
    reward = tracker.team_reward(np.array([3]), tracker.error.copy())
    assert reward[0] == pytest.approx(3 / 9 - 0.001)


@pytest.mark.parametrize("revisit_after", [2, 3, 20])
@pytest.mark.parametrize("gap", [-1, 0], ids=["one step early", "exactly revisit_after"])
def test_detect_revisit_window_boundary(revisit_after, gap):
    """A cell seen contaminated at step 1 counts again when seen ``revisit_after`` steps later, not a step
    sooner; the age channel and coverage keep the same boundary."""
    tracker = sea_tracker(revisit_after=revisit_after)
    rows = np.zeros(1, dtype=np.intp)
    density = spill((4, 4), (5, 6), (6, 5))
    tracker.move(np.array([[0]]))
    assert tracker.sense(rows, density)[0] == 3
    tracker.pos[0, 0] = (15, 15)  # out of sight, so only the first look set the clock
    for _ in range(revisit_after + gap - 1):
        tracker.move(np.array([[0]]))
        assert tracker.sense(rows, density)[0] == 0
        assert tracker.coverage[0] == (1.0 if tracker.t[0] - 1 < revisit_after else 0.0)
    tracker.pos[0, 0] = (5, 5)
    tracker.move(np.array([[0]]))
    elapsed = revisit_after + gap
    assert tracker.t[0] - 1 == elapsed
    assert tracker.sense(rows, density)[0] == (3 if gap == 0 else 0)
    assert tracker.local[0, 0, 3, 1, 1] == np.float32(elapsed / revisit_after)


def test_coverage_and_belief_error():
    tracker = sea_tracker(reward="coverage", revisit_after=2)
    rows = np.zeros(1, dtype=np.intp)
    density = spill((4, 4), (12, 12), (13, 13), (14, 14), value=0.25)
    tracker.move(np.array([[0]]))
    error_before = tracker.error.copy()
    tracker.sense(rows, density)
    assert tracker.coverage[0] == 0.25
    assert tracker.error[0] == 0.75  # the three cells not seen
    assert error_before[0] == 0.0
    assert tracker.team_reward(np.array([1]), error_before)[0] == pytest.approx(0.25 - 0.001)
    # the belief keeps the last value seen; the seen cell goes stale after revisit_after steps
    assert tracker.belief[0, 0, 4, 4] == 0.25 and tracker.seen_at[0, 0, 4, 4] == 1
    assert tracker.seen_at[0, 0, 12, 12] == NEVER
    tracker.move(np.array([[5]]))  # south, away from (4, 4)
    tracker.move(np.array([[5]]))
    tracker.sense(rows, density)
    assert tracker.coverage[0] == 0.0


def test_map_error_reward_is_the_decrease_of_the_belief_error():
    tracker = sea_tracker(reward="map_error")
    rows = np.zeros(1, dtype=np.intp)
    density = spill((4, 4), (5, 5), (13, 13), value=0.5)
    tracker.move(np.array([[0]]))
    before = np.array([1.5])
    tracker.sense(rows, density)
    assert tracker.error[0] == 0.5
    assert tracker.team_reward(np.array([0]), before)[0] == pytest.approx(1.0 / 9 - 0.001)


@pytest.mark.parametrize("action, cell, refused", [(1, (0, 3), True), (3, (0, 4), False), (8, (0, 3), True), (5, (1, 3), False)])
def test_moves_off_the_map_are_refused(action, cell, refused):
    grid = np.ones((20, 24), dtype=np.int32)
    layout = SeaLayout.build(grid, [(1, 1)], SearchSettings())
    tracker = Tracker(layout, SearchSettings(), 1)
    tracker.pos[:] = (0, 3)
    assert tracker.move(np.array([[action]]))[0, 0] == refused
    assert tuple(tracker.pos[0, 0]) == cell


def test_refused_move_costs_the_penalty():
    env = SpillSearchEnv(small_sea(), sources=[(0, 0)], launch_radius=0, off_map_penalty=0.25, step_cost=0.0, reward="coverage")
    env.reset(seed=0)
    _, stay, *_ = env.step(0)
    _, refused, *_ = env.step(1)  # north from row 0
    assert stay - refused == pytest.approx(0.25, abs=0.05)
    assert tuple(env._state["pos"][0, 0]) == (0, 0)


def test_drone_speed_moves_several_cells():
    env = SpillSearchEnv(small_sea(), sources=[(10, 5)], launch_radius=0, drone_speed=3)
    env.reset(seed=0)
    env.step(3)  # east
    assert tuple(env._state["pos"][0, 0]) == (10, 8)


def test_render_shows_the_drone_and_its_window():
    env = SpillSearchEnv("cove", render_mode="rgb_array", launch_radius=0, sources=[(50, 50)])
    env.reset(seed=0)
    frame = env.render()
    assert frame.dtype == np.uint8 and frame.shape == (400, 400, 3)  # 4 pixels a cell on a 100-cell map
    assert (frame[200:204, 200:204] == (214, 39, 40)).all()
    assert (frame[188, 188:216] == 255).all()  # the window's top edge, 3 cells above the drone
    with pytest.warns(UserWarning, match="without a render_mode"):
        assert SpillSearchEnv("cove").render() is None


def test_missing_extra_names_it():
    code = "import sys; sys.modules['gymnasium'] = None\nimport kalvora_tools.rl"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    assert "pip install 'kalvora[rl]'" in done.stderr


def test_sim_steps_per_action_advance_the_simulator():
    _native = pytest.importorskip("kalvora_tools._native")
    env = SpillSearchEnv("cove", sim_steps_per_action=3)
    env.reset(seed=0)
    env.step(0)
    env.step(0)
    assert _native.status_many([env.simulator])[0, 2] == 6


def documented_defaults(text: str) -> dict[str, str]:
    """``name``: default, from the rows of the docstring's argument table."""
    found = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0].startswith("``"):
            names = [name.strip().strip("`") for name in cells[0].split(",")]
            values = [value.strip().strip("`") for value in cells[1].split(", ")]
            found.update(zip(names, values))
    return found


def test_docstring_readme_and_registration_agree():
    import inspect
    import re
    from pathlib import Path

    from kalvora_tools import rl
    from kalvora_tools.rl.task import REWARDS

    defaults = {field: repr(value) for field, value in vars(SearchSettings()).items()}
    table = documented_defaults(inspect.getdoc(SpillSearchEnv) or "")
    assert table.pop("scenario") == '"bay"' and table.pop("sources") == "None"
    assert {name: value.strip('"') for name, value in table.items()} == {
        name: value.strip("'") for name, value in defaults.items() if name != "collision_penalty"
    }
    # the RL guide holds the tables that the README links to
    readme = (Path(__file__).resolve().parents[1] / "docs" / "guide" / "rl.md").read_text()
    written = dict(re.findall(r"`(\w+)` \((\d[\d.]*)\)", readme)) | dict(re.findall(r"`(\w+)=(\d[\d.]*)`", readme))
    for name in ("step_cost", "off_map_penalty", "threshold", "revisit_after", "launch_radius"):
        assert written[name] == defaults[name], name
    for text in (readme, inspect.getdoc(SpillSearchEnv) or ""):
        assert set(re.findall(r"\| `+(\w+)`+ \(default\)", text)) == {REWARDS[0]}
        assert all(f"`{name}`" in text for name in REWARDS)
    spec = gym.spec(ENV_ID)
    assert spec.max_episode_steps == SearchSettings().horizon
    assert spec.entry_point == "kalvora_tools.rl.env:SpillSearchEnv" and rl.SpillSearchEnv is SpillSearchEnv
    assert spec.vector_entry_point == "kalvora_tools.rl.vector:SpillSearchVectorEnv"
    assert {"SpillSearchEnv", "SpillSearchVectorEnv", "SpillSearchSwarm", "parallel_env", "ENV_ID"} <= set(rl.__all__)
    assert type(rl.parallel_env(n_drones=2, scenario="cove")) is rl.SpillSearchSwarm
    assert type(gym.make_vec(ENV_ID, num_envs=2, scenario="cove").unwrapped) is rl.SpillSearchVectorEnv
