"""The task's native step against its readable NumPy reference (``rl.tracker.Tracker`` on a freshly
built simulator), and the pristine copies that episodes start from."""

from __future__ import annotations

import numpy as np
import pytest

import kalvora

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from kalvora_tools import Scenario, _native  # noqa: E402
from kalvora_tools.rl import SpillSearchEnv  # noqa: E402
from kalvora_tools.rl.swarm import SpillSearchSwarm  # noqa: E402
from kalvora_tools.rl.task import Pristine, SeaLayout, draw_episode, new_simulator, simulator_status  # noqa: E402
from kalvora_tools.rl.tracker import Tracker  # noqa: E402


def small_sea() -> np.ndarray:
    """Open water with an island and a land strip on one edge, 20 x 24."""
    grid = np.ones((20, 24), dtype=np.int32)
    grid[8:11, 10:13] = 0
    grid[:, 22:] = 0
    return grid


def reference_run(env, actions: np.ndarray) -> list[tuple]:
    """What the environment's episode gives when the NumPy Tracker plays it on a new simulator:
    per step the observation parts (N drones), the rewards (N,), terminated, truncated and the info."""
    s, layout = env.settings, env.layout
    n = actions.shape[1]
    sim = new_simulator(layout, env._episode)
    tracker = Tracker(layout, s, 1, n, shared=getattr(env, "shared_belief", True))
    rows = np.zeros(1, dtype=np.intp)
    tracker.start(rows, env._episode.drones[None], sim.get_normalized_density(True)[None])
    water = float(layout.water.sum())

    def record(rewards, terminated, truncated):
        alive = int(simulator_status([sim])[0][0])
        info = (float(tracker.coverage[0]), float(tracker.error[0] / water), alive)
        return ({key: value[0] for key, value in tracker.observation().items()}, rewards, terminated, truncated, info)

    trace = [record(None, False, False)]
    for chosen in actions:
        refused = tracker.move(chosen.reshape(1, n))
        for _ in range(s.sim_steps_per_action):
            sim.step()
        error_before = tracker.error.copy()
        found = tracker.sense(rows, sim.get_normalized_density(True)[None])
        rewards = tracker.team_reward(found, error_before)[:, None] - s.off_map_penalty * refused
        rewards = rewards - s.collision_penalty * tracker.collisions()
        alive, fuel = simulator_status([sim])
        done = bool(alive[0] == 0 and fuel[0] <= 0)
        trace.append(record(rewards[0], done, bool(tracker.t[0] >= s.horizon)))
        if trace[-1][2] or trace[-1][3]:
            break
    return trace


def same(a: np.ndarray, b: np.ndarray) -> bool:
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def actions_for(n_actions: int, steps: int, n: int, seed: int) -> np.ndarray:
    """Seeded random actions, with runs of staying put and of one move, so drones both linger on a
    spill and leave and come back."""
    rng = np.random.default_rng(seed)
    chosen = rng.integers(0, n_actions, size=(steps, n))
    chosen[10:18] = 0
    chosen[18:22] = 1
    chosen[22:26] = 5 if n_actions == 9 else 3
    return chosen


SINGLE = [
    pytest.param("cove", {}, id="cove-defaults"),
    pytest.param("cove", {"reward": "coverage", "revisit_after": 3}, id="coverage-revisit3"),
    pytest.param("cove", {"reward": "map_error", "sim_steps_per_action": 2}, id="map_error-2-sim-steps"),
    pytest.param("cove", {"moves": 4, "drone_speed": 3, "sensor_radius": 5, "global_size": 7}, id="4-moves-fast-wide"),
    pytest.param(small_sea(), {"sensor_radius": 0, "launch_radius": None, "revisit_after": 1}, id="small-radius0"),
    pytest.param(small_sea(), {"global_size": 32, "launch_radius": 2, "revisit_after": 2, "threshold": 0.0}, id="small-G32"),
    pytest.param("bay", {"horizon": 40}, id="bay-horizon40"),
]


@pytest.mark.parametrize("scenario, settings", SINGLE)
@pytest.mark.parametrize("seed", [0, 7])
def test_single_env_equals_the_numpy_reference(scenario, settings, seed):
    env = SpillSearchEnv(scenario, **settings)
    actions = actions_for(env.action_space.n, env.settings.horizon, 1, seed)
    got = play_single(env, seed, actions)
    compare(env, got, reference_run(env, actions))


