"""Real places in scenarios and on the command line: regions, boxes, sources in degrees, signed numbers."""

from __future__ import annotations

import importlib.util
import re

import numpy as np
import pytest

from helpers import run_cli
from kalvora_tools.cli import main as cli
from kalvora_tools.cli import options
from kalvora_tools.places import coastline, regions
from kalvora_tools.places.grid import Box
from kalvora_tools.scenario import Scenario, ScenarioError

needs_mask = pytest.mark.skipif(
    importlib.util.find_spec("global_land_mask") is None,
    reason="building maps needs global-land-mask (the [geo] extra)",
)

# Table Bay and False Bay: water in the mask under their whole cells (tests/test_geo.py checks that)
TABLE_BAY, FALSE_BAY = (-33.85, 18.45), (-34.2, 18.7)
MID_STRAIT = (51.0, 1.45)


@pytest.fixture(autouse=True)
def cache_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))


def test_region_scenario_from_toml_gives_the_map_and_source_cells():
    scenario = Scenario.from_toml(
        'region = "cape-peninsula"\nsources_deg = [[-33.85, 18.45], "-34.2,18.7"]\nsources = [[5, 90]]\nsteps = 3\n'
    ).validate()
    cape = regions.region("cape-peninsula")
    assert scenario.map_name == "cape-peninsula"
    assert scenario.map_file() == cape.file
    np.testing.assert_array_equal(scenario.grid(), cape.load())
    assert scenario.sources_count == 3
    # cell sources first, then the sources in degrees, in their order
    expected = [(5, 90), cape.cell_of(*TABLE_BAY), cape.cell_of(*FALSE_BAY)]
    assert list(map(tuple, scenario.source_matrix().T.tolist())) == expected


@pytest.mark.parametrize("region", ["dover-strait", Box(50.7, 51.3, 1.0, 2.0, 2.0, 0.4)], ids=["name", "box"])
def test_region_scenarios_round_trip_through_toml(region):
    scenario = Scenario(region=region, sources_deg=[MID_STRAIT], seed=4, steps=9)
    again = Scenario.from_toml(scenario.to_toml())
    assert again.region == region and again.sources_deg == [MID_STRAIT]
    assert again.to_toml() == scenario.to_toml()
    assert "map =" not in scenario.to_toml()


def test_region_table_in_toml():
    text = "sources_deg = [[51.0, 1.45]]\n[region]\nlat = [50.7, 51.3]\nlon = [1.0, 2.0]\ncell_km = 2.5\n"
    assert Scenario.from_toml(text).region == Box(50.7, 51.3, 1.0, 2.0, 2.5)


@pytest.mark.parametrize(("text", "message"), [
    ('map = "bay"\nregion = "dover-strait"\n', "map or region, not both"),
    ('region = "atlantis"\n', "unknown region 'atlantis'"),
    ("region = {lat = [51.3, 50.7], lon = [1.0, 2.0], cell_km = 1.0}\n", "must be below"),
    ("region = {lat = [50.7, 51.3], lon = [1.0, 2.0], cell_km = 0.01}\n", "cell size 0.01 km is outside"),
    ('region = "dover-strait"\nsources_deg = [[51.0]]\n', r"\[lat, lon\] pair"),
    ('region = "dover-strait"\nsources_deg = [["51", 1.5]]\n', "source latitude must be a finite number"),
    ('region = "dover-strait"\nsources_deg = [[1.45, 51.0]]\n', "source 1.45,51 lies outside the map"),
    ('region = "dover-strait"\nsources_deg = [[50.85, 1.7]]\n', "source 50.85,1.7 is on land; the nearest water cell"),
    ('map = "bay"\nsources_deg = [[51.0, 1.45]]\n', "sources_deg need a region"),
])
def test_bad_region_scenarios(text, message):
    with pytest.raises(ScenarioError, match=message):
        Scenario.from_toml(text).validate()


def test_region_run_places_the_source_at_its_coordinates(tmp_path, capfd):
    code, out, err = run_cli(["--region", "dover-strait", "--source-deg", "51.0,1.45", "--steps", "4", "--seed", "3",
                              "--out", tmp_path, "--no-png", "--no-gif", "--format", "npz"], capfd)
    assert code == 0, err
    assert "dover-strait (133 x 140)" in out
    # the summary gives the peak cell's place too
    x, y, lat, lon = re.search(r"at cell \((\d+), (\d+)\) \((\d+\.\d{4})N (\d+\.\d{4})E\)", out).groups()
    assert regions.region("dover-strait").grid.cell_of(float(lat), float(lon)) == (int(x), int(y))
    with np.load(tmp_path / "dover-strait.npz") as data:
        assert data["sources"].tolist() == [list(regions.region("dover-strait").cell_of(*MID_STRAIT))]
        assert str(data["attr_map_name"]) == "dover-strait"


@pytest.mark.parametrize("args", [
    ["--region", "cape-peninsula", "--source-deg", "-33.85,18.45"],
    ["--source-deg", "-33.85,18.45", "--region", "cape-peninsula", "--source-deg", "-34.2,18.7"],
], ids=["one", "two"])
def test_southern_and_western_coordinates_work_as_typed(args, tmp_path, capfd):
    code, _, err = run_cli([*args, "--steps", "2", "--out", tmp_path, "--no-png", "--no-gif", "-q", "--format", "npz"], capfd)
    assert code == 0, err


