"""``run_ensemble`` and its result.

A result holds arrays only; its files are written by ``kalvora_tools.outputs`` (``netcdf.save_ensemble_netcdf``,
``pictures.save_ensemble_png`` and ``save_ensemble_gif``), so results never load a writer's libraries."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.ensemble.executors import EXECUTORS, choose_executor, execute
from kalvora_tools.ensemble.reduce import (
    DEFAULT_BINS,
    DEFAULT_PERCENTILES,
    DEFAULT_THRESHOLDS,
    Plan,
    Statistics,
    coast_mask,
)
from kalvora_tools.ensemble.spec import MAX_MEMBERS, MAX_WORKERS, Ensemble, EnsembleError
from kalvora_tools.run import kept_steps

__all__ = ["EnsembleResult", "run_ensemble"]


@dataclass(repr=False)
class EnsembleResult:
    """The statistics of an ensemble. Grids are indexed [x, y] like the map; probabilities are fractions
    of the members. ``executor`` says where it ran; nothing else depends on it."""

    ensemble: Ensemble  # with its setup's copy of the scenario, the one the files describe
    every: int
    executor: str
    grid: NDArray[np.int32]  # (X, Y) the map (1 water)
    steps: NDArray[np.int32]  # (T,) the kept steps
    thresholds: NDArray[np.float64]  # (H,) exceedance thresholds, fractions of the cap
    percentiles: NDArray[np.float64]  # (P,) percentiles in per cent
    bin_width: float  # width of the histogram bins of the density percentiles (fraction of the cap)
    probability_of_presence: NDArray[np.float32]  # (T, X, Y) members with a particle in the cell
    mean_density: NDArray[np.float32]  # (T, X, Y) mean smoothed density, fraction of the cap
    exceedance_probability: NDArray[np.float32]  # (H, T, X, Y) members whose smoothed density >= threshold
    density_percentile: NDArray[np.float32]  # (P, T, X, Y) upper edge of the bin holding the percentile
    arrival_probability: NDArray[np.float32]  # (T, X, Y) members that reached the cell by the kept step
    first_arrival_step: NDArray[np.int32]  # (X, Y) earliest step any member reached the cell; -1 never
    coast: NDArray[np.bool_]  # (X, Y) water cells next to land
    coast_exposure: NDArray[np.float32]  # (X, Y) members that reached the coastal cell; NaN off the coast
    member_index: NDArray[np.int32]  # (R,)
    member_seed: NDArray[np.int64]  # (R,) the simulator seed of each member
    member_kw: NDArray[np.float64]  # (R,)
    member_kc: NDArray[np.float64]  # (R,)
    member_gamma: NDArray[np.float64]  # (R,)
    member_flow: NDArray[np.float64]  # (R,)
    member_alive: NDArray[np.int32]  # (R,) particles alive at the end
    member_sources: NDArray[np.int32]  # (R, S, 2) source cells (x, y)
    diagnostics: list[tuple[int, str]]  # (member, line) printed by the simulator in worker processes
    events: dict[str, int]  # the simulator's counted events over all members, by kind
    stranding_probability: NDArray[np.float32] = field(default_factory=lambda: np.zeros((0, 0), np.float32))
    # (X, Y) members in which a particle stranded in the cell (the coast cell is hit); 0 where none did
    first_stranding_step: NDArray[np.int32] = field(default_factory=lambda: np.zeros((0, 0), np.int32))
    # (X, Y) earliest step at which any member's particle stranded in the cell; -1 never

    @property
    def members(self) -> int:
        return int(self.member_index.size)

    def __repr__(self) -> str:
        # what the result is, in one line: its arrays are many millions of numbers on a large map
        rows, cols = self.grid.shape
        steps = f"{int(self.steps[0])}..{int(self.steps[-1])}" if self.steps.size else "none"
        return (
            f"EnsembleResult({self.members} members on {self.ensemble.scenario.map_name} ({rows} x {cols}), "
            f"{self.frames} kept steps {steps} every {self.every}, thresholds {self.thresholds.tolist()}, "
            f"percentiles {self.percentiles.tolist()}, ran on {self.executor})"
        )

    @property
    def frames(self) -> int:
        return int(self.steps.size)

    def data_variables(self) -> dict[str, NDArray[Any]]:
        """Every array that the statistics consist of, by name (what the NetCDF file holds)."""
        names = [
            "probability_of_presence",
            "mean_density",
            "exceedance_probability",
            "density_percentile",
            "arrival_probability",
            "first_arrival_step",
            "coast_exposure",
            "member_index",
            "member_seed",
            "member_kw",
            "member_kc",
            "member_gamma",
            "member_flow",
            "member_alive",
            "member_sources",
            "stranding_probability",
            "first_stranding_step",
        ]
        return {name: getattr(self, name) for name in names}

    def summary(self) -> dict[str, Any]:
        reached = self.arrival_probability[-1]
        coast = self.coast_exposure[self.coast]
        return {
            "members": self.members,
            "steps": int(self.steps[-1]),
            "cells_reached": int(np.count_nonzero(reached)),
            "cells_reached_by_half": int(np.count_nonzero(reached >= 0.5)),
            "coast_cells_exposed": int(np.count_nonzero(coast > 0)),
            "coast_exposure_max": float(coast.max()) if coast.size else 0.0,
            "alive_mean": float(self.member_alive.mean()),
        }

    def to_xarray(self) -> Any:
        """The result as a CF-1.8 xarray Dataset in memory, the same as its NetCDF file holds (needs xarray;
        built by ``kalvora_tools.datasets.ensemble_dataset``, which writes nothing)."""
        from kalvora_tools.datasets import ensemble_dataset

        return ensemble_dataset(self)


def _plan(
    ensemble: Ensemble, every: int, thresholds: Sequence[float], percentiles: Sequence[float], bins: int
) -> Plan:
    if isinstance(every, bool) or not isinstance(every, (int, np.integer)) or every < 1:
        raise EnsembleError(f"every must be an integer of 1 or more, not {every!r}")
    values = [float(t) for t in thresholds]
    if any(not (math.isfinite(t) and 0.0 < t <= 1.0) for t in values) or len(set(values)) != len(values):
        raise EnsembleError(f"thresholds must be distinct fractions of the cap in (0, 1], not {list(thresholds)}")
    levels = [float(p) for p in percentiles]
    if any(not (math.isfinite(p) and 0.0 < p <= 100.0) for p in levels):
        raise EnsembleError(f"percentiles must be in (0, 100], not {list(percentiles)}")
    if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or not 1 <= bins <= 1000:
        raise EnsembleError(f"bins must be an integer from 1 to 1000, not {bins!r}")
    grid = ensemble.grid()
    _check_forcing(ensemble)
    kept = kept_steps(ensemble.setup().steps, int(every))
    return Plan(
        shape=(int(grid.shape[0]), int(grid.shape[1])),
        kept=tuple(int(k) for k in kept),
        thresholds=tuple(values),
        percentiles=tuple(levels),
        bins=int(bins),
    )


def _check_forcing(ensemble: Ensemble) -> None:
    """Members outside the forcing's times (or drawing what it cannot take) are refused here, before
    any member starts on any executor."""
    from kalvora_tools.forcing.errors import ForcingError
    from kalvora_tools.forcing.plan import check_ensemble

    try:
        check_ensemble(ensemble.setup(), dict(ensemble.perturb or {}))
    except ForcingError as error:
        raise EnsembleError(str(error)) from None


def run_ensemble(
    ensemble: Ensemble,
    every: int = 10,
    executor: str = "auto",
    address: str | None = None,
    workers: int | None = None,
    progress: bool | Callable[[int], None] = True,
    *,
    thresholds: Sequence[float] = DEFAULT_THRESHOLDS,
    percentiles: Sequence[float] = DEFAULT_PERCENTILES,
    bins: int = DEFAULT_BINS,
    client: Any = None,
) -> EnsembleResult:
    """Runs every member of ``ensemble`` and reduces them to statistics at every ``every``-th step.

    ``executor``: "serial", "threads" (the batch engine's threads), "processes" (a local process pool),
    "dask" (``client``, a connected ``distributed.Client`` of yours, left open; else the cluster at
    ``address`` or at $KALVORA_DASK_SCHEDULER; else a LocalCluster of ``workers`` processes started for
    the run, with a note on standard error while it starts and where its dashboard is), or "auto" (dask
    with a client or an address, else serial for small work, else threads or processes).
    ``workers`` (1 to ``MAX_WORKERS``) defaults to the number of cores. ``progress`` shows a bar over
    members on standard error (when tqdm is installed); a function instead is called with the number of
    members each time some finish. Thresholds are fractions of the cell cap; percentiles come from a
    histogram of ``bins`` equal bins over [0, 1] of the cap.
    """
    ensemble.validate()
    if executor not in EXECUTORS:
        raise EnsembleError(f"unknown executor {executor!r}; choose one of {', '.join(EXECUTORS)}")
    if workers is not None and (
        isinstance(workers, bool) or not isinstance(workers, (int, np.integer)) or not 1 <= workers <= MAX_WORKERS
    ):
        raise EnsembleError(f"workers must be an integer from 1 to {MAX_WORKERS}, not {workers!r}")
    if address is not None and executor not in ("dask", "auto"):
        raise EnsembleError(f"an address is for the dask executor, not {executor!r}")
    if client is not None:
        _check_client(client, executor, address)
    plan = _plan(ensemble, every, thresholds, percentiles, bins)
    chosen = executor
    if executor == "auto":
        chosen = "dask" if address or client is not None else choose_executor(ensemble.members, ensemble.setup().steps)
    assert ensemble.members <= MAX_MEMBERS
    if callable(progress):
        tally = execute(ensemble, plan, chosen, workers, address, progress, client=client, note=_note)
        return _result(ensemble, plan, int(every), chosen, tally.statistics())
    bar = _bar(ensemble.members, chosen) if progress else None
    try:
        tally = execute(ensemble, plan, chosen, workers, address, bar.update if bar is not None else None,
                        client=client, note=(_note if bar is None else bar.note) if progress else None)
    finally:
        if bar is not None:
            bar.close()
    return _result(ensemble, plan, int(every), chosen, tally.statistics())


def _check_client(client: Any, executor: str, address: str | None) -> None:
    if executor not in ("dask", "auto"):
        raise EnsembleError(f"a client is for the dask executor, not {executor!r}")
    if address is not None:
        raise EnsembleError("give a client or an address, not both")
    try:
        from distributed import Client
    except ImportError:
        raise ImportError("a Dask client needs dask.distributed: pip install 'kalvora[dask]'", name="distributed") from None
    if not isinstance(client, Client):
        raise TypeError(f"client must be a distributed.Client, not {type(client).__name__}")
    if client.status != "running":
        raise EnsembleError(f"the Dask client is {client.status}, not running")


def _note(text: str) -> None:
    print(f"ensemble: {text}", file=sys.stderr, flush=True)


def _result(ensemble: Ensemble, plan: Plan, every: int, executor: str, stats: Statistics) -> EnsembleResult:
    grid = ensemble.grid()
    coast = coast_mask(grid)
    exposure = np.where(coast, stats.arrival_probability[-1], np.float32(np.nan)).astype(np.float32)
    rows = stats.member_rows
    return EnsembleResult(
        ensemble=ensemble.described(),
        every=every,
        executor=executor,
        grid=grid,
        steps=np.array(plan.kept, dtype=np.int32),
        thresholds=np.array(plan.thresholds, dtype=np.float64),
        percentiles=np.array(plan.percentiles, dtype=np.float64),
        bin_width=1.0 / plan.bins,
        probability_of_presence=stats.probability_of_presence,
        mean_density=stats.mean_density,
        exceedance_probability=stats.exceedance_probability,
        density_percentile=stats.density_percentile,
        arrival_probability=stats.arrival_probability,
        first_arrival_step=stats.first_arrival_step,
        coast=coast,
        coast_exposure=exposure,
        member_index=rows[:, 0].astype(np.int32),
        member_seed=rows[:, 1].astype(np.int64),
        member_kw=rows[:, 2].copy(),
        member_kc=rows[:, 3].copy(),
        member_gamma=rows[:, 4].copy(),
        member_flow=rows[:, 5].copy(),
        member_alive=rows[:, 6].astype(np.int32),
        member_sources=stats.member_sources,
        diagnostics=stats.diagnostics,
        events=stats.events,
        stranding_probability=stats.stranding_probability,
        first_stranding_step=stats.first_stranding_step,
    )


class _Bar:
    def __init__(self, total: int, executor: str) -> None:
        from tqdm import tqdm

        self._bar = tqdm(total=total, file=sys.stderr, unit="member", desc=f"ensemble ({executor})")

    def update(self, n: int) -> None:
        self._bar.update(n)

    def note(self, text: str) -> None:
        self._bar.write(f"ensemble: {text}", file=sys.stderr)

    def close(self) -> None:
        self._bar.close()


def _bar(total: int, executor: str) -> _Bar | None:
    try:
        return _Bar(total, executor)
    except ImportError:
        return None
