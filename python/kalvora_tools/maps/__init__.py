"""Built-in sample sea maps, stored as map files (one map row per line, comma-separated 0/1 cells).

They are made by ``tools/make_maps.py`` from fixed seeds: procedural coastlines, 100 to 240 cells a side.
"""

from __future__ import annotations

from importlib import resources
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

__all__ = ["DESCRIPTIONS", "names", "path", "is_builtin_path", "load", "read_map_file", "UnknownMapError"]

DESCRIPTIONS: dict[str, str] = {
    "bay": "an inlet opening to the sea along its southern edge (180 x 180)",
    "strait": "a winding channel between two coasts, open at both ends (140 x 240)",
    "archipelago": "open water among a scatter of islands (200 x 200)",
    "coast": "open sea off a mainland coast with headlands (220 x 220)",
    "cove": "a small cove, quick to run (100 x 100)",
}


class UnknownMapError(LookupError):
    """Raised for a name that is not one of the built-in maps."""


def names() -> list[str]:
    """The names of the built-in maps."""
    return list(DESCRIPTIONS)


def path(name: str) -> Path:
    """The map file of the built-in map ``name``."""
    if name not in DESCRIPTIONS:
        raise UnknownMapError(f"unknown map {name!r}; the built-in maps are {', '.join(names())}")
    return Path(str(resources.files(__name__).joinpath(f"{name}.csv")))


def is_builtin_path(file: str | Path) -> bool:
    """True when ``file`` is the file of a built-in map."""
    return any(Path(file) == path(name) for name in DESCRIPTIONS)


def load(name: str) -> NDArray[np.int32]:
    """The built-in map ``name`` as an int32 array indexed [x, y] (1 water, 0 land)."""
    return read_map_file(path(name))


def read_map_file(file: str | Path) -> NDArray[np.int32]:
    """Reads a map file into an int32 array indexed [x, y].

    Accepts what the simulator accepts in ordinary files: values separated by ',', ';' or single
    blanks (found from the first row), CR LF line ends, a delimiter at the end of a line, and lines
    without numbers, which are skipped. Raises ValueError for rows of different lengths.
    """
    text = Path(file).read_text()
    rows: list[list[int]] = []
    delimiter = ""
    for number, line in enumerate(text.split("\n"), start=1):
        line = line.strip(" \t\r")
        if not line or not (line[0].isdigit() or line[0] in "+-"):
            continue
        if not delimiter:
            delimiter = next((d for d in ",; " if d in line), "")
            if not delimiter:
                raise ValueError(f"{file}: cannot recognise the delimiter in the first row")
        try:
            rows.append([int(piece) for piece in line.rstrip(delimiter).split(delimiter)])
        except ValueError:
            raise ValueError(f"{file}: line {number} is not a row of integers") from None
        if len(rows[-1]) != len(rows[0]):
            raise ValueError(
                f"{file}: line {number} has {len(rows[-1])} values but the first row has {len(rows[0])}"
            )
    if not rows:
        raise ValueError(f"{file}: no map rows")
    values = np.array(rows, dtype=np.int64)
    if values.min() < -(2**31) or values.max() > 2**31 - 1:
        raise ValueError(f"{file}: a value does not fit in a 32-bit integer")
    return values.astype(np.int32)
