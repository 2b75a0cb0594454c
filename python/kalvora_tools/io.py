"""Saving a run: CF-1.8 NetCDF through xarray, or a plain .npz when xarray is missing.

Every file is written through ``kalvora_tools.files.atomic_path``: under a temporary name in its final
folder, renamed into place when complete, so an interrupted or failed run never leaves a half-written file
under the final name (``atomic_path`` and ``atomic_write_text`` are re-exported here).
No clock time goes into a file: the same scenario gives byte-identical data files.
"""

from __future__ import annotations

import contextlib
import os
import zipfile
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import kalvora
from kalvora_tools import geo, maps
from kalvora_tools.files import atomic_path, atomic_write_text
from kalvora_tools.scenario import Scenario, ScenarioError

if TYPE_CHECKING:
    import xarray

    from kalvora_tools.run import RunRecord

__all__ = [
    "atomic_path",
    "atomic_write_text",
    "map_source",
    "on_water",
    "netcdf_available",
    "to_dataset",
    "save_netcdf",
    "save_npz",
    "save_data",
    "data_path",
    "scenario_attributes",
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


def scenario_attributes(record: RunRecord) -> dict[str, Any]:
    """The run's scenario as flat NetCDF attributes (booleans as 0/1, sources as "x,y;x,y")."""
    scenario = record.scenario
    attrs: dict[str, Any] = {
        "map_name": scenario.map_name,
        # a map file by its absolute path, so the file says where its map came from wherever it is read
        "map_source": map_source(scenario),
    }
    for name, value in scenario.keywords().items():
        attrs[name.lstrip("_")] = int(value) if isinstance(value, bool) else value
    attrs["steps"] = int(scenario.steps)
    attrs["every"] = int(record.every)
    attrs["sources"] = ";".join(f"{x},{y}" for x, y in record.sources.tolist())
    attrs["sources_given"] = int(bool(scenario.sources))
    attrs["scenario"] = ""
    if scenario.map_file() is not None:
        with contextlib.suppress(ScenarioError):  # a map path that is not UTF-8 cannot be written as TOML
            attrs["scenario"] = scenario.to_toml()
    return attrs


def map_source(scenario: Scenario) -> str:
    """Where a scenario's map comes from: "array", a built-in map's name, or a map file's absolute path (a
    region's files say which region with ``geo.with_coordinates``)."""
    file = scenario.map_file()
    if file is None:
        return "array"
    if maps.is_builtin_path(file):
        return str(scenario.map)
    return _text(os.path.abspath(file))


def _text(text: str) -> str:
    """Text that a file attribute can hold: bytes of a file name that are not UTF-8 escaped (caf\\xe9)."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
# Model time is step x dt. The simulator gives dt no unit; the file reads it as seconds, counted from
# 1970-01-01 00:00:00 because CF wants a time "since" a reference date. The date means nothing: open the file
# with decode_times=False for plain seconds since the reset, or subtract ds.time[0] from the decoded times.
TIME_UNITS = "seconds since 1970-01-01 00:00:00"
TIME_COMMENT = (
    "time is model time, step x dt with dt read as seconds, from a conventional origin of 1970-01-01 "
    "(kept_step gives the step numbers)."
)
# x and y are grid indices, not geographic coordinates, so they carry no CF axis; what they mean is said here.
ROW_COMMENT = "x is the map row: row 0 is the first line of the map file, at the top of pictures; x grows downwards"
COLUMN_COMMENT = "y is the map column: column 0 is at the left of pictures; y grows to the right"


LAND_COMMENT = "NaN on land (land_mask), so land stands apart from clean water (0)"


def on_water(grids: NDArray[np.floating[Any]], grid: NDArray[np.int32]) -> NDArray[np.floating[Any]]:
    """A copy of ``grids`` (..., X, Y) with NaN on the map's land cells: what the files hold, so that a plot
    of a density variable shows land apart from clean water."""
    return np.where(grid != 1, np.nan, grids).astype(grids.dtype, copy=False)


def model_time(record: RunRecord) -> NDArray[np.float64]:
    """The model time of each kept frame: its step number times ``dt``."""
    return record.steps.astype(np.float64) * float(record.scenario.dt)


def to_dataset(record: RunRecord) -> xarray.Dataset:
    """The record as an xarray Dataset following CF-1.8: gridded variables over (time, x, y), and the particle
    positions as a contiguous ragged array of points (featureType "point", each with its model time)."""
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
            on_water(record.density, record.grid),
            "smoothed normalised particle density",
            comment="Gaussian-weighted mean over 5 x 5 water neighbours of particle count / max_contamination_value; "
            + LAND_COMMENT,
        ),
        "density_plain": var(
            ("time", "x", "y"), on_water(record.density_plain, record.grid), "normalised particle density",
            comment="count / max_contamination_value; " + LAND_COMMENT,
        ),
        "particle_count": var(
            ("time",),
            record.counts,
            "number of particles in each kept frame",
            sample_dimension="obs",
        ),
        "particle_x": var(
            ("obs",), record.positions[:, 0], "particle position along x (map row)", comment="cell units",
            coordinates="particle_time",
        ),
        "particle_y": var(
            ("obs",), record.positions[:, 1], "particle position along y (map column)", comment="cell units",
            coordinates="particle_time",
        ),
        "kept_step": var(("time",), record.steps, "step number of each kept frame"),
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
    times = model_time(record)
    time_attrs = {"standard_name": "time", "calendar": "proleptic_gregorian"}
    coords = {
        "time": var(("time",), times, "model time of each kept frame (step x dt)", TIME_UNITS, axis="T", **time_attrs),
        "step": var(("step",), np.arange(record.alive.size, dtype=np.int32), "step number"),
        "x": var(("x",), np.arange(x_size, dtype=np.int32), "map row index", comment=ROW_COMMENT),
        "y": var(("y",), np.arange(y_size, dtype=np.int32), "map column index", comment=COLUMN_COMMENT),
        "particle_time": var(("obs",), np.repeat(times, record.counts), "model time of each particle position", TIME_UNITS,
                             **time_attrs),
    }
    attrs = {
        "Conventions": "CF-1.8",
        "featureType": "point",
        "title": f"kalvora spill run on {record.scenario.map_name}",
        "source": f"kalvora {kalvora.__version__}",
        "history": f"written by kalvora_tools {kalvora.__version__} from a run of {int(record.scenario.steps)} steps",
        "comment": "positions of all kept frames, concatenated along obs; particle_count gives each frame's share "
        "(a contiguous ragged array) and particle_time each position's model time. " + TIME_COMMENT,
    }
    attrs.update(scenario_attributes(record))
    dataset = xr.Dataset(data_vars, coords=coords, attrs=attrs)
    geo_map = record.scenario.geo_map()
    return dataset if geo_map is None else geo.with_coordinates(dataset, geo_map)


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
    encoding["time"] = {"_FillValue": None}
    encoding["particle_time"] = {"_FillValue": None, "zlib": True, "complevel": 1}
    engine = "netcdf4" if _importable("netCDF4") else "h5netcdf"
    with atomic_path(file) as tmp:
        dataset.to_netcdf(tmp, engine=engine, encoding=encoding)  # type: ignore[call-overload]
    return file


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
