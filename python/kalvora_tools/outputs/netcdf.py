"""Data files: CF-1.8 NetCDF through xarray for a run and for an ensemble, or a plain .npz of a run when
xarray is missing; a map on the globe adds latitude/longitude coordinates and its grid mapping.

Every file is written through ``kalvora_tools.outputs.files.atomic_path``: under a temporary name in its
final folder, renamed into place when complete, so an interrupted or failed run never leaves a
half-written file under the final name. No clock time goes into a file, nor anything about where an
ensemble ran: the same scenario gives byte-identical data files.
"""

from __future__ import annotations

import contextlib
import datetime
import os
import zipfile
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import kalvora
from kalvora_tools.forcing.clock import cf_time_units
from kalvora_tools.forcing.plan import positions_lat_lon, start_of
from kalvora_tools.outputs.files import atomic_path
from kalvora_tools.places import maps
from kalvora_tools.places.grid import EARTH_RADIUS_KM, GeoGrid, GeoMap
from kalvora_tools.scenario import Scenario, ScenarioError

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
    region's files say which region with ``with_coordinates``)."""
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


def time_encoding(start: datetime.datetime | None) -> tuple[str, str]:
    """The CF units of model time and what the file says of them: seconds since the run's real start when
    it has one, else since the conventional origin."""
    if start is None:
        return TIME_UNITS, TIME_COMMENT
    return cf_time_units(start), "time is seconds since the release (step x dt), in UTC (kept_step gives the step numbers)."


def _variable(dims: tuple[str, ...], data: Any, long_name: str, units: str | None = "1", **extra: Any) -> Any:
    """An xarray variable with its long name, its units (none for flags and indices) and any other attributes."""
    import xarray as xr

    attrs: dict[str, Any] = {"long_name": long_name}
    if units is not None:
        attrs["units"] = units
    attrs.update(extra)
    return xr.Variable(dims, data, attrs)


def _write(dataset: xarray.Dataset, file: Path, encoding: dict[str, dict[str, Any]]) -> Path:
    """Writes a dataset as NetCDF-4 under a temporary name, renamed into place when complete."""
    engine = "netcdf4" if _importable("netCDF4") else "h5netcdf"
    with atomic_path(file) as tmp:
        dataset.to_netcdf(tmp, engine=engine, encoding=encoding)  # type: ignore[call-overload]
    return file


def to_dataset(record: RunRecord) -> xarray.Dataset:
    """The record as an xarray Dataset following CF-1.8: gridded variables over (time, x, y), and the particle
    positions as a contiguous ragged array of points (featureType "point", each with its model time)."""
    import xarray as xr

    x_size, y_size = record.grid.shape
    var = _variable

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
    time_units, time_comment = time_encoding(record.start)
    time_attrs = {"standard_name": "time", "calendar": "proleptic_gregorian"}
    coords = {
        "time": var(("time",), times, "model time of each kept frame (step x dt)", time_units, axis="T", **time_attrs),
        "step": var(("step",), np.arange(record.alive.size, dtype=np.int32), "step number"),
        "x": var(("x",), np.arange(x_size, dtype=np.int32), "map row index", comment=ROW_COMMENT),
        "y": var(("y",), np.arange(y_size, dtype=np.int32), "map column index", comment=COLUMN_COMMENT),
        "particle_time": var(("obs",), np.repeat(times, record.counts), "model time of each particle position", time_units,
                             **time_attrs),
    }
    attrs = {
        "Conventions": "CF-1.8",
        "featureType": "point",
        "title": f"kalvora spill run on {record.scenario.map_name}",
        "source": f"kalvora {kalvora.__version__}",
        "history": f"written by kalvora_tools {kalvora.__version__} from a run of {int(record.scenario.steps)} steps",
        "comment": "positions of all kept frames, concatenated along obs; particle_count gives each frame's share "
        "(a contiguous ragged array) and particle_time each position's model time. " + time_comment,
    }
    attrs.update(scenario_attributes(record))
    dataset = xr.Dataset(data_vars, coords=coords, attrs=attrs)
    geo_map = record.scenario.geo_map()
    if geo_map is None:
        return dataset
    dataset = with_coordinates(dataset, geo_map)
    latitude, longitude = positions_lat_lon(geo_map.grid, record.positions)
    # no standard name: the grid mapping wants exactly one variable named latitude (and longitude) by it
    dataset["particle_latitude"] = var(("obs",), latitude, "particle latitude", "degrees_north")
    dataset["particle_longitude"] = var(("obs",), longitude, "particle longitude", "degrees_east")
    for name in ("particle_x", "particle_y"):
        dataset[name].attrs["coordinates"] = "particle_time particle_latitude particle_longitude"
    return dataset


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


