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
    file and never touches the mask. Delete that folder after upgrading ``global-land-mask``. A SHA-256
    digest is kept beside each cached file; a file whose size differs from what its grid gives (checked
    before reading), or whose content differs from its digest, is built again and replaced. When the
    folder cannot be written, maps are built into temporary files instead (once per process), and that
    is said once.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import stat
import sys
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


def _cache_files(box: Box) -> tuple[Path, Path]:
    """The cached map file of ``box`` and the file beside it that holds its SHA-256 digest."""
    file = cache_dir() / f"{box.key()}.csv"
    return file, file.with_suffix(".sha256")


def _cached_size(grid: GeoGrid) -> int:
    """The exact size in bytes of the map file that ``map_text`` writes for ``grid``."""
    rows, cols = grid.shape
    return rows * (2 * cols if cols > 1 else 3)


def _cached(box: Box, grid: GeoGrid) -> GeoMap | None:
    """The cached map of ``box`` when it is there whole: a regular file of the size its grid gives,
    whose content matches the digest written beside it. Anything else is built again and replaced;
    the size is checked before a byte is read, so a huge or sparse file at the key costs nothing."""
    file, digest_file = _cache_files(box)
    try:
        info = file.stat()
        if not stat.S_ISREG(info.st_mode):
            return None
        if info.st_size != _cached_size(grid):
            _note_once(f"the cached map {file} is {info.st_size:,} bytes, not the {_cached_size(grid):,} of its "
                       "grid; building it again")
            return None
        data = file.read_bytes()
        recorded = digest_file.read_text(encoding="ascii").strip()
    except (OSError, UnicodeError):
        return None  # missing, unreadable or without its digest: built again
    if hashlib.sha256(data).hexdigest() != recorded:
        _note_once(f"the cached map {file} does not match its digest; building it again")
        return None
    geo_map = GeoMap(grid, file)
    try:
        if geo_map.load().shape == grid.shape:
            return geo_map
    except (OSError, ValueError):
        pass
    return None


def map_text(water: NDArray[np.int32]) -> str:
    """The map file text: one map row per line, values separated by commas. A map of one column ends
    every line with a comma, which the map reader needs to find the separator."""
    end = ",\n" if water.ndim == 2 and water.shape[1] == 1 else "\n"
    return "".join(",".join("1" if cell else "0" for cell in row) + end for row in water.tolist())


def build_grid(box: Box) -> NDArray[np.int32]:
    """The map of ``box`` (1 water, 0 land) built from the mask, without the cache."""
    grid = GeoGrid.of(box)
    (window,) = read_mask_windows([grid.mask_window()])
    return grid.water_from(window)


# maps built into temporary files because the cache folder could not be written, by cache key
_UNCACHED: dict[str, GeoMap] = {}
# notes already shown by this process (a cache that cannot be written is said once, not at every build)
_NOTES_SHOWN: set[str] = set()


def _note_once(text: str) -> None:
    if text not in _NOTES_SHOWN:
        _NOTES_SHOWN.add(text)
        print(f"kalvora: note: {text}", file=sys.stderr)


def _temporary_map_file() -> Path:
    """A fresh temporary file for a map that is not cached; removed when the process ends."""
    import atexit
    import tempfile

    handle, name = tempfile.mkstemp(prefix="kalvora-geo-", suffix=".csv")
    os.close(handle)
    file = Path(name)
    atexit.register(lambda: file.unlink(missing_ok=True))
    return file


def _write_checked(file: Path, grid: GeoGrid, water: NDArray[np.int32]) -> GeoMap:
    """Writes the map file and reads it back; a file that does not give the map again is removed and
    refused, so nothing unreadable stays behind."""
    atomic_write_text(file, map_text(water))
    geo_map = GeoMap(grid, file)
    try:
        same = np.array_equal(geo_map.load(), water)
    except (OSError, ValueError):
        same = False
    if not same:
        file.unlink(missing_ok=True)
        raise GeoError(f"the map of a box of {grid.rows} x {grid.cols} cells did not read back as written")
    return geo_map


def build(box: Box, *, cache: bool = True) -> GeoMap:
    """The map of ``box``: from the cache when it was built before, else from the mask (then cached).

    With ``cache=False``, or when the cache folder cannot be written (said once on standard error), the
    map is built into a temporary file instead, removed when the process ends."""
    grid = GeoGrid.of(box)
    if cache:
        found = _cached(box, grid) or _UNCACHED.get(box.key())
        if found is not None and found.file.is_file():
            return found
    water = build_grid(box)
    if cache:
        file, digest_file = _cache_files(box)
        try:
            digest_file.unlink(missing_ok=True)  # no digest while the file changes
            geo_map = _write_checked(file, grid, water)
            atomic_write_text(digest_file, hashlib.sha256(file.read_bytes()).hexdigest() + "\n")
            return geo_map
        except OSError as error:
            _note_once(f"cannot keep built maps in {file.parent} ({error.strerror or error}); "
                       "building them without a cache")
    try:
        geo_map = _write_checked(_temporary_map_file(), grid, water)
    except OSError as error:
        raise GeoError(f"cannot write the map to a temporary file: {error.strerror or error}") from None
    if cache:
        _UNCACHED[box.key()] = geo_map  # built once per process while the cache folder cannot be written
    return geo_map

