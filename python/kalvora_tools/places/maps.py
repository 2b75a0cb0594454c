"""Built-in sample sea maps, stored as map files (one map row per line, comma-separated 0/1 cells).

They live in ``data/`` beside this module, made by ``tools/make_maps.py`` from fixed seeds: procedural
coastlines, 100 to 240 cells a side.
"""

from __future__ import annotations

import os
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
"""Each built-in map's name and a one-line description of it."""


class UnknownMapError(LookupError):
    """Raised for a name that is not one of the built-in maps."""


def names() -> list[str]:
    """The names of the built-in maps."""
    return list(DESCRIPTIONS)


def path(name: str) -> Path:
    """The map file of the built-in map ``name``."""
    if name not in DESCRIPTIONS:
        raise UnknownMapError(f"unknown map {name!r}; the built-in maps are {', '.join(names())}")
    return Path(str(resources.files("kalvora_tools.places").joinpath("data", f"{name}.csv")))


def is_builtin_path(file: str | Path) -> bool:
    """True when ``file`` is the file of a built-in map."""
    return any(Path(file) == path(name) for name in DESCRIPTIONS)


def load(name: str) -> NDArray[np.int32]:
    """The built-in map ``name`` as an int32 array indexed [x, y] (1 water, 0 land)."""
    return read_map_file(path(name))


def read_map_file(file: str | Path) -> NDArray[np.int32]:
    """Reads a map file into an int32 array indexed [x, y], with the simulator's own reader.

    There is one reader of map files: the simulator's. This builds a simulator on the file and takes
    its map (``kalvora_tools._native.map_of``), so what the tools see is exactly what a run steps on.
    The file must be a regular file of at most ``limits.MAX_MAP_BYTES``. Raises ValueError naming the
    file for a file the tools refuse or the simulator cannot read.
    """
    import kalvora
    from kalvora_tools import _native, limits

    limits.check_regular_file(file, "map file", limits.MAX_MAP_BYTES)
    try:
        # one source, so the reader's cost is the map's alone; as bytes, so any file name gets through
        sim = kalvora.kalvora(os.fsencode(file), _number_of_sources=1, _random_seed=0)
    except RuntimeError as error:
        raise ValueError(f"map file {limits.shown(file)}: {error}") from None
    except IndexError:
        raise ValueError(f"map file {limits.shown(file)}: a row holds more values than the first row") from None
    return _native.map_of(sim)
