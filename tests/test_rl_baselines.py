"""Baselines of the search task: the scripted policies' moves and sweeps, scoring, and the shipped PPO weights."""

from __future__ import annotations

import importlib.util
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("gymnasium")

from gymnasium.vector import AutoresetMode  # noqa: E402

from kalvora_tools.install import install_hint  # noqa: E402
from kalvora_tools.rl import SpillSearchEnv  # noqa: E402
from kalvora_tools.rl.baselines import GreedyBelief, LawnMower, RandomPolicy, Task, episode_returns  # noqa: E402
from kalvora_tools.rl.baselines.scripted import _STEPS as STEPS  # noqa: E402
from kalvora_tools.rl.vector import SpillSearchVectorEnv  # noqa: E402

HAVE_TRAINING = importlib.util.find_spec("torch") is not None and importlib.util.find_spec("stable_baselines3") is not None
needs_training = pytest.mark.skipif(not HAVE_TRAINING, reason="needs PyTorch and Stable-Baselines3 (the rl-train extra)")


def open_sea(x: int = 30, y: int = 34) -> np.ndarray:
    grid = np.ones((x, y), dtype=np.int32)
    grid[12:15, 20:23] = 0  # a small island, which drones fly over
    return grid


def blank(task: Task, n: int = 1, g: int = 8) -> dict[str, np.ndarray]:
    """A batch of observations with nothing seen, the drones in the map's corner (0, 0)."""
    w = 2 * task.sensor_radius + 1
    local = np.zeros((n, 4, w, w), dtype=np.float32)
    local[:, 3] = 1.0
    agent = np.zeros((n, 3), dtype=np.float32)
    agent[:, 2] = 0.5
    return {"local": local, "global": np.zeros((n, 3, g, g), dtype=np.float32), "agent": agent}


def at(task: Task, obs: dict[str, np.ndarray], cell: tuple[int, int]) -> dict[str, np.ndarray]:
    obs["agent"][:, 0] = cell[0] / (task.map_shape[0] - 1)
    obs["agent"][:, 1] = cell[1] / (task.map_shape[1] - 1)
    return obs


# -- the shared pieces: where a drone is and which action heads where ------------------------------


@pytest.mark.parametrize(
    ("n_actions", "target", "action"),
    [
        (9, (10, 10), 0),
        (9, (4, 10), 1),  # north is x - 1
        (9, (4, 15), 2),
        (9, (10, 15), 3),
        (9, (15, 15), 4),
        (9, (15, 10), 5),
        (9, (15, 4), 6),
        (9, (10, 4), 7),
        (9, (4, 4), 8),
        (5, (4, 12), 1),  # four moves: the longer leg first
        (5, (8, 15), 2),
        (5, (15, 10), 3),
        (5, (11, 2), 4),
    ],
)
def test_toward_heads_for_the_target(n_actions, target, action):
    task = Task((20, 20), n_actions=n_actions)
    assert task.toward(np.array([[10, 10]]), np.array([target])).tolist() == [action]


@pytest.mark.parametrize(("source", "moves"), [((0, 0), 8), ((29, 33), 8), ((17, 5), 4)])
def test_cells_and_moves_agree_with_the_environment(source, moves):
    # the drone starts on the source; every action then lands where Task says it would
    env = SpillSearchEnv(open_sea(), sources=[source], launch_radius=0, moves=moves)
    task = Task.of(env)
    obs, _ = env.reset(seed=1)
    here = task.cells({"agent": obs["agent"][None]})
    assert here.tolist() == [list(source)]
    for step in STEPS[task.n_actions]:
        target = np.clip(here + step, 0, np.array(task.map_shape) - 1)
        obs, *_ = env.step(int(task.toward(here, target)[0]))
        here = task.cells({"agent": obs["agent"][None]})
        assert here.tolist() == target.tolist()


def test_task_rejects_an_unknown_action_count():
    with pytest.raises(ValueError, match="9 or 5"):
        Task((10, 10), n_actions=7)


