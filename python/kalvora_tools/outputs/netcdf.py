"""Data files: CF-1.8 NetCDF through xarray for a run and for an ensemble, or a plain .npz of a run when
xarray is missing; a map on the globe adds latitude/longitude coordinates and its grid mapping. The datasets
themselves are built, in memory, by ``kalvora_tools.datasets``; their names stay importable from here.

Every file is written through ``kalvora_tools.outputs.files.atomic_path``: under a temporary name in its
final folder, renamed into place when complete, so an interrupted or failed run never leaves a
half-written file under the final name. No clock time goes into a file, nor anything about where an
ensemble ran: the same scenario gives byte-identical data files.
"""

from __future__ import annotations

import zipfile
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.datasets import (
    coordinate_arrays,
    ensemble_attributes,
    ensemble_dataset,
    map_source,
    model_time,
    on_water,
    scenario_attributes,
    to_dataset,
    with_coordinates,
)
from kalvora_tools.outputs.files import atomic_path

if TYPE_CHECKING:
    import xarray

    from kalvora_tools.ensemble.result import EnsembleResult
    from kalvora_tools.run import RunRecord

__all__ = [
    "netcdf_available",
    "to_dataset",
    "save_netcdf",
    "save_npz",
    "save_data",
    "data_path",
    "scenario_attributes",
    "map_source",
    "on_water",
    "ensemble_dataset",
    "ensemble_attributes",
    "save_ensemble_netcdf",
    "coordinate_arrays",
    "with_coordinates",
]


def netcdf_available() -> bool:
    """True when xarray and a NetCDF engine (netCDF4 or h5netcdf) can be imported."""
    try:
        import xarray  # noqa: F401
    except ImportError:
        return False
    for engine in ("netCDF4", "h5netcdf"):
        try:
            __import__(engine)
        except ImportError:
            continue
        return True
    return False


def _write(dataset: xarray.Dataset, file: Path, encoding: dict[str, dict[str, Any]]) -> Path:
    """Writes a dataset as NetCDF-4 under a temporary name, renamed into place when complete."""
    engine = "netcdf4" if _importable("netCDF4") else "h5netcdf"
    with atomic_path(file) as tmp:
        dataset.to_netcdf(tmp, engine=engine, encoding=encoding)  # type: ignore[call-overload]
    return file


def save_netcdf(record: RunRecord, file: str | Path) -> Path:
    """Writes the record as a NetCDF-4 file (density compressed); returns its path."""
    file = Path(file)
    dataset = to_dataset(record)
    # one chunk per kept frame at the lightest deflate level: about half the time of one whole-array chunk
    # at level 4 for a fifth more bytes, and reading one frame back decompresses that frame only
    frame = (1, *record.grid.shape)
    encoding: dict[str, dict[str, Any]] = {
        name: {"zlib": True, "complevel": 1, "chunksizes": frame} for name in ("density", "density_plain")
    }
    # coordinates never have missing values, and CF does not allow a _FillValue on them; the particles'
    # times repeat each frame's time, which compresses to almost nothing
    for name in ("time", "elapsed_time", "latitude", "longitude", "x", "y"):
        if name in dataset.variables:
            encoding[name] = {"_FillValue": None}
    encoding["particle_time"] = {"_FillValue": None, "zlib": True, "complevel": 1}
    return _write(dataset, file, encoding)


def save_npz(record: RunRecord, file: str | Path) -> Path:
    """Writes the record as a compressed .npz of the same variables as the NetCDF file, plus the
    scenario attributes as 0-d arrays; returns its path."""
    file = Path(file)
    arrays: dict[str, NDArray[Any]] = {
        "time": model_time(record),
        "kept_step": record.steps,
        "density": on_water(record.density, record.grid),
        "density_plain": on_water(record.density_plain, record.grid),
        "particle_count": record.counts,
        "particle_x": record.positions[:, 0],
        "particle_y": record.positions[:, 1],
        "particles_alive": record.alive,
        "land_mask": (record.grid != 1).astype(np.int8),
        "current_x": record.current_x,
        "current_y": record.current_y,
        "wind": record.wind,
        "sources": record.sources,
        "particles_released": record.released,
        "particles_afloat": record.afloat,
        "particles_stranded": record.stranded,
        "particles_gone": record.gone,
        "coast_stranded": record.coast_stranded,
        "first_stranding_time": record.coast_first_seconds,
    }
    geo_map = record.scenario.geo_map()
    if geo_map is not None:
        arrays.update(coordinate_arrays(geo_map.grid))
    for name, value in scenario_attributes(record).items():
        arrays[f"attr_{name}"] = np.asarray(value)
    with atomic_path(file) as tmp:
        # written entry by entry with a fixed time stamp, so equal runs give equal bytes
        with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            for name, value in arrays.items():
                info = zipfile.ZipInfo(f"{name}.npy", date_time=(1980, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                with archive.open(info, "w", force_zip64=True) as entry:
                    np.lib.format.write_array(entry, np.asarray(value, order="C"), allow_pickle=False)
    return file


def data_path(stem: str | Path, fmt: str = "auto") -> Path:
    """The file that ``save_data(record, stem, fmt)`` writes: ``stem``.nc or ``stem``.npz."""
    stem = Path(stem)
    if fmt not in ("auto", "netcdf", "npz"):
        raise ValueError(f"unknown data format {fmt!r}")
    netcdf = fmt == "netcdf" or (fmt == "auto" and netcdf_available())
    return stem.with_name(stem.name + (".nc" if netcdf else ".npz"))


def save_data(record: RunRecord, stem: str | Path, fmt: str = "auto") -> Path:
    """Writes ``stem``.nc, or ``stem``.npz when ``fmt`` is "npz" or NetCDF is not available."""
    file = data_path(stem, fmt)
    if file.suffix == ".nc":
        return save_netcdf(record, file)
    return save_npz(record, file)


def _importable(module: str) -> bool:
    try:
        __import__(module)
    except ImportError:
        return False
    return True

# the dimensions of a map's grid: its rows and columns, or on the globe its latitudes and longitudes
MAP_DIMS = (("x", "y"), ("latitude", "longitude"))


def save_ensemble_netcdf(result: EnsembleResult, file: str | Path) -> Path:
    """Writes the result as a NetCDF-4 file (grids compressed); returns its path."""
    file = Path(file)
    dataset = ensemble_dataset(result)
    grids = [name for name, v in dataset.data_vars.items() if "time" in v.dims or v.dims in MAP_DIMS]
    encoding: dict[str, dict[str, Any]] = {str(name): {"zlib": True, "complevel": 4} for name in grids}
    # coordinates never have missing values, and CF does not allow a _FillValue on them
    for name in dataset.coords:
        if dataset[name].dtype.kind == "f":
            encoding[str(name)] = {"_FillValue": None}
    return _write(dataset, file, encoding)
