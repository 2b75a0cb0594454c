"""kalvora_tools' native companion: batch stepping on C++ threads, batch density, snapshots."""

from collections.abc import Sequence
from typing import Any, TypeAlias, TypeVar, overload

import numpy as np
from numpy.typing import NDArray

import kalvora

__version__: str
"""The version of the package, the same as the extension module's."""
EVENT_KINDS: tuple[str, ...]
MAX_THREADS: int

class Cancelled(RuntimeError):
    """A batch call stopped by cancel(); .steps_done holds the steps each simulator reached."""

    steps_done: list[int]

def step_many(sims: Sequence[kalvora.kalvora], steps: int = 1, threads: int | None = None) -> None:
    """Advances every simulator `steps` times, as a loop of step() calls would, on the pool's threads
    (`threads`: 1 .. 1024, None for thread_count()). Ctrl-C stops it (KeyboardInterrupt), and so does
    cancel() from another thread (Cancelled), each simulator at a whole step, with .steps_done; both also
    end a wait for another batch call to finish."""

def cancel() -> None:
    """Stops every step_many and density_many call running or waiting at this moment (and every Search call
    waiting), from any thread: each simulator stops after the step it is on, and the call raises Cancelled
    with .steps_done. Calls made afterwards run as usual."""

_Float = TypeVar("_Float", np.float32, np.float64)

@overload
def density_many(sims: Sequence[kalvora.kalvora], gaussian: bool = True, out: None = None) -> NDArray[np.float64]:
    """The normalised density of every simulator as one (K, x_size, y_size) array."""

@overload
def density_many(sims: Sequence[kalvora.kalvora], gaussian: bool = True, *, out: NDArray[_Float]) -> NDArray[_Float]: ...
@overload
def density_many(sims: Sequence[kalvora.kalvora], gaussian: bool, out: NDArray[_Float]) -> NDArray[_Float]: ...
def density_into(sim: kalvora.kalvora, out: NDArray[np.float64], gaussian: bool = True) -> None:
    """Writes the simulator's normalised density into `out`, a writeable C-contiguous float64 array of shape
    (x_size, y_size): the same values as get_normalized_density(gaussian), without a new array. The batch
    form is density_many(sims, out=...)."""

def status_many(sims: Sequence[kalvora.kalvora]) -> NDArray[np.int64]:
    """(K, 8) int64 per simulator: particles alive, source fuel left, steps since the last reset, then the
    count of each event in EVENT_KINDS since the simulator was made (restored ones keep their counts)."""

def describe(sim: kalvora.kalvora) -> dict[str, Any]:
    """Every parameter and scalar state of a simulator as a dict; "events" maps each of EVENT_KINDS to the
    number of such lines the simulator has printed since it was made."""

def map_of(sim: kalvora.kalvora) -> NDArray[np.int32]:
    """The simulator's own map: a new int32 array indexed [x, y]."""

def snapshot(sim: kalvora.kalvora) -> bytes:
    """The simulator's whole state as bytes (docs/snapshot-format.md)."""

def restore(data: bytes | bytearray | memoryview) -> kalvora.kalvora:
    """A new, independent simulator from snapshot bytes."""

def clone(sim: kalvora.kalvora) -> kalvora.kalvora:
    """A new, independent simulator in the same state: restore(snapshot(sim))."""

def thread_count() -> int:
    """Threads a batch call uses when it is not told."""

def set_thread_count(threads: int) -> None:
    """Sets the threads a batch call uses when it is not told."""

def set_stranding(sim: kalvora.kalvora, on: bool) -> None:
    """Switches stranding on or off. On: a particle whose move is blocked by land stays where it struck and
    moves no more until the next reset, still counted in its cell; every particle alive starts afloat.
    Off (the default): such a particle stays afloat, and any stranded state is dropped."""

def stranding(sim: kalvora.kalvora) -> bool:
    """Whether the simulator strands particles."""

def particle_counts(sim: kalvora.kalvora) -> NDArray[np.int64]:
    """int64 (released, afloat, stranded, gone) since the last reset: released = afloat + stranded + gone."""

def stranded_of(sim: kalvora.kalvora) -> NDArray[np.bool_]:
    """One bool per particle, in the order of contamination_position: True where it has stranded."""

def coast_of(sim: kalvora.kalvora) -> tuple[NDArray[np.int32], NDArray[np.int32]]:
    """(count, first) int32 arrays indexed [x, y]: the stranded particles in each cell, and the steps done
    when one first stranded there (-1 where none has)."""

def set_fields(
    sim: kalvora.kalvora,
    u: NDArray[np.floating[Any]],
    v: NDArray[np.floating[Any]],
    wind: Sequence[float] | NDArray[np.floating[Any]] | None = None,
) -> None:
    """Writes the current field (u along y, v along x; each (y_size, x_size) like sim.u and sim.v) and, when
    given, the wind (x, y) of a reset simulator; the next step reads them."""

