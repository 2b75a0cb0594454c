"""Coastlines: the land mask, maps built from it for a box, and the cache of built maps.

The coastline comes from the land mask of the ``global-land-mask`` package (extra ``[geo]``): a global
grid of 30 arc-second cells (about 0.9 km), packed in its wheel, so nothing is downloaded at run time.

Land
    Each cell is sampled on an s x s lattice of points (one every 0.5 km or closer, s from 2 to 8);
    the cell is land when the share of samples on land reaches ``threshold`` (default 0.5). The mask
    counts inland lakes as land, and so do these maps.
Memory and cache
    A build never holds the whole mask (about 0.9 GB unpacked): the packed mask is read once per build,
    as a stream, keeping only the rows and columns under the box, and nothing of it stays after the build
    returns. Each built map is cached as a map file under ``$XDG_CACHE_HOME/kalvora/geo`` (or
    ``~/.cache/kalvora/geo``), keyed by box, cell size and threshold, so a second build reads one small
    file and never touches the mask. Delete that folder after upgrading ``global-land-mask``.
"""

from __future__ import annotations

import importlib.util
import os
import zipfile
from collections.abc import Sequence
from pathlib import Path
from typing import IO

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.outputs.files import atomic_write_text
from kalvora_tools.places.grid import MASK_SHAPE, Box, GeoError, GeoGrid, GeoMap, MaskWindow

__all__ = ["build", "build_grid", "cache_dir", "mask_file", "read_mask_windows", "map_text"]

# the packed mask of global-land-mask (see MASK_SHAPE for its layout)
MASK_FILE = "globe_combined_mask_compressed.npz"
GEO_EXTRA = "pip install 'kalvora[geo]'"


def mask_file() -> Path:
    """The packed mask of ``global-land-mask``, found without importing the package (whose import
    unpacks the whole mask into memory and keeps it)."""
    spec = importlib.util.find_spec("global_land_mask")
    if spec is None or not spec.submodule_search_locations:
        raise GeoError(f"building maps from coordinates needs the land mask of global-land-mask: {GEO_EXTRA}")
    file = Path(next(iter(spec.submodule_search_locations))) / MASK_FILE
    if not file.is_file():
        raise GeoError(f"global-land-mask is installed without its mask file {MASK_FILE}: reinstall it ({GEO_EXTRA})")
    return file


def _read_header(stream: IO[bytes]) -> None:
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
    else:
        shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
    if tuple(shape) != MASK_SHAPE or fortran or dtype != np.dtype(np.bool_):
        raise GeoError(f"unexpected land mask layout {shape} {dtype} in {MASK_FILE}")


def read_mask_windows(windows: Sequence[tuple[int, int, int, int]], file: Path | None = None) -> list[MaskWindow]:
    """Reads rectangles (first row, last row, first column, last column; inclusive) of the mask in one
    pass over the packed file, keeping only those rectangles: memory stays at their size plus a few MB.

    Rows must be unpacked in order, so the time grows with the southernmost row wanted (about 1.5 s
    for the whole mask on one core)."""
    file = mask_file() if file is None else file
    _, cols = MASK_SHAPE
    parts: list[list[NDArray[np.bool_]]] = [[] for _ in windows]
    last = max(w[1] for w in windows) if windows else -1
    chunk_rows = 128
    with zipfile.ZipFile(file) as archive, archive.open("mask.npy") as stream:
        _read_header(stream)
        for start in range(0, last + 1, chunk_rows):
            stop = min(start + chunk_rows, last + 1)
            data = stream.read((stop - start) * cols)
            if len(data) != (stop - start) * cols:
                raise GeoError(f"the land mask {file} is truncated")
            wanted = [k for k, w in enumerate(windows) if w[0] < stop and w[1] >= start]
            if not wanted:
                continue
            block = np.frombuffer(data, dtype=np.bool_).reshape(stop - start, cols)
            for k in wanted:
                r0, r1, c0, c1 = windows[k]
                parts[k].append(block[max(r0, start) - start : min(r1 + 1, stop) - start, c0 : c1 + 1].copy())
    return [MaskWindow(w[0], w[2], np.concatenate(p)) for w, p in zip(windows, parts)]



# -- building and the cache -------------------------------------------------------------------------


def cache_dir() -> Path:
    """The folder of cached maps: ``$XDG_CACHE_HOME/kalvora/geo``, else ``~/.cache/kalvora/geo``."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    # the XDG rule: a relative path in the variable is invalid and ignored
    root = Path(base) if base and Path(base).is_absolute() else Path.home() / ".cache"
    return root / "kalvora" / "geo"


def _cached(box: Box, grid: GeoGrid) -> GeoMap | None:
    file = cache_dir() / f"{box.key()}.csv"
    if not file.is_file():
        return None
    geo_map = GeoMap(grid, file)
    try:
        if geo_map.load().shape == grid.shape:
            return geo_map
    except (OSError, ValueError):
        pass
    return None  # unreadable or foreign: built again and replaced


def map_text(water: NDArray[np.int32]) -> str:
    """The map file text: one map row per line, values separated by commas."""
    return "".join(",".join("1" if cell else "0" for cell in row) + "\n" for row in water.tolist())


def build_grid(box: Box) -> NDArray[np.int32]:
    """The map of ``box`` (1 water, 0 land) built from the mask, without the cache."""
    grid = GeoGrid.of(box)
    (window,) = read_mask_windows([grid.mask_window()])
    return grid.water_from(window)


def build(box: Box, *, cache: bool = True) -> GeoMap:
    """The map of ``box``: from the cache when it was built before, else from the mask (then cached).

    With ``cache=False`` the map is built and written to a fresh temporary file instead, which the
    caller removes."""
    grid = GeoGrid.of(box)
    if cache:
        found = _cached(box, grid)
        if found is not None:
            return found
    water = build_grid(box)
    if cache:
        file = cache_dir() / f"{box.key()}.csv"
    else:
        import tempfile

        handle, name = tempfile.mkstemp(prefix="kalvora-geo-", suffix=".csv")
        os.close(handle)
        file = Path(name)
    try:
        atomic_write_text(file, map_text(water))
    except OSError as error:
        raise GeoError(f"cannot write the map to {file}: {error.strerror}") from None
    return GeoMap(grid, file)

