"""Everyday tools around the kalvora simulator: built-in sea maps, scenarios (TOML), thinned run
records, batch stepping on C++ threads and snapshots (``kalvora_tools._native``), frame rendering,
PNG/GIF pictures, CF NetCDF output and the ``kalvora-run`` command.

The names below are loaded on first use, so ``import kalvora_tools.scenario`` (or any other room)
loads neither the extension nor a writer's libraries until they are needed."""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

# the function run shares its name with its module: bound here, so importing the module later cannot
# replace it (kalvora_tools.run loads neither the extension nor a writer at import)
from kalvora_tools.run import RunRecord, build_simulator, kept_steps, run
from kalvora_tools.scenario import Scenario, ScenarioError

if TYPE_CHECKING:
    # "name as name" marks each as exported for type checkers (mypy --strict does not read __all__ built
    # from _HOMES)
    from kalvora_tools._native import __version__ as __version__
    from kalvora_tools._native import clone as clone
    from kalvora_tools._native import density_into as density_into
    from kalvora_tools._native import density_many as density_many
    from kalvora_tools._native import describe as describe
    from kalvora_tools._native import map_of as map_of
    from kalvora_tools._native import restore as restore
    from kalvora_tools._native import set_thread_count as set_thread_count
    from kalvora_tools._native import snapshot as snapshot
    from kalvora_tools._native import status_many as status_many
    from kalvora_tools._native import step_many as step_many
    from kalvora_tools._native import thread_count as thread_count
    from kalvora_tools.outputs.pictures import render_frame as render_frame
    from kalvora_tools.outputs.pictures import render_record as render_record
    from kalvora_tools.outputs.pictures import render_state as render_state
    from kalvora_tools.places import maps as maps

# each public name and the module it comes from
_HOMES = {
    "__version__": "kalvora_tools._native",
    "maps": "kalvora_tools.places",
    "step_many": "kalvora_tools._native",
    "density_many": "kalvora_tools._native",
    "density_into": "kalvora_tools._native",
    "status_many": "kalvora_tools._native",
    "describe": "kalvora_tools._native",
    "map_of": "kalvora_tools._native",
    "snapshot": "kalvora_tools._native",
    "restore": "kalvora_tools._native",
    "clone": "kalvora_tools._native",
    "thread_count": "kalvora_tools._native",
    "set_thread_count": "kalvora_tools._native",
    "render_frame": "kalvora_tools.outputs.pictures",
    "render_state": "kalvora_tools.outputs.pictures",
    "render_record": "kalvora_tools.outputs.pictures",
}

__all__ = [*_HOMES, "Scenario", "ScenarioError", "RunRecord", "run", "build_simulator", "kept_steps"]


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'kalvora_tools' has no attribute {name!r}")
    module = importlib.import_module(home)
    value = importlib.import_module(f"{home}.{name}") if name == "maps" else getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
