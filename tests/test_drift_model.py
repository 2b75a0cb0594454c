"""Runs in physical units: drift and spread that do not depend on the cell size, releases where and when
asked, and runs back in time; runs in cell units stay as they were."""

from __future__ import annotations

import dataclasses
import importlib.util
import json
import math

import numpy as np
import pytest

import kalvora
from helpers import run_cli
from kalvora_tools import _native
from kalvora_tools.forcing.plan import DEFAULT_DIFFUSIVITY, physical_notes, positions_lat_lon
from kalvora_tools.forcing.spec import ForcingSpec
from kalvora_tools.places.grid import Box
from kalvora_tools.releases import Release, ReleaseError, parse_release_option, read_polygon
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario, ScenarioError

needs_mask = pytest.mark.skipif(
    importlib.util.find_spec("global_land_mask") is None,
    reason="building maps needs global-land-mask (the [geo] extra)",
)

EARTH_M = 6371008.8
START = "2026-03-01T00:00Z"
# open water of the North Atlantic, far from any coast, so nothing strands or leaves
OCEAN = dict(lat=(45.0, 45.5), lon=(-30.0, -29.0))
CENTRE = (45.25, -29.5)
# Dover Strait: the named region (0.5 km cells), with land on both sides
MID_STRAIT = (51.0, 1.45)
ON_LAND = (51.2, 1.2)


@pytest.fixture(scope="module", autouse=True)
def cache_home(tmp_path_factory):
    # the boxes are built once for the whole module
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_CACHE_HOME", str(tmp_path_factory.mktemp("cache")))
        yield


def ocean(cell_km: float = 1.0, **changes) -> Scenario:
    values = dict(region=Box(OCEAN["lat"][0], OCEAN["lat"][1], OCEAN["lon"][0], OCEAN["lon"][1], cell_km=cell_km),
                  dt="15min", duration="6h", start=START, seed=4)
    values.update(changes)
    return Scenario(**values)


def strait(**changes) -> Scenario:
    values = dict(region="dover-strait", dt="15min", duration="3h", start=START, seed=2)
    values.update(changes)
    return Scenario(**values)


def metres(scenario: Scenario, positions: np.ndarray, origin: tuple[float, float]) -> tuple[np.ndarray, np.ndarray]:
    """East and north offsets in metres of particle positions (cells) from a latitude and longitude."""
    lat, lon = positions_lat_lon(scenario.geo_map().grid, positions)
    east = np.radians(lon - origin[1]) * EARTH_M * math.cos(math.radians(origin[0]))
    north = np.radians(lat - origin[0]) * EARTH_M
    return east, north


# -- what makes a run physical, and what it changes ------------------------------------------------------


def test_a_run_in_cell_units_keeps_the_cores_keywords_and_its_record():
    """A map on the globe without a start, a duration, a forcing or a release stays in cell units: its
    keywords are the plain ones and its record is the core's run of them, step for step."""
    scenario = strait(start=None, duration=None, steps=30, sources_deg=[MID_STRAIT], source_fuel=80, flow=3.0)
    assert not scenario.physical
    scenario.validate()
    assert scenario.keywords() == scenario._plain_keywords()
    record = run(scenario)
    sim = kalvora.kalvora(scenario.grid(), **scenario._plain_keywords())
    sim.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
    for _ in range(scenario.steps):
        sim.step()
    np.testing.assert_array_equal(record.positions_at(-1), sim.contamination_position.T)
    np.testing.assert_array_equal(record.density_plain[-1], sim.get_normalized_density(False))
    assert record.release_counts is None


def test_a_saved_scenario_in_cell_units_still_names_its_cap():
    assert "max_contamination_value = 5" in Scenario().to_toml()
    assert "max_contamination_value" not in ocean().to_toml()


@needs_mask
@pytest.mark.parametrize(
    ("changes", "kc", "kw"),
    [
        ({}, 0.0, 0.0),  # still water and no wind
        ({"forcing": ForcingSpec(current=(0.3, 0.0))}, 1.0, 0.0),  # the field carries the whole drift
        ({"forcing": ForcingSpec(current="synthetic")}, 0.7, 0.0),  # the built-in field, asked for by name
        ({"forcing": ForcingSpec(current=(0.3, 0.0)), "backward": True}, -1.0, 0.0),
        ({"forcing": ForcingSpec(current="synthetic"), "backward": True}, -0.7, 0.0),
    ],
    ids=["still", "constant", "synthetic", "backward", "backward-synthetic"],
)
def test_the_drift_of_a_physical_run(changes, kc, kw):
    scenario = ocean(kc=0.7, kw=0.5, **changes).validate()
    keywords = scenario.keywords()
    assert (keywords["_kc"], keywords["_kw"]) == (kc, kw)


