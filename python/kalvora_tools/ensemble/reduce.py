"""Ensemble statistics as exact integer sums, so the order in which members are combined cannot matter.

Each member leaves a sparse table (a ``Partial``): one row per (kept frame, cell) where it had density or
first arrived, with integer columns: presence, the smoothed density in fixed point (units of 2**-40 of
the cap), one 0/1 column per exceedance threshold, one per histogram bin, and first arrival. Partials
merge by adding rows with equal keys; integer addition is associative and commutative, and the earliest
arrival is a minimum, so any grouping and any completion order give the same bits. Dividing by the
member count happens once, at the end.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.ensemble.spec import Member

__all__ = [
    "Plan",
    "Partial",
    "MemberTracker",
    "Tally",
    "Statistics",
    "merge",
    "coast_mask",
    "FIXED_POINT_BITS",
    "DEFAULT_THRESHOLDS",
    "DEFAULT_PERCENTILES",
    "DEFAULT_BINS",
]

# The smoothed density (0 to 1 of the cap) is summed as an integer number of 2**-40: a rounding error
# below 1e-12 per member, far under float32's resolution, and a million members still fit in 63 bits.
FIXED_POINT_BITS = 40
_SCALE = float(2**FIXED_POINT_BITS)
DEFAULT_THRESHOLDS = (0.05, 0.2, 0.5)
DEFAULT_PERCENTILES = (10.0, 50.0, 90.0)
DEFAULT_BINS = 20
NEVER = np.iinfo(np.int32).max  # first-arrival step of a cell never reached


@dataclass(frozen=True)
class Plan:
    """What a member records: the kept steps, the thresholds, the percentiles and the histogram bins."""

    shape: tuple[int, int]  # (x_size, y_size) of the map
    kept: tuple[int, ...]  # the kept steps, increasing, the last one the run's length
    thresholds: tuple[float, ...] = DEFAULT_THRESHOLDS
    percentiles: tuple[float, ...] = DEFAULT_PERCENTILES
    bins: int = DEFAULT_BINS

    @property
    def cells(self) -> int:
        return self.shape[0] * self.shape[1]

    @property
    def frames(self) -> int:
        return len(self.kept)

    @property
    def columns(self) -> int:
        return 3 + len(self.thresholds) + self.bins

    # column layout of a partial's table
    PRESENCE = 0
    MEAN = 1
    ARRIVAL = 2

    @property
    def first_exceedance(self) -> int:
        return 3

    @property
    def first_bin(self) -> int:
        return 3 + len(self.thresholds)


@dataclass
class Partial:
    """Exact sums over some members; see the module docstring."""

    members: int
    keys: NDArray[np.int64]  # (n,) frame * cells + cell, sorted, unique
    table: NDArray[np.int64]  # (n, columns)
    first_cells: NDArray[np.int64]  # (m,) cells ever reached, sorted, unique
    first_steps: NDArray[np.int32]  # (m,) the earliest step any of these members reached each
    member_rows: NDArray[np.float64]  # (members, 7) index, seed, kw, kc, gamma, flow, particles alive at the end
    member_sources: NDArray[np.int32]  # (members, sources, 2) source cells (x, y) of each member
    diagnostics: list[tuple[int, str]] = field(default_factory=list)  # (member, line) the simulator printed


def merge(parts: Sequence[Partial]) -> Partial:
    """The exact sum of several partials; the result does not depend on their order or grouping."""
    if not parts:
        raise ValueError("nothing to merge")
    if len(parts) == 1:
        return parts[0]
    keys, table = _sum_rows(np.concatenate([p.keys for p in parts]), np.concatenate([p.table for p in parts]))
    first_cells, first_steps = _min_rows(
        np.concatenate([p.first_cells for p in parts]), np.concatenate([p.first_steps for p in parts])
    )
    rows = np.concatenate([p.member_rows for p in parts])
    sources = np.concatenate([p.member_sources for p in parts])
    order = np.argsort(rows[:, 0], kind="stable")
    diagnostics = sorted(line for p in parts for line in p.diagnostics)
    return Partial(
        members=sum(p.members for p in parts),
        keys=keys,
        table=table,
        first_cells=first_cells,
        first_steps=first_steps,
        member_rows=rows[order],
        member_sources=sources[order],
        diagnostics=diagnostics,
    )


def _sum_rows(keys: NDArray[np.int64], table: NDArray[np.int64]) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Adds the rows of equal keys; returns the unique keys, sorted, and their sums."""
    if keys.size == 0:
        return keys, table
    order = np.argsort(keys, kind="stable")
    keys = keys[order]
    starts = np.flatnonzero(np.concatenate([[True], keys[1:] != keys[:-1]]))
    # summed along contiguous memory: reduceat over the rows of a row-major table is many times slower
    columns = np.ascontiguousarray(table[order].T)
    sums = np.add.reduceat(columns, starts, axis=1)
    return keys[starts], np.ascontiguousarray(sums.T)


