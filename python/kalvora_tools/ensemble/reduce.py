"""Ensemble statistics as exact integer sums, so the order in which members are combined cannot matter.

Each member leaves sparse sums (a ``Partial``): one row per (kept frame, cell) where it had particles, density or
first arrived, with integer counts (presence, first arrival, one per exceedance threshold) and the
smoothed density in fixed point (units of 2**-40 of the cap), plus one histogram entry per row with
density, for the percentiles. Partials merge by adding entries with equal keys: integer addition is
associative and commutative, and the earliest arrival is a minimum, so any grouping and any completion
order give the same bits. Dividing by the member count happens once, at the end. The coast has its own
sums: per cell, the members in which a particle stranded there (a count) and the earliest step one did
(a minimum).
"""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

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
    "combine",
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
"""The smoothed densities (fractions of the cap) whose exceedance an ensemble counts when none are given."""
DEFAULT_PERCENTILES = (10.0, 50.0, 90.0)
"""The percentiles of the density over the members an ensemble keeps when none are given."""
DEFAULT_BINS = 20
"""The number of histogram bins of the density over the members when none are given."""
NEVER = np.iinfo(np.int32).max  # first-arrival step of a cell never reached

# rows of a partial's counts
PRESENCE = 0
ARRIVAL = 1
FIRST_EXCEEDANCE = 2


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
    def counts(self) -> int:
        """Rows of integer counts: presence, first arrival, then one per exceedance threshold."""
        return FIRST_EXCEEDANCE + len(self.thresholds)


@dataclass
class Partial:
    """Exact sums over some members; see the module docstring."""

    members: int
    keys: NDArray[np.int64]  # (n,) frame * cells + cell, sorted, unique
    counts: NDArray[np.int32]  # (plan.counts, n) members present, first arrived, at or above each threshold
    mean: NDArray[np.int64]  # (n,) summed smoothed density in units of 2**-40 of the cap
    hist_keys: NDArray[np.int64]  # (m,) key * bins + bin; bin b (0-based) holds (b/bins, (b+1)/bins]
    hist: NDArray[np.int32]  # (m,) members whose density fell in that bin
    first_cells: NDArray[np.int64]  # (r,) cells ever reached, sorted, unique
    first_steps: NDArray[np.int32]  # (r,) the earliest step any of these members reached each
    member_rows: NDArray[np.float64]  # (members, 7) index, seed, kw, kc, gamma, flow, particles alive at the end
    member_sources: NDArray[np.int32]  # (members, sources, 2) source cells (x, y) of each member
    diagnostics: list[tuple[int, str]] = field(default_factory=list)  # (member, line) the simulator printed
    events: dict[str, int] = field(default_factory=dict)  # the simulator's counted events, summed by kind
    stranded_cells: NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, np.int64))  # (c,) sorted, unique
    stranded_members: NDArray[np.int32] = field(default_factory=lambda: np.zeros(0, np.int32))  # (c,) members hit
    stranded_steps: NDArray[np.int32] = field(default_factory=lambda: np.zeros(0, np.int32))  # (c,) earliest stranding

    @property
    def entries(self) -> int:
        return int(self.keys.size + self.hist_keys.size)


def merge(parts: Sequence[Partial]) -> Partial:
    """The exact sum of several partials; the result does not depend on their order or grouping."""
    if not parts:
        raise ValueError("nothing to merge")
    if len(parts) == 1:
        return parts[0]
    keys, (counts, mean) = _sum_by_key(
        np.concatenate([p.keys for p in parts]),
        np.concatenate([p.counts for p in parts], axis=1),
        np.concatenate([p.mean for p in parts]),
    )
    hist_keys, (hist,) = _sum_by_key(np.concatenate([p.hist_keys for p in parts]), np.concatenate([p.hist for p in parts]))
    first_cells, first_steps = _min_by_cell(
        np.concatenate([p.first_cells for p in parts]), np.concatenate([p.first_steps for p in parts])
    )
    rows = np.concatenate([p.member_rows for p in parts])
    sources = np.concatenate([p.member_sources for p in parts])
    order = np.argsort(rows[:, 0], kind="stable")
    stranded_cells, (stranded_members,) = _sum_by_key(
        np.concatenate([p.stranded_cells for p in parts]), np.concatenate([p.stranded_members for p in parts]))
    _, stranded_steps = _min_by_cell(
        np.concatenate([p.stranded_cells for p in parts]), np.concatenate([p.stranded_steps for p in parts]))
    return Partial(
        members=sum(p.members for p in parts),
        keys=keys,
        counts=counts,
        mean=mean,
        hist_keys=hist_keys,
        hist=hist,
        first_cells=first_cells,
        first_steps=first_steps,
        member_rows=rows[order],
        member_sources=sources[order],
        diagnostics=sorted(line for p in parts for line in p.diagnostics),
        events=_add_events(parts),
        stranded_cells=stranded_cells,
        stranded_members=stranded_members,
        stranded_steps=stranded_steps,
    )


