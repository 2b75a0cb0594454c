"""kalvora-run: runs a spill scenario and leaves a PNG, an animated GIF and a NetCDF file behind.

Seeds: a run always has an explicit seed. Without --seed (and without a seed in --config) it is 0,
so the default command repeats exactly; --seed random draws a fresh one. Either way the seed is
printed in the summary and stored in the data file, and it is handed to the simulator, which
therefore never falls back to its own random seeding.

Bad input (unknown map, unreadable file, bad source points, bad numbers) ends with exit status 2
and one line on standard error naming the problem.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

import kalvora
from kalvora_tools import budget, limits
from kalvora_tools.cli import ensemble as ensemble_command
from kalvora_tools.cli.options import MAX_FRAMES, add_options, ensemble_requested, join_signed_values, scenario_from_args
from kalvora_tools.diagnostics import capture_core_output
from kalvora_tools.install import install_hint
from kalvora_tools.interrupt import INTERRUPTED, exit_on_signals
from kalvora_tools.outputs.netcdf import data_path, netcdf_available, save_data
from kalvora_tools.outputs.pictures import save_gif, save_png
from kalvora_tools.places import maps
from kalvora_tools.places.grid import where
from kalvora_tools.places.regions import region_listing
from kalvora_tools.progress import Progress
from kalvora_tools.run import RunRecord, build_simulator, run, simulator_map
from kalvora_tools.scenario import Scenario, ScenarioError
from kalvora_tools.summary import cell_km_of, fuel_of, summarize

__all__ = ["main", "build_parser", "scenario_from_args", "UsageError", "MAX_FRAMES"]

PROG = "kalvora-run"
EXIT_USAGE = 2


class UsageError(Exception):
    """Bad input: reported as one line and exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Run a contaminant spill scenario on a sea map; write a PNG of the final state, "
        "an animated GIF and a NetCDF file (or .npz without xarray).",
        epilog="Options override --config, which overrides the defaults. Built-in maps: "
        + ", ".join(maps.names())
        + ". Seed policy: without --seed the seed is 0, so runs repeat; --seed random draws one.",
        argument_default=argparse.SUPPRESS,
    )
    add_options(parser)
    parser.add_argument("--version", action="version", version=f"%(prog)s (kalvora {kalvora.__version__})")
    return parser


def _start(scenario: Scenario) -> kalvora.kalvora:
    """Builds the simulator (the one reader of the map file), checks its map and the sources;
    simulator errors become UsageError. Warnings about the map go to standard error, once each."""
    file = scenario.map_file()
    builtin = file is None or maps.is_builtin_path(file)
    where = "map" if builtin else f"map file {limits.shown(file or '')}"
    try:
        sim = build_simulator(scenario)
        grid = simulator_map(sim)
        limits.check_water(grid, where)
        for warning in limits.map_warnings(grid, None if builtin else file, where):
            print(f"{PROG}: warning: {warning}", file=sys.stderr)
        _check_sources(scenario, grid)
        # a trial reset checks the source points; run() resets again with the same seed
        sim.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
    except RuntimeError as error:
        text = str(error)
        if text.startswith("bad source"):
            raise UsageError(text) from None
        raise UsageError(f"{where}: {text}") from None
    except IndexError:
        raise UsageError(f"{where}: a row holds more values than the first row") from None
    except MemoryError:
        raise UsageError(f"{where}: the simulator could not get the memory it needs") from None
    return sim


def _check_sources(scenario: Scenario, grid: np.ndarray) -> None:
    """Names a source cell off the map or on land in the user's words, before the simulator is asked."""
    rows, cols = grid.shape
    for x, y in scenario.source_matrix().T.tolist():
        if not (0 <= x < rows and 0 <= y < cols):
            raise UsageError(f"source point {x},{y} is outside the map (x from 0 to {rows - 1}, y from 0 to {cols - 1})")
        if grid[x, y] != 1:
            raise UsageError(f"source point {x},{y} is on land")


