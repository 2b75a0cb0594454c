"""kalvora-run --members: the files an ensemble leaves, the [ensemble] table of a scenario file, and bad input."""

from __future__ import annotations

import pytest

from helpers import run_cli
from kalvora_tools.cli import main as cli

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")
Image = pytest.importorskip("PIL.Image")

BASE = ["--map", "cove", "--source", "50,50", "--steps", "12", "--every", "4", "--flow", "6"]
ENSEMBLE = [*BASE, "--members", "4", "--perturb", "kw=0.4:0.6", "--source-jitter", "2", "-q"]


@pytest.fixture(scope="module")
def serial_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("ensemble")
    assert cli.main([*ENSEMBLE, "--executor", "serial", "--out", str(out), "--save-config", str(out / "saved.toml")]) == 0
    return out


def test_members_write_png_gif_and_netcdf(serial_run):
    names = sorted(p.name for p in serial_run.iterdir())
    assert names == ["cove-ensemble.gif", "cove-ensemble.nc", "cove-ensemble.png", "saved.toml"]
    with xr.open_dataset(serial_run / "cove-ensemble.nc") as ds:
        assert ds.sizes["realization"] == 4 and ds["kept_step"].values.tolist() == [0, 4, 8, 12]
        assert ds.attrs["ensemble_perturb"] == "kw=0.4:0.6" and ds.attrs["ensemble_source_jitter"] == 2
        assert ((ds["member_kw"] >= 0.4) & (ds["member_kw"] <= 0.6)).all()
    with Image.open(serial_run / "cove-ensemble.gif") as gif:
        assert gif.n_frames == 4


def test_threads_and_the_saved_scenario_give_the_same_file(serial_run, tmp_path, capfd):
    code, _, err = run_cli([*ENSEMBLE, "--executor", "threads", "--out", tmp_path / "threads", "--no-png", "--no-gif"], capfd)
    assert code == 0, err
    assert (tmp_path / "threads" / "cove-ensemble.nc").read_bytes() == (serial_run / "cove-ensemble.nc").read_bytes()
    saved = (serial_run / "saved.toml").read_text()
    assert "[ensemble]" in saved and "members = 4" in saved and "perturb = { kw = [0.4, 0.6] }" in saved
    replay = ["--config", serial_run / "saved.toml", "--every", "4", "--out", tmp_path / "again", "-q", "--no-gif"]
    code, _, err = run_cli(replay, capfd)
    assert code == 0, err
    assert (tmp_path / "again" / "cove-ensemble.nc").read_bytes() == (serial_run / "cove-ensemble.nc").read_bytes()


def test_the_ensemble_table_and_options_that_override_it(tmp_path, capfd):
    config = tmp_path / "spill.toml"
    config.write_text(
        'map = "cove"\nsteps = 6\nsources = [[50, 50]]\n\n[ensemble]\nmembers = 3\nbase_seed = 4\n'
        'perturb = { gamma = [0.5, 1.0] }\nexecutor = "serial"\nthresholds = [0.3]\npercentiles = [50]\nbins = 4\n'
    )
    code, out, err = run_cli(["--config", config, "--out", tmp_path, "--members", "2", "--no-png", "--no-gif"], capfd)
    assert code == 0, err
    assert "2 members (base seed 4)" in out and "ran on serial" in out
    with xr.open_dataset(tmp_path / "cove-ensemble.nc") as ds:
        assert ds.sizes["realization"] == 2
        assert ds["threshold"].values.tolist() == [0.3] and ds["percentile"].values.tolist() == [50.0]
        assert ds["density_percentile"].attrs["bin_width"] == 0.25
        assert ((ds["member_gamma"] >= 0.5) & (ds["member_gamma"] <= 1.0)).all()
    # without --members and without the table, the same file runs one simulation
    config.write_text('map = "cove"\nsteps = 6\nsources = [[50, 50]]\n')
    code, _, err = run_cli(["--config", config, "--out", tmp_path / "single", "-q", "--no-png", "--no-gif"], capfd)
    assert code == 0, err
    assert sorted(p.name for p in (tmp_path / "single").iterdir()) == ["cove.nc"]


@pytest.mark.parametrize(
    ("args", "table", "message"),
    [
        (["--members", "0"], None, "--members: 0 is outside 1..1000000"),
        (["--members", "many"], None, "--members: not an integer"),
        (["--members", "2", "--perturb", "kw=0.6:0.4"], None, "LOW is above HIGH"),
        (["--members", "2", "--perturb", "dt=1:2"], None, "cannot perturb 'dt'"),
        (["--members", "2", "--perturb", "kw"], None, "expected NAME=LOW:HIGH"),
        (["--members", "2", "--source-jitter", "-1"], None, "--source-jitter: -1 is outside"),
        (["--members", "2", "--executor", "gpu"], None, "--executor: invalid choice: 'gpu'"),
        (["--members", "2", "--workers", "1025"], None, "--workers: 1025 is outside 1..1024"),
        (["--members", "2", "--seed", "4"], None, "--seed is for a single run"),
        (["--members", "2", "--format", "npz"], None, "written as NetCDF"),
        (["--members", "2", "--source", "500,2"], None, "source point 500,2 is outside the map"),
        (["--map", "strait", "--members", "2", "--source-jitter", "2"], None, "source_jitter needs the scenario's sources"),
        ([], "members = 'x'", "ensemble members must be an integer"),
        ([], "member = 3", "unknown ensemble key 'member'"),
        ([], 'members = 2\nexecutor = "gpu"', "unknown executor 'gpu'"),
        ([], "members = 2\nworkers = 100000", "ensemble workers must be from 1 to 1024, not 100000"),
        ([], "members = 2\nperturb = { kw = [1] }", "ensemble perturb kw must be a [low, high] pair"),
        ([], "members = 2\nperturb = { kw = [0.2, 0.1] }", "low 0.2 is above high 0.1"),
        ([], "members = 2\nthresholds = [2.0]", "thresholds must be distinct fractions"),
    ],
)
def test_bad_ensemble_input_exits_2_with_one_line(tmp_path, capfd, args, table, message):
    options = ["--steps", "3", "--out", tmp_path / "out", "-q"]
    if "--map" not in args:
        options = ["--map", "cove", "--source", "50,50", *options]
    if table is not None:
        config = tmp_path / "spill.toml"
        config.write_text(f'map = "cove"\nsources = [[50, 50]]\n\n[ensemble]\n{table}\n')
        options = ["--config", config, "--steps", "3", "--out", tmp_path / "out", "-q"]
    code, out, err = run_cli([*options, *args], capfd)
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("kalvora-run: error:"), err
    assert message in err
    assert not (tmp_path / "out").exists()
