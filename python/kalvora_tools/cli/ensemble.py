"""``kalvora-run --members N ...``: an ensemble from the command line, its files and its summary.

The options (and the keys of a scenario file's ``[ensemble]`` table, which the options override; both
are parsed in ``kalvora_tools.cli.options``):

    --members N                  members (ensemble mode: without it, and without the table, one run)
    --base-seed N                seed of the member seeds (default 0)
    --perturb NAME=LOW:HIGH      a uniform range for kw, kc, gamma or flow; repeat for several
    --source-jitter N            move each source by up to N cells, onto water
    --executor NAME              auto, serial, threads, processes or dask
    --scheduler tcp://HOST:PORT  a Dask scheduler (default: $KALVORA_DASK_SCHEDULER, else a local cluster)
    --workers N                  threads, processes or local Dask workers (default: the number of cores)

    [ensemble]
    members = 64
    base_seed = 0
    perturb = { kw = [0.4, 0.6], flow = [40.0, 60.0] }
    source_jitter = 3
    executor = "auto"
    scheduler = "tcp://10.0.0.5:8786"
    workers = 2
    thresholds = [0.05, 0.2, 0.5]
    percentiles = [10, 50, 90]
    bins = 20
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from kalvora_tools.cli.options import ensemble_settings, ensemble_toml
from kalvora_tools.ensemble.reduce import DEFAULT_BINS, DEFAULT_PERCENTILES, DEFAULT_THRESHOLDS
from kalvora_tools.ensemble.result import EnsembleResult, run_ensemble
from kalvora_tools.ensemble.spec import MAX_MEMBERS, Ensemble, EnsembleError
from kalvora_tools.outputs.files import atomic_write_text
from kalvora_tools.outputs.netcdf import netcdf_available, save_ensemble_netcdf
from kalvora_tools.outputs.pictures import save_ensemble_gif, save_ensemble_png
from kalvora_tools.scenario import Scenario

__all__ = ["run_command", "MAX_FRAMES"]

# without --every, an ensemble keeps about this many frames (each costs a few grids of the map)
MAX_FRAMES = 40


def run_command(scenario: Scenario, options: Mapping[str, Any], check: Callable[[Scenario], Any]) -> int:
    """Runs the ensemble that the options describe and writes its files; ``check`` builds the base
    scenario's simulator once, so bad maps and sources are reported as for a single run."""
    if "seed" in options:
        raise EnsembleError("an ensemble draws each member's seed from --base-seed; --seed is for a single run")
    values = ensemble_settings(options)
    members = values.get("members", 64)
    if not 1 <= members <= MAX_MEMBERS:
        raise EnsembleError(f"members must be from 1 to {MAX_MEMBERS}, not {members}")
    ensemble = Ensemble(
        scenario,
        members=members,
        base_seed=values.get("base_seed", 0),
        perturb=values.get("perturb"),
        source_jitter=values.get("source_jitter", 0),
    ).validate()
    every = options.get("every", max(1, math.ceil(scenario.steps / MAX_FRAMES)))
    fmt = options.get("format", "auto")
    if fmt == "npz":
        raise EnsembleError("an ensemble is written as NetCDF; --format npz is for a single run")
    write_data = not options.get("no_data")
    if write_data and not netcdf_available():
        raise EnsembleError("an ensemble's data file needs xarray and netCDF4 (pip install 'kalvora[cli]')")
    out_dir: Path = options.get("out", Path("out"))
    if out_dir.exists() and not out_dir.is_dir():
        raise EnsembleError(f"output folder {str(out_dir)!r} is a file")
    stem = out_dir / options.get("name", f"{scenario.map_name}-ensemble")
    check(scenario)
    quiet = options.get("quiet", False)
    try:
        result = run_ensemble(
            ensemble,
            every=every,
            executor=values.get("executor", "auto"),
            address=values.get("scheduler"),
            workers=values.get("workers"),
            progress=not quiet,
            thresholds=values.get("thresholds", DEFAULT_THRESHOLDS),
            percentiles=values.get("percentiles", DEFAULT_PERCENTILES),
            bins=values.get("bins", DEFAULT_BINS),
        )
    except ImportError as error:
        raise EnsembleError(str(error)) from None
    except OSError as error:
        raise EnsembleError(f"the Dask scheduler cannot be reached: {error}") from None
    for member, line in result.diagnostics:
        print(f"member {member}: {line}", file=sys.stderr)

    written: list[Path] = []
    try:
        if not options.get("no_png"):
            written.append(save_ensemble_png(result, stem.with_name(stem.name + ".png"), name=options.get("name")))
        if not options.get("no_gif"):
            written.append(save_ensemble_gif(result, stem.with_name(stem.name + ".gif")))
        if write_data:
            written.append(save_ensemble_netcdf(result, stem.with_name(stem.name + ".nc")))
        if "save_config" in options:
            atomic_write_text(Path(options["save_config"]), scenario.to_toml() + ensemble_toml(values))
            written.append(options["save_config"])
    except ImportError as error:
        raise EnsembleError(f"{error.name or error} is not installed (pip install 'kalvora[cli]')") from None
    except OSError as error:
        raise EnsembleError(f"cannot write {error.filename or out_dir}: {error.strerror}") from None
    if not quiet:
        _print_summary(result, written)
    return 0


def _print_summary(result: EnsembleResult, written: list[Path]) -> None:
    ensemble = result.ensemble
    scenario = ensemble.scenario
    summary = result.summary()
    rows, cols = result.grid.shape
    print(
        f"{scenario.map_name} ({rows} x {cols}), {summary['members']} members (base seed {ensemble.base_seed}), "
        f"{summary['steps']} steps, {result.frames} frames kept (every {result.every}), ran on {result.executor}"
    )
    print(
        f"cells reached by step {summary['steps']}: {summary['cells_reached']} by any member, "
        f"{summary['cells_reached_by_half']} by at least half"
    )
    print(
        f"coast cells exposed: {summary['coast_cells_exposed']} (highest probability {summary['coast_exposure_max']:.0%}); "
        f"particles alive at the end: {summary['alive_mean']:.0f} on average"
    )
    print("wrote: " + (", ".join(str(p) for p in written) if written else "nothing"))
