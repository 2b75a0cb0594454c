"""Ensembles: one scenario run with many seeds (and perturbed parameters), reduced to probability maps.

    from kalvora_tools import Scenario
    from kalvora_tools.ensemble import Ensemble, run_ensemble

    ensemble = Ensemble(Scenario(map="cove", sources=[(40, 50)], steps=100), members=32, perturb={"kw": (0.4, 0.6)})
    result = run_ensemble(ensemble, every=10, executor="processes")
    result.probability_of_presence[-1]      # (x, y) fraction of members with a particle in each cell

The result is bit-identical whatever the executor (serial, threads, processes, dask), the number of
workers and the order in which members finish: the statistics are exact integer sums over members.
"""

from __future__ import annotations

from kalvora_tools.ensemble.reduce import DEFAULT_BINS, DEFAULT_PERCENTILES, DEFAULT_THRESHOLDS
from kalvora_tools.ensemble.result import EnsembleResult, run_ensemble
from kalvora_tools.ensemble.spec import PERTURBABLE, Ensemble, EnsembleError, Member
from kalvora_tools.ensemble.wheel import install_wheel

__all__ = [
    "Ensemble",
    "EnsembleError",
    "EnsembleResult",
    "Member",
    "run_ensemble",
    "install_wheel",
    "PERTURBABLE",
    "DEFAULT_THRESHOLDS",
    "DEFAULT_PERCENTILES",
    "DEFAULT_BINS",
]
