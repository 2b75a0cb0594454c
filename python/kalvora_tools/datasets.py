"""Runs and ensembles as CF-1.8 xarray Datasets in memory: the variables, their attributes, model time and,
for a map on the globe, latitude/longitude coordinates and the grid mapping. Nothing here writes a file:
``kalvora_tools.outputs.netcdf`` writes these datasets, and ``EnsembleResult.to_xarray`` returns one.
xarray is imported when a dataset is built, so importing this module needs only NumPy.
"""

from __future__ import annotations

import contextlib
import datetime
import os
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import kalvora
from kalvora_tools.forcing.clock import cf_time_units
from kalvora_tools.forcing.plan import positions_lat_lon, start_of
from kalvora_tools.places import maps
from kalvora_tools.places.grid import EARTH_RADIUS_KM, GeoGrid, GeoMap
from kalvora_tools.scenario import Scenario, ScenarioError

if TYPE_CHECKING:
    import xarray

    from kalvora_tools.ensemble.result import EnsembleResult
    from kalvora_tools.run import RunRecord

__all__ = [
    "to_dataset",
    "scenario_attributes",
    "map_source",
    "on_water",
    "model_time",
    "ensemble_dataset",
    "ensemble_attributes",
    "coordinate_arrays",
    "with_coordinates",
]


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
    attrs.update(physical_attributes(record))
    return attrs


def physical_attributes(record: RunRecord) -> dict[str, Any]:
    """What a run in physical units says of its units and defaults (nothing for a run in cell units)."""
    from kalvora_tools.forcing.plan import diffusivity_of

    scenario = record.scenario
    diffusivity = diffusivity_of(scenario)
    if diffusivity is None:
        return {}
    attrs: dict[str, Any] = {
        "units_mode": "physical: positions in degrees, time in seconds, drift in m/s, diffusivity in m2/s",
        "diffusivity_m2_s": float(diffusivity),
        "diffusivity_comment": "horizontal diffusivity of the random walk in m2/s"
        + (" (the default of a run that gives none)" if scenario.forcing is None or scenario.forcing.diffusivity is None
           else ""),
        "cap_binds": int(scenario.max_contamination_value is not None),
        "direction": "backward" if scenario.backward else "forward",
    }
    if scenario.backward:
        attrs["density_meaning"] = "probability of origin"
    if record.release_counts is not None:
        attrs["particles_released_total"] = int(record.release_counts[-1])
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
# Model time is step x dt, with dt read as seconds. Every file has it as ``elapsed_time(time)``, plain seconds
# since the release. The time coordinate ``time`` of a run with a real start is a CF time, seconds since that
# start (UTC). A run without one has no date to count from, and an invented origin would read as a date: its
# ``time`` holds the seconds since the release in units "s", with no calendar, which readers leave as numbers.
# CF knows no time coordinate without a reference date, so the CF checker remarks on those units there. The
# units are the symbol "s", not "seconds", which older xarray decodes as durations by default.
NO_START_UNITS = "s"
ELAPSED_COMMENT = "seconds since the release: step x dt with dt read as seconds (kept_step gives the step numbers)"
# x and y are grid indices, not geographic coordinates, so they carry no CF axis; what they mean is said here.
ROW_COMMENT = "x is the map row: row 0 is the first line of the map file, at the top of pictures; x grows downwards"
COLUMN_COMMENT = "y is the map column: column 0 is at the left of pictures; y grows to the right"


LAND_COMMENT = "NaN on land (land_mask), so land stands apart from clean water (0)"


def on_water(grids: NDArray[np.floating[Any]], grid: NDArray[np.int32]) -> NDArray[np.floating[Any]]:
    """A copy of ``grids`` (..., X, Y) with NaN on the map's land cells: what the files hold, so that a plot
    of a density variable shows land apart from clean water."""
    return np.where(grid != 1, np.nan, grids).astype(grids.dtype, copy=False)


