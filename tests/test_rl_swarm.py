"""The drone swarm: PettingZoo's API and seed tests, team rewards, collisions, the shared belief, state()."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("pettingzoo")

from pettingzoo.test import parallel_api_test, parallel_seed_test  # noqa: E402

from kalvora_tools.rl import swarm_v0  # noqa: E402
from kalvora_tools.rl.task import NEVER, resample  # noqa: E402


def sea(x: int = 20, y: int = 24) -> np.ndarray:
    return np.ones((x, y), dtype=np.int32)


def test_pettingzoo_api_test_passes():
    parallel_api_test(swarm_v0.parallel_env(n_drones=3, scenario="cove", horizon=60), num_cycles=100)


@pytest.mark.parametrize("shared_belief", [True, False])
def test_pettingzoo_seed_test_passes(shared_belief):
    parallel_seed_test(lambda: swarm_v0.parallel_env(n_drones=2, scenario="cove", horizon=40, shared_belief=shared_belief), 50)


def test_agents_spaces_and_state():
    env = swarm_v0.parallel_env(n_drones=4, scenario="cove", global_size=16)
    assert env.possible_agents == ["drone_0", "drone_1", "drone_2", "drone_3"]
    observations, infos = env.reset(seed=0)
    assert env.agents == env.possible_agents
    for agent in env.agents:
        assert env.observation_space(agent).contains(observations[agent])
        assert observations[agent]["others"].shape == (3, 2)
    state = env.state()
    assert env.state_space.contains(state)
    assert state[3].sum() == pytest.approx(1.0)  # every drone is in one block
    where = (env._state["pos"][0] / 99).astype(np.float32)  # the cove is 100 x 100
    assert np.array_equal(observations["drone_1"]["others"], where[[0, 2, 3]])


def test_the_episode_ends_for_all_at_the_horizon():
    env = swarm_v0.parallel_env(n_drones=2, scenario="cove", horizon=5)
    env.reset(seed=1)
    for _ in range(5):
        _, _, terminated, truncated, _ = env.step(dict.fromkeys(env.agents, 0))
    assert truncated == {"drone_0": True, "drone_1": True} and not any(terminated.values())
    assert env.agents == []
    with pytest.raises(RuntimeError, match="episode has ended"):
        env.step({"drone_0": 0, "drone_1": 0})


def place(env, *cells):
    env._state["pos"][0] = np.array(cells)


def test_team_reward_counts_each_cell_once_and_collisions_cost():
    # two drones over the same spill: the second drone's look adds nothing the first did not see
    base = dict(scenario=sea(), sources=[(10, 10)], launch_radius=0, step_cost=0.0, off_map_penalty=0.0)
    alone = swarm_v0.parallel_env(n_drones=1, **base)
    pair = swarm_v0.parallel_env(n_drones=2, collision_penalty=0.5, **base)
    alone.reset(seed=3)
    pair.reset(seed=3)
    _, solo, *_ = alone.step({"drone_0": 0})
    _, rewards, *_ = pair.step({"drone_0": 0, "drone_1": 0})
    # both drones launched on the source cell: same team gain as one drone, minus the collision
    assert rewards["drone_0"] == rewards["drone_1"] == pytest.approx(solo["drone_0"] - 0.5)
    _, apart, *_ = pair.step({"drone_0": 1, "drone_1": 5})  # north and south: no longer together
    assert apart["drone_0"] == apart["drone_1"] >= 0.0


def test_a_refused_move_costs_only_its_drone():
    env = swarm_v0.parallel_env(n_drones=2, scenario=sea(), sources=[(0, 5)], launch_radius=0, off_map_penalty=0.3)
    env.reset(seed=0)
    place(env, (0, 5), (5, 5))
    _, rewards, *_ = env.step({"drone_0": 1, "drone_1": 0})  # drone_0 tries to fly north off the map
    assert rewards["drone_1"] - rewards["drone_0"] == pytest.approx(0.3)


@pytest.mark.parametrize("shared", [True, False])
def test_shared_belief(shared):
    env = swarm_v0.parallel_env(n_drones=2, scenario=sea(), sources=[(3, 3)], launch_radius=0, shared_belief=shared)
    env.reset(seed=0)
    place(env, (3, 3), (16, 20))
    env._state["belief"][:] = 0.0  # forget the first look, taken by both drones on the source
    env._state["belief_sums"][:] = 0.0
    observations, *_ = env.step({"drone_0": 0, "drone_1": 0})
    # drone_1 is far from the spill: with a shared map it still knows what drone_0 saw
    knows = observations["drone_1"]["global"][0].sum() > 0
    assert knows == shared
    assert observations["drone_0"]["global"][0].sum() > 0


@pytest.mark.parametrize("count", [0, -1, 1025, 10**5, 2.0, True])
def test_drone_counts_outside_the_bound_are_refused_before_anything_is_allocated(count):
    # 10**5 drones used to take 20 GB in 21 s: each observes all the others
    with pytest.raises(ValueError, match=f"n_drones must be an integer from 1 to 1024, not {count!r}$"):
        swarm_v0.parallel_env(n_drones=count)


def test_bad_arguments():
    with pytest.raises(ValueError, match="unknown reward"):
        swarm_v0.parallel_env(reward="gold")
    env = swarm_v0.parallel_env(n_drones=2, scenario="cove")
    env.reset(seed=0)
    with pytest.raises(ValueError, match="no action for drone_1"):
        env.step({"drone_0": 0})
    with pytest.raises(ValueError, match=r"action of drone_1 must be an integer in \[0, 8\]"):
        env.step({"drone_0": 0, "drone_1": 9})
    # actions of agents that do not exist used to be ignored
    with pytest.raises(ValueError, match=r"no agent 'drone_2', 7 in this swarm \(its agents: drone_0 .. drone_1\)"):
        env.step({"drone_0": 0, "drone_1": 0, "drone_2": 0, 7: 0})
    assert env._state["t"][0] == 0  # nothing stepped


@pytest.mark.parametrize("action", [9, -1, 1.5, 1.9, "3", np.float32(2.0), None], ids=repr)
def test_action_outside_the_space_is_refused(action):
    env = swarm_v0.parallel_env(n_drones=3, scenario="cove")
    env.reset(seed=0)
    with pytest.raises(ValueError, match=r"action of drone_2 must be an integer in \[0, 8\]"):
        env.step({"drone_0": 0, "drone_1": 0, "drone_2": action})
    assert env._state["t"][0] == 0


@pytest.mark.parametrize("shared", [True, False])
def test_global_view_of_overlapping_drones_equals_block_means(shared):
    # drones launched within a cell of each other look at overlapping windows: each cell counts once
    env = swarm_v0.parallel_env(n_drones=3, scenario="cove", launch_radius=1, shared_belief=shared, global_size=16)
    env.reset(seed=4)
    rng = np.random.default_rng(0)
    for _ in range(30):
        observations, *_ = env.step({agent: int(rng.integers(9)) for agent in env.agents})
    state = env._state
    for i, agent in enumerate(env.possible_agents):
        owner = 0 if shared else i
        belief = resample(np.clip(state["belief"][0, owner], 0.0, 1.0)[None], 16)[0]
        visited = resample((state["seen_at"][0, owner] > NEVER).astype(np.float64)[None], 16)[0]
        np.testing.assert_allclose(observations[agent]["global"][0], belief, rtol=0, atol=1e-6)
        np.testing.assert_allclose(observations[agent]["global"][1], visited, rtol=0, atol=1e-6)
