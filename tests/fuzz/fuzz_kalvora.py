#!/usr/bin/env python3
"""Coverage-guided fuzz harness for kalvora (atheris / libFuzzer).

Every input is one of four targets, picked by its first byte:

  (a) map file bytes   -> the file constructor (raw bytes, or a generated grid with perturbed
                          delimiters, line ends and junk), then a short episode on what it built;
  (b) constructor args -> base matrices of every dtype, memory order and shape (0-d, empty, 1-d,
                          2-d, 3-d, non-contiguous), NaN, +-inf and huge values for every float
                          keyword, zero, negative and extreme integers for sources, cap and fuel,
                          seeds at the 32-bit edges, odd types for every argument;
  (c) call sequences   -> reset (seeds, source points of any dtype and shape), step and
                          get_normalized_density in any order, with property reads in between;
  (d) snapshots        -> kalvora_tools._native.restore of a small simulator's snapshot, truncated,
                          overwritten in places or replaced by raw bytes after a valid header; what
                          restores is stepped (also in a batch) and checked like any simulator.

Only TypeError, ValueError, RuntimeError, IndexError and MemoryError may come out of a call.
Any other exception, a broken invariant (counts that do not match the positions, a particle
outside the map, a property of the wrong shape or dtype), a crash, an abort or a hang is a finding.

Run (from the repository root):
    python tests/fuzz/fuzz_kalvora.py -atheris_runs=1000000 -timeout=20
    python tests/fuzz/fuzz_kalvora.py -max_total_time=60 -timeout=20
    python tests/fuzz/fuzz_kalvora.py CRASH_FILE            # replays one input
The simulator's diagnostics (standard output, fd 1) are sent to /dev/null unless
KALVORA_FUZZ_KEEP_STDOUT=1.

Bounds the harness keeps on the input it chooses, so that one call is quick:
  * maps have at most 12 x 12 cells (map files: at most 400 bytes; a file map larger than
    12 x 12 is only constructed and densified, never stepped);
  * at most 8 steps per input;
  * an episode is reset with randomly placed sources only when number_of_sources <= 64
    (2**31 - 1 sources are constructed, which reserves the matrix lazily, but placing them would
    allocate and fill 16 GiB); larger counts only see construct, step-before-reset, density and
    a reset whose given points fail the shape check;
  * release attempts: the shared emission credit is modelled exactly (single precision, kept
    across episodes, release while credit * dt > 1, one unit per attempt) assuming no fuel is
    ever spent, which over-counts; a step is taken only while the modelled attempts of the
    whole input stay <= 1500. Inputs whose model never stops releasing (a credit of 2**24 or
    more, where taking one unit away leaves it unchanged, or a negative dt with a negative
    flow) are stepped only while the fuel is at most 64 and for at most two source visits per
    input: there only the fuel, or the source's limit of 65536 spawns outside the map in a row,
    ends a release loop (see test_robustness.py).
"""

from __future__ import annotations

import atexit
import inspect
import os
import shutil
import sys
import tempfile
import warnings

import atheris
import numpy as np

import kalvora
from kalvora_tools import _native

ALLOWED = (TypeError, ValueError, RuntimeError, IndexError, MemoryError)

MAX_SIDE = 12
MAX_STEPS = 8
MAX_ATTEMPTS = 1500
MAX_PLACED_SOURCES = 64
MAX_FILE_BYTES = 400
ENDLESS_FUEL = 64
ENDLESS_VISITS = 2

I32_MIN = -(2**31)
I32_MAX = 2**31 - 1

FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 10.0, 50.0, 1e-300, 5e-324, -5e-324, 1e300, -1e300,
          1.7976931348623157e308, -1.7976931348623157e308, float("nan"), float("-nan"),
          float("inf"), float("-inf"), 2.0**24, 2.0**53, 3.4028234663852886e38, 1e-8]
INTS = [0, 1, -1, 2, 3, 5, 7, 64, 65, 1000, I32_MAX, I32_MIN, I32_MAX - 1, I32_MIN + 1,
        2**31, -(2**31) - 1, 2**32 - 1, 2**32, 2**63, -(2**63), 2**64, 2**100]
SEEDS = [-1, 0, 1, 7, I32_MAX, I32_MIN, I32_MAX - 1, -2, 2**31, 2**32 - 1, -(2**31) - 1]
DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
          np.float16, np.float32, np.float64, np.bool_, np.object_, np.complex64, np.complex128]