def compare(env, got: list[tuple], trace: list[tuple]) -> None:
    assert len(got) == len(trace)
    for step, (mine, ref) in enumerate(zip(got, trace)):
        for key in ref[0]:
            assert same(mine[0][key], ref[0][key]), (step, key)
        if step:
            assert same(mine[1], ref[1]), step
        assert (mine[2], mine[3]) == (ref[2], ref[3]), step
        assert (mine[4]["coverage"], mine[4]["belief_error"], mine[4]["particles_alive"]) == ref[4], step


def play_single(env, seed: int, actions: np.ndarray) -> list[tuple]:
    obs, info = env.reset(seed=seed)
    got = [({key: value[None] for key, value in obs.items()}, None, False, False, info)]
    for chosen in actions:
        obs, reward, terminated, truncated, info = env.step(int(chosen[0]))
        got.append(({key: value[None] for key, value in obs.items()}, np.array([reward]), terminated, truncated, info))
        if terminated or truncated:
            break
    return got


@pytest.mark.parametrize("away", [0, 1, 2], ids=["back-after-2", "back-after-3", "back-after-4"])
def test_revisit_window_boundary_equals_the_reference(away):
    """The drone sees the source at step 1, flies out of sight and is back ``away + 2`` steps later:
    with ``revisit_after`` 3 that is a step early, exactly on time, and a step late."""
    env = SpillSearchEnv(small_sea(), [(10, 5)], launch_radius=0, sensor_radius=1, drone_speed=3, revisit_after=3)
    actions = np.array([[0], [3]] + [[0]] * away + [[7], [0], [0]])
    got = play_single(env, 1, actions)
    back = got[away + 3][1][0]  # the whole window is contaminated: it counts in full, or not at all
    assert back == (1.0 - 0.001 if away + 2 >= 3 else -0.001)
    compare(env, got, reference_run(env, actions))


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize(
    "settings",
    [{}, {"launch_radius": 0, "reward": "map_error"}, {"reward": "coverage", "moves": 4}],
    ids=["defaults", "same-start-map_error", "coverage-4-moves"],
)
def test_swarm_equals_the_numpy_reference(shared, settings):
    env = SpillSearchSwarm(3, "cove", shared_belief=shared, horizon=60, **settings)
    observations, infos = env.reset(seed=3)
    actions = actions_for(env._n_actions, 60, 3, 3)
    trace = reference_run(env, actions)
    got = [(observations, None, False, False, infos)]
    for chosen in actions[: len(trace) - 1]:
        step = dict(zip(env.possible_agents, chosen.tolist()))
        observations, rewards, terminated, truncated, infos = env.step(step)
        got.append((observations, rewards, terminated["drone_0"], truncated["drone_0"], infos))
    assert len(got) == len(trace)
    for step, (mine, ref) in enumerate(zip(got, trace)):
        for i, agent in enumerate(env.possible_agents):
            for key in ref[0]:
                assert same(mine[0][agent][key], ref[0][key][i]), (step, agent, key)
            if step:
                assert mine[1][agent] == ref[1][i] and np.signbit(mine[1][agent]) == np.signbit(ref[1][i])
        assert (mine[2], mine[3]) == (ref[2], ref[3]), step
        info = mine[4]["drone_0"]
        assert (info["coverage"], info["belief_error"], info["particles_alive"]) == ref[4], step


@pytest.mark.parametrize(
    "scenario, sources",
    [("cove", None), ("bay", None), (small_sea(), [(3, 4), (15, 5)]), (Scenario(map="cove", number_of_sources=3), None)],
    ids=["cove", "bay", "given-sources", "three-random-sources"],
)
def test_a_pristine_copy_reset_for_an_episode_is_a_newly_built_simulator(scenario, sources):
    env = SpillSearchEnv(scenario, sources)
    layout: SeaLayout = env.layout
    pristine = Pristine(layout, layout.n_sources)
    rng = np.random.default_rng(5)
    for _ in range(3):  # the template stays pristine however often it is copied
        episode = draw_episode(rng, layout, env.settings, 1)
        copied, built = pristine.start(episode), new_simulator(layout, episode)
        assert _native.snapshot(copied) == _native.snapshot(built)
        # the runs' builder gives the simulator that the layout's own map and keywords give
        keywords = layout.scenario.keywords() | {"_random_seed": episode.sim_seed, "_number_of_sources": len(episode.sources)}
        from_grid = kalvora.kalvora(layout.grid, **keywords)
        from_grid.reset(_seed=episode.sim_seed, _source_points_pos=episode.sources.T.astype(np.int32))
        assert _native.snapshot(from_grid) == _native.snapshot(built)
        _native.step_many([copied, built], 5)
        assert _native.snapshot(copied) == _native.snapshot(built)
        assert same(copied.get_normalized_density(True), built.get_normalized_density(True))