def test_a_negative_box_parses_as_typed():
    args = cli.build_parser().parse_args(options.join_signed_values(["--bbox", "-34.5,-33.5,17.8,18.9", "--cell-km", "2"]))
    given = vars(args)
    assert given["bbox"] == (-34.5, -33.5, 17.8, 18.9) and given["cell_km"] == 2.0
    scenario = Scenario()
    options._apply_places(scenario, given)
    assert scenario.region == Box(-34.5, -33.5, 17.8, 18.9, 2.0)
    # a value that merely starts with a minus sign and no comma stays an option
    assert options.join_signed_values(["--bbox", "-q"]) == ["--bbox", "-q"]
    assert options.join_signed_values(["--", "--bbox", "-1,2"]) == ["--", "--bbox", "-1,2"]


@needs_mask
def test_a_bbox_run_builds_the_map_once_and_then_reads_the_cache(tmp_path, capfd, monkeypatch):
    args = ["--bbox", "-34.5,-33.5,17.8,18.9", "--cell-km", "2", "--source-deg", "-34.2,18.7", "--steps", "2",
            "--out", tmp_path, "--no-png", "--no-gif", "-q", "--format", "npz", "--name", "box"]
    code, _, err = run_cli(args, capfd)
    assert code == 0, err
    first = (tmp_path / "box.npz").read_bytes()
    monkeypatch.setattr(coastline, "read_mask_windows", lambda *a, **k: pytest.fail("the mask was read again"))
    code, _, err = run_cli(args, capfd)
    assert code == 0, err
    assert (tmp_path / "box.npz").read_bytes() == first


@needs_mask
def test_a_bbox_run_is_captioned_with_its_name(tmp_path, capfd, monkeypatch):
    from kalvora_tools.outputs import pictures

    captions = []
    real = pictures.caption
    monkeypatch.setattr(pictures, "caption", lambda *a, **k: captions.append(real(*a, **k)) or captions[-1])
    args = ["--bbox=-35.2,-34.8,-57.0,-56.4", "--cell-km", "3", "--source-deg=-35.0,-56.7", "--steps", "2",
            "--name", "plata", "--out", tmp_path / "out", "--no-data", "-q"]
    code, _, err = run_cli(args, capfd)
    assert code == 0, err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["plata.gif", "plata.png"]
    assert captions and all(c.startswith("plata: step ") for c in captions), captions


@pytest.mark.parametrize(("args", "message"), [
    (["--region", "dover-strait", "--source-deg", "50.85,1.7"],
     r"source 50.85,1.7 is on land; the nearest water cell is \(\d+, \d+\) at 50\.\d{4},1\.\d{4}"),
    (["--region", "dover-strait", "--source-deg", "1.45,51.0"], "source 1.45,51 lies outside the map"),
    (["--region", "dover-strait", "--source-deg", "51.0"], "argument --source-deg: bad point '51.0'"),
    (["--region", "dover-strait", "--source-deg", "95,1"], "latitude 95 is outside -90..90"),
    (["--region", "atlantis"], "unknown region 'atlantis'"),
    (["--region", "dover-strait", "--map", "bay"], "not --map and --region"),
    (["--region", "dover-strait", "--bbox", "50,51,1,2"], "not --region and --bbox"),
    (["--region", "dover-strait", "--cell-km", "2"], "--cell-km goes with --bbox"),
    (["--cell-km", "2"], "--cell-km sets the cell size of --bbox"),
    (["--bbox", "10,20,170,-170"], "cross the antimeridian"),
    (["--bbox", "-10,10,-40,40", "--cell-km", "0.5"], "the limit is 1,000,000 cells"),
    (["--bbox", "50,51,1,2", "--cell-km", "-1"], "cell size -1 km is outside"),
    (["--bbox", "50,51,1"], "expected 4 numbers"),
    (["--map", "bay", "--source-deg", "51,1"], "sources_deg need a region"),
])
def test_bad_real_place_input_exits_2_with_one_line(args, message, capfd, monkeypatch):
    monkeypatch.setattr(coastline, "read_mask_windows", lambda *a, **k: pytest.fail("the mask was read"))
    code, out, err = run_cli([*args, "-q", "--steps", "1"], capfd)
    assert code == 2
    assert len(err.strip().splitlines()) == 1 and err.startswith("kalvora-run: error: ")
    assert re.search(message, err), err


def test_list_regions(capfd):
    code, out, _ = run_cli(["--list-regions"], capfd)
    assert code == 0
    names = [line.split()[0] for line in out.splitlines()]
    assert names == regions.region_names()
    assert "dover-strait          133 x 140 cells of 0.5 km, lat 50.7..51.3, lon 1..2" in out


def test_another_map_drops_the_region_and_its_cell_sources(tmp_path):
    config = tmp_path / "s.toml"
    Scenario(region="dover-strait", sources=[(66, 63)], sources_deg=[MID_STRAIT]).save(config)
    args = cli.build_parser().parse_args(["--config", str(config), "--map", "cove"])
    scenario = cli.scenario_from_args(args)
    assert scenario.region is None and scenario.sources is None and scenario.sources_deg is None
    assert scenario.map_name == "cove"


def test_a_region_drops_the_cell_sources_of_the_configured_map(tmp_path):
    config = tmp_path / "s.toml"
    Scenario(map="bay", sources=[(70, 90)]).save(config)
    args = cli.build_parser().parse_args(["--config", str(config), "--region", "dover-strait"])
    scenario = cli.scenario_from_args(args)
    assert scenario.region == "dover-strait" and scenario.sources is None and scenario.sources_count == 3


def test_a_box_without_the_geo_extra_exits_2_naming_it(capfd, monkeypatch):
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "global_land_mask" else real(name, *a))
    code, _, err = run_cli(["--bbox", "50.7,51.3,1,2", "--steps", "1", "-q", "--no-png", "--no-gif", "--no-data"], capfd)
    assert code == 2 and len(err.strip().splitlines()) == 1
    assert "pip install 'kalvora[geo]'" in err
