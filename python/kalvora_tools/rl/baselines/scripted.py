"""Two hand-written search policies: a lawn-mower sweep and a greedy walk to the highest belief.

Both act on observations alone (the ``agent`` position, the ``local`` window and the ``global`` view),
for one environment or a batch of them, and need nothing beyond NumPy. What they know of the task is
fixed when they are made: the map's size (to turn the ``agent`` fractions back into cells), the
window's size, the moves and the drone's speed, all read from an environment by ``for_env``.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["Task", "LawnMower", "GreedyBelief", "RandomPolicy"]

Observation = dict[str, NDArray[np.float32]]

# (dx, dy) of each action, as the environments number them: 0 stays, then clockwise from north (x - 1)
_STEPS = {
    9: np.array([(0, 0), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1)], dtype=np.int64),
    5: np.array([(0, 0), (-1, 0), (0, 1), (1, 0), (0, -1)], dtype=np.int64),
}


@dataclass(frozen=True)
class Task:
    """What a scripted policy knows of the task beside its observations."""

    map_shape: tuple[int, int]  # (X, Y) cells
    sensor_radius: int = 3
    n_actions: int = 9  # 9 for eight moves, 5 for four
    drone_speed: int = 1

    def __post_init__(self) -> None:
        if self.n_actions not in _STEPS:
            raise ValueError(f"n_actions must be 9 or 5, not {self.n_actions!r}")

    @classmethod
    def of(cls, env: Any) -> Task:
        """The task of a ``SpillSearchEnv``, a ``SpillSearchVectorEnv`` or either made by Gymnasium."""
        base = env.unwrapped
        settings = base.settings
        n_actions = len(_STEPS[9]) if settings.moves == 8 else len(_STEPS[5])
        return cls(base.layout.shape, settings.sensor_radius, n_actions, settings.drone_speed)

    def cells(self, obs: Observation) -> NDArray[np.int64]:
        """(B, 2) the drones' cells from the ``agent`` fractions."""
        scale = np.array([max(self.map_shape[0] - 1, 1), max(self.map_shape[1] - 1, 1)], dtype=np.float64)
        return np.rint(obs["agent"][:, :2].astype(np.float64) * scale).astype(np.int64)

    def toward(self, here: NDArray[np.int64], target: NDArray[np.int64]) -> NDArray[np.int64]:
        """(B,) the action that heads from ``here`` toward ``target`` (both (B, 2) cells); 0 when there.

        With four moves the longer leg goes first.
        """
        delta = np.sign(target - here)
        if self.n_actions == 5:
            along_x = np.abs(target[:, 0] - here[:, 0]) >= np.abs(target[:, 1] - here[:, 1])
            delta = np.where(along_x[:, None], delta * [1, 0], delta * [0, 1])
        steps = _STEPS[self.n_actions]
        match = (steps[None, :, :] == delta[:, None, :]).all(axis=2)
        actions: NDArray[np.int64] = match.argmax(axis=1).astype(np.int64)
        return actions


def _batched(obs: Observation) -> tuple[Observation, bool]:
    single = obs["agent"].ndim == 1
    return ({key: value[None] for key, value in obs.items()} if single else obs), single


class _Policy:
    """Calls ``act`` on a batch; a single environment's observation gives a single action."""

    def act(self, obs: Observation) -> NDArray[np.int64]:
        raise NotImplementedError

    def __call__(self, obs: Observation) -> Any:
        batch, single = _batched(obs)
        actions = self.act(batch)
        return actions[0] if single else actions


class RandomPolicy(_Policy):
    """Uniform random actions from a seeded generator (the floor the others are measured against)."""

    def __init__(self, n_actions: int = 9, seed: int | None = None) -> None:
        self.n_actions = n_actions
        self.rng = np.random.default_rng(seed)

    def act(self, obs: Observation) -> NDArray[np.int64]:
        return self.rng.integers(0, self.n_actions, size=len(obs["agent"])).astype(np.int64)