PROPERTIES = ["source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed"]

_state: dict = {}


class Finding(Exception):
    """A result that no documented behaviour allows."""


def _check(condition: bool, what: str) -> None:
    if not condition:
        raise Finding(what)


def call(fn, *args, **kwargs):
    """Calls into kalvora; returns (ok, result). Documented exceptions are swallowed."""
    try:
        return True, fn(*args, **kwargs)
    except ALLOWED:
        return False, None


# ---------------------------------------------------------------------------------------------
# value generators


def pick_float(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 4:
        return fdp.PickValueInList(FLOATS)
    if kind <= 6:
        return fdp.ConsumeRegularFloat()
    if kind == 7:
        return fdp.ConsumeFloat()  # any bit pattern, NaN and infinities included
    return fdp.PickValueInList([3, -3, True, np.float32(0.25), np.int64(4), None, "1.0", [1.0]])


def pick_int(fdp, small=(0, 16)):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 3:
        return fdp.PickValueInList(INTS)
    if kind <= 7:
        return fdp.ConsumeIntInRange(*small)
    if kind == 8:
        return fdp.ConsumeInt(4)
    return fdp.PickValueInList([1.0, float("nan"), None, "3", np.int32(2), np.int64(-5), np.uint64(2**64 - 1), True])


def pick_bool(fdp):
    return fdp.PickValueInList([False, True, None, 0, 1, 2, np.bool_(True), np.bool_(False), 0.0, "yes", [], np.int32(1)])


def grid_values(fdp, count, extreme=False):
    values = []
    for _ in range(count):
        if extreme and fdp.ConsumeIntInRange(0, 7) == 0:
            values.append(fdp.PickValueInList([-1, 2, 3, I32_MAX, I32_MIN, 255, -128, 65535]))
        else:
            values.append(1 if fdp.ConsumeIntInRange(0, 3) else 0)
    return values


def make_array(fdp, shape, extreme=True):
    """An array of any dtype, order and contiguity holding mostly 0/1 cells."""
    dtype = fdp.PickValueInList(DTYPES)
    count = int(np.prod(shape)) if len(shape) else 1
    values = grid_values(fdp, count, extreme)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype is np.object_:
            extras = [1, 0, 1.9, -0.5, None, "1", [1], 2**70, float("nan"), True, 1 + 2j]
            obj = [fdp.PickValueInList(extras) if fdp.ConsumeIntInRange(0, 5) == 0 else v for v in values]
            array = np.empty(count, dtype=object)
            array[:] = obj
        elif dtype in (np.float16, np.float32, np.float64, np.complex64, np.complex128):
            specials = [float("nan"), float("inf"), float("-inf"), 1e300, -1e300, 1.9, -0.9, 0.5, 2.0**31, -(2.0**31) - 1]
            floats = [fdp.PickValueInList(specials) if fdp.ConsumeIntInRange(0, 5) == 0 else float(v) for v in values]
            array = np.array(floats, dtype=np.float64).astype(dtype)
            if dtype in (np.complex64, np.complex128) and count and fdp.ConsumeBool():
                array = array + 1j
        else:
            array = np.array(values, dtype=np.int64).astype(dtype)
        array = array.reshape(shape) if len(shape) else array.reshape(())
        layout = fdp.ConsumeIntInRange(0, 4)
        if layout == 1:
            array = np.asfortranarray(array)
        elif layout == 2 and array.ndim >= 1:
            # a non-contiguous view: every element twice apart in a larger buffer
            wide = np.zeros(tuple(2 * s for s in array.shape), dtype=array.dtype)
            wide[tuple(slice(None, None, 2) for _ in array.shape)] = array
            array = wide[tuple(slice(None, None, 2) for _ in array.shape)]
        elif layout == 3 and array.ndim == 2:
            array = array.T.copy().T  # Fortran order through a transpose
        elif layout == 4 and array.ndim >= 1 and array.size:
            array = array[::-1]  # negative stride
        if fdp.ConsumeIntInRange(0, 7) == 0:
            array = array.tolist()  # nested lists go through NumPy's conversion
    return array


def pick_shape(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return ()
    if kind == 1:
        return (fdp.ConsumeIntInRange(0, MAX_SIDE),)
    if kind == 2:
        return (fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, 3))
    if kind == 3:
        return fdp.PickValueInList([(0, 0), (0, 5), (5, 0), (1, 1), (1, 12), (12, 1)])
    return (fdp.ConsumeIntInRange(1, MAX_SIDE), fdp.ConsumeIntInRange(1, MAX_SIDE))


def small_grid(fdp):
    """A plain int32 grid of at most 12 x 12 with at least one water cell."""
    rows = fdp.ConsumeIntInRange(1, MAX_SIDE)
    cols = fdp.ConsumeIntInRange(1, MAX_SIDE)
    grid = np.array(grid_values(fdp, rows * cols, extreme=True), dtype=np.int64).astype(np.int32).reshape(rows, cols)
    grid[fdp.ConsumeIntInRange(0, rows - 1), fdp.ConsumeIntInRange(0, cols - 1)] = 1
    return grid


def pick_points(fdp, sources, rows, cols):
    """Source points for reset: valid, off by a little, or of any dtype and shape."""
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind == 0:
        return None  # use the default argument
    if kind == 1:
        return np.zeros((0, 0), dtype=np.int32)
    if kind <= 3 and 0 <= sources <= MAX_PLACED_SOURCES:
        pts = np.empty((2, sources), dtype=np.int64)
        for k in range(sources):
            pts[0, k] = fdp.ConsumeIntInRange(-1, rows)
            pts[1, k] = fdp.ConsumeIntInRange(-1, cols)
            if fdp.ConsumeIntInRange(0, 9) == 0:
                pts[fdp.ConsumeIntInRange(0, 1), k] = fdp.PickValueInList([I32_MAX, I32_MIN, -2])
        dtype = fdp.PickValueInList([np.int32, np.int32, np.int64, np.float64, np.uint8, np.int8])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            out = pts.astype(dtype)
        return np.asfortranarray(out) if fdp.ConsumeBool() else out
    if kind == 4:
        return make_array(fdp, pick_shape(fdp))
    return fdp.PickValueInList([[[0], [0]], [[0, 1], [0, 1]], "points", 3, [1, 2], np.zeros((2, 1, 1))])


# ---------------------------------------------------------------------------------------------
# the emission-credit model that bounds the work of one input


class Budget:
    def __init__(self, dt, flow, fuel):
        self.dt = dt
        self.flow = flow
        self.fuel = fuel
        self.credit = np.float32(0.0)
        self.attempts = 0
        self.endless_visits = 0  # source visits taken in the regime where only fuel ends the loop

    def allow_endless(self, sources: int) -> bool:
        """A release loop that spending credit cannot end stops after 65536 spawns outside the map
        in a row, or when the fuel runs out: allowed for small fuel and at most two visits per input."""
        if self.fuel > ENDLESS_FUEL or self.endless_visits + sources > ENDLESS_VISITS:
            return False
        self.endless_visits += sources
        self.credit = None  # no longer modelled: later steps only through this branch
        return True

    def allow_step(self, sources: int) -> bool:
        """True when one more step keeps the modelled release attempts within the budget."""
        if not isinstance(self.fuel, int) or self.fuel <= 0 or sources <= 0:
            return True
        if not isinstance(self.dt, float) or not isinstance(self.flow, float):
            return False
        if self.credit is None:
            return self.allow_endless(sources)
        credit = self.credit
        attempts = self.attempts
        one = np.float32(1.0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(sources):
                credit = np.float32(float(credit) + self.flow)
                while float(credit) * self.dt > 1.0:
                    attempts += 1
                    if attempts > MAX_ATTEMPTS:
                        return False
                    lower = np.float32(credit - one)
                    if lower == credit or not self.dt > 0.0:
                        # spending credit cannot end the loop: only the fuel or the source's
                        # limit on spawns outside the map in a row can
                        return self.allow_endless(sources)
                    credit = lower
        self.credit = credit
        self.attempts = attempts
        return True


# ---------------------------------------------------------------------------------------------
# checks on a living simulator


def read_properties(sim, xs=None, ys=None):
    for name in PROPERTIES:
        arr = getattr(sim, name)
        _check(isinstance(arr, np.ndarray), f"{name} is not an array")
        _check(not arr.flags.writeable, f"{name} is writeable")
        want = np.int32 if name in ("source_points", "density", "x", "y") else np.float64
        _check(arr.dtype == want, f"{name} has dtype {arr.dtype}")
        _check(arr.ndim == (1 if name == "wind_speed" else 2), f"{name} has {arr.ndim} dimensions")
        if arr.size and name not in ("source_points",):
            arr.sum()  # touches every element
    if xs is not None:
        _check(sim.x.shape == (ys, xs) and sim.y.shape == (ys, xs), "coordinate grids of the wrong shape")


def check_episode(sim, xs, ys):
    """After a successful reset or step: counts match positions, every particle is on the map."""
    pos = np.array(sim.contamination_position)
    density = np.array(sim.density)
    _check(density.shape == (xs, ys), f"density shape {density.shape} for a {xs}x{ys} map")
    _check(pos.ndim == 2 and pos.shape[0] == 2, f"positions shape {pos.shape}")
    _check(sim.u.shape == (ys, xs) and sim.v.shape == (ys, xs), "current of the wrong shape")
    _check(sim.wind_speed.shape == (2,), "wind of the wrong shape")
    if pos.shape[1]:
        _check(bool(np.isfinite(pos).all()), "a particle position is not finite")
        cx = np.trunc(pos[0]).astype(np.int64)
        cy = np.trunc(pos[1]).astype(np.int64)
        _check(bool(((cx >= 0) & (cx < xs) & (cy >= 0) & (cy < ys)).all()), "a particle lies outside the map")
        counts = np.zeros((xs, ys), dtype=np.int64)
        np.add.at(counts, (cx, cy), 1)
    else:
        counts = np.zeros((xs, ys), dtype=np.int64)
    _check(np.array_equal(counts, density), "per-cell counts do not match the particle positions")


def check_density(out, xs, ys):
    _check(isinstance(out, np.ndarray) and out.dtype == np.float64, "density output is not float64")
    _check(out.shape == (xs, ys), f"density output shape {out.shape} for a {xs}x{ys} map")
    _check(out.flags.writeable, "density output is read-only")


def run_episode(fdp, sim, budget, sources, max_calls):
    """Drives a constructed simulator with a sequence of calls and checks it after each."""
    ys, xs = sim.x.shape
    small = xs <= MAX_SIDE and ys <= MAX_SIDE
    placeable = 0 <= sources <= MAX_PLACED_SOURCES
    episode = False
    for _ in range(fdp.ConsumeIntInRange(0, max_calls)):
        op = fdp.ConsumeIntInRange(0, 6)
        if op <= 1:
            if placeable:
                points = pick_points(fdp, sources, xs, ys)
            else:
                # no random placement of 2**31 sources (see the bounds above): points of a wrong shape
                points = fdp.PickValueInList([np.zeros((2, 1), dtype=np.int32), [[0], [0]], np.ones((2, 3))])
            seed = fdp.PickValueInList(SEEDS) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(-1, 1000)
            form = fdp.ConsumeIntInRange(0, 3)
            if form == 0:
                ok, _ = call(sim.reset) if points is None else call(sim.reset, _source_points_pos=points)
            elif form == 1:
                ok, _ = call(sim.reset, seed) if points is None else call(sim.reset, seed, points)
            elif form == 2:
                ok, _ = call(sim.reset, _seed=seed) if points is None else call(sim.reset, _seed=seed, _source_points_pos=points)
            elif placeable:
                ok, _ = call(sim.reset, _seed=pick_int(fdp))
            else:
                continue
            if ok:
                episode = True
                if small:
                    check_episode(sim, xs, ys)
        elif op <= 3:
            if episode and small and placeable and not budget.allow_step(sources):
                continue
            if episode and not small:
                continue
            ok, _ = call(sim.step)
            if ok:
                _check(episode, "step succeeded before any successful reset")
                check_episode(sim, xs, ys)
        elif op == 4:
            gaussian = pick_bool(fdp) if fdp.ConsumeIntInRange(0, 3) == 0 else fdp.ConsumeBool()
            ok, out = call(sim.get_normalized_density, gaussian)
            if ok:
                check_density(out, xs, ys)
            ok, out = call(sim.get_normalized_density)
            if ok:
                check_density(out, xs, ys)
        elif op == 5:
            read_properties(sim, xs, ys)
        else:
            # a second explicit __init__ on a constructed object does nothing
            ok, result = call(sim.__init__, np.ones((2, 2), dtype=np.int32))
            _check(not ok or result is None, "__init__ returned something")
            _check(sim.x.shape == (ys, xs), "a second __init__ changed the object")


# ---------------------------------------------------------------------------------------------
# the three targets


def target_map_file(fdp):
    if fdp.ConsumeBool():
        content = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, MAX_FILE_BYTES))
    else:
        rows = fdp.ConsumeIntInRange(0, MAX_SIDE)
        cols = fdp.ConsumeIntInRange(0, MAX_SIDE)
        delim = fdp.PickValueInList([b",", b";", b" ", b"\t", b", ", b",,", b"|"])
        end = fdp.PickValueInList([b"\n", b"\r\n", b"\r", b",\n", b"\n\n", b" \n"])
        lines = []
        for _ in range(rows):
            values = grid_values(fdp, cols, extreme=True)
            tokens = [str(v).encode() for v in values]
            if tokens and fdp.ConsumeIntInRange(0, 7) == 0:
                tokens[fdp.ConsumeIntInRange(0, len(tokens) - 1)] = fdp.PickValueInList(
                    [b"", b"x", b"1.5", b"99999999999", b"-", b"+1", b" 1", b"1 1", b"\x00", b"\xff"])
            if tokens and fdp.ConsumeIntInRange(0, 9) == 0:
                tokens.pop() if fdp.ConsumeBool() else tokens.append(b"1")
            lines.append(delim.join(tokens))
        content = end.join(lines) + (end if fdp.ConsumeBool() else b"")
        content = content[:MAX_FILE_BYTES]
    with open(_state["map_path"], "wb") as handle:
        handle.write(content)
    path = _state["map_path"] if fdp.ConsumeBool() else os.fsencode(_state["map_path"])
    sources = fdp.ConsumeIntInRange(0, 4)
    ok, sim = call(kalvora.kalvora, path, _random_seed=fdp.ConsumeIntInRange(0, 3), _number_of_sources=sources)
    if not ok:
        return
    ys, xs = sim.x.shape
    read_properties(sim, xs, ys)
    ok, out = call(sim.get_normalized_density)
    if ok:
        check_density(out, xs, ys)
    if xs <= MAX_SIDE and ys <= MAX_SIDE:
        budget = Budget(10.0, 50.0, 1000)
        run_episode(fdp, sim, budget, sources, 6)


