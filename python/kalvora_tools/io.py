"""Saving a run: CF-1.8 NetCDF through xarray, or a plain .npz when xarray is missing.

Every file is written under a temporary name in its final folder and renamed into place when
complete, so an interrupted or failed run never leaves a half-written file under the final name.
No clock time goes into a file: the same scenario gives byte-identical data files.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import zipfile
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import kalvora
from kalvora_tools import geo

if TYPE_CHECKING:
    import xarray

    from kalvora_tools.run import RunRecord

__all__ = [
    "atomic_path",
    "atomic_write_text",
    "netcdf_available",
    "to_dataset",
    "save_netcdf",
    "save_npz",
    "save_data",
    "scenario_attributes",
]


@contextlib.contextmanager
def atomic_path(file: Path) -> Iterator[Path]:
    """Yields a temporary path beside ``file``; renames it to ``file`` if the block succeeds and
    removes it otherwise."""
    file.parent.mkdir(parents=True, exist_ok=True)
    # a fresh hidden name in the same folder (so the rename is atomic), created with the usual mode
    tmp = file.with_name(f".{file.name}.{os.getpid()}-{secrets.token_hex(4)}.part")
    try:
        yield tmp
        os.replace(tmp, file)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


def atomic_write_text(file: Path, text: str) -> None:
    with atomic_path(file) as tmp:
        tmp.write_text(text, encoding="utf-8")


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


def scenario_attributes(record: RunRecord) -> dict[str, Any]:
    """The run's scenario as flat NetCDF attributes (booleans as 0/1, sources as "x,y;x,y")."""
    scenario = record.scenario
    attrs: dict[str, Any] = {
        "map_name": scenario.map_name,
        "map_source": "array" if scenario.map_file() is None else str(scenario.map),
    }
    for name, value in scenario.keywords().items():
        attrs[name.lstrip("_")] = int(value) if isinstance(value, bool) else value
    attrs["steps"] = int(scenario.steps)
    attrs["every"] = int(record.every)
    attrs["sources"] = ";".join(f"{x},{y}" for x, y in record.sources.tolist())
    attrs["sources_given"] = int(bool(scenario.sources))
    attrs["scenario"] = scenario.to_toml() if scenario.map_file() is not None else ""
    return attrs


def to_dataset(record: RunRecord) -> xarray.Dataset:
    """The record as an xarray Dataset following CF-1.8 (contiguous ragged particle positions)."""
    import xarray as xr

    x_size, y_size = record.grid.shape

    def var(dims: tuple[str, ...], data: NDArray[Any], long_name: str, units: str | None = "1", **extra: Any) -> Any:
        attrs: dict[str, Any] = {"long_name": long_name}
        if units is not None:
            attrs["units"] = units
        attrs.update(extra)
        return xr.Variable(dims, data, attrs)

    land = (record.grid != 1).astype(np.int8)
    data_vars = {
        "density": var(
            ("time", "x", "y"),
            record.density,
            "smoothed normalised particle density",
            comment="Gaussian-weighted mean over 5 x 5 water neighbours of particle count / max_contamination_value",
        ),
        "density_plain": var(
            ("time", "x", "y"), record.density_plain, "normalised particle density", comment="count / max_contamination_value"
        ),
        "particle_count": var(
            ("time",),
            record.counts,
            "number of particles in each kept frame",
            sample_dimension="obs",
        ),
        "particle_x": var(("obs",), record.positions[:, 0], "particle position along x (map row)", comment="cell units"),
        "particle_y": var(("obs",), record.positions[:, 1], "particle position along y (map column)", comment="cell units"),
        "particles_alive": var(("step",), record.alive, "particles alive after the reset (step 0) and each step"),
        "land_mask": var(
            ("x", "y"), land, "land mask", None, flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="water land"
        ),
        "current_x": var(("x", "y"), record.current_x, "sea current along x (map row)", comment="cells per unit time"),
        "current_y": var(("x", "y"), record.current_y, "sea current along y (map column)", comment="cells per unit time"),
        "wind_x": var((), record.wind[0], "wind along x (map row)"),
        "wind_y": var((), record.wind[1], "wind along y (map column)"),
        "source_x": var(("source",), record.sources[:, 0], "source cell x (map row)"),
        "source_y": var(("source",), record.sources[:, 1], "source cell y (map column)"),
    }
    coords = {
        "time": var(("time",), record.steps, "step number", axis="T"),
        "step": var(("step",), np.arange(record.alive.size, dtype=np.int32), "step number"),
        "x": var(("x",), np.arange(x_size, dtype=np.int32), "map row index", axis="Y"),
        "y": var(("y",), np.arange(y_size, dtype=np.int32), "map column index", axis="X"),
    }
    attrs = {
        "Conventions": "CF-1.8",
        "title": f"kalvora spill run on {record.scenario.map_name}",
        "source": f"kalvora {kalvora.__version__}",
        "comment": "positions of all kept frames, concatenated along obs; particle_count gives each frame's share",
    }
    attrs.update(scenario_attributes(record))
    dataset = xr.Dataset(data_vars, coords=coords, attrs=attrs)
    geo_map = record.scenario.geo_map()
    return dataset if geo_map is None else geo.with_coordinates(dataset, geo_map)


def save_netcdf(record: RunRecord, file: str | Path) -> Path:
    """Writes the record as a NetCDF-4 file (density compressed); returns its path."""
    file = Path(file)
    dataset = to_dataset(record)
    encoding = {name: {"zlib": True, "complevel": 4} for name in ("density", "density_plain")}
    engine = "netcdf4" if _importable("netCDF4") else "h5netcdf"
    with atomic_path(file) as tmp:
        dataset.to_netcdf(tmp, engine=engine, encoding=encoding)  # type: ignore[call-overload]
    return file


def save_npz(record: RunRecord, file: str | Path) -> Path:
    """Writes the record as a compressed .npz of the same variables as the NetCDF file, plus the
    scenario attributes as 0-d arrays; returns its path."""
    file = Path(file)
    arrays: dict[str, NDArray[Any]] = {
        "time": record.steps,
        "density": record.density,
        "density_plain": record.density_plain,
        "particle_count": record.counts,
        "particle_x": record.positions[:, 0],
        "particle_y": record.positions[:, 1],
        "particles_alive": record.alive,
        "land_mask": (record.grid != 1).astype(np.int8),
        "current_x": record.current_x,
        "current_y": record.current_y,
        "wind": record.wind,
        "sources": record.sources,
    }
    geo_map = record.scenario.geo_map()
    if geo_map is not None:
        arrays.update(geo.coordinate_arrays(geo_map.grid))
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


def save_data(record: RunRecord, stem: str | Path, fmt: str = "auto") -> Path:
    """Writes ``stem``.nc, or ``stem``.npz when ``fmt`` is "npz" or NetCDF is not available."""
    stem = Path(stem)
    if fmt not in ("auto", "netcdf", "npz"):
        raise ValueError(f"unknown data format {fmt!r}")
    if fmt == "netcdf" or (fmt == "auto" and netcdf_available()):
        return save_netcdf(record, stem.with_name(stem.name + ".nc"))
    return save_npz(record, stem.with_name(stem.name + ".npz"))


def _importable(module: str) -> bool:
    try:
        __import__(module)
    except ImportError:
        return False
    return True
