"""``kalvora-run --members N ...``: an ensemble from the command line, along the plan of
``kalvora_tools.cli.plan``: what it counts, writes and says.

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

import os
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from kalvora_tools import budget
from kalvora_tools.cli.options import ensemble_settings, ensemble_toml
from kalvora_tools.cli.plan import Writer, labelled
from kalvora_tools.diagnostics import describe_counts
from kalvora_tools.ensemble.executors import THREAD_BATCH, choose_executor, native_batch
from kalvora_tools.ensemble.reduce import DEFAULT_BINS, DEFAULT_PERCENTILES, DEFAULT_THRESHOLDS
from kalvora_tools.ensemble.result import EnsembleResult, run_ensemble
from kalvora_tools.ensemble.spec import MAX_MEMBERS, Ensemble, EnsembleError
from kalvora_tools.forcing.plan import forcing_bytes
from kalvora_tools.outputs.files import atomic_write_text
from kalvora_tools.outputs.netcdf import netcdf_available, save_ensemble_netcdf
from kalvora_tools.outputs.pictures import save_ensemble_gif, save_ensemble_png
from kalvora_tools.outputs.report import write_ensemble_report
from kalvora_tools.scenario import Scenario
from kalvora_tools.setup import Setup

__all__ = ["EnsembleRun"]


class EnsembleRun:
    """An ensemble of the scenario (the options and the ``[ensemble]`` table of --config), its PNG, GIF
    and NetCDF file, and its summary."""

    unit = "member"

    def __init__(self, scenario: Scenario, options: Mapping[str, Any]) -> None:
        if "seed" in options:
            raise EnsembleError("an ensemble draws each member's seed from --base-seed; --seed is for a single run")
        values = ensemble_settings(options)
        members = values.get("members", 64)
        if not 1 <= members <= MAX_MEMBERS:
            raise EnsembleError(f"members must be from 1 to {MAX_MEMBERS}, not {members}")
        self.values = values
        self.ensemble = Ensemble(
            scenario,
            members=members,
            base_seed=values.get("base_seed", 0),
            perturb=values.get("perturb"),
            source_jitter=values.get("source_jitter", 0),
        ).validate()
        self.resolved: Setup | None = self.ensemble.setup()  # the plan goes on with the setup the checks resolved
        self.total = int(members)
        self.stem = f"{scenario.map_name}-ensemble"
        self.quiet = bool(options.get("quiet", False))
        self.name: str | None = options.get("name")
        self._result: EnsembleResult | None = None

    def check(self, options: Mapping[str, Any]) -> None:
        if "timeseries" in options.get("plot", ()):
            raise EnsembleError("--plot timeseries is for a single run; an ensemble's report shows its maps over time")
        if options.get("format") == "npz":
            raise EnsembleError("an ensemble is written as NetCDF; --format npz is for a single run")
        if not options.get("no_data") and not netcdf_available():
            raise EnsembleError("an ensemble's data file needs xarray and netCDF4 (pip install 'kalvora[cli]')")

    def data_file(self, stem: Path, fmt: str) -> Path:
        return stem.with_name(stem.name + ".nc")

    def _executor(self) -> str:
        executor = str(self.values.get("executor", "auto"))
        if executor != "auto":
            return executor
        return "dask" if self.values.get("scheduler") else choose_executor(self.total, self.ensemble.setup().steps)

    def _in_flight(self) -> int:
        """The most members held on this machine at once."""
        executor = self._executor()
        count = int(self.values.get("workers") or os.cpu_count() or 1)
        if executor == "serial" or (executor == "dask" and self.values.get("scheduler")):
            return 1
        if executor == "threads" and native_batch() is not None:
            return min(self.total, THREAD_BATCH)
        return min(self.total, 2 * count)

    def shape(self, setup: Setup, files: Mapping[str, Path]) -> budget.Run:
        rows, cols = setup.grid.shape
        # members at other time offsets read more of the forcing's frames
        offsets = (self.ensemble.perturb or {}).get("time_offset", (0.0, 0.0))
        return budget.Run(
            rows, cols, setup.sources_count, setup.plain["_source_fuel"], setup.steps,
            gif="the GIF" in files, data="the data file" in files, members=self.total, workers=self._in_flight(),
            thresholds=len(self.values.get("thresholds", DEFAULT_THRESHOLDS)),
            percentiles=len(self.values.get("percentiles", DEFAULT_PERCENTILES)),
            bins=int(self.values.get("bins", DEFAULT_BINS)),
            forcing=forcing_bytes(setup, (float(offsets[0]), float(offsets[1]))),
        )

    def work(self, setup: Setup, every: int, progress: Callable[[int], None]) -> None:
        values = self.values
        try:
            self._result = run_ensemble(
                self.ensemble,
                every=every,
                executor=values.get("executor", "auto"),
                address=values.get("scheduler"),
                workers=values.get("workers"),
                progress=False if self.quiet else progress,  # quiet: neither the bar nor the Dask notes
                thresholds=values.get("thresholds", DEFAULT_THRESHOLDS),
                percentiles=values.get("percentiles", DEFAULT_PERCENTILES),
                bins=values.get("bins", DEFAULT_BINS),
            )
        except ImportError as error:
            raise EnsembleError(str(error)) from None
        except OSError as error:
            raise EnsembleError(f"the Dask scheduler cannot be reached: {error}") from None

    @property
    def result(self) -> EnsembleResult:
        assert self._result is not None, "the ensemble has not been run"
        return self._result

    def writers(self) -> dict[str, Writer]:
        result = self.result
        toml = self.ensemble.setup().scenario.to_toml() + ensemble_toml(self.values)
        writers = labelled(lambda path: save_ensemble_png(result, path, name=self.name),
                           lambda path: save_ensemble_gif(result, path, name=self.name),
                           lambda path: save_ensemble_netcdf(result, path), lambda path: atomic_write_text(path, toml))
        writers["the report"] = lambda path: write_ensemble_report(result, path, name=self.name, summary=self.summary())
        return writers

    def summary(self) -> list[str]:
        result = self.result
        ensemble = result.ensemble
        summary = result.summary()
        rows, cols = result.grid.shape
        return [
            f"{ensemble.setup().map_name} ({rows} x {cols}), {summary['members']} members (base seed "
            f"{ensemble.base_seed}), {summary['steps']} steps, {result.frames} frames kept (every {result.every}), "
            f"ran on {result.executor}",
            f"cells reached by step {summary['steps']}: {summary['cells_reached']} by any member, "
            f"{summary['cells_reached_by_half']} by at least half",
            f"coast cells exposed: {summary['coast_cells_exposed']} (highest probability "
            f"{summary['coast_exposure_max']:.0%}); particles alive at the end: {summary['alive_mean']:.0f} on average",
            *self._stranding_lines(),
            *(f"simulator: {sentence}" for sentence in describe_counts(result.events)),
        ]

    def _stranding_lines(self) -> list[str]:
        """With stranding "stop": how many cells some member's particles stranded on, and the highest chance."""
        result = self.result
        if result.ensemble.setup().stranding != "stop":
            return []
        hit = result.stranding_probability
        cells = int(np.count_nonzero(hit))
        highest = float(hit.max()) if hit.size else 0.0
        return [f"coast cells where particles stranded: {cells} (highest probability {highest:.0%})"]

    def extra_lines(self) -> list[str]:
        """The lines that members printed in worker processes (those of members run here were passed on
        as they came)."""
        return [line for _, line in self.result.diagnostics]
