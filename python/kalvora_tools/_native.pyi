"""kalvora_tools' native companion: batch stepping on C++ threads, batch density, snapshots."""

from collections.abc import Sequence
from typing import Any, TypeVar, overload

import numpy as np
from numpy.typing import NDArray

import kalvora

__version__: str
EVENT_KINDS: tuple[str, ...]

def step_many(sims: Sequence[kalvora.kalvora], steps: int = 1, threads: int | None = None) -> None:
    """Advances every simulator `steps` times, as a loop of step() calls would, on the pool's threads."""

_Float = TypeVar("_Float", np.float32, np.float64)

@overload
def density_many(sims: Sequence[kalvora.kalvora], gaussian: bool = True, out: None = None) -> NDArray[np.float64]:
    """The normalised density of every simulator as one (K, x_size, y_size) array."""

@overload
def density_many(sims: Sequence[kalvora.kalvora], gaussian: bool = True, *, out: NDArray[_Float]) -> NDArray[_Float]: ...
@overload
def density_many(sims: Sequence[kalvora.kalvora], gaussian: bool, out: NDArray[_Float]) -> NDArray[_Float]: ...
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
