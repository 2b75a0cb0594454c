"""The batched vector environment: equal, bit for bit, to SyncVectorEnv over the single environment."""

from __future__ import annotations

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")

from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402

from kalvora_tools import Scenario, _native  # noqa: E402
from kalvora_tools.places import maps  # noqa: E402
from kalvora_tools.rl import ENV_ID, SpillSearchEnv  # noqa: E402
from kalvora_tools.rl.vector import SpillSearchVectorEnv  # noqa: E402

# Every other cell of the cove (50 x 50), so the table runs in seconds; little fuel and a short horizon,
# so that 300 actions run through several episodes, some terminated (the spill gone), most truncated
SMALL_COVE = Scenario(map=maps.load("cove")[::2, ::2], source_fuel=100)
SETTINGS = dict(scenario=SMALL_COVE, horizon=40, sensor_radius=2, global_size=16)


def same(a, b, where: str) -> None:
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b), where
        for i, (left, right) in enumerate(zip(a, b)):
            same(left, right, f"{where}[{i}]")
    elif isinstance(a, dict):
        assert isinstance(b, dict) and a.keys() == b.keys(), f"{where}: keys {sorted(a)} != {sorted(b)}"
        for key in a:
            same(a[key], b[key], f"{where}.{key}")
    elif isinstance(a, np.ndarray) and a.dtype == object:
        assert isinstance(b, np.ndarray) and b.dtype == object and a.shape == b.shape, where
        for i, (left, right) in enumerate(zip(a, b)):
            same(left, right, f"{where}[{i}]")
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray), where
        assert a.dtype == b.dtype and a.shape == b.shape, f"{where}: {a.dtype}{a.shape} != {b.dtype}{b.shape}"
        assert a.tobytes() == b.tobytes(), f"{where}: values differ"
    else:
        assert a == b, f"{where}: {a!r} != {b!r}"


@pytest.fixture
def thread_count():
    before = _native.thread_count()
    yield _native.set_thread_count
    _native.set_thread_count(before)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("mode", list(AutoresetMode), ids=lambda m: m.value)
def test_native_equals_sync_vector_env(mode, threads, thread_count):
    thread_count(threads)
    n = 10  # seeds 0 to 9
    native = SpillSearchVectorEnv(n, threads=threads, autoreset_mode=mode, max_episode_steps=35, **SETTINGS)
    sync = SyncVectorEnv([lambda: gym.wrappers.TimeLimit(SpillSearchEnv(**SETTINGS), 35) for _ in range(n)], autoreset_mode=mode)
    same(native.reset(seed=0), sync.reset(seed=0), "reset")
    rng = np.random.default_rng(1)
    ends = np.zeros(2, dtype=int)
    for step in range(300):
        actions = rng.integers(0, 9, size=n)
        got, want = native.step(actions), sync.step(actions)
        same(got, want, f"step {step}")
        ends += got[2].sum(), got[3].sum()
        if mode == AutoresetMode.DISABLED:
            done = got[2] | got[3]
            if done.any():
                same(
                    native.reset(options={"reset_mask": done}),
                    sync.reset(options={"reset_mask": done}),
                    f"partial reset after step {step}",
                )
    assert ends.min() > 0, f"terminations and truncations: {ends}"


def test_make_vec_uses_the_native_env_and_honours_the_horizon_as_sync_does():
    native = gym.make_vec(ENV_ID, num_envs=3, max_episode_steps=7, **SETTINGS)
    assert isinstance(native.unwrapped, SpillSearchVectorEnv)
    sync = gym.make_vec(ENV_ID, num_envs=3, vectorization_mode="sync", max_episode_steps=7, **SETTINGS)
    same(native.reset(seed=5), sync.reset(seed=5), "reset")
    for step in range(16):
        got, want = native.step(np.full(3, step % 9)), sync.step(np.full(3, step % 9))
        same(got, want, f"step {step}")
        if step == 6:
            assert got[3].all()  # cut at 7 steps, while the time-left channel counts the horizon of 40
            assert got[0]["agent"][0, 2] == np.float32(33 / 40)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"num_envs": 0}, ValueError, "num_envs must be an integer of 1 or more"),
        ({"threads": 0}, ValueError, "threads must be None or an integer in 1 .. 1024, not 0"),
        # Used to be taken, and every step() then moved the drones before the batch call failed.
        ({"threads": 5000}, ValueError, "threads must be None or an integer in 1 .. 1024, not 5000"),
        ({"autoreset_mode": "sometimes"}, ValueError, "autoreset_mode must be one of"),
        ({"max_episode_steps": 0}, ValueError, "max_episode_steps must be None or an integer"),
        ({"reward": "gold"}, ValueError, "unknown reward 'gold'"),
    ],
)
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        SpillSearchVectorEnv(**{"num_envs": 2, **kwargs})


