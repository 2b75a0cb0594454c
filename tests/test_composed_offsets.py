"""A member's draws compose with its scenario's own values: a perturbed forcing time offset adds to the
scenario's offset, and every parameter that is not perturbed keeps the scenario's value, which here is
never the default (a member that took a default instead would show)."""

from __future__ import annotations

import pytest

from kalvora_tools.ensemble import Ensemble
from kalvora_tools.ensemble.spec import FORCING_PERTURBABLE, PERTURBABLE
from kalvora_tools.scenario import Scenario

BASE_OFFSET = 1800.0
BASE_DRIFT = 0.021
# a scenario whose every perturbable value is away from its default
BASE = dict(kw=0.37, kc=0.61, gamma=0.23, flow=2.5)
RANGES = {"kw": (0.1, 0.2), "kc": (1.1, 1.3), "gamma": (0.4, 0.5), "flow": (4.0, 6.0),
          "wind_drift_factor": (0.01, 0.05), "time_offset": (600.0, 3600.0)}


def scenario_on(path, time_offset: float = BASE_OFFSET) -> Scenario:
    return Scenario(region="dover-strait", sources_deg=[(51.02, 1.45)], number_of_sources=1, dt="20min", duration="2h",
                    source_fuel=40, max_contamination_value=20, **BASE,
                    forcing={"files": [str(path)], "diffusivity": 1.0, "wind_drift_factor": BASE_DRIFT,
                             "time_offset": time_offset})


@pytest.mark.parametrize("name", PERTURBABLE + FORCING_PERTURBABLE)
def test_a_perturbed_value_composes_with_the_scenario_and_the_rest_stay(forecast, name):
    base = scenario_on(forecast)
    low, high = RANGES[name]
    ensemble = Ensemble(base, members=5, base_seed=11, perturb={name: (low, high)}).validate()
    drawn = []
    for index in range(5):
        member = ensemble.member(index)
        own = member.scenario(base)
        for other in PERTURBABLE:
            if other != name:
                assert getattr(own, other) == BASE[other], other
        offset, drift = own.forcing.time_offset, own.forcing.wind_drift_factor
        if name == "time_offset":
            assert offset == BASE_OFFSET + member.time_offset
            assert BASE_OFFSET + low <= offset <= BASE_OFFSET + high
            drawn.append(offset)
        else:
            assert offset == BASE_OFFSET
        if name == "wind_drift_factor":
            assert low <= drift <= high  # a drawn drift factor stands in for the scenario's
            drawn.append(drift)
        else:
            assert drift == BASE_DRIFT
        if name in PERTURBABLE:
            assert low <= getattr(own, name) <= high
            drawn.append(getattr(own, name))
    assert len(set(drawn)) == 5  # the members did draw


def test_a_member_reads_the_forcing_at_the_scenario_offset_plus_its_own(forecast):
    """Shifting the offset's range by the scenario's offset, from a scenario without one, gives the same
    members bit for bit (the range starts at 0, so both sums round alike)."""
    from kalvora_tools.ensemble import run_ensemble

    def data(ensemble):
        result = run_ensemble(ensemble, every=2, executor="serial", progress=False)
        return {name: value.tobytes() for name, value in result.data_variables().items()}

    composed = Ensemble(scenario_on(forecast), members=3, base_seed=4, perturb={"time_offset": (0.0, 3600.0)})
    shifted = Ensemble(scenario_on(forecast, time_offset=0.0), members=3, base_seed=4,
                       perturb={"time_offset": (BASE_OFFSET, BASE_OFFSET + 3600.0)})
    ignored = Ensemble(scenario_on(forecast, time_offset=0.0), members=3, base_seed=4, perturb={"time_offset": (0.0, 3600.0)})
    assert data(composed) == data(shifted)
    assert data(composed) != data(ignored)  # the scenario's offset does reach the members' runs
