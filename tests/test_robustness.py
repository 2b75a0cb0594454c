"""Hostile input that once crashed or hung the simulator, each case named after what broke.

Every case runs in a fresh interpreter with a time limit: a hang inside a call that has released
the interpreter lock cannot be interrupted from Python, and a crash must not take pytest down."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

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