@needs_mask
@pytest.mark.parametrize(("cell_km", "diffusivity"), [(0.5, None), (2.0, None), (1.0, 10.0), (1.0, 0.0)])
def test_the_random_walk_comes_from_a_diffusivity_in_m2_s(cell_km, diffusivity):
    scenario = ocean(cell_km, gamma=1.0, forcing=ForcingSpec(diffusivity=diffusivity)).validate()
    k = DEFAULT_DIFFUSIVITY if diffusivity is None else diffusivity
    # a uniform step over [-2, 2) gamma cells has variance 4/3 gamma^2: 2 K dt in square metres
    gamma_m = scenario.keywords()["_gamma"] * scenario.geo_map().grid.box.cell_km * 1000.0
    assert 4.0 / 3.0 * gamma_m**2 == pytest.approx(2.0 * k * 900.0, rel=1e-9, abs=1e-12)


@needs_mask
def test_the_cap_binds_only_when_set_and_then_says_so():
    free = ocean(release=[Release(particles=300, at=CENTRE)]).validate()
    assert free.cap >= 300 and physical_notes(free) == []
    capped = dataclasses.replace(free, max_contamination_value=5).validate()
    assert capped.cap == 5
    (note,) = physical_notes(capped)
    assert "cap of 5" in note and "changes the drift and the spread" in note
    assert physical_notes(Scenario(max_contamination_value=5)) == []  # cell units: the cap is the model's
    # sources in degrees are releases at their points; sources in cells keep the core's emission, and say so
    assert physical_notes(strait(sources_deg=[MID_STRAIT])) == []
    cell = tuple(strait(sources_deg=[MID_STRAIT]).validate().source_matrix()[:, 0])
    (note,) = physical_notes(strait(sources=[cell]))
    assert "releases put particles exactly where and when asked" in note


@needs_mask
@pytest.mark.parametrize("cell_km", [0.5, 1.0, 2.0])
def test_drift_and_spread_in_metres_do_not_depend_on_the_cell_size(cell_km):
    """0.3 m/s east for 6 h: the centre moves u t, and with K = 10 m2/s each axis spreads sqrt(2 K t)."""
    hours = 6.0
    t = hours * 3600.0
    for k in (0.0, 10.0):
        scenario = ocean(cell_km, forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=k),
                         release=[Release(particles=4000, at=CENTRE)])
        record = run(scenario, every=24)
        east, north = metres(scenario, record.positions_at(-1), CENTRE)
        assert record.counts[-1] == 4000
        assert east.mean() == pytest.approx(0.3 * t, rel=0.005)
        if k == 0.0:
            assert east.std() == pytest.approx(0.0, abs=1e-6) and north.std() == pytest.approx(0.0, abs=1e-6)
        else:
            sigma = math.sqrt(2.0 * k * t)
            assert east.std() == pytest.approx(sigma, rel=0.04)
            assert north.std() == pytest.approx(sigma, rel=0.04)


# -- releases ---------------------------------------------------------------------------------------


@needs_mask
def test_a_point_release_starts_at_the_point_asked_not_a_cell_corner():
    scenario = ocean(forcing=ForcingSpec(diffusivity=0.0), release=[Release(particles=50, at=(45.2037, -29.4119))])
    record = run(scenario)
    east, north = metres(scenario, record.positions_at(0), (45.2037, -29.4119))
    assert record.counts[0] == 50  # exactly the particles asked for: none on the sources as well
    assert np.abs(east).max() < 1.0 and np.abs(north).max() < 1.0
    assert (record.alive == 50).all()


@needs_mask
def test_a_particle_released_at_t0_has_drifted_t_minus_t0():
    """Released at 2 h into a 6 h run under 0.3 m/s east: 4 h of drift at the end, none at 2 h."""
    scenario = ocean(forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=0.0),
                     release=[Release(particles=10, at=CENTRE, time="2026-03-01T02:00Z")])
    record = run(scenario, every=8)  # frames at 0, 2, 4, 6 h
    assert record.counts.tolist() == [0, 10, 10, 10]
    for frame, hours in ((1, 0.0), (2, 2.0), (3, 4.0)):
        east, _ = metres(scenario, record.positions_at(frame), CENTRE)
        assert east.mean() == pytest.approx(0.3 * 3600.0 * hours, abs=1.0)
    assert record.release_counts.tolist() == [0] * 8 + [10] * 17


