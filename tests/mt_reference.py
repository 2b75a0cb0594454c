"""An independent model of the simulator's random draws, built on NumPy's Mersenne Twister.

``numpy.random.RandomState(seed)`` seeds MT19937 with the same integer initialisation as
``std::mt19937(seed)``, so its raw 32-bit outputs are the simulator's outputs for that seed.
"""

from __future__ import annotations

import numpy as np


class Outputs:
    """The 32-bit output stream of ``std::mt19937`` seeded with ``seed`` (taken modulo 2**32)."""

    def __init__(self, seed: int) -> None:
        self._rs = np.random.RandomState(seed % 2**32)
        self.used = 0

    def next(self) -> int:
        self.used += 1
        return int(self._rs._bit_generator.random_raw())

    def skip(self, n: int) -> None:
        for _ in range(n):
            self.next()

    def integer(self, a: int, b: int) -> int:
        if a == b:
            return a
        r = (b - a + 1) % 2**32
        if r == 0:
            v = self.next()
            return v - 2**32 if v >= 2**31 else v
        w = (r - 1).bit_length()
        mask = (1 << w) - 1
        while True:
            v = self.next() & mask
            if v < r:
                return a + v

    def unit(self) -> float:
        g1 = float(self.next())
        g2 = float(self.next())
        return (g1 + g2 * 4294967296.0) / 18446744073709551616.0

    def real(self, a: float, b: float) -> float:
        return (b - a) * self.unit() + a

    def offset(self, gamma: float) -> tuple[float, float]:
        s0 = (4.0 * self.unit() + (-2.0)) * gamma
        s1 = (4.0 * self.unit() + (-2.0)) * gamma
        return s0, s1
