"""Reads a simulator's sea map back through `reset`: a cell is water exactly when a source may be put on it."""

from __future__ import annotations

import numpy as np


def map_shape(sim) -> tuple[int, int]:
    """(x_size, y_size) of the map, from the coordinate grids (laid out y_size x x_size)."""
    y_size, x_size = sim.x.shape
    return x_size, y_size


def water_mask(sim) -> np.ndarray:
    """Boolean (x_size, y_size) grid, True where a reset accepts a source; the simulator needs one source."""
    x_size, y_size = map_shape(sim)
    mask = np.zeros((x_size, y_size), dtype=bool)
    for x in range(x_size):
        for y in range(y_size):
            try:
                sim.reset(_source_points_pos=np.array([[x], [y]], dtype=np.int32))
            except RuntimeError as err:
                assert str(err) == f"bad source point position {x},{y} is not visitable"
            else:
                mask[x, y] = True
    return mask