class LawnMower(_Policy):
    """Sweeps a square around the drone's start cell in lanes one window apart, back and forth, again and again.

    The square has sides of ``2 * reach + 1`` cells (clipped to the map); the default reach is the
    environments' default launch radius, so the sources lie inside it. The policy remembers, per
    environment, its lanes' waypoints and the next one; an observation whose time left is 1 (the
    first of an episode) starts a new sweep there.
    """

    def __init__(self, task: Task, reach: int = 20) -> None:
        if reach < 0:
            raise ValueError(f"reach must be 0 or more, not {reach!r}")
        self.task = task
        self.reach = reach
        self.waypoints: list[NDArray[np.int64]] = []
        self.next = np.zeros(0, dtype=np.int64)

    @classmethod
    def for_env(cls, env: Any, reach: int = 20) -> LawnMower:
        return cls(Task.of(env), reach)

    def plan(self, start: NDArray[np.int64]) -> NDArray[np.int64]:
        """(K, 2) the waypoints of a sweep around ``start``: each lane's two ends, lanes alternating."""
        x_size, y_size = self.task.map_shape
        r = self.task.sensor_radius
        top, bottom = max(int(start[0]) - self.reach, 0), min(int(start[0]) + self.reach, x_size - 1)
        left, right = max(int(start[1]) - self.reach, 0), min(int(start[1]) + self.reach, y_size - 1)
        # lanes one window apart, each seeing r cells either side, the last one kept inside the square
        lanes = list(range(min(top + r, bottom), bottom + 1, 2 * r + 1))
        if lanes[-1] + r < bottom:
            lanes.append(bottom - r)
        # the first lane starts at its end nearer to the drone
        ends = (left, right) if abs(int(start[1]) - left) <= abs(int(start[1]) - right) else (right, left)
        points = []
        for i, x in enumerate(lanes):
            a, b = ends if i % 2 == 0 else ends[::-1]
            points += [(x, a), (x, b)]
        return np.array(points, dtype=np.int64)

    def act(self, obs: Observation) -> NDArray[np.int64]:
        here = self.task.cells(obs)
        n = len(here)
        if len(self.waypoints) != n:
            self.waypoints = [self.plan(cell) for cell in here]
            self.next = np.zeros(n, dtype=np.int64)
        for row in np.flatnonzero(obs["agent"][:, 2] == 1.0).tolist():
            self.waypoints[row] = self.plan(here[row])
            self.next[row] = 0
        target = np.empty_like(here)
        for env in range(n):
            points = self.waypoints[env]
            # a waypoint counts as reached within the drone's speed, so a fast drone does not circle it
            while np.abs(points[self.next[env]] - here[env]).max() < self.task.drone_speed:
                self.next[env] = (self.next[env] + 1) % len(points)
                if len(points) == 1:
                    break
            target[env] = points[self.next[env]]
        return self.task.toward(here, target)


class GreedyBelief(_Policy):
    """Walks to the highest belief: within the window, to the cell with the most density not seen lately
    (density times the age channel); with nothing there, to the global block with the highest belief
    outside the drone's own block; with no belief anywhere, to the nearest block never visited that
    holds water. Keeps no memory: one observation gives one action.
    """

    def __init__(self, task: Task) -> None:
        self.task = task

    @classmethod
    def for_env(cls, env: Any) -> GreedyBelief:
        return cls(Task.of(env))

    def act(self, obs: Observation) -> NDArray[np.int64]:
        here = self.task.cells(obs)
        n = len(here)
        x_size, y_size = self.task.map_shape
        r = self.task.sensor_radius

        local = obs["local"]
        score = (local[:, 0] * local[:, 3]).reshape(n, -1)
        best = score.argmax(axis=1)
        w = 2 * r + 1
        near = here + np.stack([best // w - r, best % w - r], axis=1)
        found = score.max(axis=1) > 0.0

        view = obs["global"]
        g = view.shape[-1]
        # the block of each cell, as the environments resample a map onto G x G
        block = np.stack([(here[:, 0] * g) // x_size, (here[:, 1] * g) // y_size], axis=1)
        bx, by = np.meshgrid(np.arange(g), np.arange(g), indexing="ij")
        distance = np.maximum(np.abs(bx[None] - block[:, 0, None, None]), np.abs(by[None] - block[:, 1, None, None]))
        own = distance == 0
        belief = np.where(own, -1.0, view[:, 0])
        has_belief = belief.reshape(n, -1).max(axis=1) > 0.0
        # never visited and not all land; the nearest first, then the one with most water
        fresh = (view[:, 1] == 0.0) & (view[:, 2] < 1.0)
        cost = np.where(fresh, distance + view[:, 2], np.inf).reshape(n, -1)
        pick = np.where(has_belief, belief.reshape(n, -1).argmax(axis=1), cost.argmin(axis=1))
        centre = np.stack([((pick // g) * 2 + 1) * x_size // (2 * g), ((pick % g) * 2 + 1) * y_size // (2 * g)], axis=1)
        anywhere = has_belief | np.isfinite(cost.min(axis=1))

        target = np.where(found[:, None], near, np.where(anywhere[:, None], centre, here))
        target = np.clip(target, 0, [x_size - 1, y_size - 1])
        return self.task.toward(here, target)