# -- ensembles --------------------------------------------------------------------------------------


def ensemble_attributes(result: EnsembleResult) -> dict[str, Any]:
    """The scenario and the ensemble settings as flat NetCDF attributes."""
    ensemble = result.ensemble
    scenario = ensemble.scenario
    attrs: dict[str, Any] = {
        "map_name": scenario.map_name,
        "map_source": map_source(scenario),
    }
    for name, value in scenario.keywords().items():
        if name != "_random_seed":  # each member has its own seed (member_seed)
            attrs[name.lstrip("_")] = int(value) if isinstance(value, bool) else value
    attrs["steps"] = int(scenario.steps)
    attrs["every"] = int(result.every)
    attrs["sources"] = ";".join(f"{x},{y}" for x, y in scenario.sources or [])
    for name, value in ensemble.settings().items():
        attrs[f"ensemble_{name}"] = value
    attrs["fixed_point_bits"] = 40
    attrs["scenario"] = scenario.to_toml() if scenario.map_file() is not None else ""
    return attrs


def ensemble_dataset(result: EnsembleResult) -> xarray.Dataset:
    """The result as an xarray Dataset following CF-1.8; members along a ``realization`` dimension."""
    import xarray as xr

    x_size, y_size = result.grid.shape
    var = _variable
    field3 = ("time", "x", "y")
    fraction = "fraction of the members"

    def wet(grids: NDArray[Any]) -> NDArray[Any]:
        return on_water(grids, result.grid)

    data_vars = {
        "probability_of_presence": var(field3, wet(result.probability_of_presence), "probability of presence",
                                       comment=f"{fraction} with at least one particle in the cell; {LAND_COMMENT}"),
        "mean_density": var(field3, wet(result.mean_density), "mean smoothed density",
                            comment="mean over members of the Gaussian-smoothed particle count / max_contamination_value; "
                            + LAND_COMMENT),
        "exceedance_probability": var(("threshold", *field3), wet(result.exceedance_probability), "exceedance probability",
                                      comment=f"{fraction} whose smoothed density is at or above the threshold; "
                                      + LAND_COMMENT),
        "density_percentile": var(
            ("percentile", *field3),
            wet(result.density_percentile),
            "percentile of the smoothed density over members",
            comment="upper edge of the histogram bin holding the percentile; 0 where that many members have no density; "
            + LAND_COMMENT,
            bin_width=float(result.bin_width),
        ),
        "arrival_probability": var(field3, wet(result.arrival_probability), "arrival probability",
                                   comment=f"{fraction} that had a particle in the cell at any step up to this one; "
                                   + LAND_COMMENT),
        "first_arrival_step": var(("x", "y"), result.first_arrival_step, "earliest step any member reached the cell",
                                  None, _FillValue=np.int32(-1)),
        "coast_exposure": var(("x", "y"), result.coast_exposure, "coast exposure",
                              comment=f"{fraction} that reached this water cell next to land; NaN off the coast"),
        "land_mask": var(("x", "y"), (result.grid != 1).astype(np.int8), "land mask", None,
                         flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="water land"),
        "coast_mask": var(("x", "y"), result.coast.astype(np.int8), "water cell with land among its 8 neighbours", None,
                          flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="other coast"),
        "member_seed": var(("realization",), result.member_seed, "simulator seed of the member", None),
        "member_kw": var(("realization",), result.member_kw, "wind coefficient of the member"),
        "member_kc": var(("realization",), result.member_kc, "current coefficient of the member"),
        "member_gamma": var(("realization",), result.member_gamma, "random-walk amplitude of the member"),
        "member_flow": var(("realization",), result.member_flow, "emission per source and step of the member"),
        "member_alive": var(("realization",), result.member_alive, "particles alive at the end of the member's run"),
        "member_source_x": var(("realization", "source"), result.member_sources[..., 0], "source cell x (map row)", None),
        "member_source_y": var(("realization", "source"), result.member_sources[..., 1], "source cell y (map column)", None),
    }
    coords = {
        "time": var(("time",), result.steps, "step number", axis="T"),
        "x": var(("x",), np.arange(x_size, dtype=np.int32), "map row index", axis="Y"),
        "y": var(("y",), np.arange(y_size, dtype=np.int32), "map column index", axis="X"),
        "threshold": var(("threshold",), result.thresholds, "smoothed density threshold, fraction of the cell cap"),
        "percentile": var(("percentile",), result.percentiles, "percentile", "percent"),
        "realization": var(("realization",), result.member_index, "member index", None, standard_name="realization"),
    }
    # model time as a single run's file has it, the step numbers beside it
    scenario = result.ensemble.scenario
    time_units, time_comment = time_encoding(start_of(scenario))
    coords["time"] = var(("time",), result.steps.astype(np.float64) * float(scenario.dt), "model time of each kept frame "
                         "(step x dt)", time_units, axis="T", standard_name="time", calendar="proleptic_gregorian")
    data_vars["kept_step"] = var(("time",), result.steps, "step number of each kept frame")
    attrs = {
        "Conventions": "CF-1.8",
        "title": f"kalvora ensemble of {result.members} runs on {result.ensemble.scenario.map_name}",
        "source": f"kalvora {kalvora.__version__}",
        "comment": "statistics over members are exact sums divided by the member count; they do not depend on "
        "where or in which order the members ran. " + time_comment,
    }
    attrs.update(ensemble_attributes(result))
    dataset = xr.Dataset(data_vars, coords=coords, attrs=attrs)
    # a region's ensemble gets latitude and longitude, and the region as the map's source
    geo_map = scenario.geo_map()
    return dataset if geo_map is None else with_coordinates(dataset, geo_map)


