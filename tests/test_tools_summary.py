"""The run summary: particles released, alive and lost over the edge, fuel left, area covered, diagnostics."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from kalvora_tools.cli import main as cli
from kalvora_tools.run import build_simulator, run
from kalvora_tools.scenario import Scenario
from kalvora_tools.summary import cell_km_of, fuel_of, summarize

OPEN = np.ones((30, 30), dtype=np.int32)
CLOSED = np.zeros((30, 30), dtype=np.int32)
CLOSED[3:-3, 3:-3] = 1  # a lake: without drift, steps of at most a cell never cross its three cells of shore
STILL = dict(dt=0.1, kw=0.0, kc=0.0, gamma=0.5)  # no drift, offsets below one cell


def summary_of(scenario: Scenario):
    sim = build_simulator(scenario)
    fuel_start = fuel_of(sim)
    record = run(scenario, simulator=sim)
    return record, summarize(record, fuel_start=fuel_start, fuel_left=fuel_of(sim))


@pytest.mark.parametrize(
    "grid, source, keywords, expect",
    [
        (CLOSED, (15, 15), dict(STILL, source_fuel=10_000), "nothing lost"),
        (OPEN, (1, 15), dict(gamma=3.0, flow=0.5), "lost over the edge"),
        (CLOSED, (15, 15), dict(STILL, source_fuel=100), "fuel runs out"),
    ],
    ids=["lake", "open-edge", "little-fuel"],
)
def test_particles_released_alive_and_lost_add_up(grid, source, keywords, expect):
    scenario = Scenario(map=grid, sources=[source], seed=3, steps=25, **keywords)
    record, summary = summary_of(scenario)
    assert summary.released == summary.fuel_start - summary.fuel_left > 0
    assert summary.alive == int(record.alive[-1])
    if expect == "nothing lost":
        assert summary.lost == 0 and summary.alive == summary.alive_start + summary.released
    elif expect == "lost over the edge":
        assert summary.lost > 0 and summary.alive + summary.lost == summary.alive_start + summary.released
    else:
        assert summary.fuel_left == 0 and summary.released == 100 and summary.lost == 0


def test_area_counts_water_cells_above_the_threshold_and_km2_with_a_cell_size():
    scenario = Scenario(map="cove", sources=[(30, 80)], seed=5, steps=15)
    record = run(scenario)
    last = record.density[-1]
    water = record.grid == 1
    for threshold in (0.01, 0.2):
        summary = summarize(record, threshold=threshold, cell_km=0.5)
        assert summary.area_cells == int(np.sum(water & (last >= threshold))) > 0
        assert summary.area_km2 == pytest.approx(summary.area_cells * 0.25)
        assert f"({summary.area_km2:,.4g} km²)" in "\n".join(summary.lines())
    assert summarize(record).area_km2 is None
    assert summarize(record).occupied_cells == int(np.sum(record.density_plain[-1] > 0))


def test_cell_size_comes_from_a_map_on_the_globe():
    on_globe = SimpleNamespace(geo_map=lambda: SimpleNamespace(grid=SimpleNamespace(box=SimpleNamespace(cell_km=2.5))))
    assert cell_km_of(on_globe) == 2.5
    assert cell_km_of(Scenario()) is None


def test_kalvora_run_summary_says_what_happened(tmp_path, capfd):
    args = ["--map", "cove", "--source", "0,94", "--steps", "30", "--seed", "4", "--gamma", "3", "--source-fuel", "600",
            "--out", str(tmp_path), "--no-png", "--no-gif", "--format", "npz"]
    assert cli.main(args) == 0
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == "cove (100 x 100), seed 4, 30 steps, 31 frames kept (every 1), model time 300 s"
    # the reset's particle on the source is not taken from the fuel, and the line says so
    assert lines[1].startswith("particles: ") and lines[1].endswith("lost over the map edge")
    assert " released from the fuel, plus 1 put on the sources by the reset on top of the fuel; " in lines[1]
    assert lines[2].startswith("fuel left: ") and lines[2].endswith(" of 600 particles")
    assert lines[3].startswith("area covered: ")
    assert lines[4].startswith("peak cell: ")
    assert any(line.startswith("simulator: ") and "fell outside the map" in line for line in lines)
    assert lines[-1] == f"wrote: {tmp_path / 'cove.npz'}"
    released = int(lines[1].split(" released")[0].split()[-1].replace(",", ""))
    left = int(lines[2].split()[2].replace(",", ""))
    assert released + left == 600


def test_on_the_golden_scenarios_the_summary_counts_what_the_simulator_printed():
    """The summary's events come from the simulator's own counts; on every golden scenario they say the
    same as the printed lines, classified, used to."""
    from collections import Counter

    import kalvora
    from golden_scenarios import SCENARIOS, Fd1Capture
    from kalvora_tools.diagnostics import classify, describe_counts
    from kalvora_tools.summary import events_of
    from test_snapshot import follow

    seen = Counter()
    for scenario in SCENARIOS:
        with Fd1Capture() as capture:
            sim = kalvora.kalvora(scenario.make_map(), **scenario.keywords)
            printed = capture.take() + follow([sim], scenario.program, capture)[0]
        lines = Counter(classify(line) for line in printed.decode().splitlines())
        events = events_of(sim)
        assert describe_counts(events) == describe_counts(lines), scenario.name
        seen.update(kind for kind, n in events.items() if n)
    assert {"spawn_outside", "no_free_cell", "random_seed"} <= set(seen), "the scenarios print these kinds"


def test_the_peak_is_where_and_when_the_plume_was_densest_not_the_first_full_cell():
    # the source cell fills to the cap in the first step; the plume around it keeps thickening after
    scenario = Scenario(map=CLOSED, sources=[(15, 15)], seed=3, steps=20, flow=20.0, source_fuel=10_000,
                        max_contamination_value=5, **STILL)
    record, summary = summary_of(scenario)
    cap = scenario.max_contamination_value
    assert summary.peak_count == cap and record.density_plain[1].max() == 1.0  # full at step 1 already
    assert summary.peak_step > 1
    frame = list(record.steps).index(summary.peak_step)
    x, y = summary.peak_cell
    assert record.density_plain[frame, x, y] == 1.0
    full = record.density_plain == 1.0
    assert record.density[frame, x, y] == record.density[full].max()
