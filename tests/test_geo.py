"""Real coastlines: the grid geometry, the shipped regions against the land mask, building, the cache."""

from __future__ import annotations

import importlib.util
import math
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

from kalvora_tools.places import coastline, regions
from kalvora_tools.places.grid import (
    EARTH_RADIUS_KM,
    MASK_CELLS_PER_DEGREE,
    Box,
    GeoError,
    GeoGrid,
    GeoMap,
    parse_box,
    parse_lat_lon,
    source_cells,
)

ROOT = Path(__file__).resolve().parent.parent
# pytest.importorskip would import global_land_mask, whose import unpacks the whole mask (about 1 GB)
# and keeps it for the rest of the session; finding the package is enough to know the mask is there
needs_mask = pytest.mark.skipif(
    importlib.util.find_spec("global_land_mask") is None,
    reason="building maps needs global-land-mask (the [geo] extra)",
)


@pytest.fixture
def cache_home(tmp_path, monkeypatch):
    """A fresh cache folder for the test (through XDG_CACHE_HOME)."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setattr(coastline, "_NOTES_SHOWN", set())  # each test sees the notes a fresh process shows
    return tmp_path / "cache"


def haversine_km(a: tuple[float, float], b: tuple[float, float]) -> float:
    (lat1, lon1), (lat2, lon2) = (tuple(map(math.radians, p)) for p in (a, b))
    h = math.sin((lat2 - lat1) / 2) ** 2 + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
    return 2 * EARTH_RADIUS_KM * math.asin(math.sqrt(h))


def footprint(grid: GeoGrid, cell: tuple[int, int]) -> tuple[int, int, int, int]:
    """The mask rows and columns (inclusive) that a map cell covers."""
    lat, lon = grid.centre_of(*cell)
    north, west = lat + grid.dlat / 2, lon - grid.dlon / 2
    south, east = north - grid.dlat, west + grid.dlon
    per = MASK_CELLS_PER_DEGREE
    return (math.floor((90 - north) * per), math.floor((90 - south) * per),
            math.floor((west + 180) * per), math.floor((east + 180) * per))


# Well-known points per region. Each was chosen so that every mask cell under its map cell has the same
# value (the test below reads them), so the map cannot get it wrong through sampling or thresholds.
KNOWN_POINTS = [
    ("dover-strait", 51.0, 1.45, True, "mid-strait between Dover and Calais"),
    ("dover-strait", 51.117, 1.325, True, "Dover harbour inside its breakwaters (0.5 km cells)"),
    ("dover-strait", 50.85, 1.70, False, "behind Cap Gris-Nez"),
    ("dover-strait", 51.2, 1.2, False, "the Kent downs behind the South Foreland"),
    ("singapore-strait", 1.20, 103.85, True, "the Singapore Strait south of Sentosa"),
    ("singapore-strait", 1.22, 103.90, True, "the eastbound lane off Marina South"),
    ("singapore-strait", 1.35, 103.82, False, "Singapore island"),
    ("singapore-strait", 1.10, 104.05, False, "Batam"),
    ("gulf-of-mexico-coast", 28.8, -89.0, True, "open Gulf south-east of the delta"),
    ("gulf-of-mexico-coast", 30.18, -90.1, True, "Lake Pontchartrain, which the mask counts as sea (open through its passes)"),
    ("gulf-of-mexico-coast", 30.4, -89.5, False, "the Mississippi coast inland"),
    ("gulf-of-mexico-coast", 29.3, -89.4, False, "the delta's bird-foot"),
    ("bay-of-biscay", 45.5, -3.0, True, "the open bay"),
    ("bay-of-biscay", 43.6, -4.0, True, "off Cantabria"),
    ("bay-of-biscay", 46.5, -1.2, False, "the Vendee"),
    ("bay-of-biscay", 43.35, -5.5, False, "Asturias"),
    ("north-sea", 55.0, 3.0, True, "the Dogger Bank area"),
    ("north-sea", 52.7, 5.4, True, "the IJsselmeer, which the mask counts as sea"),
    ("north-sea", 53.5, -1.5, False, "Yorkshire"),
    ("north-sea", 56.0, 8.9, False, "Jutland"),
    ("north-sea", 52.2, 5.5, False, "the Veluwe"),
    ("cape-peninsula", -33.85, 18.45, True, "Table Bay off Cape Town harbour"),
    ("cape-peninsula", -34.2, 18.7, True, "False Bay"),
    ("cape-peninsula", -33.96, 18.41, False, "Table Mountain"),
    ("cape-peninsula", -34.3, 18.45, False, "the peninsula above Cape Point"),
]
POINT_IDS = [f"{name}:{what.split(',')[0]}" for name, _, _, _, what in KNOWN_POINTS]


@pytest.mark.parametrize(("name", "lat", "lon", "water", "what"), KNOWN_POINTS, ids=POINT_IDS)
def test_known_points_of_the_shipped_regions(name, lat, lon, water, what):
    geo_map = regions.region(name)
    cell = geo_map.cell_of(lat, lon)
    assert cell is not None, f"{what} lies outside {name}"
    assert geo_map.load()[cell] == int(water), what


@pytest.fixture(scope="module")
def mask_under_known_points():
    """The mask cells under the map cell of each known point, read in one pass over the mask."""
    windows = []
    for name, lat, lon, _, _ in KNOWN_POINTS:
        grid = regions.region(name).grid
        cell = grid.cell_of(lat, lon)
        assert cell is not None
        windows.append(footprint(grid, cell))
    return coastline.read_mask_windows(windows)


@needs_mask
@pytest.mark.parametrize("index", range(len(KNOWN_POINTS)), ids=POINT_IDS)
def test_known_points_are_unambiguous_in_the_mask(index, mask_under_known_points):
    water, what = KNOWN_POINTS[index][3], KNOWN_POINTS[index][4]
    ocean = mask_under_known_points[index].ocean
    assert ocean.size >= 4
    assert np.all(ocean == water), f"the mask is not uniform under {what}"


@pytest.mark.parametrize("name", list(regions.REGIONS))
def test_shipped_region_files_match_their_grids(name):
    geo_map = regions.region(name)
    water = geo_map.load()
    assert water.shape == geo_map.grid.shape
    assert set(np.unique(water).tolist()) == {0, 1}
    assert 0.3 < water.mean() < 0.95, "a region map holds both sea and land"
    assert all(80 <= side <= 300 for side in water.shape)


@needs_mask
def test_shipped_regions_match_their_tool():
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "make_regions.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@needs_mask
def test_the_tool_rebuilds_a_region_file_that_was_changed(tmp_path):
    for name in regions.REGIONS:
        (tmp_path / f"{name}.csv").write_bytes(regions.path(name).read_bytes())
    grid = (tmp_path / "dover-strait.csv").read_text().splitlines()
    grid[0] = grid[0].replace("0", "1", 1)
    (tmp_path / "dover-strait.csv").write_text("\n".join(grid) + "\n")
    tool = [sys.executable, str(ROOT / "tools" / "make_regions.py"), "--out", str(tmp_path)]
    done = subprocess.run([*tool, "--check"], capture_output=True, text=True)
    assert done.returncode == 1 and "dover-strait.csv" in done.stderr and "north-sea" not in done.stderr


# -- geometry --------------------------------------------------------------------------------------


@pytest.mark.parametrize("box", [
    Box(50.7, 51.3, 1.0, 2.0, 0.5),
    Box(-34.5, -33.5, 17.8, 18.9, 1.0),
    Box(60.0, 70.0, -30.0, -10.0, 10.0),
    Box(-1.0, 1.0, 179.0, 180.0, 2.0),
], ids=["dover", "cape", "north-atlantic", "antimeridian-edge"])
def test_cells_are_square_on_the_ground_and_north_up(box):
    grid = GeoGrid.of(box)
    lats, lons = grid.latitudes(), grid.longitudes()
    assert np.all(np.diff(lats) < 0), "rows run south"
    assert np.all(np.diff(lons) > 0), "columns run east"
    x, y = grid.rows // 2, grid.cols // 2
    centre = grid.centre_of(x, y)
    assert haversine_km(centre, grid.centre_of(x + 1, y)) == pytest.approx(box.cell_km, rel=1e-3)
    assert haversine_km(centre, grid.centre_of(x, y + 1)) == pytest.approx(box.cell_km, rel=2e-3)
    # the grid covers the box to within half a cell on every side
    south, north, west, east = grid.bounds()
    for edge, want, step in ((south, box.lat_min, grid.dlat), (north, box.lat_max, grid.dlat),
                             (west, box.lon_min, grid.dlon), (east, box.lon_max, grid.dlon)):
        assert abs(edge - want) <= step / 2 + 1e-9
    for cell in ((0, 0), (grid.rows - 1, grid.cols - 1), (x, y)):
        assert grid.cell_of(*grid.centre_of(*cell)) == cell
    assert grid.cell_of(north + grid.dlat, centre[1]) is None
    assert grid.cell_of(centre[0], east + grid.dlon) is None


BAD_BOXES = [
    ((51.3, 50.7, 1.0, 2.0, 1.0), "must be below"),
    ((50.7, 50.7, 1.0, 2.0, 1.0), "must be below"),
    ((86.0, 88.0, 1.0, 2.0, 1.0), "outside -85..85"),
    ((50.0, 51.0, -181.0, 2.0, 1.0), "outside -180..180"),
    ((-10.0, 10.0, 170.0, -170.0, 1.0), "antimeridian"),
    ((50.0, 51.0, 1.0, 1.0, 1.0), "must be west"),
    ((50.0, 51.0, 1.0, 2.0, 0.0), "cell size 0 km"),
    ((50.0, 51.0, 1.0, 2.0, float("nan")), "cell_km must be a finite number"),
    ((50.0, 51.0, 1.0, 2.0, 500.0), "cell size 500 km"),
    ((50.0, float("inf"), 1.0, 2.0, 1.0), "lat_max must be a finite number"),
    ((50.0, 51.0, 1.0, "2", 1.0), "lon_max must be a finite number"),
]


@pytest.mark.parametrize(("values", "message"), BAD_BOXES, ids=[m for _, m in BAD_BOXES])
def test_bad_boxes_are_refused(values, message):
    with pytest.raises(GeoError, match=message):
        Box(*values)


@pytest.mark.parametrize("threshold", [0.0, -0.5, 1.5])
def test_bad_thresholds_are_refused(threshold):
    with pytest.raises(GeoError, match="threshold"):
        Box(50.0, 51.0, 1.0, 2.0, 1.0, threshold)


def test_too_many_cells_are_refused_before_the_mask_is_read(monkeypatch, cache_home):
    monkeypatch.setattr(coastline, "read_mask_windows", _no_mask)
    with pytest.raises(GeoError, match="limit is 1,000,000 cells"):
        coastline.build(Box(40.0, 60.0, -10.0, 10.0, 1.0))
    with pytest.raises(GeoError, match="2000 to a side"):
        coastline.build(Box(-40.0, 40.0, 0.0, 1.0, 1.0))


# -- building and the cache ------------------------------------------------------------------------


def _no_mask(*args, **kwargs):
    raise AssertionError("the mask was read")


@needs_mask
def test_a_built_map_is_cached_and_the_cached_build_never_reads_the_mask(monkeypatch, cache_home):
    box = Box(50.7, 51.3, 1.0, 2.0, 2.0)
    first = coastline.build(box)
    assert first.file.parent == cache_home / "kalvora" / "geo"
    built = first.load()
    monkeypatch.setattr(coastline, "read_mask_windows", _no_mask)
    monkeypatch.setattr(coastline, "mask_file", _no_mask)
    second = coastline.build(box)
    assert second.file == first.file
    np.testing.assert_array_equal(second.load(), built)
    # another threshold is another map
    with pytest.raises(AssertionError, match="the mask was read"):
        coastline.build(Box(50.7, 51.3, 1.0, 2.0, 2.0, threshold=0.3))


@needs_mask
def test_a_damaged_cache_file_is_built_again(cache_home):
    box = Box(50.7, 51.3, 1.0, 2.0, 2.0)
    good = coastline.build(box).load()
    file = coastline.cache_dir() / f"{box.key()}.csv"
    file.write_text("1,0\n")
    np.testing.assert_array_equal(coastline.build(box).load(), good)


# a box one column wide, and a small box whose cells are larger than the box
NARROW_BOXES = [Box(50.0, 51.0, -20.0, -19.995, 1.0), Box(50.0, 50.5, 1.0, 1.4, 100.0)]


@needs_mask
@pytest.mark.parametrize("box", NARROW_BOXES, ids=["one-column", "cells-larger-than-the-box"])
def test_a_map_of_one_column_is_cached_in_a_file_the_simulator_reads(cache_home, box):
    from kalvora_tools.places.maps import read_map_file

    built = coastline.build(box)
    assert built.grid.cols == 1
    expected = coastline.build_grid(box)
    np.testing.assert_array_equal(read_map_file(built.file), expected)
    # and the second build takes it from the cache as it is
    np.testing.assert_array_equal(coastline.build(box).load(), expected)


@needs_mask
def test_a_cached_file_in_the_unreadable_old_one_column_layout_is_replaced(cache_home):
    from kalvora_tools.places.maps import read_map_file

    box = NARROW_BOXES[0]
    rows = GeoGrid.of(box).rows
    file = coastline.cache_dir() / f"{box.key()}.csv"
    file.parent.mkdir(parents=True)
    file.write_text("1\n" * rows)  # one value per line: no separator for the map reader to find
    built = coastline.build(box)
    np.testing.assert_array_equal(read_map_file(built.file), coastline.build_grid(box))


def _scramble(file: Path) -> None:
    """Swaps the first land and the first water cell of a map file: same length, other cells."""
    data = bytearray(file.read_bytes())
    land, water = data.index(b"0"), data.index(b"1")
    data[land], data[water] = data[water], data[land]
    file.write_bytes(bytes(data))


def _sparse(file: Path) -> None:
    with open(file, "wb") as handle:
        handle.truncate(20 * 10**9)  # 20 GB, no block on disk


@needs_mask
@pytest.mark.parametrize(("damage", "said"), [(_scramble, "does not match its digest"), (_sparse, "20,000,000,000 bytes")],
                         ids=["scrambled-cells", "sparse-20GB"])
def test_a_damaged_cache_file_is_refused_and_built_again(cache_home, capsys, damage, said):
    box = Box(50.7, 51.3, 1.0, 2.0, 2.0)
    good = coastline.build(box).load()
    assert 0 < good.sum() < good.size
    file = coastline.cache_dir() / f"{box.key()}.csv"
    damage(file)
    again = coastline.build(box)
    np.testing.assert_array_equal(again.load(), good)
    assert file.stat().st_size < 10**6
    assert said in capsys.readouterr().err
    # the replaced file is trusted again, silently
    np.testing.assert_array_equal(coastline.build(box).load(), good)
    assert capsys.readouterr().err == ""


@needs_mask
def test_an_unwritable_cache_folder_builds_without_caching_and_says_so_once(tmp_path, monkeypatch, capsys):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker / "cache"))  # below a file: no folder can be made there
    monkeypatch.setattr(coastline, "_NOTES_SHOWN", set())
    monkeypatch.setattr(coastline, "_UNCACHED", {})
    box = Box(50.7, 51.3, 1.0, 2.0, 2.0)
    first = coastline.build(box)
    assert first.file.is_file() and not first.file.is_relative_to(blocker)
    np.testing.assert_array_equal(first.load(), coastline.build_grid(box))
    # a run asks for its map several times: the mask is read once per process
    monkeypatch.setattr(coastline, "read_mask_windows", _no_mask)
    assert coastline.build(box) == first
    assert capsys.readouterr().err.count("building them without a cache") == 1


@needs_mask
def test_a_bbox_run_goes_ahead_when_the_cache_cannot_be_written(tmp_path, monkeypatch, capfd):
    from kalvora_tools.cli import main as cli

    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker / "cache"))
    monkeypatch.setattr(coastline, "_NOTES_SHOWN", set())
    monkeypatch.setattr(coastline, "_UNCACHED", {})
    code = cli.main(["--bbox", "50.7,51.3,1.0,2.0", "--cell-km", "2", "--source-deg", "51.0,1.45", "--steps", "2",
                     "--out", str(tmp_path / "out"), "--no-png", "--no-gif", "-q", "--format", "npz"])
    err = capfd.readouterr().err
    assert code == 0, err
    assert err.count("building them without a cache") == 1 and "error" not in err


@pytest.mark.parametrize(("value", "expected"), [("", None), ("relative/cache", None), ("/abs/cache", "/abs/cache")])
def test_cache_folder_follows_xdg(monkeypatch, value, expected):
    monkeypatch.setenv("XDG_CACHE_HOME", value)
    base = Path(expected) if expected else Path.home() / ".cache"
    assert coastline.cache_dir() == base / "kalvora" / "geo"


@needs_mask
def test_a_build_matches_the_shipped_region_and_shows_north_up(cache_home):
    dover = regions.REGIONS["dover-strait"].box
    built = coastline.build(dover).load()
    np.testing.assert_array_equal(built, regions.region("dover-strait").load())
    # Kent fills the north-west corner and France the south-east; the North Sea opens to the north-east
    # and the Channel to the south-west. A map flipped or transposed gets at least two corners wrong.
    corners = {"nw": built[:10, :10], "se": built[-10:, -10:], "ne": built[:10, -10:], "sw": built[-10:, :10]}
    assert corners["nw"].mean() == 0 and corners["se"].mean() == 0
    assert corners["ne"].mean() == 1 and corners["sw"].mean() == 1


@needs_mask
def test_threshold_moves_the_coastline_one_way(cache_home):
    maps = [coastline.build(Box(50.7, 51.3, 1.0, 2.0, 2.0, t)).load() for t in (0.25, 0.5, 1.0)]
    # a lower threshold makes land of every cell a higher one does, and more
    assert np.all(maps[0] <= maps[1]) and np.all(maps[1] <= maps[2])
    assert maps[0].sum() < maps[1].sum() < maps[2].sum()


@needs_mask
def test_a_build_never_holds_the_whole_mask(cache_home):
    imported_before = "global_land_mask.globe" in sys.modules
    tracemalloc.start()
    try:
        geo_map = coastline.build(Box(-34.5, -33.5, 17.8, 18.9, 1.0), cache=False)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    geo_map.file.unlink()
    # the whole mask unpacked is 933 MB; a build keeps only the box's part and one block of rows
    assert peak < 50e6
    # importing the mask's own package would unpack and keep the whole mask
    assert imported_before or "global_land_mask.globe" not in sys.modules


def test_missing_mask_package_names_the_extra(monkeypatch, cache_home):
    import importlib.util

    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "global_land_mask" else real(name, *a))
    with pytest.raises(GeoError, match=r"kalvora\[geo\]"):
        coastline.build(Box(50.7, 51.3, 1.0, 2.0, 2.0))
    # a named region needs no mask
    assert regions.region("dover-strait").load().shape == regions.region("dover-strait").grid.shape


# -- sources in degrees ----------------------------------------------------------------------------


def test_sources_in_degrees_become_their_cells():
    dover = regions.region("dover-strait")
    water = dover.load()
    assert source_cells(dover, water, [(51.0, 1.45), (51.117, 1.325)]) == [(66, 63), (40, 45)]


@pytest.mark.parametrize(("point", "message"), [
    ((50.85, 1.70), r"source 50.85,1.7 is on land; the nearest water cell is \(\d+, \d+\) at 5\d\.\d{4},1\.\d{4}"),
    ((52.0, 1.5), r"source 52,1.5 lies outside the map \(latitudes 50\.70\d+\.\.51\.29\d+, longitudes 0\.99\d+\.\.2\.00\d+\)"),
])
def test_bad_sources_in_degrees_name_the_nearest_water(point, message):
    dover = regions.region("dover-strait")
    water = dover.load()
    with pytest.raises(GeoError, match=message) as caught:
        source_cells(dover, water, [point])
    # the cell it names is water, and no water cell is nearer to the point
    x, y = map(int, str(caught.value).split("cell is (")[1].split(")")[0].split(","))
    assert water[x, y] == 1
    lat_c, lon_c = dover.grid.centre
    px = dover.grid.rows / 2 - (point[0] - lat_c) / dover.grid.dlat
    py = dover.grid.cols / 2 + (point[1] - lon_c) / dover.grid.dlon
    xs, ys = np.nonzero(water)
    distances = (xs + 0.5 - px) ** 2 + (ys + 0.5 - py) ** 2
    assert (x + 0.5 - px) ** 2 + (y + 0.5 - py) ** 2 == distances.min()


@pytest.mark.parametrize(("text", "message"), [
    ("51.0", "expected 2 numbers"),
    ("51.0,1.5,3", "expected 2 numbers"),
    ("north,east", "expected 2 numbers"),
    ("nan,1.5", "finite"),
    ("95,1.5", "latitude 95 is outside"),
    ("51,200", "longitude 200 is outside"),
])
def test_bad_points_in_degrees(text, message):
    with pytest.raises(GeoError, match=message):
        parse_lat_lon(text)


def test_parse_box_and_negative_coordinates():
    box = parse_box("-34.5,-33.5,17.8,18.9", cell_km=1.0)
    assert (box.lat_min, box.lat_max, box.lon_min, box.lon_max) == (-34.5, -33.5, 17.8, 18.9)
    assert parse_lat_lon("-33.9,18.4") == (-33.9, 18.4)
    with pytest.raises(GeoError, match="expected 4 numbers"):
        parse_box("1,2,3")


@pytest.mark.parametrize(("value", "message"), [
    ("atlantis", "unknown region 'atlantis'"),
    (5, "must be a name or a table"),
    ({"lat": [50.7, 51.3], "lon": [1.0, 2.0]}, "needs cell_km"),
    ({"lat": [50.7], "lon": [1.0, 2.0], "cell_km": 1.0}, "region lat must be a pair"),
    ({"lat": [50.7, 51.3], "lon": [1.0, 2.0], "cell_km": 1.0, "cell": 2}, "unknown region key 'cell'"),
    ({"lat": [50.7, 51.3], "lon": [2.0, 1.0], "cell_km": 1.0}, "antimeridian"),
])
def test_bad_region_values(value, message):
    with pytest.raises(GeoError, match=message):
        regions.parse_region(value)


def test_region_table_round_trips():
    box = regions.parse_region({"lat": [50.7, 51.3], "lon": [1.0, 2.0], "cell_km": 1, "threshold": 0.4})
    assert box == Box(50.7, 51.3, 1.0, 2.0, 1.0, 0.4)
    assert regions.parse_region(box.to_dict()) == box


def test_map_files_read_by_layout_equal_the_map_reader(tmp_path):
    from kalvora_tools.places.maps import read_map_file

    dover = regions.region("dover-strait")
    expected = read_map_file(dover.file)
    np.testing.assert_array_equal(dover.load(), expected)
    # a checkout with CR LF line ends, or a hand-edited file, goes through the general reader
    crlf = tmp_path / "crlf.csv"
    crlf.write_bytes(dover.file.read_bytes().replace(b"\n", b"\r\n"))
    np.testing.assert_array_equal(GeoMap(dover.grid, crlf).load(), expected)
    odd = tmp_path / "odd.csv"
    odd.write_bytes(b"2" + dover.file.read_bytes()[1:])
    assert GeoMap(dover.grid, odd).load()[0, 0] == 2