@needs_mask
def test_a_continuous_release_spreads_its_particles_evenly_over_its_window():
    scenario = ocean(forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=0.0),
                     release=[Release(particles=10, at=CENTRE, time="2026-03-01T01:00Z", until="2026-03-01T02:00Z")])
    record = run(scenario)
    # steps of 15 min: releases at 1:00, 1:15, 1:30 and 1:45 (2, 3, 2, 3 particles; steps 4 to 7), none from 2:00 on
    assert np.diff(record.release_counts).nonzero()[0].tolist() == [3, 4, 5, 6]
    assert record.release_counts[-1] == 10 and record.alive[-1] == 10
    east, _ = metres(scenario, record.positions_at(-1), CENTRE)
    ages = np.round(east / (0.3 * 900.0)).astype(int)  # steps drifted by each particle
    assert sorted(ages.tolist()) == [17] * 3 + [18] * 2 + [19] * 3 + [20] * 2  # newest first: 3, 2, 3, 2


@needs_mask
def test_a_disc_release_lies_within_its_radius_and_repeats_with_its_seed():
    releases = [Release(particles=2000, at=CENTRE, radius="2km")]
    scenario = ocean(forcing=ForcingSpec(diffusivity=0.0), release=releases, duration="15min")
    first = run(scenario)
    east, north = metres(scenario, first.positions_at(0), CENTRE)
    distance = np.hypot(east, north)
    assert distance.max() <= 2000.0 * 1.001
    # uniform over the disc: half of the particles within r / sqrt(2)
    assert np.mean(distance < 2000.0 / math.sqrt(2.0)) == pytest.approx(0.5, abs=0.04)
    again = run(dataclasses.replace(scenario, release=[Release(particles=2000, at=CENTRE, radius="2km")]))
    np.testing.assert_array_equal(first.positions, again.positions)
    other = run(dataclasses.replace(scenario, seed=5, release=[Release(particles=2000, at=CENTRE, radius=2000.0)]))
    assert not np.array_equal(first.positions, other.positions)


def _geojson(tmp_path, ring, kind="Feature"):
    polygon = {"type": "Polygon", "coordinates": [ring]}
    data = polygon if kind == "Polygon" else {"type": "Feature", "geometry": polygon, "properties": {}}
    if kind == "FeatureCollection":
        data = {"type": "FeatureCollection", "features": [data]}
    path = tmp_path / "slick.geojson"
    path.write_text(json.dumps(data))
    return path


# a triangle in the middle of the strait (lon, lat)
TRIANGLE = [[1.40, 50.98], [1.50, 50.98], [1.45, 51.03], [1.40, 50.98]]


@pytest.mark.parametrize("kind", ["Polygon", "Feature", "FeatureCollection"])
def test_a_polygon_release_lies_inside_its_polygon(tmp_path, kind):
    path = _geojson(tmp_path, TRIANGLE, kind)
    scenario = strait(forcing=ForcingSpec(diffusivity=0.0), release=[Release(particles=500, polygon=str(path))])
    record = run(scenario)
    lat, lon = positions_lat_lon(scenario.geo_map().grid, record.positions_at(0))
    assert record.counts[0] == 500
    # inside the triangle: above its base, below both slanted sides
    assert (lat >= 50.98).all()
    assert (lat <= 50.98 + (lon - 1.40) * 1.0 + 1e-9).all() and (lat <= 50.98 + (1.50 - lon) * 1.0 + 1e-9).all()
    assert lon.std() > 0.01  # spread over it, not piled on one point


def test_a_polygon_with_a_hole_releases_none_in_the_hole(tmp_path):
    outer = [[1.40, 50.95], [1.50, 50.95], [1.50, 51.05], [1.40, 51.05]]
    hole = [[1.43, 50.98], [1.47, 50.98], [1.47, 51.02], [1.43, 51.02]]
    path = tmp_path / "ring.geojson"
    path.write_text(json.dumps({"type": "Polygon", "coordinates": [outer, hole]}))
    scenario = strait(release=[Release(particles=400, polygon=str(path))], duration="15min")
    lat, lon = positions_lat_lon(scenario.geo_map().grid, run(scenario).positions_at(0))
    in_hole = (lat > 50.98) & (lat < 51.02) & (lon > 1.43) & (lon < 1.47)
    assert not in_hole.any()


