"""The sensor window at each of the map's four edges and four corners: a drone flown into each sees
exactly the cells of its window that lie on the map (no row or column lost or gained), land where the map
has land, and the native step agrees with the NumPy reference all the way."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from kalvora_tools.rl import SpillSearchEnv  # noqa: E402
from test_rl_native import compare, play_single, reference_run  # noqa: E402

X_SIZE, Y_SIZE, RADIUS = 12, 14, 3
START = (6, 7)
# action (8 moves): 1 north (x - 1), then clockwise: 2 north-east, 3 east, 4 south-east, 5 south, 6 south-west,
# 7 west, 8 north-west
TOWARDS = {"north": 1, "north-east": 2, "east": 3, "south-east": 4, "south": 5, "south-west": 6, "west": 7,
           "north-west": 8}
STEP = {"north": (-1, 0), "east": (0, 1), "south": (1, 0), "west": (0, -1)}


def tour(direction: str, repeat: int = 9) -> np.ndarray:
    """Actions that fly a drone from the middle into that edge or corner and keep it there: a diagonal
    move against one edge is refused whole, so a corner is reached along both edges after the diagonal."""
    parts = direction.split("-")
    moves = [TOWARDS[direction]] * repeat + [TOWARDS[part] for part in parts for _ in range(repeat if len(parts) > 1 else 0)]
    return np.array([[move] for move in moves + [0, 0, 0]])


def near(direction: str) -> tuple[int, int]:
    """A water cell four cells from the middle towards ``direction``, within the window of its edge."""
    dx = sum(STEP[part][0] for part in direction.split("-"))
    dy = sum(STEP[part][1] for part in direction.split("-"))
    return (START[0] + 4 * dx, START[1] + 4 * dy)


def sea() -> np.ndarray:
    """Open water with one land cell in each corner and one in the middle of each edge, so every window
    at an edge holds land to be seen."""
    grid = np.ones((X_SIZE, Y_SIZE), dtype=np.int32)
    for x, y in [(0, 0), (0, Y_SIZE - 1), (X_SIZE - 1, 0), (X_SIZE - 1, Y_SIZE - 1),
                 (0, Y_SIZE // 2 + 2), (X_SIZE - 1, Y_SIZE // 2 + 2), (X_SIZE // 2 + 2, 0), (X_SIZE // 2 + 2, Y_SIZE - 1)]:
        grid[x, y] = 0
    return grid


def at_edges(pos: np.ndarray) -> tuple[bool, bool]:
    """Whether a cell lies in the first or last row, and in the first or last column."""
    return (int(pos[0]) in (0, X_SIZE - 1), int(pos[1]) in (0, Y_SIZE - 1))


def wanted(direction: str) -> tuple[bool, bool]:
    return (direction.startswith(("north", "south")), direction.endswith(("east", "west")))


def expected_views(grid: np.ndarray, pos: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(off the map, land) of the window around ``pos``, cell by cell, from the grid alone."""
    offsets = np.arange(-RADIUS, RADIUS + 1)
    xs, ys = pos[0] + offsets[:, None], pos[1] + offsets[None, :]
    inside = (xs >= 0) & (xs < grid.shape[0]) & (ys >= 0) & (ys < grid.shape[1])
    land = np.zeros(inside.shape, dtype=bool)
    land[inside] = grid[np.broadcast_to(xs, inside.shape)[inside], np.broadcast_to(ys, inside.shape)[inside]] != 1
    return inside, land


@pytest.mark.parametrize("direction", sorted(TOWARDS))
def test_a_drone_at_each_edge_and_corner_sees_its_window_exactly(direction):
    env = SpillSearchEnv(sea(), [START], launch_radius=0, sensor_radius=RADIUS, drone_speed=1, horizon=40,
                         revisit_after=2)
    actions = tour(direction)
    got = play_single(env, 3, actions)
    compare(env, got, reference_run(env, actions))

    env.reset(seed=3)
    grid, reached = sea(), set()
    for step, chosen in enumerate(actions, 1):
        obs, *_ = env.step(int(chosen[0]))
        pos = env._state["pos"][0, 0]
        inside, land = expected_views(grid, pos)
        local = obs["local"]
        np.testing.assert_array_equal(local[2] == 1.0, ~inside, err_msg=f"off-map view at step {step}, cell {pos}")
        np.testing.assert_array_equal(local[1] == 1.0, land, err_msg=f"land view at step {step}, cell {pos}")
        assert (local[0][~inside] == 0.0).all() and (local[3][~inside] == 1.0).all()
        reached.add(at_edges(pos))
    assert wanted(direction) in reached, f"the drone never reached the {direction} edge"


@pytest.mark.parametrize("direction", sorted(TOWARDS))
def test_density_seen_at_an_edge_is_the_simulator_s(direction):
    """The contamination view of a drone against an edge reads the simulator's smoothed density of each
    window cell on the map: a window shifted by a row or a column reads its neighbours instead."""
    env = SpillSearchEnv(sea(), [near(direction)], launch_radius=0, sensor_radius=RADIUS, drone_speed=1, horizon=40,
                         threshold=0.0)
    env.reset(seed=5)
    for chosen in tour(direction, repeat=3):
        obs, *_ = env.step(int(chosen[0]))
        pos = env._state["pos"][0, 0]
        if at_edges(pos) == wanted(direction):
            break
    assert at_edges(pos) == wanted(direction)
    density = env.simulator.get_normalized_density(True)
    inside, _ = expected_views(sea(), pos)
    offsets = np.arange(-RADIUS, RADIUS + 1)
    xs = np.clip(pos[0] + offsets, 0, X_SIZE - 1)[:, None]
    ys = np.clip(pos[1] + offsets, 0, Y_SIZE - 1)[None, :]
    want = np.where(inside, np.clip(density[xs, ys], 0.0, 1.0), 0.0).astype(np.float32)
    assert (want[inside] > 0).any(), "the spill should reach the drone's window"
    np.testing.assert_array_equal(obs["local"][0], want)
