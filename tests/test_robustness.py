"""Hostile input that once crashed or hung the simulator, each case named after what broke, and
array views held across the calls that change the fields behind them.

The hostile cases run in a fresh interpreter with a time limit: a hang inside a call that has
released the interpreter lock cannot be interrupted from Python, and a crash must not take pytest
down."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kalvora

LIMIT = 20.0  # seconds; each case finishes in well under one when the call returns


def run_isolated(body: str) -> subprocess.CompletedProcess:
    """Runs body in a fresh interpreter; the simulator's diagnostics (fd 1) are dropped, since a
    hanging release loop prints millions of lines: the body reports on standard error."""
    script = "import sys\nimport numpy as np\nimport kalvora\n" + textwrap.dedent(body)
    return subprocess.run(
        [sys.executable, "-c", script],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=LIMIT, check=False,
    )


@pytest.mark.parametrize(
    ("flow", "dt", "gamma"),
    [
        # a credit of 2**24 or more is left unchanged by taking one unit away
        pytest.param("float('inf')", "1.0", "float('nan')", id="infinite-flow-nan-gamma"),
        pytest.param("1e9", "1.0", "float('nan')", id="huge-flow-nan-gamma"),
        pytest.param("float('inf')", "1.0", "1e6", id="infinite-flow-wide-walk"),
        # with a negative dt every unit taken away raises credit * dt further
        pytest.param("-1.0", "-1.0", "float('nan')", id="negative-flow-negative-dt"),
    ],
)
def test_emission_with_every_spawn_outside_the_map_ends(flow: str, dt: str, gamma: str) -> None:
    # Every spawn lands outside the map (NaN or a very wide random walk), so no fuel is spent; the
    # release loop must still end, with the step returning or raising a documented error.
    body = f"""
        sim = kalvora.kalvora(np.ones((6, 6), dtype=np.int32), _dt={dt}, _gamma={gamma}, _flow={flow},
                              _number_of_sources=1, _source_fuel=5, _random_seed=1)
        sim.reset()
        try:
            for _ in range(3):
                sim.step()
        except (RuntimeError, ValueError, MemoryError) as error:
            print("raised", type(error).__name__, file=sys.stderr)
        print("returned", sim.contamination_position.shape[1], file=sys.stderr)
    """
    try:
        done = run_isolated(body)
    except subprocess.TimeoutExpired:
        pytest.fail(f"step did not return within {LIMIT} s (flow={flow}, dt={dt}, gamma={gamma})")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "returned" in done.stderr


# Old views: arrays taken from properties before a step or reset stay readable memory.


def _emitting_sim():
    grid = np.ones((40, 40), dtype=np.int32)
    grid[15:25, 15:25] = 0
    # a strong drift empties the map through its edges while three sources keep releasing
    return kalvora.kalvora(grid, _random_seed=3, _source_fuel=10**6, _flow=60.0, _kw=1.5, _gamma=2.0)


def test_old_particle_view_survives_a_thousand_steps_of_growth_and_removal():
    sim = _emitting_sim()
    sim.reset()
    views = []
    for step in range(1000):
        sim.step()
        if step % 97 == 0:
            views.append((sim.contamination_position, sim.contamination_position.copy()))
    for view, snapshot in views:
        # every old view is still backed by live memory: reading it neither crashes nor sees garbage
        # beyond the positions a particle can have
        assert view.shape == snapshot.shape
        assert np.isfinite(view).all()
        assert (view[0] > -1.0).all() and (view[0] < 40.0).all()


@pytest.mark.parametrize("name", ["density", "u", "v", "wind_speed", "source_points"])
def test_fixed_shape_fields_are_rewritten_in_place(name):
    sim = _emitting_sim()
    sim.reset()
    sim.step()
    view = getattr(sim, name)
    sim.reset()
    for _ in range(5):
        sim.step()
    # the old view follows the new values: it is the field's own storage
    assert np.array_equal(view, getattr(sim, name))
    assert np.shares_memory(view, getattr(sim, name))


# An instance made by __new__ alone owns no simulator; using it read uninitialised memory and crashed.


@pytest.mark.parametrize(
    "use",
    [
        "o.step()",
        "o.reset()",
        "o.get_normalized_density()",
        "o.density",
        "o.contamination_position",
        "o.x",
        "kalvora.kalvora.step(object())",
    ],
)
def test_instance_without_init_is_refused_not_read(use: str) -> None:
    done = run_isolated(
        f"""
        o = kalvora.kalvora.__new__(kalvora.kalvora)
        try:
            {use}
        except TypeError as error:
            print("TypeError", error, file=sys.stderr)
        """
    )
    assert done.returncode == 0, done.stderr
    assert "TypeError" in done.stderr


def test_instance_made_by_new_works_after_its_init():
    sim = kalvora.kalvora.__new__(kalvora.kalvora)
    sim.__init__(np.ones((6, 6), dtype=np.int32), _random_seed=2, _number_of_sources=1)
    sim.reset(_source_points_pos=np.array([[3], [3]], dtype=np.int32))
    sim.step()
    assert sim.density.sum() == sim.contamination_position.shape[1]
