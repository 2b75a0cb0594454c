"""The former home of real places, kept so that code written against it still runs: the names now live
in ``kalvora_tools.places`` (``grid``, ``coastline``, ``regions``) and ``kalvora_tools.outputs``."""

from __future__ import annotations

from kalvora_tools.outputs.netcdf import coordinate_arrays, with_coordinates  # noqa: F401
from kalvora_tools.outputs.pictures import decorate_axes  # noqa: F401
from kalvora_tools.places.coastline import *  # noqa: F403
from kalvora_tools.places.grid import *  # noqa: F403
from kalvora_tools.places.regions import *  # noqa: F403