def save_ensemble_netcdf(result: EnsembleResult, file: str | Path) -> Path:
    """Writes the result as a NetCDF-4 file (grids compressed); returns its path."""
    file = Path(file)
    dataset = ensemble_dataset(result)
    grids = [name for name, v in dataset.data_vars.items() if "time" in v.dims or v.dims == ("x", "y")]
    encoding: dict[str, dict[str, Any]] = {str(name): {"zlib": True, "complevel": 4} for name in grids}
    return _write(dataset, file, encoding)


# -- coordinates on the globe -----------------------------------------------------------------------


# the variables laid out on the map's (x, y) cells, which the grid mapping applies to
GRID_VARIABLES = (
    "density", "density_plain", "land_mask", "current_x", "current_y", "probability_of_presence", "mean_density",
    "exceedance_probability", "density_percentile", "arrival_probability", "first_arrival_step", "coast_exposure",
    "coast_mask",
)


def projection_text(grid: GeoGrid) -> str:
    return (
        f"local equirectangular about latitude {grid.centre[0]:.6f}: square cells of {grid.box.cell_km:g} km "
        "(east-west exact at that latitude); row x = 0 is the northern edge, rows run south, columns run east"
    )


def coordinate_arrays(grid: GeoGrid) -> dict[str, NDArray[np.float64]]:
    """Latitude of each row and longitude of each column (cell centres), for files without xarray."""
    return {"latitude": grid.latitudes(), "longitude": grid.longitudes()}


def with_coordinates(dataset: xarray.Dataset, geo_map: GeoMap) -> xarray.Dataset:
    """The run's dataset with CF latitude/longitude coordinates of the cells, a grid mapping and the
    projection, so that GIS and NetCDF viewers place the grids on the globe."""
    import xarray as xr

    grid = geo_map.grid
    south, north, west, east = grid.bounds()
    dataset = dataset.assign_coords(
        latitude=xr.Variable(("x",), grid.latitudes(), {
            "standard_name": "latitude", "long_name": "latitude of the cell centres", "units": "degrees_north",
        }),
        longitude=xr.Variable(("y",), grid.longitudes(), {
            "standard_name": "longitude", "long_name": "longitude of the cell centres", "units": "degrees_east",
        }),
    )
    dataset["crs"] = xr.Variable((), np.int32(0), {
        "grid_mapping_name": "latitude_longitude",
        "earth_radius": EARTH_RADIUS_KM * 1000.0,
        "long_name": "spherical earth; rows and columns are evenly spaced in latitude and longitude",
        "comment": projection_text(grid),
    })
    for name in GRID_VARIABLES:
        if name in dataset:
            dataset[name].attrs["grid_mapping"] = "crs"
    b = grid.box
    box_text = f"box lat {b.lat_min:g}..{b.lat_max:g}, lon {b.lon_min:g}..{b.lon_max:g}"
    dataset.attrs.update({
        "map_source": f"region {geo_map.name}" if geo_map.name else box_text,
        "cell_km": b.cell_km,
        "land_threshold": b.threshold,
        "projection": projection_text(grid),
        "land_mask_source": "global-land-mask (GLOBE 30 arc-second land/ocean mask; lakes count as land)",
        "geospatial_lat_min": south,
        "geospatial_lat_max": north,
        "geospatial_lon_min": west,
        "geospatial_lon_max": east,
        "geospatial_lat_units": "degrees_north",
        "geospatial_lon_units": "degrees_east",
        "geospatial_lat_resolution": f"{grid.dlat:.8f} degree",
        "geospatial_lon_resolution": f"{grid.dlon:.8f} degree",
    })
    return dataset
