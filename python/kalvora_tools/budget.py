"""Memory known before it is spent: what a run will keep, estimated from its shape before it starts.

A run keeps the simulator's own state (about 42 bytes per map cell once reset, measured), the two
float32 density stacks of the kept frames (8 bytes per cell and frame), the particle positions of the
kept frames, the count of particles alive at every step, and the frames of the animation. Each figure
here is an upper bound: particles are counted as if every unit of fuel were alive at once (a run never
holds more than ``source_fuel + number_of_sources``), so a real run stays below the estimate.

``kalvora-run`` keeps every estimate within a budget (``DEFAULT_BUDGET``, or ``--max-memory``): without
``--every`` it keeps fewer frames when that is what it takes, and with ``--every`` (or when the map,
the sources or the steps alone do not fit) it refuses with one line that says what to change. The
budget is a fixed number rather than a share of the machine's memory, so the frames a run keeps (and
therefore its data file) do not depend on the machine it ran on.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

__all__ = [
    "DEFAULT_BUDGET",
    "MAX_FRAMES",
    "BudgetError",
    "Run",
    "Estimate",
    "parse_size",
    "format_size",
    "kept_count",
    "picture_shape",
    "estimate",
    "check_before_building",
    "plan",
]

DEFAULT_BUDGET = 4 << 30
# without --every, a run keeps about this many frames, so memory and file sizes stay bounded
MAX_FRAMES = 200

# Measured on the simulator (bench/memory.py compares the whole estimate with real runs): bytes per map
# cell while it reads a map file, once reset, and for one density output (float64).
CORE_READING_PER_CELL = 24
CORE_PER_CELL = 42
DENSITY_OUTPUT_PER_CELL = 8
# Beside the simulator, per cell: the map copy (int32), the current field copies (2 x float64), the
# land mask (int8), rounded up.
TOOLS_PER_CELL = 24
# per particle: the simulator's positions (x, y doubles) with the outgrown buffer it keeps, its counts
CORE_PER_PARTICLE = 40
# per source: the placed points, the source matrix and the first particle of each
CORE_PER_SOURCE = 48
# a kept frame: two float32 density grids; each kept particle position is 2 doubles, held twice
# while the frames' positions are joined into one array
FRAME_PER_CELL = 8
KEPT_PER_PARTICLE = 32
# the interpreter with NumPy, matplotlib, Pillow and xarray loaded
BASE = 300 << 20
# while the data file is written, the writer may hold a copy of one density stack
WRITING_PER_CELL_AND_FRAME = 4
# the animation holds each frame's palette indices and the image made of them
GIF_PER_PIXEL_AND_FRAME = 2
GIF_BANDS = 54
GIF_MIN_WIDTH = 320
# An ensemble, per cell and kept frame: the tally (counts of presence, arrival and each threshold, a
# 64-bit mean and a histogram), the statistics made of it (presence, arrival, mean, each threshold and
# percentile, float32) with the temporaries that make them, the same again while the data file is
# written, and in each worker a member's partial sums (four index and value arrays, as dense as the map).
TALLY_PER_CELL = 8 + 8
TALLY_PER_THRESHOLD = 4
TALLY_PER_BIN = 4
STATISTICS_PER_CELL = 12 + 16
STATISTICS_PER_LEVEL = 4
PARTIAL_PER_CELL = 36
# a member: its tracker's first-arrival grid beside the simulator
MEMBER_PER_CELL = 4
# without --every, an ensemble keeps about this many frames (each costs a few grids of the map)
ENSEMBLE_FRAMES = 40

_UNITS = {"": 1, "b": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


class BudgetError(ValueError):
    """A run that would not fit in the memory budget: the message says what to change."""


def parse_size(text: str) -> int:
    """Bytes from a size such as "4G", "512M", "1.5GiB" or "1000000" (binary units)."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kmgtKMGT]?)(?:i?[bB])?\s*", text)
    if match is None:
        raise ValueError(f"not a size: {text!r} (for example 4G, 512M or 1.5GiB)")
    value = float(match.group(1)) * _UNITS[match.group(2).lower()]
    if not 1 <= value <= 1 << 60:
        raise ValueError(f"not a usable size: {text!r}")
    return int(value)