# -- the lawn-mower sweep ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("shape", "start", "reach", "radius"),
    [((180, 180), (90, 90), 20, 3), ((180, 180), (2, 177), 20, 3), ((30, 34), (15, 17), 40, 2), ((9, 9), (4, 4), 0, 1)],
    ids=["open", "corner", "whole-map", "one-cell"],
)
def test_sweep_plan_sees_its_whole_square(shape, start, reach, radius):
    task = Task(shape, sensor_radius=radius)
    points = LawnMower(task, reach).plan(np.array(start))
    assert ((points >= 0) & (points < np.array(shape))).all()
    # the drone flies straight between consecutive waypoints; its windows must cover the square
    seen = np.zeros(shape, dtype=bool)
    for a, b in zip(points, np.roll(points, -1, axis=0)):
        steps = int(np.abs(b - a).max())
        for k in range(steps + 1):
            x, y = a + np.rint((b - a) * k / max(steps, 1)).astype(int)
            seen[max(x - radius, 0) : x + radius + 1, max(y - radius, 0) : y + radius + 1] = True
    top, left = max(start[0] - reach, 0), max(start[1] - reach, 0)
    assert seen[top : start[0] + reach + 1, left : start[1] + reach + 1].all()


def test_sweep_rejects_a_negative_reach():
    with pytest.raises(ValueError, match="reach"):
        LawnMower(Task((10, 10)), reach=-1)


@pytest.mark.parametrize("policy", ["sweep", "greedy"])
@pytest.mark.parametrize("source", [(0, 0), (29, 33), (15, 2)], ids=["corner", "far-corner", "edge"])
def test_policies_never_leave_the_map(policy, source):
    # a refused move costs off_map_penalty, so every reward stays above -step_cost
    env = SpillSearchEnv(open_sea(), sources=[source], launch_radius=0, horizon=120)
    make = LawnMower.for_env if policy == "sweep" else GreedyBelief.for_env
    act = make(env)
    obs, _ = env.reset(seed=3)
    rewards, done = [], False
    while not done:
        obs, reward, terminated, truncated, _ = env.step(act(obs))
        rewards.append(reward)
        done = terminated or truncated
    assert min(rewards) >= -env.settings.step_cost - 1e-12


def test_sweep_visits_its_square_and_restarts_with_each_episode():
    task = Task((30, 34), sensor_radius=3)
    sweep = LawnMower(task, reach=6)
    obs = at(task, blank(task), (15, 17))
    obs["agent"][:, 2] = 1.0  # the first observation of an episode
    visited = []
    for _ in range(80):
        here = task.cells(obs)[0]
        visited.append(here)
        here = np.clip(here + STEPS[9][sweep(obs)[0]], 0, [29, 33])
        obs = at(task, blank(task), tuple(here))
    cells = np.array(visited)
    assert cells[:, 0].min() <= 15 - 6 + 3 and cells[:, 0].max() >= 15 + 6 - 3
    assert cells[:, 1].min() == 11 and cells[:, 1].max() == 23
    # a new episode elsewhere: the sweep plans its square around the new start
    obs = at(task, blank(task), (2, 2))
    obs["agent"][:, 2] = 1.0
    sweep(obs)
    assert (np.abs(sweep.waypoints[0] - [2, 2]).max(axis=1) <= 6 + 3).all()


# -- the greedy walk ----------------------------------------------------------------------------------


@pytest.fixture
def task() -> Task:
    return Task((32, 32), sensor_radius=2)


def test_greedy_goes_for_the_densest_cell_not_seen_lately(task):
    obs = at(task, blank(task), (16, 16))
    obs["local"][0, 0, 0, 4] = 0.9  # north-east corner of the window, seen long ago
    obs["local"][0, 0, 4, 0] = 1.0  # denser, south-west, but just seen
    obs["local"][0, 3, 4, 0] = 0.05
    assert GreedyBelief(task)(obs) == 2


def test_greedy_heads_for_the_highest_belief_block_outside_its_own(task):
    obs = at(task, blank(task), (2, 2))  # block (0, 0) of 8 x 8
    obs["global"][0, 0, 0, 0] = 1.0  # its own block does not count
    obs["global"][0, 0, 7, 0] = 0.3
    obs["global"][0, 0, 1, 6] = 0.2
    assert GreedyBelief(task)(obs) == 5  # south: block (7, 0) is centred on cell (30, 2)


def test_greedy_explores_the_nearest_unvisited_water_block(task):
    obs = at(task, blank(task), (2, 2))
    obs["global"][0, 1] = 1.0
    obs["global"][0, 1, 0, 5] = 0.0  # unvisited, east
    obs["global"][0, 1, 0, 1] = 0.0  # unvisited, nearer, but all land
    obs["global"][0, 2, 0, 1] = 1.0
    assert GreedyBelief(task)(obs) == 3
    obs["global"][0, 1, 0, 5] = 1.0  # everything visited: it stays
    assert GreedyBelief(task)(obs) == 0


