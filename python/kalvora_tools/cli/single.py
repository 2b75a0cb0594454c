"""A single run of ``kalvora-run``: what it counts, writes and says, along the plan of ``kalvora_tools.cli.plan``."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from kalvora_tools import budget
from kalvora_tools.cli.plan import UsageError, Writer, labelled
from kalvora_tools.datasets import to_dataset
from kalvora_tools.forcing.plan import forcing_bytes
from kalvora_tools.install import install_hint
from kalvora_tools.outputs.netcdf import data_path, netcdf_available, save_data
from kalvora_tools.outputs.pictures import save_gif, save_png, save_timeseries_png
from kalvora_tools.outputs.report import write_run_report
from kalvora_tools.places.grid import where
from kalvora_tools.run import RunRecord, run
from kalvora_tools.scenario import Scenario
from kalvora_tools.setup import Setup
from kalvora_tools.summary import cell_km_of, events_of, fuel_of, summarize

__all__ = ["SingleRun"]


class SingleRun:
    """One seeded run of the scenario, its PNG, GIF and data file, and its summary."""

    unit = "step"
    resolved: Setup | None = None  # the plan resolves the scenario

    def __init__(self, scenario: Scenario, name: str | None = None) -> None:
        self.scenario = scenario
        self.name = name  # the pictures' captions carry the run's --name when it was given
        self.total = int(scenario.steps)
        self.stem = scenario.file_stem
        self._record: RunRecord | None = None
        self._setup: Setup | None = None
        self._fuel: tuple[int, int] = (0, 0)
        self._events: dict[str, int] = {}

    def check(self, options: Mapping[str, Any]) -> None:
        if options.get("format") == "netcdf" and not netcdf_available():
            raise UsageError(f"--format netcdf needs xarray and netCDF4 ({install_hint('cli')})")

    def data_file(self, stem: Path, fmt: str) -> Path:
        return data_path(stem, fmt)

    def shape(self, setup: Setup, files: Mapping[str, Path]) -> budget.Run:
        rows, cols = setup.grid.shape
        return budget.Run(rows, cols, setup.sources_count, setup.fuel, setup.steps,
                          gif="the GIF" in files, data="the data file" in files, forcing=forcing_bytes(setup))

    def work(self, setup: Setup, every: int, progress: Callable[[int], None]) -> None:
        sim = setup.sim
        fuel_start = fuel_of(sim)
        self._setup = setup
        self._record = run(self.scenario, every=every, progress=progress, setup=setup)
        self._fuel = (fuel_start, fuel_of(sim))
        self._events = events_of(sim)

    def writers(self) -> dict[str, Writer]:
        record = self.record
        writers = labelled(lambda path: save_png(record, path, name=self.name),
                           lambda path: save_gif(record, path, name=self.name),
                           lambda path: save_data(record, path.with_suffix(""), "netcdf" if path.suffix == ".nc" else "npz"),
                           lambda path: record.scenario.save(path))
        writers["the time series"] = lambda path: save_timeseries_png(to_dataset(record), path, name=self.name)
        writers["the report"] = lambda path: write_run_report(record, path, name=self.name, summary=self.summary())
        return writers

    def summary(self) -> list[str]:
        fuel_start, fuel_left = self._fuel
        setup = self._setup
        assert setup is not None, "the run has not been made"
        summary = summarize(self.record, fuel_start=fuel_start, fuel_left=fuel_left, diagnostics=self._events,
                            cell_km=cell_km_of(setup))
        summary.peak_place = where(setup.geo, *summary.peak_cell)
        return summary.lines()

    def extra_lines(self) -> list[str]:
        return []

    @property
    def record(self) -> RunRecord:
        assert self._record is not None, "the run has not been made"
        return self._record