def set_cells(
    sim: kalvora.kalvora,
    x: NDArray[np.integer[Any]],
    y: NDArray[np.integer[Any]],
    u: NDArray[np.floating[Any]],
    v: NDArray[np.floating[Any]],
) -> None:
    """Writes the current (u along y, v along x) of the cells (x[k], y[k]) only: what a step reads where
    particles are, at a fraction of the cost of the whole field."""

def release(sim: kalvora.kalvora, positions: NDArray[np.floating[Any]], replace: bool = False) -> int:
    """Adds particles at positions (n, 2) of x and y in cells to a reset simulator, between two steps: each is
    counted in its cell and moved on to a free cell when its cell is at the cap, as an emitted one is. A
    position off the map or not on water is refused (ValueError) before anything changes. `replace` first
    removes every particle (the reset's one per source). Returns the number of particles added."""

def drive_cells(
    sim: kalvora.kalvora,
    parts: list[tuple[CellSampler, NDArray[np.float64] | None, int, bool, int, float | None, list[float]]],
    constants: list[tuple[float, float]],
    cell_ew: NDArray[np.floating[Any]],
    cell_ns: float,
    whole: bool | None,
    threads: int = 1,
) -> bool:
    """Writes the current (cells per second) of the cells that hold particles, or of every cell when whole (None:
    when particles are at least a quarter of the cells; the wind then to zero), and says whether it wrote
    every cell: the drift in m/s of each part (sampler, table of window points x frames' components or None,
    the first column in use, gaps, the first column after it to take or, with the share of the later frame,
    None, factor of each reader), then of each constant (east, north), over the cell's east-west size (its
    row's cell_ew) and, negated, the north-south size cell_ns. With threads above 1 the cells are shared out
    on the batch engine's pool, whose lock the call takes."""

def observe_many(sims: list[kalvora.kalvora], firsts: list[NDArray[np.int32]], step: int) -> None:
    """For each simulator k and every cell (x, y) holding a particle, sets item x * y_size + y of firsts
    k to step where it is larger (not reached before): the first-arrival record of an ensemble's members after a
    step, in one call."""

def step_observe_many(
    sims: list[kalvora.kalvora], firsts: list[NDArray[np.int32]], first_step: int, steps: int, threads: int
) -> None:
    """Steps every simulator `steps` times on the batch engine's threads (the slowest first, by the last
    call on the same list; else the most particles first) and,
    after each step (numbered first_step, first_step + 1, ...), records its first arrivals in firsts as
    observe_many does: an ensemble's members from one kept frame to the next in one call."""

class CellSampler:
    """Where a map's cells fall in a forcing's window of file points, for sampling its preloaded frames bilinearly."""

    def __init__(
        self,
        r0: NDArray[np.integer[Any]],
        r1: NDArray[np.integer[Any]],
        c0: NDArray[np.integer[Any]],
        c1: NDArray[np.integer[Any]],
        wy: NDArray[np.floating[Any]],
        wx: NDArray[np.floating[Any]],
        keep_y: NDArray[np.floating[Any]] | None = None,
        keep_x: NDArray[np.floating[Any]] | None = None,
    ) -> None: ...
    def sample(
        self, table: NDArray[np.floating[Any]], gaps: bool, xs: NDArray[np.integer[Any]], ys: NDArray[np.integer[Any]]
    ) -> NDArray[np.float64]:
        """(n, columns of the table) at the cells (xs[k], ys[k]): bilinear in the window's points, missing values
        (not finite) left out when gaps, times the keep factor of the cell."""

def density_at(sim: kalvora.kalvora, cells: NDArray[np.integer[Any]]) -> NDArray[np.float64]:
    """The smoothed density at cells (K, 2) of (x, y), as get_normalized_density() gives it there (0.0 off the map)."""

def smoothed_cells(sim: kalvora.kalvora) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """The cells (K, 2) where the smoothed density is computed, column by column, and its values there; it is 0.0 elsewhere."""

_Ints: TypeAlias = NDArray[np.integer[Any]]

class Search:
    """The search task's state and outputs for B environments of N drones, stepped natively."""

    def __init__(self, settings: dict[str, Any], layout: dict[str, Any], envs: int, drones: int, shared: bool) -> None: ...
    def start(self, rows: _Ints, sims: Sequence[kalvora.kalvora], drones: _Ints, threads: int | None = None) -> None:
        """Starts the episodes of `rows` on their freshly reset simulators: drones (R, N, 2), then a first look."""

    def step(self, rows: _Ints, sims: Sequence[kalvora.kalvora], actions: _Ints, threads: int | None = None) -> None:
        """One action (B, N) for every drone of `rows`: moves, simulator steps, a look, rewards, observations. Ctrl-C
        (KeyboardInterrupt) or cancel() (Cancelled) while it waits for another batch call ends it with nothing done."""

    @property
    def arrays(self) -> dict[str, NDArray[Any]]:
        """Views of the state and the outputs, by name (shared with the object, valid while it lives)."""