def model_time(record: RunRecord) -> NDArray[np.float64]:
    """The model time of each kept frame: its step number times ``dt`` (below 0 for a backward run)."""
    return record.seconds


def time_encoding(start: datetime.datetime | None) -> tuple[str, str]:
    """The units of the time coordinate, and what the file says of them: seconds since the run's real start,
    or for a run without one plain seconds since the release."""
    if start is None:
        return NO_START_UNITS, (
            "The run has no real start: time is seconds since the release (step x dt, dt read as seconds), "
            "with no date; kept_step gives the step numbers.")
    return cf_time_units(start), "time is seconds since the release (step x dt), in UTC (kept_step gives the step numbers)."


def time_attributes(long_name: str, undated_name: str, start: datetime.datetime | None, *, comment: str | None = None,
                    **extra: Any) -> dict[str, Any]:
    """The attributes of a variable of times: for a dated run a CF time in the proleptic Gregorian calendar
    named ``long_name``; for a run without a start seconds since the release named ``undated_name``, with no
    calendar (a calendar would ask readers to decode the seconds as dates)."""
    units, _ = time_encoding(start)
    attrs: dict[str, Any] = {"long_name": long_name if start is not None else undated_name, "units": units, **extra}
    if start is not None:
        attrs["calendar"] = "proleptic_gregorian"
    if comment is not None:
        attrs["comment"] = comment
    return attrs


def _variable(dims: tuple[str, ...], data: Any, long_name: str, units: str | None = "1", **extra: Any) -> Any:
    """An xarray variable with its long name, its units (none for flags and indices) and any other attributes."""
    import xarray as xr

    attrs: dict[str, Any] = {"long_name": long_name}
    if units is not None:
        attrs["units"] = units
    attrs.update(extra)
    return xr.Variable(dims, data, attrs)


def _time_variable(dims: tuple[str, ...], data: Any, long_name: str, undated_name: str,
                   start: datetime.datetime | None, **extra: Any) -> Any:
    """An xarray variable of times with the attributes of ``time_attributes``."""
    import xarray as xr

    return xr.Variable(dims, data, time_attributes(long_name, undated_name, start, **extra))


def time_coordinates(seconds: NDArray[np.float64], start: datetime.datetime | None) -> dict[str, Any]:
    """The coordinates along ``time``: the time coordinate ``time`` (``time_attributes``) and
    ``elapsed_time``, seconds since the release."""
    coords: dict[str, Any] = {
        "elapsed_time": _variable(("time",), seconds, "time since the release of each kept frame", "s",
                                  comment=ELAPSED_COMMENT),
    }
    coords["time"] = _time_variable(("time",), seconds, "time of each kept frame", "time since the release", start,
                                   axis="T", standard_name="time")
    return {"time": coords["time"], "elapsed_time": coords["elapsed_time"]}


def _time_comment(start: datetime.datetime | None) -> str:
    return time_encoding(start)[1]


def _field_units(scenario: Scenario) -> tuple[float, str, str]:
    """How a field in cells per second (dt read as seconds) is written: the factor, the units and the words.
    A map on the globe has square cells of a known size, so its fields are in m/s; a grid map's cells have
    no size, so its fields stay in map cells per second."""
    geo_map = scenario.geo_map()
    if geo_map is None:
        return 1.0, "s-1", "map cells per second (dt read as seconds)"
    return geo_map.grid.box.cell_km * 1000.0, "m s-1", "metres per second (cells of the map's size per second)"


def _dataset(data_vars: dict[str, Any], coords: dict[str, Any], title: str, comment: str, more: dict[str, Any],
             **head: str) -> xarray.Dataset:
    """A CF-1.8 dataset with the global attributes of every file written here, in this order: the conventions,
    ``featureType`` when given, the title, the source, ``history`` when given, the comment, then ``more``."""
    import xarray as xr

    attrs: dict[str, Any] = {"Conventions": "CF-1.8"}
    if "featureType" in head:
        attrs["featureType"] = head["featureType"]
    attrs["title"] = title
    attrs["source"] = f"kalvora {kalvora.__version__}"
    if "history" in head:
        attrs["history"] = head["history"]
    attrs["comment"] = comment
    attrs.update(more)
    return xr.Dataset(data_vars, coords=coords, attrs=attrs)