def _min_rows(cells: NDArray[np.int64], steps: NDArray[np.int32]) -> tuple[NDArray[np.int64], NDArray[np.int32]]:
    if cells.size == 0:
        return cells, steps
    order = np.lexsort((steps, cells))
    cells, steps = cells[order], steps[order]
    first = np.concatenate([[True], cells[1:] != cells[:-1]])
    return cells[first], steps[first]


class MemberTracker:
    """Follows one member's simulator step by step and turns what it saw into a Partial.

    ``observe`` takes the particle positions after every step (for the first arrival, step by step);
    ``keep`` takes the counts and the smoothed density at each kept step.
    """

    def __init__(self, plan: Plan, member: Member) -> None:
        self.plan = plan
        self.member = member
        self._first = np.full(plan.cells, NEVER, dtype=np.int32)
        self._frames: list[tuple[NDArray[np.int64], NDArray[np.int64]]] = []
        self._rows = np.empty(0, dtype=np.float64)
        self._sources = np.zeros((0, 2), dtype=np.int32)

    def observe(self, step: int, positions: NDArray[np.float64]) -> None:
        """Records the cells holding a particle after ``step``; ``positions`` is (2, n), rows x and y."""
        if positions.shape[1] == 0:
            return
        # a particle's cell is its position rounded down; particles stay inside the map
        cells = positions[0].astype(np.intp) * self.plan.shape[1] + positions[1].astype(np.intp)
        seen = self._first[cells]
        self._first[cells[seen > step]] = step

    def keep(self, frame: int, counts: NDArray[np.int32], density: NDArray[np.float64]) -> None:
        """Records kept frame ``frame`` from the counts and the smoothed density, both (x_size, y_size)."""
        plan = self.plan
        values = density.reshape(-1)
        cells = np.flatnonzero(values > 0.0)
        low = plan.kept[frame - 1] if frame else -1
        first = self._first
        arrived = np.flatnonzero((first > low) & (first <= plan.kept[frame]))
        keys = np.union1d(cells, arrived)
        table = np.zeros((keys.size, plan.columns), dtype=np.int64)
        rows = np.searchsorted(keys, cells)
        near = values[cells]
        table[rows, Plan.PRESENCE] = counts.reshape(-1)[cells] > 0
        table[rows, Plan.MEAN] = np.rint(near * _SCALE).astype(np.int64)
        for k, threshold in enumerate(plan.thresholds):
            table[rows, plan.first_exceedance + k] = near >= threshold
        # bin b (1-based) holds densities in ((b - 1) / bins, b / bins]; a zero density is in no bin
        bins = np.clip(np.ceil(near * plan.bins), 1, plan.bins).astype(np.intp) - 1
        table[rows, plan.first_bin + bins] = 1
        table[np.searchsorted(keys, arrived), Plan.ARRIVAL] = 1
        self._frames.append((keys + frame * plan.cells, table))

    def finish(self, alive: int, sources: NDArray[np.int32]) -> Partial:
        """The member's Partial; ``alive`` particles at the end, ``sources`` (n, 2) its source cells."""
        m = self.member
        keys = np.concatenate([k for k, _ in self._frames]) if self._frames else np.zeros(0, np.int64)
        table = (
            np.concatenate([t for _, t in self._frames])
            if self._frames
            else np.zeros((0, self.plan.columns), dtype=np.int64)
        )
        reached = np.flatnonzero(self._first != NEVER).astype(np.int64)
        return Partial(
            members=1,
            keys=keys.astype(np.int64),
            table=table,
            first_cells=reached,
            first_steps=self._first[reached],
            member_rows=np.array([[m.index, m.seed, m.kw, m.kc, m.gamma, m.flow, alive]], dtype=np.float64),
            member_sources=np.asarray(sources, dtype=np.int32).reshape(1, -1, 2),
        )


@dataclass
class Statistics:
    """The reduced statistics of an ensemble (grids indexed [x, y] like the map)."""

    probability_of_presence: NDArray[np.float32]  # (T, X, Y)
    mean_density: NDArray[np.float32]  # (T, X, Y) smoothed, as a fraction of the cap
    exceedance_probability: NDArray[np.float32]  # (H, T, X, Y) smoothed density >= threshold
    density_percentile: NDArray[np.float32]  # (P, T, X, Y) upper edge of the bin holding the percentile
    arrival_probability: NDArray[np.float32]  # (T, X, Y) reached at or before the kept step
    first_arrival_step: NDArray[np.int32]  # (X, Y) earliest step any member reached the cell, -1 never
    member_rows: NDArray[np.float64]  # (R, 7) index, seed, kw, kc, gamma, flow, alive
    member_sources: NDArray[np.int32]  # (R, S, 2)
    diagnostics: list[tuple[int, str]]