def test_bad_actions_and_disabled_autoreset():
    env = SpillSearchVectorEnv(2, autoreset_mode=AutoresetMode.DISABLED, max_episode_steps=1, **SETTINGS)
    with pytest.raises(RuntimeError, match="call reset"):
        env.step(np.zeros(2, dtype=np.int64))
    env.reset(seed=0)
    with pytest.raises(ValueError, match=r"every action must be an integer in \[0, 8\]"):
        env.step(np.array([0, 9]))
    with pytest.raises(ValueError, match="actions must be 2 integers"):
        env.step(np.zeros(3, dtype=np.int64))
    env.step(np.zeros(2, dtype=np.int64))
    with pytest.raises(RuntimeError, match="autoreset is disabled"):
        env.step(np.zeros(2, dtype=np.int64))


def test_render_gives_a_frame_per_environment():
    env = SpillSearchVectorEnv(2, render_mode="rgb_array", **SETTINGS)
    env.reset(seed=0)
    frames = env.render()
    assert len(frames) == 2 and frames[0].shape == (400, 400, 3) and frames[0].dtype == np.uint8


@pytest.mark.parametrize("seed", [1.5, "7", [0, 1.5], True])
def test_reset_refuses_seeds_that_are_not_integers(seed):
    # 1.5 used to fail with "'float' object is not iterable".
    env = SpillSearchVectorEnv(2, **SETTINGS)
    with pytest.raises(ValueError, match="seed"):
        env.reset(seed=seed)


@pytest.mark.parametrize("seed", [3, np.int64(3), np.uint8(3), 2**40, -1, np.int64(-2), True, 3.0, "3"], ids=repr)
def test_the_single_and_the_vector_env_take_the_same_seeds(seed):
    # Used to differ: the single env refused NumPy integers and took True, the vector env the other way
    # round; a negative seed was gymnasium's own error in both.
    taken = isinstance(seed, (int, np.integer)) and not isinstance(seed, bool) and seed >= 0
    single, vector = SpillSearchEnv(**SETTINGS), SpillSearchVectorEnv(2, **SETTINGS)
    for reset in (lambda: single.reset(seed=seed), lambda: vector.reset(seed=seed),
                  lambda: vector.reset(seed=[seed, None])):
        if taken:
            reset()
        else:
            with pytest.raises(ValueError, match=r"seed must be None or an integer of 0 or more, not "):
                reset()
    if taken:  # the same episode from either
        observation, _ = vector.reset(seed=seed)
        alone, _ = single.reset(seed=seed)
        same(observation["local"][0], alone["local"], "local")


class Interrupting:
    """The native search task, but Ctrl-C arrives while its batch call runs (after the simulators stepped)."""

    def __init__(self, real) -> None:
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def step(self, *args):
        import os
        import signal

        self.real.step(*args)
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):  # the handler runs between bytecodes, still inside the call
            pass


class Refusing(Interrupting):
    def step(self, *args):
        raise RuntimeError("the system refused a thread after 3 of 40 had started")


@pytest.mark.parametrize("failure, error", [(Interrupting, KeyboardInterrupt), (Refusing, RuntimeError)])
def test_a_step_whose_batch_call_fails_leaves_drones_and_simulators_in_step(failure, error):
    # A failed or interrupted step used to move the drones and the clock ahead of the simulators.
    broken, twin = SpillSearchVectorEnv(2, **SETTINGS), SpillSearchVectorEnv(2, **SETTINGS)
    actions = np.array([1, 3], dtype=np.int64)
    for env in (broken, twin):
        env.reset(seed=5)
        env.step(actions)
    real = broken._task.search
    broken._task.search = failure(real)
    with pytest.raises(error):
        broken.step(actions)
    broken._task.search = real
    if error is KeyboardInterrupt:
        twin.step(actions)  # the interrupted step was completed before Ctrl-C was raised
    for _ in range(3):
        same(broken.step(actions), twin.step(actions), "after the failed step")
