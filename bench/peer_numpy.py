"""The same contaminant model written the way a user would write it in vectorised NumPy.

It follows kalvora's model: wind plus the current of the particle's old cell, scaled by dt, plus a uniform
random offset in [-2 gamma, 2 gamma) per axis; a particle whose new cell is not water keeps its position,
one that leaves the map is dropped; the sources release particles from a shared credit while the fuel
lasts, and a spawn on land falls back to its source. Left out, as a user would leave it out: the per-cell
cap and the search for a free cell. Counts are recounted from the positions after each step.

It uses NumPy's own generator, so its runs are not those of kalvora; it is a cost reference only.
"""

from __future__ import annotations

import numpy as np


class NumpyPeer:
    def __init__(self, grid, dt=10.0, kw=0.5, kc=1.0, gamma=1.0, flow=50.0, fuel=1000, seed=None):
        self.grid = np.asarray(grid, dtype=np.int32)
        self.x_size, self.y_size = self.grid.shape
        self.water = self.grid == 1
        self.dt, self.kw, self.kc, self.gamma, self.flow = dt, kw, kc, gamma, flow
        self.fuel = fuel
        self.credit = np.float32(0.0)
        self.rng = np.random.default_rng(seed)

    def reset(self, sources: np.ndarray) -> None:
        """Sources as a 2 x N array of water cells (row 0 x, row 1 y); one particle starts on each."""
        self.sources = np.asarray(sources, dtype=np.int64)
        self.wind = self.rng.uniform(-1.0, 1.0, 2)
        # a sinusoidal current in the field layout [y, x], like kalvora's random field
        a1, a2 = self.rng.integers(0, self.y_size), self.rng.integers(0, self.x_size)
        r = self.rng.uniform(3.0, 100.0, 4)
        gx = np.arange(self.x_size)[None, :] - a1
        gy = np.arange(self.y_size)[:, None] - a2
        self.u = np.sin(gx * (np.pi / r[0])) * np.cos(gy * (np.pi / r[1]))
        self.v = -np.cos(gx * (np.pi / r[2])) * np.sin(gy * (np.pi / r[3]))
        self.px = self.sources[0].astype(np.float64)
        self.py = self.sources[1].astype(np.float64)
        self.recount()

    def recount(self) -> None:
        cells = self.px.astype(np.int64) * self.y_size + self.py.astype(np.int64)
        self.density = np.bincount(cells, minlength=self.x_size * self.y_size).reshape(self.x_size, self.y_size)

    def step(self) -> None:
        px, py = self.px, self.py
        cx, cy = px.astype(np.int64), py.astype(np.int64)
        s = self.rng.uniform(-2.0, 2.0, (2, px.size)) * self.gamma
        nx = ((self.kc * self.v[cy, cx] + self.kw * self.wind[0]) * self.dt + s[0]) + px
        ny = ((self.kc * self.u[cy, cx] + self.kw * self.wind[1]) * self.dt + s[1]) + py
        inside = (nx > -1.0) & (nx < self.x_size) & (ny > -1.0) & (ny < self.y_size)
        ncx = np.where(inside, nx, 0.0).astype(np.int64)
        ncy = np.where(inside, ny, 0.0).astype(np.int64)
        moves = inside & self.water[ncx, ncy]
        px = np.where(moves, nx, px)[inside]
        py = np.where(moves, ny, py)[inside]
        self.px, self.py = self.emit(px, py)
        self.recount()

    def emit(self, px: np.ndarray, py: np.ndarray):
        if self.fuel <= 0 or self.sources.shape[1] == 0:
            return px, py
        new_x, new_y = [px], [py]
        for j in range(self.sources.shape[1]):
            if self.fuel <= 0:
                break
            self.credit = np.float32(float(self.credit) + self.flow)
            # releases while credit * dt > 1, one unit of credit each, capped by the fuel
            count = 0
            while float(self.credit) * self.dt > 1.0 and count < self.fuel:
                self.credit = np.float32(self.credit - np.float32(1.0))
                count += 1
            if count == 0:
                continue
            sx, sy = self.sources[:, j]
            s = self.rng.uniform(-2.0, 2.0, (2, count)) * self.gamma
            qx, qy = s[0] + sx, s[1] + sy
            inside = (qx > -1.0) & (qx < self.x_size) & (qy > -1.0) & (qy < self.y_size)
            qx, qy = qx[inside], qy[inside]
            land = self.grid[qx.astype(np.int64), qy.astype(np.int64)] == 0
            qx[land], qy[land] = sx, sy
            self.fuel -= qx.size
            new_x.append(qx)
            new_y.append(qy)
        return np.concatenate(new_x), np.concatenate(new_y)