def main(argv: Sequence[str] | None = None) -> int:
    """The command. Run as a program (``argv`` None), Ctrl-C and SIGTERM end the process at once, removing
    what is half-written (kalvora_tools.interrupt); called with arguments from Python (a notebook, a test)
    it leaves the caller's signal handling alone and an interrupt arrives as KeyboardInterrupt."""
    try:
        guard = exit_on_signals(_interrupted) if argv is None else contextlib.nullcontext()
        with guard:
            return _main(argv)
    except (UsageError, ScenarioError, limits.InputError, budget.BudgetError) as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print(_interrupted(), file=sys.stderr, end="")
        return INTERRUPTED


def _interrupted() -> str:
    # a progress bar's line is not ended yet
    return ("\n" if Progress.on_screen() else "") + f"{PROG}: interrupted; no files were left half-written\n"


def _check_standard_output(quiet: bool) -> None:
    """Refuses to start a run whose summary could not be shown: with standard output closed, only a
    quiet run (-q) goes ahead (the simulator's own lines are captured meanwhile)."""
    if quiet:
        return
    try:
        os.fstat(1)
    except OSError:
        raise UsageError("standard output is closed; use -q to run without a summary, "
                         "or redirect it (for example >/dev/null)") from None


def _output_files(options: dict[str, Any], scenario: Scenario, fmt: str) -> dict[str, Path]:
    """Every file the run will write, by label, checked for collisions with each other and the inputs."""
    out_dir: Path = options.get("out", Path("out"))
    stem = limits.check_stem(options.get("name", scenario.file_stem))
    files: dict[str, Path] = {}
    if not options.get("no_png"):
        files["the PNG"] = out_dir / f"{stem}.png"
    if not options.get("no_gif"):
        files["the GIF"] = out_dir / f"{stem}.gif"
    if not options.get("no_data"):
        files["the data file"] = data_path(out_dir / stem, fmt)
    if "save_config" in options:
        files["--save-config"] = options["save_config"]
        scenario.to_toml()  # a scenario that cannot be saved is refused before anything is written
    inputs: list[tuple[str, Path]] = []
    if "config" in options:
        inputs.append(("the --config file", options["config"]))
    map_file = scenario.map_file()
    if map_file is not None and not maps.is_builtin_path(map_file):
        inputs.append(("the map file", map_file))
    limits.plan_outputs(files, inputs)
    for label, path in files.items():
        limits.check_output_path(label, path)
    return files


def _check_budget_before_building(scenario: Scenario, max_memory: int) -> None:
    """What cannot fit whatever the map is refused before the simulator reads the map."""
    file = scenario.map_file()
    map_bytes = os.stat(file).st_size if file is not None else None
    cells = int(np.asarray(scenario.map).size) if file is None else None
    budget.check_before_building(max_memory, sources=scenario.sources_count, fuel=scenario.source_fuel,
                                 steps=scenario.steps, map_bytes=map_bytes, cells=cells)


