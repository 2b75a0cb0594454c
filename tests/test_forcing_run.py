"""Scenarios and runs with physical time and forcing: durations, start times, the [forcing] table, and
refusals before anything runs."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pytest

pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from kalvora_tools.run import build_simulator, check_simulator, run  # noqa: E402
from kalvora_tools.scenario import Scenario, ScenarioError  # noqa: E402

UTC = dt.timezone.utc


@pytest.fixture
def forecast_file(tmp_path):
    path = tmp_path / "forecast.nc"
    fd.forecast().to_netcdf(path)
    return path


def box_scenario(**values) -> Scenario:
    values.setdefault("region", fd.BOX)
    values.setdefault("sources", [(14, 10)])
    return Scenario(map="bay", seed=2, gamma=0.0, flow=0.0, **values)


@pytest.fixture(autouse=True)
def all_water_box(monkeypatch, tmp_path):
    """The test box as an all-water map, without the land mask."""
    from kalvora_tools import scenario
    from kalvora_tools.places.coastline import map_text
    from kalvora_tools.places.grid import GeoMap

    grid = fd.grid()
    file = tmp_path / "box.csv"
    file.write_text(map_text(np.ones(grid.shape, dtype=np.int32)))
    real = scenario.resolve
    monkeypatch.setattr(scenario, "resolve", lambda spec: GeoMap(grid, file) if spec == fd.BOX else real(spec))


def test_a_run_on_a_forecast_file_follows_it_and_starts_at_its_first_time(forecast_file):
    scenario = box_scenario(dt="30min", duration="3h", forcing={"files": [str(forecast_file)]})
    record = run(scenario)
    assert scenario.steps == 6 and scenario.dt == 1800.0
    assert record.start == dt.datetime(2026, 3, 1, tzinfo=UTC)
    np.testing.assert_array_equal(record.seconds, np.arange(7) * 1800.0)
    first, last = record.positions_at(0)[0], record.positions_at(-1)[0]
    assert last[1] > first[1]  # the forecast's current runs east here
    sim = build_simulator(scenario)
    check_simulator(sim, scenario)  # kc 1 and kw 0 come from the scenario itself


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ({"start": "2026-03-01T02:00Z", "dt": "30min", "duration": "2h"},
         "2026-03-01T02:00:00Z to 2026-03-01T03:30:00Z, but forcing forecast.nc covers "
         "2026-03-01T00:00:00Z to 2026-03-01T03:00:00Z"),
        ({"dt": "15min", "steps": 4, "start": "2026-03-01T02:00+01:00"}, None),
        ({"dt": "15min", "steps": 4, "start": "2026-02-28T23:00Z"}, "2026-02-28T23:00:00Z to 2026-02-28T23:45:00Z"),
    ],
)
def test_runs_outside_the_forecast_are_refused_before_they_start(forecast_file, values, message):
    scenario = box_scenario(forcing={"files": [str(forecast_file)]}, **values)
    if message is None:
        run(scenario)  # 01:00 UTC lies inside
        return
    with pytest.raises(ScenarioError) as error:
        run(scenario)
    assert message in str(error.value) and "\n" not in str(error.value)
    scenario.forcing = {"files": [str(forecast_file)], "fill": "nearest"}
    run(scenario)


def test_scenario_toml_round_trips_time_and_forcing(tmp_path, forecast_file):
    text = f"""
region = {{lat = [{fd.BOX.lat_min}, {fd.BOX.lat_max}], lon = [{fd.BOX.lon_min}, {fd.BOX.lon_max}], cell_km = {fd.BOX.cell_km}}}
sources = [[14, 10]]
start = 2026-03-01T01:00:00+01:00
dt = "10min"
duration = "1h"

[forcing]
files = ["{forecast_file.name}"]
wind_drift_factor = 0.02
diffusivity = 0.5
"""
    (tmp_path / "s.toml").write_text(text)
    scenario = Scenario.load(tmp_path / "s.toml").validate()
    assert (scenario.dt, scenario.steps, scenario.start) == (600.0, 6, dt.datetime(2026, 3, 1, 0, tzinfo=UTC))
    assert scenario.forcing.files == [str(tmp_path / "forecast.nc")]
    assert scenario.keywords()["_gamma"] == pytest.approx(np.sqrt(1.5 * 0.5 * 600.0) / 2000.0)
    scenario.save(tmp_path / "again.toml")
    again = Scenario.load(tmp_path / "again.toml").validate()
    assert again.to_dict() == scenario.to_dict()


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ({"map": "bay", "forcing": {"current": [1.0, 0.0]}}, "need a map on the globe"),
        ({"map": "bay", "dt": "15m"}, "minutes are 'min'"),
        ({"map": "bay", "start": "2026-03-01T06:00"}, "no time zone"),
        ({"map": "bay", "forcing": {"fill": "mean"}}, "fill must be"),
    ],
)
def test_bad_time_and_forcing_settings_are_refused(values, message):
    with pytest.raises(ScenarioError, match=message):
        Scenario(**values).validate()


def test_the_forecast_example_runs_and_draws(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    pytest.importorskip("matplotlib")
    script = Path(__file__).resolve().parents[1] / "examples" / "forecast_drift.py"
    done = subprocess.run([sys.executable, str(script), "--out", str(tmp_path), "--hours", "2h"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "after 8 steps of 15 min" in done.stdout
    assert (tmp_path / "forecast_drift.png").stat().st_size > 10_000 and (tmp_path / "forecast.nc").is_file()
