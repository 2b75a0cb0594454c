"""An ensemble: one scenario run with many seeds, optionally with perturbed parameters and sources.

Member ``i`` is drawn from ``numpy.random.SeedSequence(base_seed, spawn_key=(i,))``, the same sequence
that ``SeedSequence(base_seed).spawn(n)[i]`` gives for any ``n > i``. So a member depends only on
``(base_seed, i)``: never on the member count, the executor or the order in which members finish, and
the first 64 members of a 128-member ensemble are the 64-member ensemble.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from kalvora_tools.scenario import INT32_MAX, Scenario, ScenarioError
from kalvora_tools.setup import Setup, prepare

__all__ = ["Ensemble", "EnsembleError", "Member", "PERTURBABLE", "FORCING_PERTURBABLE", "MAX_MEMBERS", "MAX_WORKERS",
           "parse_range"]

# the simulator keywords that an ensemble may draw per member, in the order they are drawn
PERTURBABLE = ("kw", "kc", "gamma", "flow")
"""The simulator keywords an ensemble may draw per member, in the order they are drawn."""
# what a member may draw of its scenario's forcing (after the keywords and the sources' jitter, so that
# ensembles without them draw as before): the wind drift factor, and an offset in seconds of the time
# at which the forcing files are read
FORCING_PERTURBABLE = ("wind_drift_factor", "time_offset")
# the statistics are exact integer sums; this bound keeps every sum far inside 64 bits
MAX_MEMBERS = 1_000_000
# threads, processes or Dask workers of one ensemble (the batch engine runs at most this many threads)
MAX_WORKERS = 1024


class EnsembleError(ScenarioError):
    """An ensemble setting that cannot be run: the message names the setting and the problem."""


@dataclass(frozen=True)
class Member:
    """One member: its index, simulator seed, drawn keywords and source cells."""

    index: int
    seed: int
    kw: float
    kc: float
    gamma: float
    flow: float
    sources: tuple[tuple[int, int], ...] | None  # None: the simulator places the sources from the seed
    wind_drift_factor: float | None = None  # None: the scenario's (or no forcing)
    time_offset: float = 0.0  # seconds added to the forcing's time

    def scenario(self, base: Scenario) -> Scenario:
        """The member's own scenario: ``base`` with this member's seed, keywords, sources and forcing."""
        forcing = base.forcing
        if forcing is not None and (self.wind_drift_factor is not None or self.time_offset):
            drift = forcing.wind_drift_factor if self.wind_drift_factor is None else self.wind_drift_factor
            forcing = dataclasses.replace(forcing, wind_drift_factor=drift, time_offset=forcing.time_offset + self.time_offset)
        return dataclasses.replace(
            base,
            forcing=forcing,
            seed=self.seed,
            kw=self.kw,
            kc=self.kc,
            gamma=self.gamma,
            flow=self.flow,
            sources=None if self.sources is None else list(self.sources),
        )


@dataclass
class Ensemble:
    """``members`` runs of ``scenario`` (its own ``seed`` is not used: each member has its own).

    ``perturb`` maps some of kw, kc, gamma and flow to a ``(low, high)`` range; each member draws
    its value uniformly within it. ``source_jitter`` moves each given source by up to that many cells
    along each axis, onto a water cell (the scenario must give its sources).

    The scenario is resolved once (``setup``), at the first ``validate``: the checks, the members'
    draws and the members' own setups (``member_setup``) all come from that setup, never from the
    scenario again (a scenario object put in its place is resolved afresh).
    """

    scenario: Scenario
    members: int = 64
    base_seed: int = 0
    perturb: Mapping[str, tuple[float, float]] | None = None
    source_jitter: int = 0
    _grid: NDArray[np.int32] | None = field(default=None, init=False, repr=False, compare=False)
    _setup: Setup | None = field(default=None, init=False, repr=False, compare=False)

    def setup(self) -> Setup:
        """The scenario resolved (``kalvora_tools.setup.prepare``, not made), once."""
        if self._setup is None or not self._setup.is_for(self.scenario):
            self._setup = prepare(self.scenario)
            self._grid = None
        return self._setup

    def described(self) -> Ensemble:
        """The ensemble with its setup's copy of the scenario, the one its result and files describe."""
        setup = self.setup()
        copy = dataclasses.replace(self, scenario=setup.scenario)
        copy._setup, copy._grid = setup, self._grid
        return copy

    def validate(self) -> Ensemble:
        """Checks the settings; raises EnsembleError (a ScenarioError). Returns self."""
        setup = self.setup()
        if setup.backward:
            raise EnsembleError("backward runs are made one run at a time for now, not in an ensemble")
        if isinstance(self.members, bool) or not isinstance(self.members, (int, np.integer)):
            raise EnsembleError(f"members must be an integer, not {self.members!r}")
        if not 1 <= self.members <= MAX_MEMBERS:
            raise EnsembleError(f"members must be from 1 to {MAX_MEMBERS}, not {self.members}")
        if isinstance(self.base_seed, bool) or not isinstance(self.base_seed, (int, np.integer)):
            raise EnsembleError(f"base_seed must be an integer, not {self.base_seed!r}")
        if self.base_seed < 0:
            raise EnsembleError(f"base_seed must be 0 or more, not {self.base_seed}")
        for name, bounds in (self.perturb or {}).items():
            if name not in PERTURBABLE + FORCING_PERTURBABLE:
                raise EnsembleError(f"cannot perturb {name!r}: only {', '.join(PERTURBABLE + FORCING_PERTURBABLE)}")
            if name in FORCING_PERTURBABLE and (setup.forcing is None or not setup.forcing.active):
                raise EnsembleError(f"perturbing {name} needs wind or currents from a forcing")
            try:
                low, high = (float(v) for v in bounds)
            except (TypeError, ValueError):
                raise EnsembleError(f"perturb {name} must be a (low, high) pair of numbers, not {bounds!r}") from None
            if not (math.isfinite(low) and math.isfinite(high)):
                raise EnsembleError(f"perturb {name} must have finite bounds, not {low}:{high}")
            if low > high:
                raise EnsembleError(f"perturb {name}: low {low} is above high {high}")
        if isinstance(self.source_jitter, bool) or not isinstance(self.source_jitter, (int, np.integer)):
            raise EnsembleError(f"source_jitter must be an integer, not {self.source_jitter!r}")
        if not 0 <= self.source_jitter <= INT32_MAX:
            raise EnsembleError(f"source_jitter must be 0 or more, not {self.source_jitter}")
        if self.source_jitter and not setup.source_cells:
            raise EnsembleError("source_jitter needs the scenario's sources (without them each member's seed places its own)")
        if self.source_jitter:
            grid = self.grid()
            for x, y in setup.source_cells or []:
                if not (0 <= x < grid.shape[0] and 0 <= y < grid.shape[1]):
                    raise EnsembleError(f"source {x},{y} is outside the {grid.shape[0]} x {grid.shape[1]} map")
        return self

    def grid(self) -> NDArray[np.int32]:
        """The scenario's map, read once."""
        setup = self.setup()
        if self._grid is None:
            self._grid = setup.read_map()
        return self._grid

    def member(self, index: int) -> Member:
        """Member ``index`` (0-based); it depends only on ``base_seed`` and ``index``."""
        if not 0 <= index < self.members:
            raise IndexError(f"member {index} of an ensemble of {self.members}")
        sequence = np.random.SeedSequence(int(self.base_seed), spawn_key=(int(index),))
        # the simulator's seed: 31 bits, as the simulator takes 0 .. 2**31 - 1
        seed = int(sequence.generate_state(1, np.uint32)[0] >> 1)
        draws = np.random.Generator(np.random.PCG64(sequence.spawn(1)[0]))
        # one draw per keyword whether it is perturbed or not, so perturbing one keeps the others' draws
        uniform = draws.random(len(PERTURBABLE))
        perturb = dict(self.perturb or {})
        setup = self.setup()
        values: dict[str, float] = {}
        for name, u in zip(PERTURBABLE, uniform.tolist()):
            if name in perturb:
                low, high = (float(v) for v in perturb[name])
                values[name] = low + (high - low) * u if high > low else low
            else:
                values[name] = float(setup.plain[f"_{name}"])
        sources = setup.source_cells
        moved: tuple[tuple[int, int], ...] | None = None if sources is None else tuple(sources)
        if sources and self.source_jitter:
            moved = tuple(self._jitter(x, y, draws) for x, y in sources)
        forcing: dict[str, Any] = {}
        if any(name in perturb for name in FORCING_PERTURBABLE):
            for name, u in zip(FORCING_PERTURBABLE, draws.random(len(FORCING_PERTURBABLE)).tolist()):
                if name in perturb:
                    low, high = (float(v) for v in perturb[name])
                    forcing[name] = low + (high - low) * u if high > low else low
        return Member(index=int(index), seed=seed, sources=moved, **values, **forcing)

    def member_setup(self, member: Member) -> Setup:
        """The member's own setup, derived from the ensemble's (not made yet)."""
        setup = self.setup()
        return setup.derived(member.scenario(setup.scenario))

    def _jitter(self, x: int, y: int, draws: np.random.Generator) -> tuple[int, int]:
        """A water cell within ``source_jitter`` cells of (x, y) along each axis, uniformly."""
        grid = self.grid()
        reach = int(self.source_jitter)
        x0, x1 = max(0, x - reach), min(grid.shape[0], x + reach + 1)
        y0, y1 = max(0, y - reach), min(grid.shape[1], y + reach + 1)
        rows, cols = np.nonzero(grid[x0:x1, y0:y1] == 1)
        if rows.size == 0:
            # no water around: the source stays, and the simulator reports it if it is on land
            return (x, y)
        pick = int(draws.integers(rows.size))
        return (x0 + int(rows[pick]), y0 + int(cols[pick]))

    def settings(self) -> dict[str, Any]:
        """The ensemble settings as flat values (for file attributes and reports)."""
        perturb = dict(self.perturb or {})
        return {
            "members": int(self.members),
            "base_seed": int(self.base_seed),
            "perturb": ";".join(
                f"{k}={float(perturb[k][0])!r}:{float(perturb[k][1])!r}"
                for k in PERTURBABLE + FORCING_PERTURBABLE
                if k in perturb
            ),
            "source_jitter": int(self.source_jitter),
        }


def parse_range(text: str) -> tuple[str, tuple[float, float]]:
    """Parses ``NAME=LOW:HIGH`` (for example ``kw=0.4:0.6``)."""
    name, sep, span = text.partition("=")
    low_text, colon, high_text = span.partition(":")
    if not sep or not colon:
        raise EnsembleError(f"bad perturbation {text!r}: expected NAME=LOW:HIGH, for example kw=0.4:0.6")
    name = name.strip()
    if name not in PERTURBABLE + FORCING_PERTURBABLE:
        raise EnsembleError(f"cannot perturb {name!r}: only {', '.join(PERTURBABLE + FORCING_PERTURBABLE)}")
    try:
        low, high = float(low_text), float(high_text)
    except ValueError:
        raise EnsembleError(f"bad perturbation {text!r}: LOW and HIGH must be numbers") from None
    if not (math.isfinite(low) and math.isfinite(high)):
        raise EnsembleError(f"bad perturbation {text!r}: LOW and HIGH must be finite")
    if low > high:
        raise EnsembleError(f"bad perturbation {text!r}: LOW is above HIGH")
    return name, (low, high)