def to_dataset(record: RunRecord) -> xarray.Dataset:
    """The record as an xarray Dataset following CF-1.8: gridded variables over (time, x, y) on a grid map
    and over (time, latitude, longitude) on a map on the globe, the particle positions as a contiguous ragged
    array of points (each with its time; the file mixes grids and points, so it names no single
    featureType), and the series of particles on the kept frames' time."""
    x_size, y_size = record.grid.shape
    var = _variable
    scenario = record.scenario
    factor, field_units, field_words = _field_units(scenario)
    forced = scenario.forcing is not None and scenario.forcing.active

    land = (record.grid != 1).astype(np.int8)
    origin = " (probability of origin)" if record.backward else ""
    times = model_time(record)
    start = record.start
    current = ("the drift of the last step from the forcing (sea current plus wind drift), which the wind "
               "follows into" if forced else "the simulator's current field (particles drift by kc times it)")
    data_vars = {
        "density": var(
            ("time", "x", "y"),
            on_water(record.density, record.grid),
            "smoothed normalised particle density" + origin,
            comment="Gaussian-weighted mean over 5 x 5 water neighbours of particle count / max_contamination_value; "
            + LAND_COMMENT,
        ),
        "density_plain": var(
            ("time", "x", "y"), on_water(record.density_plain, record.grid), "normalised particle density" + origin,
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
        "particles_alive": var(("time",), record.alive[record.steps], "particles in the sea at each kept frame"),
        "land_mask": var(
            ("x", "y"), land, "land mask", None, flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="water land"
        ),
        "current_x": var(("x", "y"), record.current_x * factor, "sea current along x (map row, positive down the map)",
                         field_units, comment=f"{current}; {field_words}"),
        "current_y": var(("x", "y"), record.current_y * factor,
                         "sea current along y (map column, positive to the right of the map)", field_units,
                         comment=f"{current}; {field_words}"),
        "source_x": var(("source",), record.sources[:, 0], "source cell x (map row)"),
        "source_y": var(("source",), record.sources[:, 1], "source cell y (map column)"),
    }
    if not forced:  # with a forcing the wind is part of the current field, and the simulator's own is unused
        data_vars["wind_x"] = var((), record.wind[0] * factor, "wind along x (map row)", field_units,
                                  comment=f"particles drift by kw times it; {field_words}")
        data_vars["wind_y"] = var((), record.wind[1] * factor, "wind along y (map column)", field_units,
                                  comment=f"particles drift by kw times it; {field_words}")
    coords = {
        **time_coordinates(times, start),
        "x": var(("x",), np.arange(x_size, dtype=np.int32), "map row index", comment=ROW_COMMENT),
        "y": var(("y",), np.arange(y_size, dtype=np.int32), "map column index", comment=COLUMN_COMMENT),
        "particle_time": _time_variable(("obs",), np.repeat(times, record.counts), "time of each particle position",
                                        "time since the release of each particle position", start, standard_name="time"),
    }
    dataset = _dataset(
        data_vars, coords, f"kalvora spill run on {scenario.map_name}",
        "positions of all kept frames, concatenated along obs; particle_count gives each frame's share "
        "(a contiguous ragged array) and particle_time each position's time. " + _time_comment(start),
        scenario_attributes(record),
        history=f"written by kalvora_tools {kalvora.__version__} from a run of {int(scenario.steps)} steps",
    )
    _add_particle_budget(dataset, record, start)
    geo_map = scenario.geo_map()
    if geo_map is None:
        return dataset
    # The grids lie on true latitude and longitude dimensions, and the particles carry their own latitude
    # and longitude: a latitude_longitude grid mapping wants a single variable of each standard name, so
    # a run's file has none (its latitude and longitude say it all; an ensemble's file keeps its crs).
    dataset = with_coordinates(dataset, geo_map).drop_vars("crs")
    for name in GRID_VARIABLES:
        if name in dataset:
            dataset[name].attrs.pop("grid_mapping", None)
    latitude, longitude = positions_lat_lon(geo_map.grid, record.positions)
    dataset["particle_latitude"] = var(("obs",), latitude, "particle latitude", "degrees_north",
                                       standard_name="latitude")
    dataset["particle_longitude"] = var(("obs",), longitude, "particle longitude", "degrees_east",
                                        standard_name="longitude")
    for name in ("particle_x", "particle_y"):
        dataset[name].attrs["coordinates"] = "particle_time particle_latitude particle_longitude"
    return dataset


def _add_particle_budget(dataset: xarray.Dataset, record: RunRecord, start: datetime.datetime | None) -> None:
    """The particles released, afloat, stranded and gone at each kept frame, and the coast cells: how many
    stranded in each and when the first did. The counts are the simulator's own."""
    var = _variable
    counted = "as the simulator counted them; released = afloat + stranded + gone"
    budget = {
        "particles_released": (record.released, "particles released since the start (initial, emitted and added)"),
        "particles_afloat": (record.afloat, "particles afloat on the map"),
        "particles_stranded": (record.stranded, "particles stranded at the coast (stopped where land blocked them)"),
        "particles_gone": (record.gone, "particles gone over the map edge"),
    }
    # CF-1.8 has no 64-bit integers: 32-bit ones while the counts fit, else doubles (exact to 2**53)
    fits = all(int(np.max(values, initial=0)) <= np.iinfo(np.int32).max for values, _ in budget.values())
    kind = np.int32 if fits else np.float64
    for name, (values, long_name) in budget.items():
        dataset[name] = var(("time",), np.asarray(values).astype(kind), long_name, comment=counted)
    dataset["coast_stranded"] = var(
        ("x", "y"), record.coast_stranded, "particles stranded in the cell at the end of the run",
        comment=f"stranding = {record.stranding}: " + (
            "a particle whose move is blocked by land stays where it struck and stops"
            if record.stranding == "stop" else "particles blocked by land stay afloat, so none strands"),
    )
    dataset["first_stranding_time"] = _time_variable(
        ("x", "y"), record.coast_first_seconds, "time of the first stranding in the cell",
        "time since the release of the first stranding in the cell", start, comment="NaN where no particle stranded")
    dataset.attrs["stranding"] = record.stranding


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


def _add_coast_hits(dataset: xarray.Dataset, result: EnsembleResult, start: datetime.datetime | None) -> None:
    """Per cell, the members in which a particle stranded there and the time the first one did."""
    var = _variable
    mode = result.ensemble.scenario.stranding_mode
    dataset["stranding_probability"] = var(
        ("x", "y"), on_water(result.stranding_probability, result.grid), "probability that a particle strands in the cell",
        comment=f"fraction of the members in which a particle stranded in the cell (stranding = {mode}); {LAND_COMMENT}",
    )
    first = result.first_stranding_step
    seconds = np.where(first >= 0, first.astype(np.float64) * float(result.ensemble.scenario.dt), np.nan)
    dataset["first_stranding_time"] = _time_variable(
        ("x", "y"), seconds, "earliest time any member's particle stranded in the cell",
        "earliest time since the release any member's particle stranded in the cell", start, comment="NaN where none did")
    dataset["first_stranding_step"] = var(("x", "y"), first, "earliest step any member's particle stranded in the cell",
                                          None, _FillValue=np.int32(-1))
    dataset.attrs["stranding"] = mode


def ensemble_dataset(result: EnsembleResult) -> xarray.Dataset:
    """The result as an xarray Dataset following CF-1.8; members along a ``realization`` dimension."""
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
        # the simulator's seeds are 32-bit, and CF-1.8 has no 64-bit integers
        "member_seed": var(("realization",), result.member_seed.astype(np.int32), "simulator seed of the member",
                           None),
        "member_kw": var(("realization",), result.member_kw, "wind coefficient of the member"),
        "member_kc": var(("realization",), result.member_kc, "current coefficient of the member"),
        "member_gamma": var(("realization",), result.member_gamma, "random-walk amplitude of the member"),
        "member_flow": var(("realization",), result.member_flow, "emission per source and step of the member"),
        "member_alive": var(("realization",), result.member_alive, "particles alive at the end of the member's run"),
        "member_source_x": var(("realization", "source"), result.member_sources[..., 0], "source cell x (map row)", None),
        "member_source_y": var(("realization", "source"), result.member_sources[..., 1], "source cell y (map column)", None),
    }
    scenario = result.ensemble.scenario
    start = start_of(scenario)
    coords = {
        **time_coordinates(result.steps.astype(np.float64) * float(scenario.dt), start),
        "x": var(("x",), np.arange(x_size, dtype=np.int32), "map row index", comment=ROW_COMMENT),
        "y": var(("y",), np.arange(y_size, dtype=np.int32), "map column index", comment=COLUMN_COMMENT),
        "threshold": var(("threshold",), result.thresholds, "smoothed density threshold, fraction of the cell cap"),
        "percentile": var(("percentile",), result.percentiles, "percentile", "percent"),
        "realization": var(("realization",), result.member_index, "member index", "1", standard_name="realization",
                           comment="the member's place in the ensemble, from 0; member_seed gives its seed"),
    }
    data_vars["kept_step"] = var(("time",), result.steps, "step number of each kept frame")
    dataset = _dataset(
        data_vars, coords, f"kalvora ensemble of {result.members} runs on {scenario.map_name}",
        "statistics over members are exact sums divided by the member count; they do not depend on "
        "where or in which order the members ran. " + _time_comment(start),
        ensemble_attributes(result),
        history=f"written by kalvora_tools {kalvora.__version__} from {result.members} runs of "
        f"{int(scenario.steps)} steps",
    )
    _add_coast_hits(dataset, result, start)
    # a region's ensemble gets latitude and longitude, and the region as the map's source
    geo_map = scenario.geo_map()
    return dataset if geo_map is None else with_coordinates(dataset, geo_map)


