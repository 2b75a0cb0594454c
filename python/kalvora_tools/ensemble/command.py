"""``kalvora-run --members N ...``: the ensemble part of the command line and of scenario files.

The options (and the keys of a scenario file's ``[ensemble]`` table, which the options override):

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

import argparse
import math
import sys
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from kalvora_tools.ensemble.executors import EXECUTORS
from kalvora_tools.ensemble.reduce import DEFAULT_BINS, DEFAULT_PERCENTILES, DEFAULT_THRESHOLDS
from kalvora_tools.ensemble.result import EnsembleResult, run_ensemble
from kalvora_tools.ensemble.spec import MAX_MEMBERS, PERTURBABLE, Ensemble, EnsembleError, parse_range
from kalvora_tools.scenario import INT32_MAX, Scenario, _toml_value

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on older interpreters only
    import tomli as tomllib

__all__ = ["add_arguments", "requested", "run_command", "read_table", "MAX_FRAMES", "TABLE_KEYS"]

# without --every, an ensemble keeps about this many frames (each costs a few grids of the map)
MAX_FRAMES = 40
TABLE_KEYS = (
    "members",
    "base_seed",
    "perturb",
    "source_jitter",
    "executor",
    "scheduler",
    "workers",
    "thresholds",
    "percentiles",
    "bins",
)


def _int_in(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is outside {low}..{high}")
        return value

    return parse


def _range(text: str) -> tuple[str, tuple[float, float]]:
    try:
        return parse_range(text)
    except EnsembleError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the ensemble options to kalvora-run's parser."""
    group = parser.add_argument_group("ensemble (probability maps from many seeded runs)")
    group.add_argument("--members", type=_int_in(1, MAX_MEMBERS), metavar="N", help="run an ensemble of N members")
    group.add_argument("--base-seed", type=_int_in(0, 2**63 - 1), metavar="N", help="seed of the member seeds (default: 0)")
    group.add_argument(
        "--perturb",
        action="append",
        type=_range,
        metavar="NAME=LOW:HIGH",
        help=f"draw {', '.join(PERTURBABLE)} uniformly in a range per member; repeat for several",
    )
    group.add_argument(
        "--source-jitter", type=_int_in(0, INT32_MAX), metavar="N", help="move each source by up to N cells, onto water"
    )
    group.add_argument("--executor", choices=EXECUTORS, help="where members run (default: auto)")
    group.add_argument(
        "--scheduler", metavar="tcp://HOST:PORT", help="a Dask scheduler (default: $KALVORA_DASK_SCHEDULER, else local)"
    )
    group.add_argument("--workers", type=_int_in(1, 4096), metavar="N", help="workers (default: the number of cores)")


def read_table(config: Path) -> dict[str, Any]:
    """The ``[ensemble]`` table of a scenario file, checked; empty when there is none."""
    try:
        data = tomllib.loads(Path(config).read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError):
        return {}  # the scenario loader has reported it already
    table = data.get("ensemble")
    if table is None:
        return {}
    if not isinstance(table, dict):
        raise EnsembleError(f"{config}: ensemble must be a table ([ensemble])")
    unknown = sorted(set(table) - set(TABLE_KEYS))
    if unknown:
        raise EnsembleError(f"{config}: unknown ensemble key {unknown[0]!r}")
    return _checked_table(table, str(config))


def _checked_table(table: Mapping[str, Any], where: str) -> dict[str, Any]:
    values: dict[str, Any] = {}
    for key, value in table.items():
        if key in ("members", "base_seed", "source_jitter", "workers", "bins"):
            if isinstance(value, bool) or not isinstance(value, int):
                raise EnsembleError(f"{where}: ensemble {key} must be an integer, not {value!r}")
        elif key in ("executor", "scheduler"):
            if not isinstance(value, str):
                raise EnsembleError(f"{where}: ensemble {key} must be a string, not {value!r}")
            if key == "executor" and value not in EXECUTORS:
                raise EnsembleError(f"{where}: unknown executor {value!r}; choose one of {', '.join(EXECUTORS)}")
        elif key == "perturb":
            if not isinstance(value, dict):
                raise EnsembleError(f"{where}: ensemble perturb must be a table of [low, high] pairs")
            for name, bounds in value.items():
                if (
                    not isinstance(bounds, list)
                    or len(bounds) != 2
                    or not all(isinstance(b, (int, float)) and not isinstance(b, bool) for b in bounds)
                ):
                    raise EnsembleError(f"{where}: ensemble perturb {name} must be a [low, high] pair, not {bounds!r}")
            value = {name: (float(b[0]), float(b[1])) for name, b in value.items()}
        elif key in ("thresholds", "percentiles"):
            if not isinstance(value, list) or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
                raise EnsembleError(f"{where}: ensemble {key} must be a list of numbers, not {value!r}")
        values[key] = value
    return values


def requested(options: Mapping[str, Any]) -> bool:
    """True when the command asks for an ensemble: --members, or an [ensemble] table in --config."""
    if "members" in options:
        return True
    return "config" in options and bool(read_table(options["config"]))


def settings(options: Mapping[str, Any]) -> dict[str, Any]:
    """The [ensemble] table of --config, overridden by the options given."""
    values = read_table(options["config"]) if "config" in options else {}
    if "perturb" in options:
        values["perturb"] = {**values.get("perturb", {}), **dict(options["perturb"])}
    for key in ("members", "base_seed", "source_jitter", "executor", "workers"):
        if key in options:
            values[key] = options[key]
    if "scheduler" in options:
        values["scheduler"] = options["scheduler"]
    return values


def ensemble_toml(values: Mapping[str, Any]) -> str:
    """The [ensemble] table for a saved scenario."""
    lines = ["", "[ensemble]"]
    for key in TABLE_KEYS:
        if key not in values:
            continue
        value = values[key]
        if key == "perturb":
            pairs = ", ".join(f"{name} = [{_toml_value(lo)}, {_toml_value(hi)}]" for name, (lo, hi) in value.items())
            lines.append(f"perturb = {{ {pairs} }}")
        else:
            lines.append(f"{key} = {_toml_value(value)}")
    return "\n".join(lines) + "\n"


def run_command(scenario: Scenario, options: Mapping[str, Any], check: Callable[[Scenario], Any]) -> int:
    """Runs the ensemble that the options describe and writes its files; ``check`` builds the base
    scenario's simulator once, so bad maps and sources are reported as for a single run."""
    from kalvora_tools.io import atomic_write_text, netcdf_available

    if "seed" in options:
        raise EnsembleError("an ensemble draws each member's seed from --base-seed; --seed is for a single run")
    values = settings(options)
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
            written.append(result.save_png(stem.with_name(stem.name + ".png"), name=options.get("name")))
        if not options.get("no_gif"):
            written.append(result.save_gif(stem.with_name(stem.name + ".gif")))
        if write_data:
            written.append(result.save_netcdf(stem.with_name(stem.name + ".nc")))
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