class Tally:
    """Sums over all members, filled from partials and kept sparse: one row per (kept frame, cell) that
    any member touched. Its size is bounded by the map and the kept frames, not by the member count
    (the per-member rows are a few numbers each). Partials wait in a short queue and are merged in
    batches, which costs a sort of the rows instead of a pass over the whole map per member."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self.members = 0
        self._total: Partial | None = None
        self._waiting: list[Partial] = []
        self._waiting_rows = 0

    def add(self, part: Partial) -> None:
        self._waiting.append(part)
        self._waiting_rows += part.keys.size
        self.members += part.members
        held = self._total.keys.size if self._total is not None else 0
        if self._waiting_rows > max(held, 1 << 18):
            self._flush()

    def add_all(self, parts: Iterable[Partial]) -> None:
        for part in parts:
            self.add(part)

    def _flush(self) -> None:
        if self._waiting:
            self._total = merge(([self._total] if self._total is not None else []) + self._waiting)
            self._waiting = []
            self._waiting_rows = 0

    def total(self) -> Partial:
        """The merged sums of every member added so far."""
        self._flush()
        if self._total is None:
            raise ValueError("no member was added")
        return self._total

    def statistics(self) -> Statistics:
        plan = self.plan
        total = self.total()
        n = total.members
        size = plan.frames * plan.cells
        grid = (plan.frames, *plan.shape)
        keys, table = total.keys, total.table

        def fraction(column: int) -> NDArray[np.float32]:
            out = np.zeros(size, dtype=np.float32)
            out[keys] = (table[:, column].astype(np.float64) / n).astype(np.float32)
            return out.reshape(grid)

        presence = fraction(Plan.PRESENCE)
        arrivals = np.zeros(size, dtype=np.int64)
        arrivals[keys] = table[:, Plan.ARRIVAL]
        arrival = np.cumsum(arrivals.reshape(grid), axis=0)
        arrival_probability = (arrival.astype(np.float64) / n).astype(np.float32)
        mean = np.zeros(size, dtype=np.float32)
        mean[keys] = (table[:, Plan.MEAN].astype(np.float64) / (_SCALE * n)).astype(np.float32)
        h = len(plan.thresholds)
        exceed = np.zeros((h, *grid), dtype=np.float32)
        for k in range(h):
            exceed[k] = fraction(plan.first_exceedance + k)
        percentile = np.zeros((len(plan.percentiles), size), dtype=np.float32)
        edges = (np.arange(plan.bins + 1, dtype=np.float64) / plan.bins).astype(np.float32)
        cumulative = np.cumsum(table[:, plan.first_bin :], axis=1)
        zero = n - cumulative[:, -1]  # members with no density in the cell
        for p, q in enumerate(plan.percentiles):
            # the q-th percentile: the smallest value with at least q % of the members at or below it;
            # cells outside the table have no density in any member, so their percentiles are 0
            rank = max(1, math.ceil(q / 100.0 * n - 1e-9))
            above_zero = rank - zero
            index = np.where(above_zero <= 0, 0, 1 + np.argmax(cumulative >= above_zero[:, None], axis=1))
            percentile[p, keys] = edges[index]
        first = np.full(plan.cells, -1, dtype=np.int32)
        first[total.first_cells] = total.first_steps
        return Statistics(
            probability_of_presence=presence,
            mean_density=mean.reshape(grid),
            exceedance_probability=exceed,
            density_percentile=percentile.reshape(len(plan.percentiles), *grid),
            arrival_probability=arrival_probability,
            first_arrival_step=first.reshape(plan.shape),
            member_rows=total.member_rows,
            member_sources=total.member_sources,
            diagnostics=total.diagnostics,
        )


def coast_mask(grid: NDArray[np.int32]) -> NDArray[np.bool_]:
    """Water cells with land among their eight neighbours (the map edge is not land)."""
    water = np.asarray(grid) == 1
    land = np.pad(~water, 1, constant_values=False)
    near = np.zeros_like(water)
    rows, cols = water.shape
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            if dx or dy:
                near |= land[1 + dx : 1 + dx + rows, 1 + dy : 1 + dy + cols]
    return np.asarray(water & near, dtype=np.bool_)