@needs_mask
def test_a_polygon_release_is_uniform_in_area_not_in_latitude(tmp_path):
    """A band of 40 degrees of latitude holds less area in its northern half than in its southern one:
    the particles follow the area (a fraction of sin-latitude), not the degrees."""
    south, north, mid = 10.0, 50.0, 30.0
    path = _geojson(tmp_path, [[-39.5, south], [-38.5, south], [-38.5, north], [-39.5, north], [-39.5, south]])
    scenario = Scenario(region=Box(south - 1.0, north + 1.0, -40.0, -38.0, cell_km=20.0), dt="15min",
                        duration="15min", start=START, seed=3, forcing=ForcingSpec(diffusivity=0.0),
                        release=[Release(particles=20000, polygon=str(path))])
    lat, _ = positions_lat_lon(scenario.geo_map().grid, run(scenario).positions_at(0))
    sines = [math.sin(math.radians(v)) for v in (south, mid, north)]
    area_north = (sines[2] - sines[1]) / (sines[2] - sines[0])  # 0.449, where degrees would give 0.5
    assert np.mean(lat > mid) == pytest.approx(area_north, abs=0.015)


def test_a_disc_across_the_coast_releases_on_water_only():
    scenario = strait(release=[Release(particles=1500, at=(50.90, 1.60), radius="3km")], duration="15min")
    record = run(scenario)
    cells = record.positions_at(0).astype(int)
    assert record.counts[0] == 1500 and (record.grid[cells[:, 0], cells[:, 1]] == 1).all()
    east, north = metres(scenario, record.positions_at(0), (50.90, 1.60))
    assert np.hypot(east, north).max() <= 3000.0 * 1.001


def test_several_releases_hold_exactly_the_particles_asked_for():
    scenario = strait(release=[Release(particles=30, at=MID_STRAIT), Release(particles=20, at=(51.05, 1.6), radius=500.0),
                               Release(particles=7, at=MID_STRAIT, time="2026-03-01T01:00Z", until="2026-03-01T02:00Z")])
    record = run(scenario)
    assert record.alive[0] == 50 and record.release_counts[-1] == 57
    assert record.alive[-1] + 0 <= 57 and record.counts[-1] == record.alive[-1]


@pytest.mark.parametrize(
    ("release", "message"),
    [
        ({"at": ON_LAND, "particles": 10}, "lies on land"),
        ({"at": (60.0, 1.5), "particles": 10}, "lies off the map"),
        ({"at": MID_STRAIT, "particles": 0}, "particles must be from 1"),
        ({"at": MID_STRAIT, "particles": -3}, "particles must be from 1"),
        ({"at": MID_STRAIT, "particles": 5, "time": "2026-03-01T05:00Z"}, "lies outside the run"),
        ({"at": MID_STRAIT, "particles": 5, "time": "2026-02-28T23:00Z"}, "lies outside the run"),
        ({"at": MID_STRAIT, "particles": 5, "time": "2026-03-01T00:05Z"}, "not a whole number of steps"),
        ({"at": MID_STRAIT, "particles": 5, "until": "2026-03-01T09:00Z"}, "lies outside the run"),
        ({"at": MID_STRAIT, "particles": 5, "time": "2026-03-01T01:00Z", "until": "2026-03-01T00:30Z"},
         "until must lie at least one step after time"),
        ({"at": MID_STRAIT, "particles": 5, "radius": "-2km"}, "radius must be a length"),
        ({"at": (51.21, 1.21), "particles": 5, "radius": "100m"}, "holds no water cell"),
        ({"particles": 5}, r"give at \(latitude, longitude\) or polygon"),
    ],
)
def test_a_release_that_cannot_be_made_is_one_clear_error(release, message):
    with pytest.raises(ScenarioError, match=message):
        run(strait(release=[release]))


@pytest.mark.parametrize(
    ("ring", "message"),
    [
        ([[1.40, 50.98], [1.50, 51.03], [1.50, 50.98], [1.40, 51.03]], "crosses itself"),  # a bow tie
        ([[0.5, 50.98], [1.50, 50.98], [1.45, 51.03]], "reaches off the map"),
        ([[1.10, 51.20], [1.15, 51.20], [1.12, 51.23]], "holds no water cell"),  # in Kent
        ([[1.40, 50.98], [1.50, 50.98]], "at least 3"),
    ],
    ids=["self-crossing", "off-map", "on-land", "too-few"],
)
def test_a_polygon_that_cannot_be_released_over(tmp_path, ring, message, capfd):
    path = _geojson(tmp_path, ring)
    with pytest.raises(ScenarioError, match=message):
        run(strait(release=[Release(particles=5, polygon=str(path))]))
    code, out, err = run_cli(["--region", "dover-strait", "--start", START, "--duration", "1h", "--out", tmp_path,
                              "--release", f"polygon={path} particles=5", "-q"], capfd)
    assert code == 2 and len(err.strip().splitlines()) == 1 and message in err