def _add_events(parts: Iterable[Partial]) -> dict[str, int]:
    total: Counter[str] = Counter()
    for part in parts:
        total.update(part.events)
    return dict(total)


def combine(plan: Plan, parts: Sequence[Partial]) -> Partial:
    """The same sums as ``merge``: by sorting the entries when they are few next to the map's frames,
    else through dense sums (a pass over each partial and one over the map, no sort)."""
    if len(parts) == 1:
        return parts[0]
    dense = plan.frames * plan.cells * (plan.counts + 2 + plan.bins)
    if 8 * sum(p.entries for p in parts) < dense:
        return merge(parts)
    tally = Tally(plan)
    tally.add_all(parts)
    return tally.partial()


def _sum_by_key(keys: NDArray[np.int64], *values: NDArray[Any]) -> tuple[NDArray[np.int64], list[NDArray[Any]]]:
    """Adds the entries with equal keys (along the last axis of each array of values); returns the
    unique keys, sorted, and the sums."""
    if keys.size == 0:
        return keys, list(values)
    order = np.argsort(keys, kind="stable")
    keys = keys[order]
    starts = np.flatnonzero(np.concatenate([[True], keys[1:] != keys[:-1]]))
    sums = [np.add.reduceat(np.take(v, order, axis=-1), starts, axis=-1).astype(v.dtype) for v in values]
    return keys[starts], sums