def target_constructor(fdp):
    shape = pick_shape(fdp)
    base = make_array(fdp, shape)
    if fdp.ConsumeIntInRange(0, 15) == 0:
        base = fdp.PickValueInList([None, 3, 2.5, "", b"", bytearray(b"x"), [[]], [[1], [1, 1]], object(), os.curdir])
    names = ["_dt", "_kw", "_kc", "_gamma", "_flow", "_number_of_sources", "_max_contamination_value",
             "_source_fuel", "_random_seed", "_triangular"]
    values = [pick_float(fdp) for _ in range(5)]
    values.append(pick_int(fdp, (0, 6)))
    values.append(pick_int(fdp, (-2, 8)))
    values.append(pick_int(fdp, (0, 300)))
    values.append(fdp.PickValueInList(SEEDS) if fdp.ConsumeBool() else pick_int(fdp))
    values.append(pick_bool(fdp))
    given = fdp.ConsumeIntInRange(0, len(names))  # how many of them are passed at all
    positional = fdp.ConsumeBool()
    args = [base] + values[:given] if positional else [base]
    kwargs = {} if positional else dict(zip(names[:given], values[:given]))
    if fdp.ConsumeIntInRange(0, 31) == 0:
        kwargs["_unknown"] = 1
    if fdp.ConsumeIntInRange(0, 31) == 0:
        args = args + [None] * 12  # too many arguments
    warnings.simplefilter(fdp.PickValueInList(["error", "ignore"]))
    try:
        ok, sim = call(kalvora.kalvora, *args, **kwargs)
    finally:
        warnings.simplefilter("ignore")
    if not ok:
        return
    ys, xs = sim.x.shape
    read_properties(sim, xs, ys)
    settings = dict(zip(names, [10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, -1, False]))
    settings.update(dict(zip(names[:given], values[:given])))
    dt = float(settings["_dt"])
    flow = float(settings["_flow"])
    budget = Budget(dt, flow, int(settings["_source_fuel"]))
    run_episode(fdp, sim, budget, int(settings["_number_of_sources"]), 10)