# -- coordinates on the globe -----------------------------------------------------------------------


# the variables laid out on the map's cells, which the grid mapping applies to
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
    """The dataset laid out on the globe: the map's rows become the ``latitude`` dimension and its columns
    the ``longitude`` dimension (CF coordinates of the cell centres; row 0, the first, is the northern edge,
    so latitude falls along it), with a grid mapping and the projection, so that GIS and NetCDF viewers
    place the grids on the globe and ``.plot()`` draws them north up in degrees. The row and column
    indices are the positions along those dimensions."""
    import xarray as xr

    grid = geo_map.grid
    south, north, west, east = grid.bounds()
    dataset = dataset.drop_vars([name for name in ("x", "y") if name in dataset.variables])
    dataset = dataset.rename_dims({"x": "latitude", "y": "longitude"}).assign_coords(
        latitude=xr.Variable(("latitude",), grid.latitudes(), {
            "standard_name": "latitude", "long_name": "latitude of the cell centres", "units": "degrees_north",
            "axis": "Y", "comment": "one per map row x, from the northern edge (row 0) southwards",
        }),
        longitude=xr.Variable(("longitude",), grid.longitudes(), {
            "standard_name": "longitude", "long_name": "longitude of the cell centres", "units": "degrees_east",
            "axis": "X", "comment": "one per map column y, from the western edge (column 0) eastwards",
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
