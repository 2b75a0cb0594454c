"""Simulation of a contaminant spreading over a 2-D sea grid (extension module)."""

from typing import SupportsFloat, SupportsIndex, SupportsInt, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

class kalvora:
    """One simulator over one sea map (1 water, 0 land); every random draw comes from its seed."""

    @overload
    def __init__(
        self,
        _filepath: str | bytes | bytearray,
        _dt: SupportsFloat | SupportsIndex = 10.0,
        _kw: SupportsFloat | SupportsIndex = 0.5,
        _kc: SupportsFloat | SupportsIndex = 1.0,
        _gamma: SupportsFloat | SupportsIndex = 1.0,
        _flow: SupportsFloat | SupportsIndex = 50.0,
        _number_of_sources: SupportsInt | SupportsIndex = 3,
        _max_contamination_value: SupportsInt | SupportsIndex = 5,
        _source_fuel: SupportsInt | SupportsIndex = 1000,
        _random_seed: SupportsInt | SupportsIndex = -1,
        _triangular: bool | None = False,
    ) -> None: ...
    @overload
    def __init__(
        self,
        base_matrix: ArrayLike,
        _dt: SupportsFloat | SupportsIndex = 10.0,
        _kw: SupportsFloat | SupportsIndex = 0.5,
        _kc: SupportsFloat | SupportsIndex = 1.0,
        _gamma: SupportsFloat | SupportsIndex = 1.0,
        _flow: SupportsFloat | SupportsIndex = 50.0,
        _number_of_sources: SupportsInt | SupportsIndex = 3,
        _max_contamination_value: SupportsInt | SupportsIndex = 5,
        _source_fuel: SupportsInt | SupportsIndex = 1000,
        _random_seed: SupportsInt | SupportsIndex = -1,
        _triangular: bool | None = False,
    ) -> None: ...
    def step(self) -> None:
        """Moves every particle once, then lets the sources emit; needs a prior reset."""
    def reset(self, _seed: SupportsInt | SupportsIndex = -1, _source_points_pos: ArrayLike = ...) -> None:
        """Starts an episode: optional reseed, sources (given 2 x n cells or random), wind, current."""
    def get_normalized_density(self, gaussian: bool = True) -> NDArray[np.float64]:
        """A new (x_size, y_size) grid of count / cap, Gaussian-smoothed over 5 x 5 by default."""
    @property
    def source_points(self) -> NDArray[np.int32]:
        """(2, number_of_sources): row 0 x, row 1 y of each source (read-only view)."""
    @property
    def contamination_position(self) -> NDArray[np.float64]:
        """(2, particles): row 0 x, row 1 y of each particle in cell units (read-only view)."""
    @property
    def density(self) -> NDArray[np.int32]:
        """(x_size, y_size) particle count per cell (read-only view)."""
    @property
    def x(self) -> NDArray[np.int32]:
        """(y_size, x_size) x coordinate grid, indexed [y, x] (read-only view)."""
    @property
    def y(self) -> NDArray[np.int32]:
        """(y_size, x_size) y coordinate grid, indexed [y, x] (read-only view)."""
    @property
    def u(self) -> NDArray[np.float64]:
        """(y_size, x_size) current along y, indexed [y, x] (read-only view)."""
    @property
    def v(self) -> NDArray[np.float64]:
        """(y_size, x_size) current along x, indexed [y, x] (read-only view)."""
    @property
    def wind_speed(self) -> NDArray[np.float64]:
        """(2,) wind vector (x, y) (read-only view)."""
