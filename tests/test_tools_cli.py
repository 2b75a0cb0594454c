"""kalvora-run: the files a run leaves, their shapes and attributes, repeatability, and bad input."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

from helpers import run_cli
from kalvora_tools.cli import main as cli
from kalvora_tools.outputs import netcdf
from kalvora_tools.places import maps
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario

xr = pytest.importorskip("xarray")
Image = pytest.importorskip("PIL.Image")

SMALL = ["--map", "cove", "--steps", "12", "--every", "5", "--seed", "9", "--flow", "4"]
KEPT = [0, 5, 10, 12]


@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("run")
    assert cli.main([*SMALL, "--out", str(out), "--quiet"]) == 0
    return out


def test_run_writes_png_gif_and_netcdf(small_run):
    assert sorted(p.name for p in small_run.iterdir()) == ["cove.gif", "cove.nc", "cove.png"]
    grid = maps.load("cove")
    with xr.open_dataset(small_run / "cove.nc") as ds:
        assert ds["density"].dims == ("time", "x", "y")
        assert ds["density"].shape == (len(KEPT), *grid.shape)
        assert ds["kept_step"].values.tolist() == KEPT
        assert ds["particle_count"].attrs["sample_dimension"] == "obs"
        assert int(ds["particle_count"].sum()) == ds.sizes["obs"] == ds["particle_x"].size
        assert ds["particles_alive"].shape == (13,)
        assert ds["particles_alive"].values[KEPT].tolist() == ds["particle_count"].values.tolist()
        assert np.array_equal(ds["land_mask"].values, (grid != 1).astype(np.int8))
        assert ds["land_mask"].attrs["flag_meanings"] == "water land"
        for name in ("density", "particle_x", "current_x", "wind_x"):
            assert {"long_name", "units"} <= set(ds[name].attrs), name
        attrs = ds.attrs
        assert attrs["Conventions"] == "CF-1.8"
        assert (attrs["map_name"], attrs["random_seed"], attrs["steps"], attrs["every"]) == ("cove", 9, 12, 5)
        assert (attrs["dt"], attrs["flow"], attrs["number_of_sources"], attrs["triangular"]) == (10.0, 4.0, 3, 0)
        # the file says how it was made: its scenario text rebuilds the scenario
        assert Scenario.from_toml(attrs["scenario"]).keywords() == Scenario(
            map="cove", seed=9, steps=12, flow=4.0).keywords()
        sources = [tuple(map(int, p.split(","))) for p in attrs["sources"].split(";")]
        assert sources == list(zip(ds["source_x"].values.tolist(), ds["source_y"].values.tolist()))
    with Image.open(small_run / "cove.gif") as gif:
        assert gif.n_frames == len(KEPT)
        assert gif.size == (400, 20 + 400 + 34)  # 4 pixels per cell on a 100 x 100 map, a caption and a colour bar
    with Image.open(small_run / "cove.png") as png:
        assert png.format == "PNG" and png.size[0] > 300


def test_same_seed_gives_identical_data_files(small_run, tmp_path):
    assert cli.main([*SMALL, "--out", str(tmp_path), "--quiet", "--no-png", "--no-gif"]) == 0
    assert (tmp_path / "cove.nc").read_bytes() == (small_run / "cove.nc").read_bytes()
    other = tmp_path / "other"
    assert cli.main([*SMALL, "--seed", "10", "--out", str(other), "-q", "--no-png", "--no-gif"]) == 0
    with xr.open_dataset(other / "cove.nc") as a, xr.open_dataset(small_run / "cove.nc") as b:
        assert not np.array_equal(a["wind_x"].values, b["wind_x"].values)


def test_npz_holds_the_same_data_and_repeats(small_run, tmp_path):
    for folder in ("a", "b"):
        args = [*SMALL, "--out", str(tmp_path / folder), "-q", "--no-png", "--no-gif", "--format", "npz"]
        assert cli.main(args) == 0
    assert (tmp_path / "a" / "cove.npz").read_bytes() == (tmp_path / "b" / "cove.npz").read_bytes()
    with np.load(tmp_path / "a" / "cove.npz") as npz, xr.open_dataset(small_run / "cove.nc") as ds:
        for name in ("density", "particle_count", "particle_x", "particles_alive", "land_mask", "current_y"):
            assert np.array_equal(npz[name], ds[name].values, equal_nan=True), name
        assert str(npz["attr_map_name"]) == "cove" and int(npz["attr_random_seed"]) == 9


def test_without_xarray_the_data_file_is_npz(tmp_path, monkeypatch):
    monkeypatch.setattr(netcdf, "netcdf_available", lambda: False)
    assert cli.main([*SMALL, "--out", str(tmp_path), "-q", "--no-png", "--no-gif"]) == 0
    assert [p.name for p in tmp_path.iterdir()] == ["cove.npz"]


def test_progress_bar_on_stderr_and_summary_on_stdout(tmp_path, capfd):
    code, out, err = run_cli([*SMALL, "--out", tmp_path, "--no-png", "--no-gif"], capfd)
    assert code == 0
    assert "12/12" in err and "step" in err
    assert "writing cove.nc" in err and "(1/1 written)" in err
    lines = out.splitlines()
    assert lines[0].startswith("cove (100 x 100), seed 9, 12 steps, 4 frames kept (every 5)")
    assert lines[1].startswith("particles: ")
    assert lines[-1] == f"wrote: {tmp_path / 'cove.nc'}"


def test_saved_config_reproduces_the_run(small_run, tmp_path):
    config = tmp_path / "scenario.toml"
    assert cli.main([*SMALL, "--out", str(tmp_path / "a"), "-q", "--no-png", "--no-gif", "--save-config",
                     str(config)]) == 0
    assert cli.main(["--config", str(config), "--every", "5", "--out", str(tmp_path / "b"), "-q", "--no-png",
                     "--no-gif"]) == 0
    assert (tmp_path / "b" / "cove.nc").read_bytes() == (small_run / "cove.nc").read_bytes()


def test_options_override_the_config_file(tmp_path):
    config = tmp_path / "scenario.toml"
    config.write_text('map = "cove"\nsteps = 50\nseed = 1\ndt = 2.0\n')
    parsed = cli.build_parser().parse_args(["--config", str(config), "--steps", "3", "--kw", "0.1"])
    scenario = cli.scenario_from_args(parsed)
    assert (scenario.steps, scenario.seed, scenario.dt, scenario.kw) == (3, 1, 2.0, 0.1)


def test_random_seed_is_drawn_and_reported(tmp_path, capfd):
    code, out, _ = run_cli(["--map", "cove", "--steps", "1", "--seed", "random", "--out", tmp_path,
                            "--no-png", "--no-gif", "--format", "npz"], capfd)
    assert code == 0
    seed = int(out.split("seed ")[1].split(",")[0])
    with np.load(tmp_path / "cove.npz") as npz:
        assert int(npz["attr_random_seed"]) == seed
    assert "no seed specified" not in out


def test_another_map_without_sources_places_them_at_random():
    scenario = cli.scenario_from_args(cli.build_parser().parse_args(["--map", "strait"]))
    assert scenario.sources is None and scenario.sources_count == 3


@pytest.fixture
def bad_files(write_map, tmp_path):
    write_map("x,y,z\n1,1,1\n", name="header.csv")
    write_map("1,1,1\n1,1,1,1\n", name="long_row.csv")
    (tmp_path / "bad.toml").write_text("colour = 1\n")
    return tmp_path


LAND_CELL = tuple(int(c) for c in np.argwhere(maps.load("cove") == 0)[0])

BAD_INPUT = [
    (["--map", "atlantis"], "unknown map 'atlantis': not a built-in map (bay, strait"),
    (["--map", "{tmp}/missing.csv"], "map file '{tmp}/missing.csv' does not exist"),
    (["--map", "{tmp}"], "is a folder, not a regular file"),
    (["--map", "{tmp}/header.csv"], "Could not recognise delimiter in map"),
    (["--map", "{tmp}/long_row.csv"], "long_row.csv': a row holds more values than the first row"),
    (["--source", "500,20"], "source point 500,20 is outside the map (x from 0 to 179, y from 0 to 179)"),
    (["--source", "{land}"], "source point {land} is on land"),
    (["--source=-1,5"], "source point -1,5 is outside the map (x from 0 to 179, y from 0 to 179)"),
    (["--map", "cove", "--source", "3,100"], "source point 3,100 is outside the map (x from 0 to 99, y from 0 to 99)"),
    (["--source", "70,90", "--number-of-sources", "2"], "bad source points shape 1x2 when it should be 2x2"),
    (["--source", "7"], "bad source '7': expected X,Y with two integers"),
    (["--dt", "fast"], "argument --dt: dt 'fast' is not a duration"),
    (["--gamma", "nan"], "argument --gamma: not a finite number: 'nan'"),
    (["--steps", "-1"], "argument --steps: -1 is outside 0..2147483647"),
    (["--seed", "4294967296"], "argument --seed: 4294967296 is outside 0..2147483647"),
    (["--number-of-sources", "2.5"], "argument --number-of-sources: not an integer: '2.5'"),
    (["--max-contamination-value", "0"], "argument --max-contamination-value: 0 is outside"),
    (["--config", "{tmp}/nowhere.toml"], "scenario '{tmp}/nowhere.toml' does not exist"),
    (["--config", "{tmp}/bad.toml"], "bad.toml': unknown scenario key 'colour'"),
    (["--colour", "red"], "unrecognized arguments: --colour red"),
]


@pytest.mark.parametrize("args, message", BAD_INPUT, ids=[" ".join(a) for a, _ in BAD_INPUT])
def test_bad_input_exits_2_with_one_line(bad_files, capfd, args, message):
    fill = {"tmp": str(bad_files), "land": f"{LAND_CELL[0]},{LAND_CELL[1]}"}
    out_dir = bad_files / "out"
    code, out, err = run_cli([a.format(**fill) for a in args] + ["--out", out_dir], capfd)
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("kalvora-run: error: ")
    assert message.format(**fill) in err
    assert out == "", "the simulator's own copy of the message is held back"
    assert not out_dir.exists(), "nothing is written for bad input"


def test_a_failed_write_leaves_no_file_under_the_final_name(tmp_path):
    target = tmp_path / "data.bin"
    with pytest.raises(RuntimeError), netcdf.atomic_path(target) as tmp:
        tmp.write_bytes(b"half")
        raise RuntimeError("disk full")
    assert list(tmp_path.iterdir()) == []


def test_module_entry_point_runs_outside_the_test_process(tmp_path):
    done = subprocess.run([sys.executable, "-m", "kalvora_tools", "--list-maps"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.split()[0] == "bay"
    bad = subprocess.run([sys.executable, "-m", "kalvora_tools", "--source", "500,20", "--out", str(tmp_path)],
                         capture_output=True, text=True)
    assert bad.returncode == 2
    assert bad.stderr == "kalvora-run: error: source point 500,20 is outside the map (x from 0 to 179, y from 0 to 179)\n"
    assert bad.stdout == ""


ROUND_TRIPS = [
    # (map given as, folder run from, where the scenario is saved)
    ("base.csv", "work", "o/s.toml"),
    ("base.csv", "work", "s.toml"),
    ("../maps/base.csv", "work", "o/s.toml"),
    ("cove", "work", "o/s.toml"),
]


@pytest.mark.parametrize("map_arg, run_from, saved", ROUND_TRIPS, ids=["subfolder", "beside", "dotdot", "builtin"])
def test_saved_scenario_reproduces_the_run_from_any_folder(tmp_path, monkeypatch, map_arg, run_from, saved):
    for folder in ("work", "maps", "elsewhere"):
        (tmp_path / folder).mkdir()
    (tmp_path / "work" / "base.csv").write_text(maps.path("cove").read_text())
    (tmp_path / "maps" / "base.csv").write_text(maps.path("cove").read_text())
    monkeypatch.chdir(tmp_path / run_from)
    common = ["-q", "--no-png", "--no-gif", "--every", "3", "--format", "npz"]
    assert cli.main(["--map", map_arg, "--steps", "7", "--seed", "5", "--out", "o", "--save-config", saved,
                     *common]) == 0
    first = next((tmp_path / run_from / "o").glob("*.npz")).read_bytes()
    config = tmp_path / run_from / saved

    monkeypatch.chdir(tmp_path / "elsewhere")
    assert cli.main(["--config", str(config), "--out", "again", *common]) == 0
    assert next((tmp_path / "elsewhere" / "again").glob("*.npz")).read_bytes() == first

    # the scenario stored in the data file loads from anywhere too
    with np.load(next((tmp_path / "elsewhere" / "again").glob("*.npz"))) as data:
        stored = Scenario.from_toml(str(data["attr_scenario"]))
    record = run(stored, every=3)
    with np.load(next((tmp_path / "elsewhere" / "again").glob("*.npz"))) as data:
        # the file holds NaN on land, the record the simulator's 0
        assert np.array_equal(np.where(record.grid == 1, record.density, np.nan), data["density"], equal_nan=True)


OVERRIDES = [
    ('number_of_sources = 6\nmap = "bay"\n', ["--map", "cove"], {"sources_count": 6, "map": "cove"}),
    ('number_of_sources = 6\n', ["--steps", "3"], {"sources_count": 6, "steps": 3}),
    ("sources = [[30, 80], [50, 90]]\nmap = \"cove\"\n", ["--map", "strait"], {"sources_count": 2, "sources": None}),
    ("sources = [[30, 80], [50, 90]]\nmap = \"{tmp}/base.csv\"\n", ["--map", "{tmp}/./base.csv"],
     {"sources": [(30, 80), (50, 90)]}),
    ("dt = 2.0\nkw = 0.3\n", ["--kw", "0.1"], {"dt": 2.0, "kw": 0.1}),
    ("seed = 4\nsteps = 50\n", ["--dt", "1.5"], {"seed": 4, "steps": 50, "dt": 1.5}),
]


@pytest.mark.parametrize("text, args, expected", OVERRIDES, ids=["n6-map", "n6-steps", "sources-map", "same-file",
                                                                 "dt-kw", "seed-steps"])
def test_an_option_overrides_only_itself(tmp_path, text, args, expected):
    (tmp_path / "base.csv").write_text(maps.path("cove").read_text())
    config = tmp_path / "n.toml"
    config.write_text(text.format(tmp=tmp_path))
    parsed = cli.build_parser().parse_args(["--config", str(config), *(a.format(tmp=tmp_path) for a in args)])
    scenario = cli.scenario_from_args(parsed)
    for name, value in expected.items():
        assert getattr(scenario, name) == value, name
