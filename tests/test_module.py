"""The Python face of the module: its attributes, the array views, method calling rules and the lock."""

from __future__ import annotations

import gc
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import kalvora

# property: (dtype, shape after a reset of a 4 x 3 map with two sources)
PROPERTIES = {
    "source_points": (np.int32, (2, 2)),
    "contamination_position": (np.float64, (2, 2)),
    "density": (np.int32, (4, 3)),
    "x": (np.int32, (3, 4)),
    "y": (np.int32, (3, 4)),
    "u": (np.float64, (3, 4)),
    "v": (np.float64, (3, 4)),
    "wind_speed": (np.float64, (2,)),
}


@pytest.fixture
def sim(make_sim):
    s = make_sim(np.ones((4, 3)), _number_of_sources=2)
    s.reset()
    return s


def data_address(array: np.ndarray) -> int:
    return array.__array_interface__["data"][0]


def test_module_attributes():
    assert kalvora.__doc__ == "optional module docstring"
    assert kalvora.__version__ == "0.0.2"
    assert isinstance(kalvora.kalvora, type)
    assert kalvora.kalvora.__name__ == "kalvora"
    # the class is all the module offers: no functions of its own
    assert [name for name in vars(kalvora) if not name.startswith("__")] == ["kalvora"]


def test_class_surface(make_sim):
    for method in ("step", "reset", "get_normalized_density"):
        assert callable(getattr(kalvora.kalvora, method))
    s = make_sim(np.ones((2, 2)))
    with pytest.raises(AttributeError):
        s.anything = 1

    class Harbour(kalvora.kalvora):
        pass

    sub = Harbour(np.ones((2, 2), dtype=np.int32), _random_seed=7)
    assert isinstance(sub, kalvora.kalvora)
    assert sub.x.tolist() == [[0, 2], [0, 2]]


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_is_a_read_only_column_major_view(sim, name):
    dtype, shape = PROPERTIES[name]
    array = getattr(sim, name)
    assert array.dtype == dtype
    assert array.shape == shape
    size = array.itemsize
    assert array.strides == ((size,) if len(shape) == 1 else (size, size * shape[0]))
    assert not array.flags.writeable
    assert array.base is sim
    # a second read views the same storage: nothing is copied
    assert data_address(getattr(sim, name)) == data_address(array)
    before = array.copy()
    with pytest.raises(ValueError):
        array[(0,) * array.ndim] = 1
    with pytest.raises(AttributeError):
        setattr(sim, name, before)
    with pytest.raises(AttributeError):
        delattr(sim, name)
    assert np.array_equal(getattr(sim, name), before)


@pytest.mark.parametrize("name", ["contamination_position", "density", "u", "v", "wind_speed"])
def test_empty_property_before_reset_is_read_only(make_sim, name):
    dtype, shape = PROPERTIES[name]
    array = getattr(make_sim(np.ones((4, 3))), name)
    assert array.dtype == dtype
    assert array.size == 0 and array.ndim == len(shape)
    assert not array.flags.writeable


def test_view_keeps_the_object_alive(make_sim):
    s = make_sim(np.ones((5, 4)), _number_of_sources=3)
    s.reset()
    alive = weakref.ref(s)
    points, grid = s.contamination_position, s.y
    expected_points, expected_grid = points.copy(), grid.copy()
    del s
    gc.collect()
    assert alive() is not None
    assert np.array_equal(points, expected_points)
    assert np.array_equal(grid, expected_grid)
    del points
    gc.collect()
    assert alive() is not None
    del grid
    gc.collect()
    assert alive() is None


def test_normalized_density_arrays_are_new_and_writeable(sim):
    counts = sim.density.copy()
    first = sim.get_normalized_density()
    second = sim.get_normalized_density()
    assert first is not second
    assert not np.shares_memory(first, second)
    assert first.dtype == np.float64 and first.shape == (4, 3)
    assert first.flags.writeable and first.flags.f_contiguous
    assert first.base is not sim
    untouched = second.copy()
    first[...] = 42.0
    assert np.array_equal(second, untouched)
    assert np.array_equal(sim.get_normalized_density(), untouched)
    assert np.array_equal(sim.density, counts)


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((np.zeros((6, 6), dtype=np.int32),), id="matrix"),
        pytest.param((np.zeros((6, 6), dtype=np.int32), 1.0, 0.5, 1.0, 1.0, 50.0, 9, 5, 1000, 99, True), id="all"),
        pytest.param(("no/such/map.csv",), id="missing-path"),
    ],
)
def test_second_init_does_nothing(make_sim, capfd, args):
    grid = np.ones((4, 3))
    s, twin = make_sim(grid, _number_of_sources=2), make_sim(grid, _number_of_sources=2)
    capfd.readouterr()
    assert s.__init__(*args) is None
    assert capfd.readouterr().out == ""
    assert s.x.shape == (3, 4) and s.source_points.shape == (2, 2)
    # the generator was not reseeded and the map not replaced: the episode is the twin's
    for a in (s, twin):
        a.reset()
        a.step()
    for name in PROPERTIES:
        assert np.array_equal(getattr(s, name), getattr(twin, name)), name


