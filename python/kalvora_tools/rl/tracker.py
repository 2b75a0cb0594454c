"""What the drones see, remember and earn, in NumPy: the readable reference of the task's rules.

Everything here works on stacked arrays of B environments with N drones each (the single environment
is B = 1, N = 1; the swarm B = 1, N drones; a vector environment B environments of one drone). Every
sum over a map is taken row by row over contiguous memory, so its rounding does not depend on B.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.rl.task import MOVES, NEVER, Blocks, SeaLayout, SearchSettings

__all__ = ["Tracker"]


def _row_sums(a: NDArray[Any]) -> NDArray[Any]:
    """Sums over the last two axes, each row as one contiguous reduction (rounding independent of batch size)."""
    flat = np.ascontiguousarray(a).reshape(a.shape[0], -1)
    sums: NDArray[Any] = flat.sum(axis=1)
    return sums


class Tracker:
    """Drone positions, belief maps and rewards of B environments with N drones each.

    ``shared`` gives each environment one belief map for all its drones; otherwise each drone keeps its
    own and the team's (for rewards and the state) is kept beside them.
    """

    def __init__(self, layout: SeaLayout, settings: SearchSettings, n_envs: int, n_drones: int = 1, shared: bool = True):
        self.layout = layout
        self.settings = settings
        self.n_envs = n_envs
        self.n_drones = n_drones
        self.shared = shared or n_drones == 1
        x_size, y_size = layout.shape
        owners = 1 if self.shared else n_drones
        self.pos = np.zeros((n_envs, n_drones, 2), dtype=np.int64)
        self.t = np.zeros(n_envs, dtype=np.int64)
        self.belief = np.zeros((n_envs, owners, x_size, y_size), dtype=np.float64)
        self.seen_at = np.full((n_envs, owners, x_size, y_size), NEVER, dtype=np.int64)
        if self.shared:
            self.team_belief = self.belief[:, 0]
            self.team_seen_at = self.seen_at[:, 0]
        else:
            self.team_belief = np.zeros((n_envs, x_size, y_size), dtype=np.float64)
            self.team_seen_at = np.full((n_envs, x_size, y_size), NEVER, dtype=np.int64)
        # when the team last saw each cell contaminated (the detect reward counts a cell again after revisit_after)
        self.detected_at = np.full((n_envs, x_size, y_size), NEVER, dtype=np.int64)
        self.error = np.zeros(n_envs, dtype=np.float64)  # sum of |belief - truth| over the map
        self.coverage = np.zeros(n_envs, dtype=np.float64)
        self.local = np.zeros((n_envs, n_drones, 4, settings.window, settings.window), dtype=np.float32)
        # block sums of the clipped belief and of the visited cells, kept up to date look by look, so the
        # global view costs nothing per step beyond the windows
        self.blocks = Blocks.build(x_size, y_size, settings.global_size)
        self.belief_sums = np.zeros((n_envs, owners, *self.blocks.shape), dtype=np.float64)
        self.visited_sums = np.zeros((n_envs, owners, *self.blocks.shape), dtype=np.float64)
        self._offsets = np.arange(-settings.sensor_radius, settings.sensor_radius + 1, dtype=np.int64)
        self._owner = np.zeros((1, n_drones, 1, 1), dtype=np.int64) if self.shared else np.arange(n_drones).reshape(1, -1, 1, 1)

    # -- episode start and moves ----------------------------------------------------------------

    def start(self, rows: NDArray[np.intp], drones: NDArray[np.int64], density: NDArray[np.float64]) -> None:
        """Starts the episodes of ``rows``: drones (R, N, 2) at their cells, nothing seen, then a first look."""
        self.pos[rows] = drones
        self.t[rows] = 0
        self.belief[rows] = 0.0
        self.seen_at[rows] = NEVER
        self.belief_sums[rows] = 0.0
        self.visited_sums[rows] = 0.0
        if not self.shared:
            self.team_belief[rows] = 0.0
            self.team_seen_at[rows] = NEVER
        self.detected_at[rows] = NEVER
        self.error[rows] = _row_sums(density)
        self.sense(rows, density)

    def move(self, actions: NDArray[np.integer[Any]]) -> NDArray[np.bool_]:
        """Moves every drone by its action (B, N); a move that would leave the map is refused.

        Returns (B, N): True where the move was refused.
        """
        delta = MOVES[self.settings.moves][actions] * self.settings.drone_speed
        target = self.pos + delta
        x_size, y_size = self.layout.shape
        inside = (target[..., 0] >= 0) & (target[..., 0] < x_size) & (target[..., 1] >= 0) & (target[..., 1] < y_size)
        self.pos = np.where(inside[..., None], target, self.pos)
        self.t += 1
        refused: NDArray[np.bool_] = ~inside
        return refused

    def collisions(self) -> NDArray[np.bool_]:
        """(B, N): True for a drone that shares its cell with another drone."""
        same = (self.pos[:, :, None, :] == self.pos[:, None, :, :]).all(axis=-1)
        shared: NDArray[np.bool_] = same.sum(axis=2) > 1
        return shared

    # -- sensing ----------------------------------------------------------------------------------

    def sense(self, rows: NDArray[np.intp], density: NDArray[np.float64]) -> NDArray[np.int64]:
        """Every drone of ``rows`` looks at its window of ``density`` (R, X, Y).

        Updates the beliefs, the local views, coverage and belief error; returns the number of
        contaminated cells that the team sees contaminated for the first time, or for the first time in
        ``revisit_after`` steps (each cell counted once however many drones see it).
        """
        s = self.settings
        x_size, y_size = self.layout.shape
        r_count = len(rows)
        pos = self.pos[rows]
        xs = pos[..., 0, None] + self._offsets  # (R, N, W)
        ys = pos[..., 1, None] + self._offsets
        inside = ((xs >= 0) & (xs < x_size))[..., :, None] & ((ys >= 0) & (ys < y_size))[..., None, :]
        xc = np.clip(xs, 0, x_size - 1)[..., :, None]
        yc = np.clip(ys, 0, y_size - 1)[..., None, :]
        local_rows = np.arange(r_count).reshape(-1, 1, 1, 1)
        env_rows = rows.reshape(-1, 1, 1, 1)
        seen = np.where(inside, density[local_rows, xc, yc], 0.0)
        now = self.t[rows].reshape(-1, 1, 1, 1)
        before = self.seen_at[env_rows, self._owner, xc, yc]
        age = np.minimum(now - before, s.revisit_after) / float(s.revisit_after)

        local = self.local[rows]
        local[:, :, 0] = np.clip(seen, 0.0, 1.0)
        local[:, :, 1] = inside & ~self.layout.water[xc, yc]
        local[:, :, 2] = ~inside
        local[:, :, 3] = np.where(inside, age, 1.0)
        self.local[rows] = local

        # the team's look: each cell seen by any drone counts once. Everything below works on the
        # window cells and on the sparse sets of cells with density, never a pass over whole maps
        # beyond finding those sets, and adds up in a fixed order per row (np.bincount).
        shape = (r_count, *inside.shape[1:])
        area = x_size * y_size
        k = np.broadcast_to(local_rows, shape)[inside]
        cx = np.broadcast_to(xc, shape)[inside]
        cy = np.broadcast_to(yc, shape)[inside]
        value = seen[inside]
        owner = np.broadcast_to(self._owner, shape)[inside]
        at = rows[k] * area + cx * y_size + cy  # flat index into the (B, X, Y) team maps
        if self.n_drones > 1:
            at, first = np.unique(at, return_index=True)
            team_k, team_value = k[first], value[first]
        else:
            team_k, team_value = k, value
        team_now = self.t[rows[team_k]]
        hit = team_value > s.threshold
        detected_at = self.detected_at.reshape(-1)
        fresh = hit & ((team_now - detected_at[at]) >= s.revisit_after)
        found = np.bincount(team_k[fresh], minlength=r_count).astype(np.int64)
        detected_at[at[hit]] = team_now[hit]

        # the beliefs remember what was seen and when, and their block sums follow
        env_k = rows[k]
        owners = self.belief.shape[1]
        mine = ((env_k * owners + owner) * x_size + cx) * y_size + cy
        if self.n_drones > 1 and owners == 1:
            mine, once = np.unique(mine, return_index=True)
        else:
            once = np.arange(len(mine))
        old = self.belief.reshape(-1)[mine]
        first = self.seen_at.reshape(-1)[mine] == NEVER
        place = (env_k[once], owner[once], self.blocks.cell_x[cx[once]], self.blocks.cell_y[cy[once]])
        np.add.at(self.belief_sums, place, np.clip(value[once], 0.0, 1.0) - np.clip(old, 0.0, 1.0))
        np.add.at(self.visited_sums, place, first.astype(np.float64))
        self.belief[rows[k], owner, cx, cy] = value
        self.seen_at[rows[k], owner, cx, cy] = self.t[rows[k]]
        if not self.shared:
            self.team_belief.reshape(-1)[at] = team_value
            self.team_seen_at.reshape(-1)[at] = team_now

        flat = density.reshape(r_count, area)
        base = rows * area
        # (np.flatnonzero of a bool array is several times faster than of the float array itself)
        wet = np.flatnonzero(flat != 0.0)  # density is never negative: every contaminated cell is in here
        wet_row = wet // area
        truth = flat.reshape(-1)[wet]
        # coverage: of the contaminated cells, those the team saw within revisit_after steps
        dirty = truth > s.threshold
        row = wet_row[dirty]
        seen_when = self.team_seen_at.reshape(-1)[base[row] + wet[dirty] % area]
        recent = (self.t[rows][row] - seen_when) < s.revisit_after
        count = np.bincount(row, minlength=r_count)
        self.coverage[rows] = np.bincount(row, weights=recent, minlength=r_count) / np.maximum(count, 1)
        # belief error: sum |belief - density| over the cells where either is non-zero
        team_belief = self.team_belief.reshape(-1)
        off = np.abs(team_belief[base[wet_row] + wet % area] - truth)
        error = np.bincount(wet_row, weights=off, minlength=r_count)
        every_row = r_count == self.n_envs and bool((rows == np.arange(r_count)).all())
        believed = np.flatnonzero((self.team_belief if every_row else self.team_belief[rows]) != 0.0)
        row = believed // area
        dry = flat.reshape(-1)[believed] == 0.0
        remembered = team_belief[base[row] + believed % area]
        self.error[rows] = error + np.bincount(row[dry], weights=remembered[dry], minlength=r_count)
        return found

    # -- rewards and observations -----------------------------------------------------------------

    def team_reward(self, found: NDArray[np.int64], error_before: NDArray[np.float64]) -> NDArray[np.float64]:
        """(B,) the team's reward for the last step, before penalties."""
        s = self.settings
        area = float(s.window * s.window)
        if s.reward == "detect":
            gain = found / area
        elif s.reward == "coverage":
            gain = self.coverage.copy()
        else:
            gain = (error_before - self.error) / area
        return gain - s.step_cost

    def observation(self) -> dict[str, NDArray[np.float32]]:
        """Per drone: ``local`` (B, N, 4, W, W), ``global`` (B, N, 3, G, G), ``agent`` (B, N, 3)."""
        s = self.settings
        x_size, y_size = self.layout.shape
        g = s.global_size
        b = self.blocks
        belief = self.belief_sums[..., b.of_x, :][..., b.of_y] / b.size  # (B, M, G, G)
        visited = self.visited_sums[..., b.of_x, :][..., b.of_y] / b.size
        land = np.broadcast_to(self.layout.land_global, belief.shape)
        picture = np.stack([belief, visited, land], axis=2)  # (B, M, 3, G, G)
        if picture.shape[1] != self.n_drones:
            picture = np.broadcast_to(picture, (self.n_envs, self.n_drones, 3, g, g))
        agent = np.empty((self.n_envs, self.n_drones, 3), dtype=np.float32)
        agent[..., 0] = self.pos[..., 0] / max(x_size - 1, 1)
        agent[..., 1] = self.pos[..., 1] / max(y_size - 1, 1)
        left = np.clip((s.horizon - self.t) / s.horizon, 0.0, 1.0)
        agent[..., 2] = left[:, None]
        return {
            "local": self.local.copy(),
            "global": np.clip(picture, 0.0, 1.0).astype(np.float32),
            "agent": agent,
        }

    def normalised_positions(self) -> NDArray[np.float32]:
        """(B, N, 2) drone positions scaled to [0, 1]."""
        x_size, y_size = self.layout.shape
        scale = np.array([max(x_size - 1, 1), max(y_size - 1, 1)], dtype=np.float64)
        return (self.pos / scale).astype(np.float32)
