"""Seeded scenarios whose every observable bit is pinned by tests/data/golden.json.

tools/make_golden.py records the traces; tests/test_golden.py replays them. A scenario is a map, the
constructor keywords and a program of resets and steps. After every reset and every step the trace holds
a digest of each array the simulator shows (the eight properties and both density outputs) and of the
diagnostic lines written to file descriptor 1 since the previous record.
"""

from __future__ import annotations

import hashlib
import os
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Callable

import numpy as np

import kalvora
from helpers import points

FIELDS = (
    "source_points",
    "contamination_position",
    "density",
    "x",
    "y",
    "u",
    "v",
    "wind_speed",
    "plain",
    "smoothed",
    "stdout",
)

# Per-record digests are cut to 64 bits to keep the file small; the whole run is also chained into one
# full SHA-256, so a change that slipped past a short digest would still fail the run.
SHORT = 16


def array_digest(array: np.ndarray) -> str:
    """SHA-256 of dtype, shape and the raw bytes in row-major order (NaN and -0.0 compare by their bits)."""
    a = np.asarray(array)
    h = hashlib.sha256()
    h.update(f"{a.dtype.str}{a.shape}".encode())
    h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def bytes_digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest() if data else ""


# ---------------------------------------------------------------------------------------------- maps


def water(rows: int, cols: int) -> np.ndarray:
    return np.ones((rows, cols), dtype=np.int32)


def archipelago(rows: int, cols: int, seed: int, land: float = 0.25, odd: float = 0.03, clear=()) -> np.ndarray:
    """Water with blobs of land and scattered cells of the odd values 2 and -1; the cells in clear stay water."""
    rng = np.random.default_rng(seed)
    grid = np.ones((rows, cols), dtype=np.int32)
    for _ in range(int(rows * cols * land / 30)):
        x, y = rng.integers(0, rows), rng.integers(0, cols)
        h, w = rng.integers(1, 7), rng.integers(1, 7)
        grid[x : x + h, y : y + w] = 0
    odd_cells = rng.random((rows, cols)) < odd
    grid[odd_cells] = rng.choice(np.array([2, -1], dtype=np.int32), size=int(odd_cells.sum()))
    for x, y in clear:
        grid[x, y] = 1
    return grid