def _min_by_cell(cells: NDArray[np.int64], steps: NDArray[np.int32]) -> tuple[NDArray[np.int64], NDArray[np.int32]]:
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
        self._occupied = np.zeros(0, dtype=np.intp)  # cells holding a particle after the last observed step
        self._arrived: list[NDArray[np.intp]] = []  # cells first reached since the last kept frame
        self._frames: list[tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64], NDArray[np.int64]]] = []

    def observe(self, step: int, positions: NDArray[np.float64]) -> None:
        """Records the cells holding a particle after ``step``; ``positions`` is (2, n), rows x and y."""
        # a particle's cell is its position rounded down; particles stay inside the map
        cell = positions.astype(np.intp)
        cells = cell[0] * self.plan.shape[1] + cell[1]
        self._occupied = cells
        fresh = cells[self._first[cells] > step]
        if fresh.size:
            self._first[fresh] = step
            self._arrived.append(fresh)

    @property
    def first(self) -> NDArray[np.int32]:
        """The first-arrival step of each cell (NEVER where none came), which ``observe`` keeps; a native
        observer may write it instead, and then tells ``arrivals``."""
        return self._first

    def arrivals(self, since: int, step: int) -> None:
        """Takes the cells that ``first`` says were first reached after step ``since`` up to ``step``
        (written there by a native observer): the cells ``observe`` would have collected over those steps."""
        fresh = np.flatnonzero((self._first > since) & (self._first <= step))
        if fresh.size:
            self._arrived.append(fresh.astype(np.intp))

    @property
    def occupied(self) -> NDArray[np.intp]:
        """The cells (flat) holding a particle after the last observed step, with repeats."""
        return self._occupied

    def take_arrived(self) -> NDArray[np.intp]:
        """The cells first reached since the last kept frame (with repeats), forgotten here: for a frame
        that ``Tally.add_frame`` adds instead of ``keep``."""
        arrived = np.concatenate(self._arrived) if self._arrived else np.zeros(0, dtype=np.intp)
        self._arrived = []
        return arrived

    def keep(self, frame: int, density: NDArray[np.float64]) -> None:
        """Records kept frame ``frame`` from the smoothed density (x_size, y_size) and the particles of the
        last observed step (which must be this frame's step)."""
        plan = self.plan
        cells, near = _positive(density)
        arrived = _unique(np.concatenate(self._arrived)) if self._arrived else np.zeros(0, dtype=np.intp)
        self._arrived = []
        occupied = _unique(self._occupied)
        # a cell with particles can have no smoothed density (next to the map's edge), so it is added
        keys = _unique(np.concatenate([cells, arrived, occupied]))
        rows = np.searchsorted(keys, cells)
        table = np.zeros((plan.counts, keys.size), dtype=np.int32)
        table[PRESENCE, np.searchsorted(keys, occupied)] = 1
        table[ARRIVAL, np.searchsorted(keys, arrived)] = 1
        for k, threshold in enumerate(plan.thresholds):
            table[FIRST_EXCEEDANCE + k, rows] = near >= threshold
        mean = np.zeros(keys.size, dtype=np.int64)
        mean[rows] = np.rint(near * _SCALE).astype(np.int64)
        bins = np.clip(np.ceil(near * plan.bins), 1, plan.bins).astype(np.int64) - 1
        offset = frame * plan.cells
        self._frames.append((keys + offset, table, mean, (cells + offset) * plan.bins + bins))

    def finish(
        self,
        alive: int,
        sources: NDArray[np.int32],
        events: Mapping[str, int] | None = None,
        first_stranding: NDArray[np.int32] | None = None,
    ) -> Partial:
        """The member's Partial; ``alive`` particles at the end, ``sources`` (n, 2) its source cells,
        ``events`` the simulator's counted events, ``first_stranding`` (x_size, y_size) the step at which
        a particle first stranded in each cell, -1 where none did (``_native.coast_of``)."""
        m = self.member
        if first_stranding is None:
            stranded = np.zeros(0, dtype=np.int64)
        else:
            stranded = np.flatnonzero(np.ascontiguousarray(first_stranding).reshape(-1) >= 0).astype(np.int64)
        frames = self._frames
        if not frames:  # pragma: no cover - a run always keeps step 0
            raise ValueError("no frame was kept")
        hist_keys = np.concatenate([f[3] for f in frames])
        reached = np.flatnonzero(self._first != NEVER).astype(np.int64)
        return Partial(
            members=1,
            keys=np.concatenate([f[0] for f in frames]).astype(np.int64),
            counts=np.concatenate([f[1] for f in frames], axis=1),
            mean=np.concatenate([f[2] for f in frames]),
            hist_keys=hist_keys,
            hist=np.ones(hist_keys.size, dtype=np.int32),
            first_cells=reached,
            first_steps=self._first[reached],
            member_rows=np.array([[m.index, m.seed, m.kw, m.kc, m.gamma, m.flow, alive]], dtype=np.float64),
            member_sources=np.asarray(sources, dtype=np.int32).reshape(1, -1, 2),
            events=dict(events or {}),
            stranded_cells=stranded,
            stranded_members=np.ones(stranded.size, dtype=np.int32),
            stranded_steps=(np.zeros(0, np.int32) if first_stranding is None
                            else np.ascontiguousarray(first_stranding).reshape(-1)[stranded].astype(np.int32)),
        )


def _members_per_cell(cells_of: Sequence[NDArray[np.intp]], cells: int) -> NDArray[np.int32]:
    """For each cell, how many of the members' cell lists hold it (a member counts once)."""
    held = np.zeros((len(cells_of), cells), dtype=np.bool_)
    for k, member_cells in enumerate(cells_of):
        held[k, member_cells] = True
    return np.asarray(held.sum(axis=0, dtype=np.int32))


def _sum_by_cell(cell: NDArray[np.intp], values: NDArray[np.int64], cells: int) -> NDArray[np.int64]:
    """Exact sums of non-negative int64 ``values`` by cell, for fewer than 2**16 values per cell (one per
    member): in parts of 26 and 37 bits, each summed in float64, where every partial sum stays an
    integer below 2**53 and so exact."""
    low = np.bincount(cell, weights=(values & (2**26 - 1)).astype(np.float64), minlength=cells)
    high = np.bincount(cell, weights=(values >> 26).astype(np.float64), minlength=cells)
    return np.asarray((high.astype(np.int64) << 26) + low.astype(np.int64))


def _unique(values: NDArray[np.intp]) -> NDArray[np.intp]:
    """Sorted unique values (a plain sort: faster than numpy.unique on the short arrays met here)."""
    ordered = np.sort(values)
    if ordered.size < 2:
        return ordered
    keep: NDArray[np.bool_] = np.concatenate([[True], ordered[1:] != ordered[:-1]])
    return ordered[keep]


