"""The former home of the data-file writers, kept so that code written against it still runs: they now
live in ``kalvora_tools.outputs.netcdf`` (and the atomic writes in ``kalvora_tools.outputs.files``)."""

from __future__ import annotations

from kalvora_tools.outputs.files import atomic_path, atomic_write_text  # noqa: F401
from kalvora_tools.outputs.netcdf import *  # noqa: F403
