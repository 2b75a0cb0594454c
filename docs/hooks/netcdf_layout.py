"""MkDocs hook: writes the NetCDF layout tables from files that the installed kalvora-run writes.

A page that holds ``<!-- netcdf layout: run -->``, ``<!-- netcdf layout: ensemble -->`` (a grid map, the
built-in cove) or ``<!-- netcdf layout: run-region -->``, ``<!-- netcdf layout: ensemble-region -->`` (the
Strait of Dover, on the globe) gets, in its place, the dimensions, the variables (dimensions, type, units,
meaning) and the global attributes of the file of a short run (or ensemble) there, made once per build in a
temporary folder.
"""

from __future__ import annotations

import contextlib
import functools
import importlib
import io
import tempfile
from pathlib import Path
from typing import Any

MARKERS = {kind: f"<!-- netcdf layout: {kind} -->" for kind in ("run", "ensemble", "run-region", "ensemble-region")}
REGION = ["--region", "dover-strait", "--source-deg", "51.0,1.45"]
COMMANDS = {
    "run": ["--map", "cove", "--steps", "4", "--no-png", "--no-gif", "--format", "netcdf", "-q"],
    "ensemble": ["--map", "cove", "--steps", "4", "--members", "2", "--executor", "serial",
                 "--no-png", "--no-gif", "-q"],
    "run-region": [*REGION, "--steps", "4", "--no-png", "--no-gif", "--format", "netcdf", "-q"],
    "ensemble-region": [*REGION, "--steps", "4", "--members", "2", "--executor", "serial", "--no-png", "--no-gif",
                        "-q"],
}


def _cell(value: object) -> str:
    return str(value).replace("|", "\\|").replace("\n", " ")


def _main() -> Any:
    return importlib.import_module("kalvora_tools.cli.main").main


@functools.cache
def layout(kind: str) -> str:
    import netCDF4

    with tempfile.TemporaryDirectory() as folder:
        with contextlib.redirect_stdout(io.StringIO()):
            status = _main()([*COMMANDS[kind], "--out", folder, "--name", kind])
        if status not in (0, None):
            raise RuntimeError(f"kalvora-run {' '.join(COMMANDS[kind])} ended with status {status}")
        (path,) = Path(folder).glob("*.nc")
        with netCDF4.Dataset(path) as data:
            lines = ["| dimension | size in this file |", "|---|---|"]
            lines += [f"| `{name}` | {len(dim)}{' (unlimited)' if dim.isunlimited() else ''} |"
                      for name, dim in data.dimensions.items()]
            lines += ["", "| variable | dimensions | type | units | meaning |", "|---|---|---|---|---|"]
            for name, var in data.variables.items():
                attrs = {key: var.getncattr(key) for key in var.ncattrs()}
                meaning = attrs.get("long_name", "")
                if "comment" in attrs:
                    meaning = f"{meaning}; {attrs['comment']}"
                if "flag_meanings" in attrs:
                    meaning = f"{meaning} (values {list(attrs['flag_values'])}: {attrs['flag_meanings']})"
                dims = ", ".join(var.dimensions) or "scalar"
                lines.append(f"| `{name}` | {dims} | {var.dtype} | {_cell(attrs.get('units', ''))} | {_cell(meaning)} |")
            names = ", ".join(f"`{key}`" for key in data.ncattrs())
            lines += ["", f"Global attributes: {names}."]
    return "\n".join(lines)


def on_page_markdown(markdown: str, **kwargs: Any) -> str:
    for kind, marker in MARKERS.items():
        if marker in markdown:
            markdown = markdown.replace(marker, layout(kind))
    return markdown
