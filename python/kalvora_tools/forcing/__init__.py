"""Wind and currents from data: CF forcing files, constant fields, physical time, and the fields
they give the core before every step (extra ``[forcing]``: xarray, cf-units, cftime; Dask for globs
and chunked files, Zarr for Zarr stores).

- ``readers``: open a NetCDF file, a glob, a Zarr store or a dataset; variables by CF standard name.
- ``onto``: interpolation onto a map's cells in time and space, and the conversion to cells per second.
- ``clock``: start times and durations.
- ``spec``: the ``[forcing]`` table of a scenario.

Only NumPy is imported here; the optional libraries load when a file is opened or a duration with a
unit is read, with an error naming the extra when they are missing.
"""

from __future__ import annotations

from kalvora_tools.forcing.clock import cf_time_units, iso, parse_duration, parse_start, steps_for
from kalvora_tools.forcing.errors import FORCING_EXTRA, ForcingError
from kalvora_tools.forcing.onto import Drive, Place, gamma_for
from kalvora_tools.forcing.readers import ConstantReader, GridReader, Reader, open_all, open_forcing
from kalvora_tools.forcing.spec import DEFAULT_WIND_DRIFT_FACTOR, ForcingSpec

__all__ = [
    "ConstantReader",
    "DEFAULT_WIND_DRIFT_FACTOR",
    "Drive",
    "FORCING_EXTRA",
    "ForcingError",
    "ForcingSpec",
    "GridReader",
    "Place",
    "Reader",
    "cf_time_units",
    "gamma_for",
    "iso",
    "open_all",
    "open_forcing",
    "parse_duration",
    "parse_start",
    "steps_for",
]
