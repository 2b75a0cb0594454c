"""Helpers for the time-step tests: source points, where the generator stands after a reset, a probe of how
many outputs a run consumed, the position a particle is proposed, and a recount of the particles per cell."""

from __future__ import annotations

import math
from typing import Callable

import numpy as np

from mt_reference import Outputs


def after_reset(seed: int, x_size: int, y_size: int, *, triangular: bool = False,
                interior_source0: bool = False) -> Outputs:
    """The generator's outputs as they stand after reset(seed, given points): the wind, then the current."""
    ref = Outputs(seed)
    ref.real(-1.0, 1.0)
    ref.real(-1.0, 1.0)
    if triangular:
        if interior_source0:
            ref.integer(-1, 1)
            ref.integer(-1, 1)
    else:
        ref.integer(0, y_size - 1)
        ref.integer(0, x_size - 1)
        for _ in range(4):
            ref.unit()
    return ref


def assert_next_outputs_are(sim, ref: Outputs, pts: np.ndarray) -> None:
    """Resets without a seed and checks that the new wind is made of the outputs that follow in ``ref``.

    A run that drew more or fewer outputs than ``ref`` did shows up here as a different wind."""
    sim.reset(_source_points_pos=pts)
    assert sim.wind_speed.tolist() == [ref.real(-1.0, 1.0), ref.real(-1.0, 1.0)]


def proposed(sim, old: tuple[float, float], *, kw: float, kc: float, dt: float,
             s: tuple[float, float] = (0.0, 0.0)) -> tuple[float, float]:
    """The position the sweep proposes for a particle at ``old``: drift of its old cell plus the offset."""
    cx, cy = int(old[0]), int(old[1])
    c = (kc * float(sim.v[cy, cx]), kc * float(sim.u[cy, cx]))
    w = (kw * float(sim.wind_speed[0]), kw * float(sim.wind_speed[1]))
    return (((c[0] + w[0]) * dt + s[0]) + old[0], ((c[1] + w[1]) * dt + s[1]) + old[1])


def solve(f: Callable[[float], float], target: float, guess: float) -> float:
    """A double t near ``guess`` with f(t) == target exactly (searched one unit in the last place at a time)."""
    for direction in (math.inf, -math.inf):
        t = guess
        for _ in range(200):
            if f(t) == target:
                return t
            t = math.nextafter(t, direction)
    raise AssertionError(f"no coefficient gives exactly {target}")


def recount(positions: np.ndarray, shape: tuple[int, int]) -> np.ndarray:
    """Particles per cell, each coordinate truncated toward zero."""
    counts = np.zeros(shape, dtype=np.int64)
    cells = np.trunc(positions).astype(np.int64)
    np.add.at(counts, (cells[0], cells[1]), 1)
    return counts


def writable_alias(view: np.ndarray) -> np.ndarray:
    """A writeable array over the same memory as a read-only property view.

    A count never goes below zero in a consistent run; tests lower one through this alias to reach the
    diagnostics that guard against it. Only valid while the field keeps its storage (until the next reset)."""

    class Alias:
        pass

    alias = Alias()
    interface = dict(view.__array_interface__)
    interface["data"] = (interface["data"][0], False)
    alias.__array_interface__ = interface  # type: ignore[attr-defined]
    out = np.asarray(alias)
    assert out.flags.writeable
    return out
