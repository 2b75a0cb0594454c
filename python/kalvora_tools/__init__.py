"""Everyday tools around the kalvora simulator: built-in sea maps, scenarios (TOML), thinned run
records, batch stepping on C++ threads and snapshots (``kalvora_tools._native``), frame rendering,
PNG/GIF pictures, CF NetCDF output and the ``kalvora-run`` command."""

from __future__ import annotations

from kalvora_tools import maps
from kalvora_tools._native import (
    __version__,
    clone,
    density_many,
    describe,
    map_of,
    restore,
    set_thread_count,
    snapshot,
    status_many,
    step_many,
    thread_count,
)
from kalvora_tools.render import render_frame, render_record, render_state
from kalvora_tools.run import RunRecord, build_simulator, kept_steps, run
from kalvora_tools.scenario import Scenario, ScenarioError

__all__ = [
    "__version__",
    "maps",
    "step_many",
    "density_many",
    "status_many",
    "describe",
    "map_of",
    "snapshot",
    "restore",
    "clone",
    "thread_count",
    "set_thread_count",
    "Scenario",
    "ScenarioError",
    "RunRecord",
    "run",
    "build_simulator",
    "kept_steps",
    "render_frame",
    "render_state",
    "render_record",
]