def test_not_geojson_is_refused(tmp_path):
    path = tmp_path / "x.geojson"
    path.write_text("{not json")
    with pytest.raises(ReleaseError, match="not GeoJSON"):
        read_polygon(str(path))
    path.write_text(json.dumps({"type": "Point", "coordinates": [1.0, 51.0]}))
    with pytest.raises(ReleaseError, match="must be a GeoJSON Polygon"):
        read_polygon(str(path))


TOML = """
region = "dover-strait"
start = 2026-03-01T00:00:00Z
dt = "15min"
duration = "2h"
seed = 9

[forcing]
current = [0.2, 0.1]
diffusivity = 2.0

[[release]]
at = [51.0, 1.45]
particles = 40
radius = "1km"

[[release]]
at = [51.02, 1.5]
particles = 12
time = 2026-03-01T00:30:00Z
until = 2026-03-01T01:30:00Z
"""


def test_the_command_line_the_scenario_file_and_python_say_the_same(tmp_path, capfd):
    config = tmp_path / "spill.toml"
    config.write_text(TOML)
    from_file = Scenario.load(config)
    in_python = Scenario(region="dover-strait", start="2026-03-01T00:00Z", dt=900.0, duration=7200.0, seed=9,
                         forcing=ForcingSpec(current=(0.2, 0.1), diffusivity=2.0),
                         release=[Release(particles=40, at=(51.0, 1.45), radius=1000.0),
                                  Release(particles=12, at=(51.02, 1.5), time="2026-03-01T00:30Z",
                                          until="2026-03-01T01:30Z")])
    expected = run(in_python)
    np.testing.assert_array_equal(run(from_file).positions, expected.positions)
    # saved and read back
    saved = tmp_path / "saved.toml"
    from_file.save(saved)
    np.testing.assert_array_equal(run(Scenario.load(saved)).positions, expected.positions)
    # and on the command line
    code, _, err = run_cli(["--region", "dover-strait", "--start", "2026-03-01T00:00Z", "--dt", "900", "--duration", "2h",
                            "--seed", "9", "--current", "0.2,0.1", "--diffusivity", "2", "--format", "npz",
                            "--release", "at=51.0,1.45 particles=40 radius=1km",
                            "--release", "at=51.02,1.5 particles=12 time=2026-03-01T00:30Z until=2026-03-01T01:30Z",
                            "--out", tmp_path / "out", "--no-png", "--no-gif", "-q"], capfd)
    assert code == 0, err
    with np.load(tmp_path / "out" / "dover-strait.npz") as data:
        np.testing.assert_array_equal(data["particle_x"], expected.positions[:, 0])
        np.testing.assert_array_equal(data["particle_y"], expected.positions[:, 1])


def test_release_option_keys_are_those_of_the_table():
    assert parse_release_option("at=51,1.5;particles=3 radius=0.5km") == Release(particles=3, at=(51.0, 1.5),
                                                                                 radius=500.0)
    for bad, message in (("at=51,1.5", "particles is required"), ("at=51,1.5 particles=3 depth=2", "unknown key"),
                         ("at=51,1.5 particles=x", "whole number"), ("particles=3 at", "key=value")):
        with pytest.raises(ReleaseError, match=message):
            parse_release_option(bad)


def test_releases_need_a_map_on_the_globe_and_replace_the_sources():
    with pytest.raises(ScenarioError, match="map on the globe"):
        Scenario(release=[Release(particles=3, at=MID_STRAIT)]).validate()
    with pytest.raises(ScenarioError, match="releases or sources"):
        strait(sources_deg=[MID_STRAIT], release=[Release(particles=3, at=MID_STRAIT)]).validate()


# -- the one way particles join a run from outside ---------------------------------------------------


@pytest.fixture
def small_sim():
    grid = np.ones((8, 8), dtype=np.int32)
    grid[0, :] = 0
    sim = kalvora.kalvora(grid, _max_contamination_value=2, _number_of_sources=1, _source_fuel=0, _gamma=0.0,
                          _random_seed=1)
    sim.reset(_seed=1, _source_points_pos=np.array([[4], [4]], dtype=np.int32))
    return sim


def test_released_particles_are_counted_and_relocated_off_a_full_cell(small_sim):
    assert _native.release(small_sim, np.array([[2.5, 3.5]] * 3), replace=True) == 3
    positions = small_sim.contamination_position.T
    cells = {(int(x), int(y)) for x, y in positions}
    assert len(positions) == 3 and len(cells) == 2  # the cap of 2 sent the third to a free cell
    density = np.asarray(small_sim.get_normalized_density(False)) * 2
    assert density.sum() == 3 and density.max() == 2
    restored = _native.restore(_native.snapshot(small_sim))  # the derived counts are consistent with the state
    np.testing.assert_array_equal(restored.get_normalized_density(True), small_sim.get_normalized_density(True))
    small_sim.step()
    assert small_sim.contamination_position.shape[1] == 3