def _positive(density: NDArray[np.float64]) -> tuple[NDArray[np.intp], NDArray[np.float64]]:
    """The flat indices (x * y_size + y, increasing) of the cells with density, and their densities."""
    # the simulator's grids are column-major; one copy into row order is cheaper than sorting the cells
    flat = np.ascontiguousarray(density).reshape(-1)
    cells = np.flatnonzero(flat > 0.0)
    return cells, flat[cells]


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
    events: dict[str, int] = field(default_factory=dict)  # the simulator's counted events over all members
    stranding_probability: NDArray[np.float32] = field(default_factory=lambda: np.zeros((0, 0), np.float32))
    # (X, Y) members in which a particle stranded in the cell; (X, Y) earliest step one did, -1 never
    first_stranding_step: NDArray[np.int32] = field(default_factory=lambda: np.zeros((0, 0), np.int32))


class Tally:
    """Sums over all members, dense over (kept frame, cell), filled from partials. Its size is fixed by
    the map, the kept frames and the bins (about frames x cells x (4 x bins + 28) bytes), never by the
    member count (the per-member rows are a few numbers each); adding a partial costs a pass over its
    entries, not over the map."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self.members = 0
        size = plan.frames * plan.cells
        # one row of counts per (frame, cell), so that adding a partial touches one cache line per entry
        self._counts = np.zeros((size, plan.counts), dtype=np.int32)
        self._mean = np.zeros(size, dtype=np.int64)
        self._hist = np.zeros(size * plan.bins, dtype=np.int32)
        self._first = np.full(plan.cells, NEVER, dtype=np.int32)
        self._rows: list[NDArray[np.float64]] = []
        self._sources: list[NDArray[np.int32]] = []
        self._diagnostics: list[tuple[int, str]] = []
        self._events: Counter[str] = Counter()
        self._stranded = np.zeros(plan.cells, dtype=np.int32)
        self._stranded_first = np.full(plan.cells, NEVER, dtype=np.int32)

    def add(self, part: Partial) -> None:
        # keys are unique within a partial, so indexed additions cannot collide
        self._counts[part.keys] += part.counts.T
        self._mean[part.keys] += part.mean
        self._hist[part.hist_keys] += part.hist
        self._first[part.first_cells] = np.minimum(self._first[part.first_cells], part.first_steps)
        self._rows.append(part.member_rows)
        self._sources.append(part.member_sources)
        self._diagnostics.extend(part.diagnostics)
        self._events.update(part.events)
        self._stranded[part.stranded_cells] += part.stranded_members
        self._stranded_first[part.stranded_cells] = np.minimum(self._stranded_first[part.stranded_cells],
                                                               part.stranded_steps)
        self.members += part.members

    def add_frame(
        self,
        frame: int,
        density: NDArray[np.float64],
        occupied: Sequence[NDArray[np.intp]],
        arrived: Sequence[NDArray[np.intp]],
    ) -> None:
        """Adds kept frame ``frame`` of several members at once: the sums their trackers' ``keep`` would
        have given to ``add``. ``density`` is (members, x_size, y_size) smoothed; ``occupied`` and
        ``arrived`` hold, per member, the cells (flat, repeats allowed) with a particle after the frame's
        step and those first reached since the member's last kept frame. Integer sums, as ``add``'s."""
        plan = self.plan
        cells = plan.cells
        members = int(density.shape[0])
        if len(occupied) != members or len(arrived) != members:
            raise ValueError(f"add_frame: {members} densities need as many occupied and arrived cell lists")
        flat = np.ascontiguousarray(density).reshape(-1)
        if flat.size != members * cells:
            raise ValueError(f"add_frame: densities of {flat.size // max(members, 1)} cells, not the map's {cells}")
        where = np.flatnonzero(flat > 0.0)
        near = flat[where]
        cell = where % cells
        base = frame * cells
        rows = self._counts[base : base + cells]
        rows[:, PRESENCE] += _members_per_cell(occupied, cells)
        rows[:, ARRIVAL] += _members_per_cell(arrived, cells)
        for k, threshold in enumerate(plan.thresholds):
            rows[:, FIRST_EXCEEDANCE + k] += np.bincount(cell[near >= threshold], minlength=cells).astype(np.int32)
        self._mean[base : base + cells] += _sum_by_cell(cell, np.rint(near * _SCALE).astype(np.int64), cells)
        bins = np.clip(np.ceil(near * plan.bins), 1, plan.bins).astype(np.int64) - 1
        hist = np.bincount(cell * plan.bins + bins, minlength=cells * plan.bins).astype(np.int32)
        self._hist[base * plan.bins : (base + cells) * plan.bins] += hist

    def add_all(self, parts: Iterable[Partial]) -> None:
        for part in parts:
            self.add(part)

    def partial(self) -> Partial:
        """The sums so far as a sparse Partial (the entries that are not zero), to send elsewhere."""
        if self.members == 0:
            raise ValueError("no member was added")
        keys = np.flatnonzero(self._counts.any(axis=1) | (self._mean != 0))
        hist_keys = np.flatnonzero(self._hist)
        first_cells = np.flatnonzero(self._first != NEVER)
        rows = np.concatenate(self._rows)
        order = np.argsort(rows[:, 0], kind="stable")
        stranded = np.flatnonzero(self._stranded)
        return Partial(
            members=self.members,
            keys=keys.astype(np.int64),
            counts=np.ascontiguousarray(self._counts[keys].T),
            mean=self._mean[keys],
            hist_keys=hist_keys.astype(np.int64),
            hist=self._hist[hist_keys],
            first_cells=first_cells.astype(np.int64),
            first_steps=self._first[first_cells],
            member_rows=rows[order],
            member_sources=np.concatenate(self._sources)[order],
            diagnostics=sorted(self._diagnostics),
            events=dict(self._events),
            stranded_cells=stranded.astype(np.int64),
            stranded_members=self._stranded[stranded],
            stranded_steps=self._stranded_first[stranded],
        )

    def statistics(self) -> Statistics:
        plan = self.plan
        n = self.members
        if n == 0:
            raise ValueError("no member was added")
        grid = (plan.frames, *plan.shape)

        def fraction(values: NDArray[Any]) -> NDArray[np.float32]:
            return (values.astype(np.float64) / n).astype(np.float32).reshape(grid)

        presence = fraction(self._counts[:, PRESENCE])
        arrival_probability = fraction(np.cumsum(self._counts[:, ARRIVAL].reshape(grid), axis=0))
        mean = (self._mean.astype(np.float64) / (_SCALE * n)).astype(np.float32).reshape(grid)
        h = len(plan.thresholds)
        exceed = np.zeros((h, *grid), dtype=np.float32)
        for k in range(h):
            exceed[k] = fraction(self._counts[:, FIRST_EXCEEDANCE + k])
        size = plan.frames * plan.cells
        hist = self._hist.reshape(size, plan.bins)
        percentile = np.zeros((len(plan.percentiles), size), dtype=np.float32)
        edges = (np.arange(plan.bins + 1, dtype=np.float64) / plan.bins).astype(np.float32)
        ranks = [max(1, math.ceil(q / 100.0 * n - 1e-9)) for q in plan.percentiles]
        block = 1 << 15
        for start in range(0, size, block):
            # only the rows where some member had density; elsewhere every percentile is 0
            rows = start + np.flatnonzero(hist[start : start + block].any(axis=1))
            if rows.size == 0:
                continue
            cumulative = np.cumsum(hist[rows], axis=1, dtype=np.int64)
            zero = n - cumulative[:, -1]  # members without density in the cell
            for p, rank in enumerate(ranks):
                # the percentile: the smallest value with at least that share of the members at or below it
                above_zero = rank - zero
                index = np.where(above_zero <= 0, 0, 1 + np.argmax(cumulative >= above_zero[:, None], axis=1))
                percentile[p, rows] = edges[index]
        first = np.where(self._first == NEVER, -1, self._first).astype(np.int32)
        rows_all = np.concatenate(self._rows)
        order = np.argsort(rows_all[:, 0], kind="stable")
        return Statistics(
            probability_of_presence=presence,
            mean_density=mean,
            exceedance_probability=exceed,
            density_percentile=percentile.reshape(len(plan.percentiles), *grid),
            arrival_probability=arrival_probability,
            first_arrival_step=first.reshape(plan.shape),
            member_rows=rows_all[order],
            member_sources=np.concatenate(self._sources)[order],
            diagnostics=sorted(self._diagnostics),
            events=dict(self._events),
            stranding_probability=(self._stranded.astype(np.float64) / n).astype(np.float32).reshape(plan.shape),
            first_stranding_step=np.where(self._stranded_first == NEVER, -1, self._stranded_first)
            .astype(np.int32).reshape(plan.shape),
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