def _main(argv: Sequence[str] | None) -> int:
    args = build_parser().parse_args(join_signed_values(sys.argv[1:] if argv is None else argv))
    options: dict[str, Any] = vars(args)
    if options.get("list_maps"):
        for name, text in maps.DESCRIPTIONS.items():
            print(f"{name:12} {text}")
        return 0
    if options.get("list_regions"):
        print(region_listing())
        return 0
    quiet = options.get("quiet", False)
    _check_standard_output(quiet)
    scenario = scenario_from_args(args)
    if ensemble_requested(options):
        return ensemble_command.run_command(scenario, options, check=_start)
    max_memory: int = options.get("max_memory", budget.DEFAULT_BUDGET)
    fmt = options.get("format", "auto")
    if fmt == "netcdf" and not netcdf_available():
        raise UsageError(f"--format netcdf needs xarray and netCDF4 ({install_hint('cli')})")
    out_dir: Path = options.get("out", Path("out"))
    limits.check_output_path("output folder", out_dir, folder=True)
    files = _output_files(options, scenario, fmt)

    _check_budget_before_building(scenario, max_memory)
    progress = Progress(scenario.steps, len(files), enabled=not quiet, prefix=PROG)
    try:
        # the simulator's diagnostic lines are counted for the summary; -v passes them on as they come
        with capture_core_output(echo=options.get("verbose", False) and not quiet) as core:
            sim = _start(scenario)
            every = _plan_frames(sim, scenario, files, options, max_memory)
            fuel_start = fuel_of(sim)
            record = run(scenario, every=every, progress=progress.step, simulator=sim)
        written = _write_all(record, files, progress, options.get("name"))
    finally:
        progress.close()

    try:
        if not quiet:
            summary = summarize(
                record, fuel_start=fuel_start, fuel_left=fuel_of(sim), diagnostics=core.counts,
                cell_km=cell_km_of(scenario),
            )
            summary.peak_place = where(scenario.geo_map(), *summary.peak_cell)
            for line in summary.lines():
                print(line)
            print("wrote: " + (", ".join(str(p) for p in written) if written else "nothing"))
        if sys.stdout is not None:  # None when the process started with standard output closed (-q)
            sys.stdout.flush()
    except OSError as error:
        _discard_stdout()
        raise UsageError(f"cannot write the summary to standard output: {error.strerror or error}") from None
    return 0


def _discard_stdout() -> None:
    """Points sys.stdout at the null device, so the interpreter does not fail again flushing it at exit."""
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - lives until the process ends


def _plan_frames(sim: kalvora.kalvora, scenario: Scenario, files: dict[str, Path], options: dict[str, Any],
                 max_memory: int) -> int:
    """The every-th step to keep within the memory budget (a note on standard error when the budget
    made it coarser than the default)."""
    rows, cols = simulator_map(sim).shape
    shape = budget.Run(rows, cols, scenario.sources_count, scenario.source_fuel, scenario.steps,
                       gif="the GIF" in files, data="the data file" in files)
    every, note = budget.plan(shape, max_memory, options.get("every"))
    if note is not None and not options.get("quiet", False):
        print(f"{PROG}: note: {note}", file=sys.stderr)
    return every


def _write_all(record: RunRecord, files: dict[str, Path], progress: Progress, name: str | None = None) -> list[Path]:
    """Writes the outputs one after the other, naming each on the progress bar; the pictures' captions
    carry the run's ``--name`` when it was given."""
    writers: dict[str, Callable[[Path], object]] = {
        "the PNG": lambda path: save_png(record, path, name=name),
        "the GIF": lambda path: save_gif(record, path, name=name),
        "the data file": lambda path: save_data(record, path.with_suffix(""), "netcdf" if path.suffix == ".nc" else "npz"),
        "--save-config": lambda path: record.scenario.save(path),
    }
    written: list[Path] = []
    for label, path in files.items():
        progress.writing(path)
        _write(label, path, lambda: writers[label](path))
        written.append(path)
        progress.written()
    return written


def _write(label: str, path: Path, write: Callable[[], object]) -> None:
    """Runs one writer; any failure becomes one line that names the file the user asked for."""
    try:
        write()
    except ImportError as error:
        missing = error.name.split(".")[0] if error.name else str(error)
        raise UsageError(f"{missing} is not installed ({install_hint('cli')})") from None
    except OSError as error:
        raise UsageError(f"cannot write {label} {limits.shown(path)}: {error.strerror or error}") from None
    except UnicodeError:
        raise UsageError(f"cannot write {label} {limits.shown(path)}: its path is not UTF-8 text") from None
    except RuntimeError as error:
        # the NetCDF library reports a full disk or a failed write as RuntimeError ("NetCDF: HDF error")
        raise UsageError(f"cannot write {label} {limits.shown(path)}: {error} (is the disk full?)") from None