@pytest.mark.parametrize(("position", "message"), [((0.5, 3.0), "on land"), ((8.0, 1.0), "outside the map"),
                                                   ((-0.5, 1.0), "outside the map"), ((np.nan, 1.0), "not finite")])
def test_a_refused_release_changes_nothing(small_sim, position, message):
    before = _native.snapshot(small_sim)
    with pytest.raises(ValueError, match=message):
        _native.release(small_sim, np.array([[3.5, 3.5], position]), replace=True)
    assert _native.snapshot(small_sim) == before


def test_a_release_before_a_reset_is_refused():
    sim = kalvora.kalvora(np.ones((4, 4), dtype=np.int32), _random_seed=1)
    with pytest.raises(RuntimeError, match="not initiated"):
        _native.release(sim, np.zeros((0, 2)))


# -- backward ---------------------------------------------------------------------------------------


@needs_mask
def test_a_backward_run_under_an_east_current_goes_west_back_in_time(tmp_path):
    pytest.importorskip("xarray")
    from kalvora_tools.outputs.netcdf import save_data

    scenario = ocean(forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=0.0), backward=True,
                     release=[Release(particles=20, at=CENTRE)])
    record = run(scenario, every=24)
    east, _ = metres(scenario, record.positions_at(-1), CENTRE)
    assert east.mean() == pytest.approx(-0.3 * 6 * 3600.0, rel=0.005)
    assert record.seconds.tolist() == [0.0, -6 * 3600.0]
    import xarray as xr

    file = save_data(record, tmp_path / "back", "netcdf")
    with xr.open_dataset(file) as data:
        assert data.attrs["density_meaning"] == "probability of origin"
        assert "probability of origin" in data["density"].attrs["long_name"]
        assert str(data.time.values[-1]).startswith("2026-02-28T18:00")
        assert data.attrs["diffusivity_m2_s"] == 0.0


def test_a_backward_release_lies_before_the_start(capfd, tmp_path):
    within = strait(backward=True, release=[Release(particles=4, at=MID_STRAIT, time="2026-02-28T23:00Z")])
    assert run(within).release_counts.tolist()[:5] == [0, 0, 0, 0, 4]
    with pytest.raises(ScenarioError, match="lies outside the run"):
        run(strait(backward=True, release=[Release(particles=4, at=MID_STRAIT, time="2026-03-01T01:00Z")]))
    code, out, _ = run_cli(["--region", "dover-strait", "--start", START, "--duration", "1h", "--backward",
                            "--release", "at=51.0,1.45 particles=5", "--out", tmp_path, "--no-png", "--no-gif",
                            "--no-data"], capfd)
    assert code == 0 and "probability of origin" in out and "back to 2026-02-28T23:00:00Z" in out
    # no cap binds: the area is that of the cells holding particles, not a share of a cap
    assert "cells hold particles (" in out and "of the cap" not in out and "(no cap)" in out


def test_a_physical_file_says_its_diffusivity_and_a_cell_unit_file_does_not(tmp_path):
    pytest.importorskip("xarray")
    from kalvora_tools.datasets import to_dataset

    physical = to_dataset(run(strait(release=[Release(particles=3, at=MID_STRAIT)], duration="15min")))
    assert physical.attrs["diffusivity_m2_s"] == DEFAULT_DIFFUSIVITY and "default" in physical.attrs["diffusivity_comment"]
    assert physical.attrs["cap_binds"] == 0 and physical.attrs["direction"] == "forward"
    plain = to_dataset(run(Scenario(steps=3)))
    assert not {"diffusivity_m2_s", "units_mode", "direction"} & set(plain.attrs)


def test_the_help_states_the_default_diffusivity(capfd):
    with pytest.raises(SystemExit):
        run_cli(["--help"], capfd)
    out, _ = capfd.readouterr()
    assert f"default in physical units: {DEFAULT_DIFFUSIVITY:g}" in " ".join(out.split())


# -- sources in degrees in physical units ----------------------------------------------------------------

SOURCE = (45.2037, -29.4119)  # not a cell corner of any of the boxes