def test_step_before_reset_is_refused_and_harmless(make_sim, capfd):
    s = make_sim(np.ones((5, 5)), _number_of_sources=1)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^Environment not initiated!$"):
            s.step()
    assert capfd.readouterr().out == ""
    s.reset(_source_points_pos=np.array([[2], [2]], dtype=np.int32))
    assert s.step() is None
    assert s.density.sum() == s.contamination_position.shape[1]


def test_methods_take_their_keywords(make_sim):
    s = make_sim(np.ones((6, 6)), _number_of_sources=1)
    assert s.reset(_seed=3, _source_points_pos=[[4], [1]]) is None
    assert s.source_points.tolist() == [[4], [1]]
    plain = s.get_normalized_density(gaussian=False)
    assert plain[4, 1] == 1 / 5
    assert np.array_equal(s.get_normalized_density(), s.get_normalized_density(gaussian=True))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s, g: kalvora.kalvora(g, _bogus=1), id="init-unknown-keyword"),
        pytest.param(lambda s, g: kalvora.kalvora(g, 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, 7, False, 1),
                     id="init-too-many"),
        pytest.param(lambda s, g: kalvora.kalvora(g, _dt=1.0, _random_seed=7, _seed=7), id="init-reset-keyword"),
        pytest.param(lambda s, g: s.reset(_bogus=1), id="reset-unknown-keyword"),
        pytest.param(lambda s, g: s.reset(-1, np.zeros((0, 0), dtype=np.int32), 1), id="reset-too-many"),
        pytest.param(lambda s, g: s.reset(_seed=1.5), id="reset-float-seed"),
        pytest.param(lambda s, g: s.step(1), id="step-too-many"),
        pytest.param(lambda s, g: s.get_normalized_density(gaus=True), id="density-unknown-keyword"),
        pytest.param(lambda s, g: s.get_normalized_density(True, 1), id="density-too-many"),
    ],
)
def test_call_that_no_signature_takes(sim, capfd, call):
    before = {name: getattr(sim, name).copy() for name in PROPERTIES}
    with pytest.raises(TypeError):
        call(sim, np.ones((4, 3), dtype=np.int32))
    assert capfd.readouterr().out == ""
    for name in PROPERTIES:
        assert np.array_equal(getattr(sim, name), before[name]), name


@pytest.mark.parametrize("method", ["step", "reset", "get_normalized_density"])
def test_lock_is_released_during_the_call(method):
    # With the switch interval far beyond the test's length the interpreter never takes the lock
    # away from a running thread: the main thread can count only while a call has given it up.
    s = kalvora.kalvora(
        np.ones((300, 300), dtype=np.int32),
        _dt=0.1,
        _gamma=0.5,
        _number_of_sources=50000,
        _max_contamination_value=10**6,
        _source_fuel=0,
        _random_seed=1,
    )
    s.reset()
    call = getattr(s, method)
    ticks = [0]
    outcome: dict[str, object] = {}
    started, done = threading.Event(), threading.Event()

    def worker():
        try:
            started.set()
            before = ticks[0]
            # Calls for at least a fifth of a second, so that a fast call still gives the main thread
            # time to wake from its sleep while the lock is given up.
            until = time.monotonic() + 0.2
            calls = 0
            while calls < 5 or time.monotonic() < until:
                call()
                calls += 1
            outcome["ticks"] = ticks[0] - before
        except BaseException as err:  # reported by the main thread
            outcome["error"] = err
        finally:
            done.set()

    previous = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        started.wait()
        deadline = time.monotonic() + 60
        while not done.is_set() and time.monotonic() < deadline:
            ticks[0] += 1
            time.sleep(0.0005)
        thread.join(timeout=60)
    finally:
        sys.setswitchinterval(previous)
    assert "error" not in outcome, outcome.get("error")
    assert outcome["ticks"] > 0