def target_sequence(fdp):
    grid = small_grid(fdp)
    sources = fdp.ConsumeIntInRange(0, 6)
    dt = fdp.PickValueInList([10.0, 1.0, 0.5, 0.0, -1.0, 0.1, float("nan"), float("inf")])
    flow = fdp.PickValueInList([50.0, 1.0, 0.3, 0.0, -1.0, 200.0, float("nan")])
    fuel = fdp.PickValueInList([1000, 0, 1, 5, -1, I32_MAX, I32_MIN, 40])
    cap = fdp.PickValueInList([5, 1, 0, -1, 2, I32_MAX, I32_MIN])
    gamma = fdp.PickValueInList([1.0, 0.0, 3.0, 0.2, -1.0, 20.0])
    sim = kalvora.kalvora(grid, dt, fdp.PickValueInList([0.5, 0.0, 5.0, -2.0]), fdp.PickValueInList([1.0, 0.0, 4.0]),
                          gamma, flow, sources, cap, fuel, fdp.PickValueInList(SEEDS[:7]), fdp.ConsumeBool())
    run_episode(fdp, sim, Budget(dt, flow, fuel), sources, 24)


def target_restore(fdp):
    grid = small_grid(fdp)
    sources = fdp.ConsumeIntInRange(0, 4)
    sim = kalvora.kalvora(grid, 1.0, 0.5, 1.0, fdp.PickValueInList([1.0, 0.3, 4.0]), fdp.PickValueInList([0.5, 2.0]),
                          sources, fdp.PickValueInList([1, 2, 5]), fdp.PickValueInList([0, 30, 200]), 7, fdp.ConsumeBool())
    ys, xs = sim.x.shape
    if fdp.ConsumeBool() and grid.size and (grid == 1).any():
        call(sim.reset)
        for _ in range(fdp.ConsumeIntInRange(0, 3)):
            call(sim.step)
    data = bytearray(_native.snapshot(sim))
    mode = fdp.ConsumeIntInRange(0, 3)
    if mode == 0:
        data = data[: fdp.ConsumeIntInRange(0, len(data))]
    elif mode == 1:
        for _ in range(fdp.ConsumeIntInRange(1, 8)):
            at = fdp.ConsumeIntInRange(0, len(data) - 1)
            data[at] = fdp.ConsumeIntInRange(0, 255)
    elif mode == 2:
        data = data[:12] + bytearray(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, MAX_FILE_BYTES)))
    ok, copy = call(_native.restore, bytes(data))
    if not ok:
        return
    read_properties(copy)
    info = _native.describe(copy)
    cys, cxs = copy.x.shape
    _check((info["x_size"], info["y_size"]) == (cxs, cys), "restored map sizes disagree with the grids")
    if mode == 3:
        _check(_native.snapshot(copy) == bytes(data), "a restored simulator does not snapshot to its bytes")
    if not info["can_step"]:
        ok, _ = call(copy.step)
        _check(not ok, "a restored simulator without an episode stepped")
        return
    check_episode(copy, cxs, cys)
    if cxs > MAX_SIDE or cys > MAX_SIDE:
        return
    budget = Budget(info["dt"], info["flow"], info["source_fuel"])
    budget.credit = np.float32(info["emission_credit"])
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if not budget.allow_step(info["number_of_sources"]):
            break
        ok, _ = call(_native.step_many, [copy], 1, fdp.ConsumeIntInRange(1, 2))
        if ok:
            check_episode(copy, cxs, cys)
    ok, out = call(_native.density_many, [copy])
    if ok:
        check_density(out[0], cxs, cys)


TARGETS = ["target_map_file", "target_constructor", "target_sequence", "target_restore"]


def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    warnings.simplefilter("ignore")
    globals()[TARGETS[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]](fdp)


def _instrument() -> None:
    """Python-level coverage feedback for the harness's own branches (the extension itself is
    not instrumented: its crashes are what this harness looks for)."""
    for name, obj in list(globals().items()):
        if inspect.isfunction(obj) and obj.__module__ == __name__ and name not in ("main", "_instrument"):
            globals()[name] = atheris.instrument_func(obj)


def main() -> None:
    _state["dir"] = tempfile.mkdtemp(prefix="kalvora-fuzz-")
    _state["map_path"] = os.path.join(_state["dir"], "map.csv")
    atexit.register(shutil.rmtree, _state["dir"], True)
    _instrument()
    if os.environ.get("KALVORA_FUZZ_KEEP_STDOUT") != "1":
        # The diagnostics go to fd 1 through the C++ stream; keep them out of the fuzzer's log.
        sys.stdout.flush()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
