"""Small helpers shared by the test files (fixtures live in conftest.py)."""

from __future__ import annotations

import numpy as np


def points(*cells: tuple[int, int]) -> np.ndarray:
    """Source points (x, y) as the simulator takes them: row 0 x, row 1 y, one column per source."""
    return np.array(cells, dtype=np.int32).reshape(-1, 2).T.copy()


def columns(sim) -> list[tuple[float, float]]:
    """The simulator's particle positions as (x, y) pairs."""
    return [tuple(c) for c in sim.contamination_position.T.tolist()]


def run_cli(args, capfd):
    """kalvora-run in this process: its exit status and what it wrote to standard output and error."""
    from kalvora_tools.cli import main as cli

    code = cli.main([str(a) for a in args])
    out, err = capfd.readouterr()
    return code, out, err