def test_the_native_step_refuses_what_does_not_fit():
    env = SpillSearchEnv("cove")
    env.reset(seed=0)
    search, sim = env._task.search, env.simulator
    rows = np.zeros(1, dtype=np.int64)
    before = {key: value.copy() for key, value in env._state.items()}
    with pytest.raises(ValueError, match="every action must be an integer in"):
        search.step(rows, [sim], np.array([[9]]))
    with pytest.raises(ValueError, match="actions must have shape"):
        search.step(rows, [sim], np.zeros((2, 1), dtype=np.int64))
    with pytest.raises(ValueError, match="one simulator per row"):
        search.step(rows, [sim, sim], np.zeros((1, 1), dtype=np.int64))
    with pytest.raises(ValueError, match="out of range"):
        search.step(np.array([1]), [sim], np.zeros((1, 1), dtype=np.int64))
    other = SpillSearchEnv(small_sea())
    other.reset(seed=0)
    with pytest.raises(ValueError, match="does not run on the task's map"):
        search.step(rows, [other.simulator], np.zeros((1, 1), dtype=np.int64))
    with pytest.raises(ValueError, match="a drone starts outside the map"):
        search.start(rows, [sim], np.array([[[100, 0]]]))
    for key, value in env._state.items():  # a refused call changed nothing
        assert same(value, before[key]), key


def play_steps(env, actions) -> list:
    """Steps an environment (single or swarm) through ``actions``; what it returned, flattened to arrays."""
    out = []
    for chosen in actions:
        if isinstance(env, SpillSearchSwarm):
            result = env.step(dict(zip(env.possible_agents, chosen.tolist())))
            out.extend(np.asarray(value) for agent in env.possible_agents for value in result[0][agent].values())
            out.append(np.array([result[1][agent] for agent in env.possible_agents]))
            out.append(np.array([result[4]["drone_1"][key] for key in ("coverage", "belief_error", "particles_alive")]))
        else:
            obs, reward, terminated, truncated, info = env.step(int(chosen[0]))
            out.extend([*obs.values(), np.array([reward, terminated, truncated, info["coverage"], info["belief_error"]])])
    return out


@pytest.mark.parametrize(
    "make", [lambda: SpillSearchEnv("cove"), lambda: SpillSearchSwarm(3, "cove", shared_belief=False)], ids=["single", "swarm"]
)
def test_a_pickled_environment_goes_on_as_the_original(make):
    import pickle

    env = make()
    env.reset(seed=4)
    rng = np.random.default_rng(0)
    n = env.n_drones if isinstance(env, SpillSearchSwarm) else 1
    play_steps(env, rng.integers(0, 9, size=(12, n)))
    copy = pickle.loads(pickle.dumps(env))
    if isinstance(env, SpillSearchSwarm):
        assert same(copy.state(), env.state())
    assert _native.snapshot(copy.simulator) == _native.snapshot(env.simulator)
    later = rng.integers(0, 9, size=(30, n))
    for left, right in zip(play_steps(env, later), play_steps(copy, later)):
        assert same(np.asarray(left), np.asarray(right))
    assert env.simulator is not copy.simulator and env._state["t"][0] == copy._state["t"][0] == 42


def test_threads_stepping_one_vector_env_free_no_simulator_in_use():
    # Used to crash (a simulator freed while another thread's native step stepped it): the step kept raw
    # pointers to simulators that a restarting episode of the other thread replaced. In a child process,
    # so that a regression fails this test instead of ending the suite.
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import threading
        import numpy as np
        from kalvora_tools import _native
        from kalvora_tools.rl import SpillSearchVectorEnv

        env = SpillSearchVectorEnv(8, "cove", max_episode_steps=2, threads=2)
        env.reset(seed=1)
        failures = []

        def drive(seed):
            rng = np.random.default_rng(seed)
            try:
                for _ in range(300):
                    env.step(rng.integers(0, 9, size=8))
            except BaseException as error:
                failures.append(error)

        threads = [threading.Thread(target=drive, args=(k,)) for k in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not failures, failures
        # every simulator the env holds is whole and steps on
        _native.step_many(env._sims, 2)
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])
