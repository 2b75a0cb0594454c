"""Makes the built-in sample maps of kalvora_tools from fixed seeds.

    python tools/make_maps.py            # rewrites python/kalvora_tools/places/data/*.csv
    python tools/make_maps.py --check    # exits 1 if a committed map differs from a fresh one

Each map is a smooth "shape" function of the normalised row and column coordinates (positive on
water), roughened by fractal value noise drawn from a fixed seed, thresholded at zero and cleaned:
water that cannot reach the open sea becomes land, and specks of land smaller than a few cells become
water. Only NumPy's PCG64 generator is used, so the maps repeat on any machine.
"""

from __future__ import annotations

import argparse
import sys
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

OUT = Path(__file__).resolve().parent.parent / "python" / "kalvora_tools" / "places" / "data"

Field = NDArray[np.float64]


def value_noise(rng: np.random.Generator, shape: tuple[int, int], cells: int) -> Field:
    """Smooth noise in [-1, 1]: random values on a coarse lattice, cosine-interpolated."""
    rows, cols = shape
    lattice = rng.uniform(-1.0, 1.0, size=(cells + 2, cells + 2))
    r = np.linspace(0.0, cells, rows, endpoint=False)
    c = np.linspace(0.0, cells, cols, endpoint=False)
    r0, c0 = r.astype(int), c.astype(int)
    fr = (1.0 - np.cos(np.pi * (r - r0))) / 2.0
    fc = (1.0 - np.cos(np.pi * (c - c0))) / 2.0
    a = lattice[np.ix_(r0, c0)]
    b = lattice[np.ix_(r0, c0 + 1)]
    d = lattice[np.ix_(r0 + 1, c0)]
    e = lattice[np.ix_(r0 + 1, c0 + 1)]
    top = a + (b - a) * fc[None, :]
    bottom = d + (e - d) * fc[None, :]
    noise: Field = top + (bottom - top) * fr[:, None]
    return noise


def fractal_noise(seed: int, shape: tuple[int, int], base_cells: int = 4, octaves: int = 5) -> Field:
    """Sum of value-noise octaves, each twice as fine and half as strong; roughly in [-1, 1]."""
    rng = np.random.Generator(np.random.PCG64(seed))
    total = np.zeros(shape)
    amplitude, norm = 1.0, 0.0
    for octave in range(octaves):
        total += amplitude * value_noise(rng, shape, base_cells * 2**octave)
        norm += amplitude
        amplitude *= 0.5
    return total / norm


def components(mask: NDArray[np.bool_]) -> tuple[NDArray[np.int32], list[int]]:
    """4-connected labels of a boolean grid (0 where False) and the size of each label."""
    labels = np.zeros(mask.shape, dtype=np.int32)
    sizes = [0]
    rows, cols = mask.shape
    for start in zip(*np.nonzero(mask)):
        if labels[start]:
            continue
        label = len(sizes)
        labels[start] = label
        queue, size = deque([start]), 0
        while queue:
            r, c = queue.popleft()
            size += 1
            for nr, nc in ((r - 1, c), (r + 1, c), (r, c - 1), (r, c + 1)):
                if 0 <= nr < rows and 0 <= nc < cols and mask[nr, nc] and not labels[nr, nc]:
                    labels[nr, nc] = label
                    queue.append((nr, nc))
        sizes.append(size)
    return labels, sizes


def clean(water: NDArray[np.bool_], min_island: int = 6) -> NDArray[np.bool_]:
    """Keeps only water connected to the map edge; turns tiny islands into water."""
    labels, _ = components(water)
    edge = np.unique(np.concatenate([labels[0], labels[-1], labels[:, 0], labels[:, -1]]))
    water = np.isin(labels, edge[edge > 0])
    land_labels, land_sizes = components(~water)
    small = [k for k, size in enumerate(land_sizes) if k > 0 and size < min_island]
    return water | np.isin(land_labels, small)


@dataclass(frozen=True)
class MapRecipe:
    name: str
    shape: tuple[int, int]
    seed: int
    roughness: float
    base_cells: int
    # water where shape(u, v) + roughness * noise > 0; u the row and v the column, both in [0, 1]
    shape_fn: Callable[[Field, Field, Field], Field]


def _bay(u: Field, v: Field, n: Field) -> Field:
    # an inlet opening to the sea along the bottom edge, narrowing towards its head
    return 1.0 - np.hypot((v - 0.5) / 0.36, (u - 1.08) / 0.82)


def _strait(u: Field, v: Field, n: Field) -> Field:
    # a channel from the left edge to the right, pinched in the middle and gently winding
    half_width = 0.09 + 0.22 * (2.0 * (v - 0.5)) ** 2
    centre = 0.5 + 0.07 * np.sin(2.0 * np.pi * v)
    return (half_width - np.abs(u - centre)) / 0.2


def _archipelago(u: Field, v: Field, n: Field) -> Field:
    # open water with a scatter of islands where a coarse noise field rises above a level
    return np.full_like(u, 0.12)


def _coast(u: Field, v: Field, n: Field) -> Field:
    # open sea with a mainland along the left edge, its coastline swinging with headlands
    coastline = 0.22 + 0.08 * np.sin(3.0 * np.pi * u + 0.6)
    return (v - coastline) / 0.25


def _cove(u: Field, v: Field, n: Field) -> Field:
    # a small rounded cove opening to the right edge
    return 1.0 - np.hypot((v - 1.05) / 0.75, (u - 0.5) / 0.38)


RECIPES = (
    MapRecipe("bay", (180, 180), 11, 0.55, 4, _bay),
    MapRecipe("strait", (140, 240), 23, 0.7, 5, _strait),
    MapRecipe("archipelago", (200, 200), 37, 1.0, 7, _archipelago),
    MapRecipe("coast", (220, 220), 41, 0.7, 4, _coast),
    MapRecipe("cove", (100, 100), 53, 0.5, 4, _cove),
)


def make(recipe: MapRecipe) -> NDArray[np.int32]:
    rows, cols = recipe.shape
    u = np.linspace(0.0, 1.0, rows)[:, None] * np.ones((1, cols))
    v = np.ones((rows, 1)) * np.linspace(0.0, 1.0, cols)[None, :]
    noise = fractal_noise(recipe.seed, recipe.shape, recipe.base_cells)
    water = recipe.shape_fn(u, v, noise) - recipe.roughness * noise > 0.0
    return clean(water).astype(np.int32)


def to_text(grid: NDArray[np.int32]) -> str:
    """The map file text: one map row per line, values separated by commas."""
    return "".join(",".join("1" if cell else "0" for cell in row) + "\n" for row in grid)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--check", action="store_true", help="compare with the committed maps instead")
    parser.add_argument("--out", type=Path, default=OUT, help="folder for the map files")
    args = parser.parse_args(argv)
    stale = []
    for recipe in RECIPES:
        grid = make(recipe)
        text = to_text(grid)
        path = args.out / f"{recipe.name}.csv"
        if args.check:
            if not path.is_file() or path.read_text() != text:
                stale.append(path.name)
            continue
        path.write_text(text)
        print(f"{path}: {grid.shape[0]} x {grid.shape[1]}, {grid.mean():.0%} water")
    if stale:
        print("out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