def coast(rows: int, cols: int) -> np.ndarray:
    """Land along the low y side and a spit into the sea; the high sides are open water."""
    grid = np.ones((rows, cols), dtype=np.int32)
    grid[:, :4] = 0
    grid[rows // 2 : rows // 2 + 2, :20] = 0
    grid[5, 10] = 2
    grid[6, 11] = -1
    return grid


def walled_pond(rows: int, cols: int) -> np.ndarray:
    """A small pond inside land: everything that leaves the pond stays put, a full pond has nowhere to go."""
    grid = np.zeros((rows, cols), dtype=np.int32)
    grid[rows // 2 - 2 : rows // 2 + 2, cols // 2 - 2 : cols // 2 + 2] = 1
    grid[rows // 2 - 3, cols // 2] = 2
    return grid


# ------------------------------------------------------------------------------------------ programs


@dataclass(frozen=True)
class Scenario:
    name: str
    make_map: Callable[[], np.ndarray]
    keywords: dict
    # ("reset", reset keywords) | ("bad_reset", reset keywords) | ("steps", count)
    program: tuple
    note: str = ""


SCENARIOS: tuple[Scenario, ...] = (
    Scenario(
        "open_water_random_current",
        lambda: water(60, 80),
        dict(_number_of_sources=3, _max_contamination_value=5, _source_fuel=4000, _random_seed=11),
        (("reset", dict(_seed=11)), ("steps", 120), ("reset", dict()), ("steps", 60)),
        "defaults but the fuel; random sources; a second episode continues the generator",
    ),
    Scenario(
        "archipelago_triangular_cap3",
        lambda: archipelago(70, 90, seed=3, clear=[(35, 45), (10, 12), (60, 80), (34, 45)]),
        dict(_number_of_sources=4, _max_contamination_value=3, _source_fuel=3000, _random_seed=5,
             _triangular=True, _gamma=1.5, _kw=0.3),
        (("reset", dict(_seed=21, _source_points_pos=points((35, 45), (10, 12), (60, 80), (34, 45)))),
         ("steps", 150),
         ("reset", dict(_seed=22)),
         ("steps", 50)),
        "land blobs and odd cells 2 and -1; triangular current around source 0",
    ),
    Scenario(
        "cap1_crowded",
        lambda: archipelago(40, 40, seed=8, land=0.15, odd=0.02, clear=[(20, 20), (21, 20)]),
        dict(_number_of_sources=3, _max_contamination_value=1, _source_fuel=1400, _random_seed=2,
             _gamma=0.6, _kw=0.2, _kc=0.3),
        (("reset", dict(_source_points_pos=points((20, 20), (20, 20), (21, 20)))), ("steps", 160)),
        "cap 1, two sources on one cell: relocation on almost every move, searches that give up",
    ),
    Scenario(
        "corner_cap1_low_edges",
        lambda: water(30, 30),
        dict(_number_of_sources=3, _max_contamination_value=1, _source_fuel=600, _random_seed=6,
             _flow=1.1, _dt=1.0, _gamma=0.7, _kw=0.05, _kc=0.05),
        (("reset", dict(_seed=6, _source_points_pos=points((0, 0), (0, 1), (1, 0)))), ("steps", 200)),
        "relocation next to the low edges, where two offsets fold onto one cell and x may turn negative",
    ),
    Scenario(
        "cap0_divides_by_zero",
        lambda: archipelago(20, 24, seed=4, land=0.2, odd=0.05, clear=[(10, 12), (3, 3)]),
        dict(_number_of_sources=2, _max_contamination_value=0, _source_fuel=120, _random_seed=9,
             _flow=2.0, _dt=1.0, _gamma=1.0),
        (("reset", dict(_source_points_pos=points((10, 12), (3, 3)))), ("steps", 100)),
        "every cell is full: every search gives up; the plain output is inf and nan",
    ),
    Scenario(
        "edge_removals_big_gamma",
        lambda: coast(50, 60),
        dict(_number_of_sources=3, _max_contamination_value=4, _source_fuel=2500, _random_seed=13,
             _gamma=12.0, _flow=3.0, _dt=1.0, _kw=2.0),
        (("reset", dict(_seed=13, _source_points_pos=points((0, 59), (49, 30), (24, 4)))),
         ("steps", 150),
         ("reset", dict(_seed=14, _source_points_pos=points((49, 59), (0, 4), (1, 58)))),
         ("steps", 80)),
        "sources on the edge, big gamma: spawns outside the map, particles leaving at every side",
    ),
    Scenario(
        "walled_pond_full",
        lambda: walled_pond(30, 30),
        dict(_number_of_sources=2, _max_contamination_value=2, _source_fuel=150, _random_seed=3,
             _flow=1.5, _dt=1.0, _gamma=2.0),
        (("reset", dict(_seed=4, _source_points_pos=points((14, 14), (14, 14)))), ("steps", 120)),
        "a pond in land fills past the cap; moves onto land and odd cells are refused",
    ),
    Scenario(
        "thin_strip_seed_from_device",
        lambda: water(3, 70),
        dict(_number_of_sources=2, _max_contamination_value=2, _source_fuel=400, _random_seed=-1,
             _flow=1.2, _dt=1.0, _gamma=0.8, _kc=0.0),
        (("reset", dict(_seed=31)), ("steps", 120), ("reset", dict(_seed=31)), ("steps", 40)),
        "three rows: the smoothed output has no window; seeded from the device, then reset with a seed",
    ),
    Scenario(
        "resets_and_refusals",
        lambda: archipelago(45, 35, seed=12, land=0.2, odd=0.04, clear=[(44, 0), (0, 0)]),
        dict(_number_of_sources=3, _max_contamination_value=6, _source_fuel=5000, _random_seed=17,
             _triangular=True, _flow=7.0, _dt=2.0),
        (("reset", dict()),
         ("steps", 40),
         ("bad_reset", dict(_source_points_pos=np.zeros((3, 2), dtype=np.int32))),
         ("steps", 20),
         ("reset", dict()),
         ("steps", 40),
         ("bad_reset", dict(_seed=40, _source_points_pos=points((44, 0), (99, 1), (0, 0)))),
         ("steps", 20),
         ("reset", dict(_seed=40)),
         ("steps", 60)),
        "resets with and without seeds, and refused resets that leave the episode running",
    ),
    Scenario(
        "fuel_runs_out_mid_source",
        lambda: archipelago(64, 64, seed=21, land=0.1, odd=0.01),
        dict(_number_of_sources=5, _max_contamination_value=8, _source_fuel=333, _random_seed=23,
             _flow=13.7, _dt=0.35, _gamma=0.9),
        (("reset", dict()), ("steps", 200)),
        "a fractional credit shared by five sources until the fuel ends in the middle of a source",
    ),
)


# ---------------------------------------------------------------------------------------------- replay


class Fd1Capture:
    """Sends file descriptor 1 to a temporary file and hands out what arrived since the last call."""

    def __enter__(self) -> Fd1Capture:
        import sys

        sys.stdout.flush()
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        self._offset = 0
        return self

    def take(self) -> bytes:
        self._file.seek(self._offset)
        data = self._file.read()
        self._offset += len(data)
        return data

    def __exit__(self, *exc) -> None:
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.close()


def snapshot(sim: kalvora.kalvora, out: bytes) -> list[str]:
    arrays = [
        sim.source_points,
        sim.contamination_position,
        sim.density,
        sim.x,
        sim.y,
        sim.u,
        sim.v,
        sim.wind_speed,
        sim.get_normalized_density(gaussian=False),
        sim.get_normalized_density(gaussian=True),
    ]
    return [array_digest(a) for a in arrays] + [bytes_digest(out)]


def replay(scenario: Scenario) -> Iterator[tuple[str, list[str]]]:
    """Runs a scenario and yields (event label, full digests in FIELDS order) after each reset and step.

    The diagnostics of construction belong to the first record.
    """
    with Fd1Capture() as capture:
        sim = kalvora.kalvora(scenario.make_map(), **scenario.keywords)
        steps_done = 0
        for op, arg in scenario.program:
            if op == "reset":
                sim.reset(**arg)
                yield "reset", snapshot(sim, capture.take())
            elif op == "bad_reset":
                try:
                    sim.reset(**arg)
                except RuntimeError:
                    pass
                else:
                    raise AssertionError(f"{scenario.name}: a reset that should fail went through")
                yield "bad_reset", snapshot(sim, capture.take())
            else:
                for _ in range(arg):
                    sim.step()
                    steps_done += 1
                    yield f"step {steps_done}", snapshot(sim, capture.take())


def encode(records: list[list[str]]) -> tuple[list[str], str]:
    """Short per-record lines (a field left empty when unchanged since the previous record) and the chain."""
    lines = []
    chain = hashlib.sha256()
    previous = [None] * len(FIELDS)
    for digests in records:
        parts = []
        for k, d in enumerate(digests):
            chain.update(d.encode())
            chain.update(b";")
            parts.append("" if d == previous[k] else (d[:SHORT] if d else "-"))
        previous = digests
        lines.append(",".join(parts))
    return lines, chain.hexdigest()


def decode(lines: list[str]) -> list[list[str]]:
    """Expands the short lines back to one short digest per field per record ("" for no diagnostics)."""
    out = []
    current = [""] * len(FIELDS)
    for line in lines:
        parts = line.split(",")
        if len(parts) != len(FIELDS):
            raise ValueError(f"bad golden line {line!r}")
        for k, p in enumerate(parts):
            if p == "-":
                current[k] = ""
            elif p:
                current[k] = p
        out.append(list(current))
    return out