def format_size(size: float) -> str:
    for unit, scale in (("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{int(size)} bytes"


def kept_count(steps: int, every: int) -> int:
    """How many frames ``kept_steps(steps, every)`` keeps: step 0, every ``every``-th, and the last."""
    return steps // every + 1 + (1 if steps % every else 0)


def picture_shape(rows: int, cols: int, *, target: int = 400, most: int = 800, max_aspect: float = 4.0) -> tuple[int, int]:
    """Pixel rows and columns of a picture of a ``rows`` x ``cols`` map.

    Small maps get a whole number of pixels per cell (the longest side near ``target``); no side goes
    over ``most`` (large maps are sampled down); and no side is more than ``max_aspect`` times the
    other (a long thin map is stretched across), so a 3000 x 5 map still gives a readable picture.
    """
    if rows < 1 or cols < 1:
        raise ValueError(f"a picture needs at least one row and one column, not {rows} x {cols}")
    scale = max(1, target // max(rows, cols))
    height, width = rows * scale, cols * scale
    if max(height, width) > most:
        shrink = most / max(height, width)
        height, width = max(1, round(height * shrink)), max(1, round(width * shrink))
    if height > max_aspect * width:
        width = math.ceil(height / max_aspect)
    elif width > max_aspect * height:
        height = math.ceil(width / max_aspect)
    return height, width


@dataclass(frozen=True)
class Run:
    """What decides a run's memory: the map, the sources and fuel, the steps and the outputs."""

    rows: int
    cols: int
    sources: int
    fuel: int
    steps: int
    gif: bool = True
    data: bool = True
    # an ensemble's members (0 for a single run), the workers that run them at once, and its statistics
    members: int = 0
    workers: int = 1
    thresholds: int = 0
    percentiles: int = 0
    bins: int = 0
    # bytes the forcing's readers hold while they read (their blocks of frames, an inflated chunk): one
    # set per process, shared by the members it runs
    forcing: int = 0

    @property
    def cells(self) -> int:
        return self.rows * self.cols

    @property
    def particles(self) -> int:
        """The most particles alive at once: every unit of fuel plus the first one on each source."""
        return self.fuel + self.sources

    @property
    def default_frames(self) -> int:
        return ENSEMBLE_FRAMES if self.members else MAX_FRAMES

    @property
    def what(self) -> str:
        return f"an ensemble of {self.members} members" if self.members else "a run"


@dataclass(frozen=True)
class Estimate:
    """Upper bounds, in bytes, of what a run keeps, by part."""

    fixed: int  # the simulator, the tools' copies of its fields, the interpreter
    per_frame: int  # one kept frame: densities, positions, its animation frame and writing share
    steps: int  # particles alive at every step
    frames: int

    @property
    def total(self) -> int:
        return self.fixed + self.steps + self.per_frame * self.frames


def _fixed(run: Run) -> int:
    simulator = (
        run.cells * (CORE_PER_CELL + DENSITY_OUTPUT_PER_CELL + TOOLS_PER_CELL)
        + run.particles * CORE_PER_PARTICLE
        + run.sources * CORE_PER_SOURCE
    )
    if run.members:
        # the base scenario's simulator, and one member being run by each worker
        return BASE + run.forcing + simulator + run.workers * (simulator + run.cells * MEMBER_PER_CELL)
    return BASE + run.forcing + simulator


def _ensemble_per_frame(run: Run) -> int:
    tally = TALLY_PER_CELL + TALLY_PER_THRESHOLD * run.thresholds + TALLY_PER_BIN * run.bins
    statistics = STATISTICS_PER_CELL + STATISTICS_PER_LEVEL * (run.thresholds + run.percentiles)
    partials = run.workers * (PARTIAL_PER_CELL + TALLY_PER_THRESHOLD * run.thresholds)
    size = run.cells * (tally + statistics * (2 if run.data else 1) + partials)
    if run.gif:
        scale = max(1, 400 // max(run.rows, run.cols))
        size += run.rows * scale * run.cols * scale * GIF_PER_PIXEL_AND_FRAME
    return size


def _per_frame(run: Run) -> int:
    if run.members:
        return _ensemble_per_frame(run)
    size = run.cells * FRAME_PER_CELL + run.particles * KEPT_PER_PARTICLE
    if run.data:
        size += run.cells * WRITING_PER_CELL_AND_FRAME
    if run.gif:
        height, width = picture_shape(run.rows, run.cols)
        # each frame also carries its caption above and the colour bar below, at least 320 pixels wide
        size += (height + GIF_BANDS) * max(width, GIF_MIN_WIDTH) * GIF_PER_PIXEL_AND_FRAME
    return size


def estimate(run: Run, every: int) -> Estimate:
    """The memory a run keeps when it keeps every ``every``-th step."""
    return Estimate(_fixed(run), _per_frame(run), 4 * (run.steps + 1), kept_count(run.steps, every))


def check_before_building(
    budget: int, *, sources: int, fuel: int, steps: int, map_bytes: int | None = None, cells: int | None = None
) -> None:
    """Refuses, before the simulator is built, what cannot fit whatever the map: the sources, the
    particles their fuel allows, the counts of every step, and the map file itself (a map file of
    ``map_bytes`` holds at most about half as many cells, each a digit and a delimiter)."""
    particles = fuel + sources
    parts = [
        (f"--number-of-sources {sources}", sources * CORE_PER_SOURCE),
        (
            f"up to {particles} particles at once (--source-fuel {fuel} and --number-of-sources {sources})",
            particles * (CORE_PER_PARTICLE + 2 * KEPT_PER_PARTICLE),
        ),
        (f"--steps {steps}", 4 * (steps + 1)),
    ]
    if cells is None and map_bytes is not None:
        cells = (map_bytes + 1) // 2
        parts.append((f"a map file of {format_size(map_bytes)} (up to {cells} cells)", cells * CORE_READING_PER_CELL))
    elif cells is not None:
        parts.append((f"a map of {cells} cells", cells * (CORE_PER_CELL + DENSITY_OUTPUT_PER_CELL + TOOLS_PER_CELL)))
    parts.append(("the interpreter with its libraries", BASE))
    total = sum(size for _, size in parts)
    if total > budget:
        name, size = max(parts, key=lambda part: part[1])
        if name == parts[-1][0]:
            raise BudgetError(
                f"{name} alone needs about {format_size(size)}, over the memory budget of {format_size(budget)}; "
                f"raise the budget with --max-memory (to {format_size(total)} at least)"
            )
        together = "alone" if size > budget else f"with the rest (about {format_size(total)} in all)"
        raise BudgetError(
            f"{name} {together} needs about {format_size(size)}, over the memory budget of {format_size(budget)}; "
            "choose a smaller value, or raise the budget with --max-memory"
        )


def plan(run: Run, budget: int, every: int | None = None) -> tuple[int, str | None]:
    """The ``every`` to run with and a note when the budget made it coarser than the default.

    With ``every`` None the default keeps about ``MAX_FRAMES`` frames (``ENSEMBLE_FRAMES`` for an
    ensemble), or fewer when that is what the budget allows; a given ``every`` is kept or refused.
    Raises BudgetError with what to change.
    """
    default = max(1, math.ceil(run.steps / run.default_frames))
    fixed = estimate(run, default)
    room = budget - fixed.fixed - fixed.steps
    least = 1 if run.steps == 0 else 2  # the first and the last step are always kept
    fits = room // fixed.per_frame if fixed.per_frame > 0 else least
    if fits < least:
        need = fixed.fixed + fixed.steps + least * fixed.per_frame
        forcing = f" (its forcing's reads {format_size(run.forcing)})" if run.forcing else ""
        raise BudgetError(
            f"{run.what} on a {run.rows} x {run.cols} map needs about {format_size(need)}{forcing} even keeping only "
            f"its first and last step, over the memory budget of {format_size(budget)}; use a smaller map, "
            "or raise the budget with --max-memory"
        )
    smallest = _smallest_every(run.steps, fits, start=1)
    if every is not None:
        if kept_count(run.steps, every) > fits:
            total = estimate(run, every).total
            raise BudgetError(
                f"--every {every} keeps {kept_count(run.steps, every)} frames of "
                f"{run.what + ' on ' if run.members else ''}a {run.rows} x {run.cols} map, "
                f"about {format_size(total)} in all, over the memory budget of {format_size(budget)}; "
                f"use --every {smallest} or more, or raise the budget with --max-memory"
            )
        return every, None
    chosen = max(default, smallest)
    if chosen == default:
        return chosen, None
    return chosen, (
        f"keeping one step in {chosen} ({kept_count(run.steps, chosen)} frames) to stay within the memory "
        f"budget of {format_size(budget)}; --every or --max-memory change that"
    )


def _smallest_every(steps: int, frames: int, start: int) -> int:
    """The smallest ``every`` >= ``start`` that keeps at most ``frames`` frames."""
    if steps == 0:
        return start
    every = max(start, math.ceil(steps / max(1, frames - 2)) if frames > 2 else steps)
    # the formula can be one or two short of the exact count; step down while it still fits, then up
    while every > start and kept_count(steps, every - 1) <= frames:
        every -= 1
    while kept_count(steps, every) > frames:
        every += 1
    return every