@needs_mask
@pytest.mark.parametrize("cell_km", [0.5, 2.0])
def test_a_source_in_degrees_releases_at_its_point_and_each_particle_drifts_from_its_release(cell_km):
    """Under 0.3 m/s east with no diffusion, a particle released at step k is 0.3 m/s x (t - k dt) east of the
    point at output t: none from a cell corner, none a step late, none from the reset."""
    scenario = ocean(cell_km, forcing=ForcingSpec(current=(0.3, 0.0), diffusivity=0.0), sources_deg=[SOURCE],
                     flow=4.0, source_fuel=30)
    record = run(scenario)
    assert record.release_counts[-1] == 30 and (record.alive == record.release_counts).all()
    assert record.sources.shape == (0, 2)
    east, north = metres(scenario, record.positions_at(0), SOURCE)
    assert record.counts[0] > 0 and np.abs(east).max() < 1.0 and np.abs(north).max() < 1.0
    # the fuel spread over the first steps at about the flow a step, none after it is spent
    per_step = np.diff(record.release_counts, prepend=0)
    assert per_step[:8].tolist() == [3, 4, 4, 4, 3, 4, 4, 4] and not per_step[8:].any()
    east, north = metres(scenario, record.positions_at(-1), SOURCE)
    released_at = np.repeat(np.arange(per_step.size), per_step)  # in the order the particles joined
    np.testing.assert_allclose(east, 0.3 * 900.0 * (scenario.steps - released_at), atol=1.0)
    assert np.abs(north).max() < 1.0


@needs_mask
@pytest.mark.parametrize(
    ("points", "flow", "fuel", "duration", "per_source"),
    [
        ([SOURCE, CENTRE, (45.3, -29.2)], 50.0, 100, "6h", [34, 33, 33]),  # the fuel shared, the first takes one more
        ([SOURCE, CENTRE], 2.0, 1000, "1h", [8, 8]),  # a run too short for the fuel: the flow for 4 steps
        ([SOURCE, CENTRE], 0.5, 1000, "1h", [2, 2]),  # less than one a step
        ([SOURCE, CENTRE, (45.3, -29.2)], 50.0, 2, "1h", [1, 1, 0]),  # fuel for two of three
        ([SOURCE], 0.0, 1000, "1h", [0]),  # no flow: nothing, not even the reset's particle
        ([SOURCE], 50.0, 1000, None, [0]),  # no step
    ],
    ids=["fuel shared", "short run", "slow flow", "fuel for two", "no flow", "no step"],
)
def test_sources_in_degrees_hold_exactly_the_particles_their_fuel_and_flow_give(points, flow, fuel, duration,
                                                                                 per_source):
    scenario = ocean(forcing=ForcingSpec(diffusivity=0.0), sources_deg=points, flow=flow, source_fuel=fuel,
                     duration=duration, steps=0)  # steps: those of the duration when one is given
    record = run(scenario)
    assert record.alive[-1] == sum(per_source) and record.released[-1] == sum(per_source)
    lat, lon = positions_lat_lon(scenario.geo_map().grid, record.positions_at(-1))
    for (lat0, lon0), n in zip(points, per_source):
        at = (np.abs(lat - lat0) < 1e-7) & (np.abs(lon - lon0) < 1e-7)
        assert at.sum() == n


@needs_mask
def test_the_command_and_an_ensemble_member_release_sources_in_degrees_as_run_does(tmp_path, capfd):
    from kalvora_tools.ensemble import Ensemble, run_ensemble

    scenario = strait(duration="1h", forcing=ForcingSpec(current=(0.2, 0.0), diffusivity=2.0),
                      sources_deg=[MID_STRAIT], flow=5.0, source_fuel=17, seed=9)
    expected = run(scenario)
    assert expected.alive[-1] == 17
    code, _, err = run_cli(["--region", "dover-strait", "--start", START, "--dt", "15min", "--duration", "1h",
                            "--seed", "9", "--current", "0.2,0.0", "--diffusivity", "2", "--source-deg", "51.0,1.45",
                            "--flow", "5", "--source-fuel", "17", "--format", "npz", "--out", tmp_path,
                            "--no-png", "--no-gif"], capfd)
    assert code == 0, err
    assert "corner" not in err
    with np.load(tmp_path / "dover-strait.npz") as data:
        np.testing.assert_array_equal(data["particle_x"], expected.positions[:, 0])
        np.testing.assert_array_equal(data["particles_released"], expected.released)
    ensemble = Ensemble(scenario, members=1, base_seed=0)
    alone = run_ensemble(ensemble, every=1, executor="serial", progress=False)
    first = run(ensemble.member(0).scenario(scenario))
    assert first.alive[-1] == 17
    np.testing.assert_allclose(alone.mean_density, first.density, atol=1e-6)


