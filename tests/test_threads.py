"""Simulators used from several Python threads: separate objects in parallel, one object shared."""

from __future__ import annotations

import threading

import numpy as np
import pytest

import kalvora

FIELDS = ("source_points", "contamination_position", "density", "u", "v", "wind_speed")


def sea(size: int = 48) -> np.ndarray:
    grid = np.ones((size, size), dtype=np.int32)
    grid[size // 3 : size // 2, size // 4 : size // 2] = 0  # an island
    grid[5, 30:40] = 2  # odd cell values that are neither water nor land
    return grid


def run(seed: int, steps: int) -> dict[str, np.ndarray]:
    sim = kalvora.kalvora(sea(), _random_seed=seed, _max_contamination_value=2, _gamma=1.5)
    sim.reset()
    for _ in range(steps):
        sim.step()
    result = {name: np.array(getattr(sim, name)) for name in FIELDS}
    result["smoothed"] = sim.get_normalized_density()
    return result


def run_threads(targets) -> None:
    errors: list[BaseException] = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a thread did not finish"
    assert not errors, errors


def test_separate_simulators_in_threads_equal_the_serial_runs():
    seeds = [3, 4, 5, 6]
    serial = {seed: run(seed, 60) for seed in seeds}
    threaded: dict[int, dict[str, np.ndarray]] = {}

    def work(seed: int):
        def go():
            threaded[seed] = run(seed, 60)

        return go

    run_threads([work(seed) for seed in seeds])
    for seed in seeds:
        for name, expected in serial[seed].items():
            assert np.array_equal(threaded[seed][name], expected), (seed, name)


def recount(sim: kalvora.kalvora) -> np.ndarray:
    positions = sim.contamination_position
    counts = np.zeros_like(sim.density)
    np.add.at(counts, (positions[0].astype(np.int32), positions[1].astype(np.int32)), 1)
    return counts


def test_one_object_hammered_from_two_threads_stays_consistent():
    sim = kalvora.kalvora(sea(), _random_seed=11, _max_contamination_value=2, _source_fuel=100000)
    sim.reset()

    def stepper():
        for _ in range(150):
            sim.step()
            sim.get_normalized_density()

    def mixer():
        for k in range(150):
            if k % 50 == 49:
                sim.reset()
            sim.step()
            sim.get_normalized_density(gaussian=False)

    run_threads([stepper, mixer])
    # Calls ran one after the other: the counts still describe the particles exactly.
    assert np.array_equal(sim.density, recount(sim))
    assert sim.density.sum() == sim.contamination_position.shape[1]


def test_two_threads_on_one_object_do_the_same_work_as_one_thread():
    # Serialised calls draw from one generator in some interleaving, but the number of steps and
    # the generator's consumption per step do not depend on the thread that makes them.
    def make():
        sim = kalvora.kalvora(sea(), _random_seed=21, _source_fuel=0, _number_of_sources=40)
        sim.reset()
        return sim

    alone, shared = make(), make()
    for _ in range(200):
        alone.step()

    def hundred():
        for _ in range(100):
            shared.step()

    run_threads([hundred, hundred])
    assert np.array_equal(shared.contamination_position, alone.contamination_position)
    assert np.array_equal(shared.density, alone.density)


def test_property_reads_during_running_calls_see_whole_storage():
    sim = kalvora.kalvora(sea(64), _random_seed=5, _source_fuel=10**6, _flow=80.0, _max_contamination_value=3)
    sim.reset()
    stop = threading.Event()

    def stepper():
        try:
            for _ in range(120):
                sim.step()
        finally:
            stop.set()

    def reader():
        while not stop.is_set():
            positions = sim.contamination_position
            counts = sim.density
            assert positions.ndim == 2 and positions.shape[0] in (0, 2)
            # every element of the view is readable memory of a finished call
            assert np.isfinite(positions).all()
            assert counts.shape == (64, 64)

    run_threads([stepper, reader])


@pytest.mark.parametrize("method", ["step", "reset"])
def test_a_failing_call_releases_the_object_for_the_next_thread(method):
    sim = kalvora.kalvora(sea(), _random_seed=1)
    if method != "step":
        sim.reset()

    def fail():
        if method == "step":
            with pytest.raises(RuntimeError, match="Environment not initiated!"):
                sim.step()
        else:
            with pytest.raises(RuntimeError, match="bad source points shape"):
                sim.reset(_source_points_pos=np.zeros((3, 3), dtype=np.int32))

    run_threads([fail])
    # the lock was given back: the same object still serves another thread
    run_threads([lambda: sim.reset(), lambda: sim.get_normalized_density()])