# -- whole episodes ---------------------------------------------------------------------------------


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
@pytest.mark.parametrize("make", [LawnMower.for_env, GreedyBelief.for_env], ids=["sweep", "greedy"])
def test_a_batch_acts_as_each_environment_alone(make, mode):
    # one policy object drives 3 environments through two episodes each: the returns equal those of
    # each environment played alone, so no memory leaks between environments or episodes
    settings = {"scenario": open_sea(), "horizon": 30}
    vec = SpillSearchVectorEnv(3, autoreset_mode=mode, **settings)
    act = make(vec)
    obs, _ = vec.reset(seed=7)
    batch = np.zeros((3, 2))
    episode = np.zeros(3, dtype=int)
    while (episode < 2).any():
        obs, rewards, terminated, truncated, _ = vec.step(act(obs))
        live = np.flatnonzero(episode < 2)  # (a reset step of NEXT_STEP pays nothing)
        batch[live, episode[live]] += rewards[live]
        episode += terminated | truncated
    single = SpillSearchEnv(**settings)
    alone = make(single)
    for env in range(3):
        for k in range(2):
            obs, _ = single.reset(seed=7 + env) if k == 0 else single.reset()
            total, done = 0.0, False
            while not done:
                obs, reward, terminated, truncated, _ = single.step(alone(obs))
                total, done = total + reward, terminated or truncated
            assert total == pytest.approx(batch[env, k], abs=1e-12)
    assert batch.std() > 0  # the episodes differ, so the check above could fail


def test_episode_returns_matches_single_episodes():
    settings = {"scenario": open_sea(), "horizon": 25}
    greedy = GreedyBelief(Task((30, 34)))
    returns = episode_returns(greedy, 3, seed=40, **settings)
    env = SpillSearchEnv(**settings)
    for i, expected in enumerate(returns):
        obs, _ = env.reset(seed=40 + i)
        total, done = 0.0, False
        while not done:
            obs, reward, terminated, truncated, _ = env.step(greedy(obs))
            total, done = total + reward, terminated or truncated
        assert total == pytest.approx(expected, abs=1e-12)
    with pytest.raises(ValueError, match="episodes"):
        episode_returns(greedy, 0)


@pytest.mark.slow
def test_scripted_policies_beat_random_on_the_default_task():
    env = SpillSearchVectorEnv(1)
    policies = {"random": RandomPolicy(9, seed=0), "sweep": LawnMower.for_env(env), "greedy": GreedyBelief.for_env(env)}
    results = {name: episode_returns(policy, 20).mean() for name, policy in policies.items()}
    assert results["greedy"] > results["sweep"] > results["random"], results


# -- PPO --------------------------------------------------------------------------------------------


def test_the_scripted_baselines_import_without_torch():
    code = "import sys, kalvora_tools.rl.baselines; print('torch' in sys.modules, 'stable_baselines3' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["False", "False"]


def test_ppo_without_its_extra_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    monkeypatch.delitem(sys.modules, "kalvora_tools.rl.baselines.ppo", raising=False)
    from kalvora_tools.rl.baselines import load_ppo

    with pytest.raises(ImportError) as error:
        load_ppo()
    # PyTorch's CPU build first, then the extra the way this kalvora was installed (no index serves it)
    assert "--index-url https://download.pytorch.org/whl/cpu" in str(error.value)
    assert str(error.value).endswith(f"then {install_hint('rl-train')}")


@needs_training
def test_shipped_ppo_beats_the_sweep():
    from kalvora_tools.rl.baselines import load_ppo

    ppo = load_ppo()
    env = SpillSearchVectorEnv(1)
    sweep = episode_returns(LawnMower.for_env(env), 20)
    trained = episode_returns(ppo, 20)
    assert trained.mean() > sweep.mean(), (trained.mean(), sweep.mean())


@needs_training
def test_saved_weights_load_into_the_same_policy(tmp_path):
    from kalvora_tools.rl.baselines import load_ppo
    from kalvora_tools.rl.baselines.ppo import hyperparameters, new_model, save_weights
    from kalvora_tools.rl.sb3 import SpillSearchSB3VecEnv

    train = SpillSearchSB3VecEnv(2, threads=1)
    model = new_model(train, hyperparameters(), seed=5)
    save_weights(model, tmp_path / "w.npz")
    loaded = load_ppo(tmp_path / "w.npz")
    obs = train.reset()
    for _ in range(5):
        expected, _ = model.predict(obs, deterministic=True)
        assert loaded(obs).tolist() == expected.tolist()
        one = {key: value[0] for key, value in obs.items()}
        assert loaded(one) == expected[0]
        obs, *_ = train.step(expected)
    train.close()