# -- ensembles of runs with releases -----------------------------------------------------------------


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_an_ensemble_with_releases_repeats_on_every_executor(executor):
    from kalvora_tools.ensemble import Ensemble, run_ensemble

    base = strait(duration="1h", forcing=ForcingSpec(current=(0.2, 0.0), diffusivity=2.0),
                  release=[Release(particles=60, at=MID_STRAIT, radius="1km"),
                           Release(particles=12, at=(51.05, 1.6), time="2026-03-01T00:15Z", until="2026-03-01T00:45Z")])
    ensemble = Ensemble(base, members=3)
    serial = run_ensemble(ensemble, every=2, executor="serial", progress=False)
    other = run_ensemble(ensemble, every=2, executor=executor, workers=2, progress=False)
    np.testing.assert_array_equal(serial.mean_density, other.mean_density)
    np.testing.assert_array_equal(serial.probability_of_presence, other.probability_of_presence)
    # a member is the run of its own scenario: its releases and nothing else
    member = ensemble.member(1).scenario(base)
    record = run(member, every=2)
    assert record.alive[-1] == 72
    alone = run_ensemble(Ensemble(base, members=1, base_seed=0), every=2, executor="serial", progress=False)
    first = run(ensemble.member(0).scenario(base), every=2)
    np.testing.assert_allclose(alone.mean_density, first.density, atol=1e-6)


def test_a_backward_ensemble_is_refused():
    from kalvora_tools.ensemble import Ensemble, EnsembleError

    with pytest.raises(EnsembleError, match="backward"):
        Ensemble(strait(backward=True, release=[Release(particles=3, at=MID_STRAIT)]), members=2).validate()


# -- runs in cell units keep their bytes -------------------------------------------------------------

# Each array of the data file of these runs, as digests recorded by the code before runs in physical
# units existed (tests/data/cell_units_npz.json): a run that asks for none of them must not change.
CELL_UNIT_RUNS = {
    "bay": ["--steps", "40"],
    "strait-cells": ["--region", "dover-strait", "--source-deg", "51.0,1.45", "--steps", "30", "--flow", "4"],
    "strait-triangular": ["--region", "dover-strait", "--source-deg", "51.0,1.45", "--source-deg", "51.05,1.6",
                          "--steps", "25", "--triangular", "--gamma", "0.5"],
}


@pytest.mark.parametrize("name", sorted(CELL_UNIT_RUNS))
def test_a_run_in_cell_units_writes_the_arrays_it_wrote_before(name, tmp_path, capfd):
    import hashlib
    from pathlib import Path

    recorded = json.loads((Path(__file__).parent / "data" / "cell_units_npz.json").read_text())[name]
    code, _, err = run_cli([*CELL_UNIT_RUNS[name], "--out", tmp_path, "--format", "npz", "--no-png", "--no-gif", "-q"],
                           capfd)
    assert code == 0, err
    (file,) = tmp_path.glob("*.npz")
    with np.load(file) as data:
        digests = {k: hashlib.sha256(np.ascontiguousarray(data[k]).tobytes()).hexdigest()
                   for k in sorted(data.files) if not k.startswith("attr_")}
        assert not {"attr_diffusivity_m2_s", "attr_units_mode"} & set(data.files)
    # every array the run wrote before is byte for byte the same; arrays added since (the coast's
    # counts) may stand beside them
    assert {k: digests.get(k) for k in recorded} == recorded


def test_a_backward_run_reads_its_forcing_from_the_start_back(tmp_path):
    """A current east of 0.1 m/s per hour since 00:00: run back from 03:00 for 3 h, each step of 15 min
    moves west by the current at its own start, 03:00, 02:45, ... 00:15 (and not 00:00 onwards)."""
    pytest.importorskip("xarray")
    pytest.importorskip("cf_units")
    import forcing_data as fd

    def rising(lat, lon, hours, kind):
        return 0.1 * hours if kind == "east" else 0.0 * hours

    file = tmp_path / "rising.nc"
    fd.forecast(field=rising, lats=np.arange(44.5, 46.01, 0.25), lons=np.arange(-31.0, -27.99, 0.25)).to_netcdf(file)
    seen = (45.25, -29.5)
    scenario = ocean(start="2026-03-01T03:00Z", duration="3h", backward=True,
                     forcing=ForcingSpec(files=[str(file)], diffusivity=0.0),
                     release=[Release(particles=5, at=seen)])
    east, _ = metres(scenario, run(scenario).positions_at(-1), seen)
    moments = 3.0 - 0.25 * np.arange(12)  # hours at the start of each backward step
    assert east.mean() == pytest.approx(-np.sum(0.1 * moments) * 900.0, rel=1e-3)
    with pytest.raises(ScenarioError, match="covers"):  # 04:00 back is outside the file's 00:00 to 03:00
        run(dataclasses.replace(scenario, start="2026-03-01T04:00Z", release=[Release(particles=5, at=seen)]))
