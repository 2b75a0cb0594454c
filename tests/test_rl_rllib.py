"""The search task in Ray RLlib: two PPO iterations of the single drone and of the swarm on a local Ray cluster."""

from __future__ import annotations

import math

import pytest

pytest.importorskip("gymnasium")
ray = pytest.importorskip("ray", reason="needs Ray RLlib (the rllib extra)")
pytest.importorskip("torch", reason="RLlib's PPO needs PyTorch")

from kalvora_tools.rl import rllib  # noqa: E402

pytestmark = [
    pytest.mark.ray,
    # ray.shutdown() lets go of its service processes (GCS, raylet) while they are still exiting, and
    # their Popen objects warn when collected; that is Ray's own bookkeeping, not a fault of the task
    pytest.mark.filterwarnings("ignore:Exception ignored in.*Popen.__del__:pytest.PytestUnraisableExceptionWarning"),
]

ITERATION = 200  # environment steps per iteration, 100 from each env runner
HORIZON = 50


@pytest.fixture(scope="module")
def cluster():
    """A Ray cluster of this machine alone, on the loopback address, reporting no usage statistics."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("RAY_USAGE_STATS_ENABLED", "0")
        ray.init(num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False)
        try:
            yield
        finally:
            ray.shutdown()


@pytest.mark.slow
@pytest.mark.parametrize(
    ("name", "env_config", "module"),
    [(rllib.SINGLE, {}, "default_policy"), (rllib.SWARM, {"n_drones": 2}, rllib.SHARED_POLICY)],
    ids=["single", "swarm"],
)
def test_two_ppo_iterations_on_two_env_runners(cluster, name, env_config, module):
    config = rllib.ppo_config(name, {"scenario": "cove", "horizon": HORIZON, **env_config}, env_runners=2)
    config = config.training(train_batch_size_per_learner=ITERATION, minibatch_size=100, num_epochs=1)
    config = config.env_runners(rollout_fragment_length=ITERATION // 2)
    algo = config.build_algo()
    try:
        results = [algo.train() for _ in range(2)]
    finally:
        algo.stop()
    runners = results[-1]["env_runners"]
    assert runners["num_env_steps_sampled_lifetime"] == 2 * ITERATION
    # every episode runs to the horizon on one of the runners
    assert runners["num_episodes_lifetime"] == 2 * ITERATION // HORIZON
    assert math.isfinite(runners["episode_return_mean"])
    # one module learnt (the swarm's drones share theirs), with finite losses in both iterations
    learned = {key for key in results[-1]["learners"] if key != "__all_modules__"}
    assert learned == {module}
    assert all(math.isfinite(result["learners"][module]["total_loss"]) for result in results)


def test_only_the_two_task_names_are_accepted():
    with pytest.raises(ValueError, match="SpillSearch"):
        rllib.ppo_config("CartPole-v1")


def test_registered_creators_build_the_task():
    single = rllib.make_single({"scenario": "cove", "horizon": 7})
    assert single.settings.horizon == 7
    swarm = rllib.make_swarm({"scenario": "cove", "n_drones": 3})
    observations, _ = swarm.reset(seed=0)
    assert sorted(observations) == ["drone_0", "drone_1", "drone_2"]
    assert set(swarm.observation_space) == set(observations)
