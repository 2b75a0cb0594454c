"""The NetCDF file against the CF conventions: checked by the IOOS compliance checker, plus what it means."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from kalvora_tools.cli import main as cli

xr = pytest.importorskip("xarray")
pytest.importorskip("compliance_checker")

STEPS, EVERY, DT = 12, 5, 2.5


@pytest.fixture(scope="module")
def data_file(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("cf")
    args = ["--map", "cove", "--steps", STEPS, "--every", EVERY, "--dt", DT, "--seed", 2, "--out", out, "-q",
            "--no-png", "--no-gif"]
    assert cli.main([str(a) for a in args]) == 0
    return out / "cove.nc"


@pytest.fixture(scope="module")
def region_file(tmp_path_factory) -> Path:
    """A run on a map on the globe: latitude and longitude coordinates and a grid mapping besides the grid."""
    out = tmp_path_factory.mktemp("cf-region")
    args = ["--region", "dover-strait", "--source-deg", "51.0,1.45", "--steps", "6", "--seed", "2", "--out", out, "-q",
            "--no-png", "--no-gif"]
    assert cli.main([str(a) for a in args]) == 0
    return out / "dover-strait.nc"


@pytest.fixture(scope="module")
def ensemble_files(tmp_path_factory) -> dict[str, Path]:
    files = {}
    for kind, place in (("grid", ["--map", "cove"]), ("region", ["--region", "dover-strait", "--source-deg", "51.0,1.45"])):
        out = tmp_path_factory.mktemp(f"cf-ensemble-{kind}")
        args = [*place, "--steps", "6", "--members", "3", "--executor", "serial", "--out", out, "-q", "--no-png",
                "--no-gif"]
        assert cli.main([str(a) for a in args]) == 0
        (files[kind],) = out.glob("*-ensemble.nc")
    return files


def cf_report(file: Path, tmp_path: Path) -> dict:
    checker = shutil.which("compliance-checker", path=str(Path(sys.executable).parent)) or "compliance-checker"
    report = tmp_path / "report.json"
    subprocess.run([checker, "--test", "cf:1.8", "--format", "json", "--output", str(report), str(file)],
                   capture_output=True, check=False)
    return json.loads(report.read_text())["cf:1.8"]


# A grid map's rows and columns are no latitude or longitude, so the checker cannot tell them apart from
# other dimensions and recommends putting them left of time: the one remark a grid layout keeps.
GRID_ORDER = "§2.4 Dimensions"


@pytest.mark.parametrize("kind", ["run-grid", "run-region", "ensemble-grid", "ensemble-region"])
def test_the_cf_checker_finds_no_error_or_warning(request, kind, tmp_path):
    what, where = kind.split("-")
    if what == "run":
        file = request.getfixturevalue("data_file" if where == "grid" else "region_file")
    else:
        file = request.getfixturevalue("ensemble_files")[where]
    result = cf_report(file, tmp_path)
    errors = [(p["name"], p["msgs"]) for p in result["high_priorities"] if p["msgs"]]
    warnings = [(p["name"], p["msgs"]) for p in result["medium_priorities"] if p["msgs"]]
    if where == "grid":
        warnings = [(name, msgs) for name, msgs in warnings if name != GRID_ORDER]
    assert errors == []
    assert warnings == []
    assert result["scored_points"] > 0


def test_time_is_model_time_and_the_steps_are_kept_beside_it(data_file):
    kept = [0, 5, 10, 12]
    with xr.open_dataset(data_file, decode_times=False) as ds:
        time = ds["time"]
        assert time.attrs["units"].startswith("seconds since ") and time.attrs["standard_name"] == "time"
        assert time.attrs["axis"] == "T" and "_FillValue" not in time.encoding
        assert time.values.tolist() == [k * DT for k in kept]
        assert ds["elapsed_time"].attrs["units"] == "s" and ds["elapsed_time"].dims == ("time",)
        assert ds["elapsed_time"].values.tolist() == [k * DT for k in kept]
        assert ds["kept_step"].values.tolist() == kept
        assert ds["kept_step"].dims == ("time",)
        # the particles alive are a series on the kept frames' time, not on a dimension of their own
        assert ds["particles_alive"].dims == ("time",) and "step" not in ds.dims
        assert ds["particles_alive"].values[0] >= 1
        assert float(ds.density.isel(time=-1)["elapsed_time"]) == kept[-1] * DT
    with xr.open_dataset(data_file) as decoded:  # decoded as dates, the differences are the model time
        elapsed = (decoded["time"] - decoded["time"][0]).values / np.timedelta64(1, "s")
        assert elapsed.tolist() == [k * DT for k in kept]


def test_the_ensembles_realization_says_what_it_counts(ensemble_files):
    with xr.open_dataset(ensemble_files["grid"]) as ds:
        realization = ds["realization"]
        assert realization.attrs["standard_name"] == "realization" and realization.attrs["units"] == "1"
        assert realization.values.tolist() == [0, 1, 2]
        assert ds["member_seed"].dtype == np.int32
        assert "history" in ds.attrs


def test_grid_indices_carry_no_swapped_axes_and_say_which_way_they_run(data_file):
    with xr.open_dataset(data_file) as ds:
        for name in ("x", "y"):
            assert "axis" not in ds[name].attrs and ds[name].attrs["units"] == "1"
        assert "grows downwards" in ds["x"].attrs["comment"]
        assert "grows to the right" in ds["y"].attrs["comment"]


def test_particles_are_a_ragged_array_of_points_with_their_time(data_file):
    with xr.open_dataset(data_file, decode_times=False) as ds:
        assert ds["particle_count"].attrs["sample_dimension"] == "obs"
        assert "particle_time" in ds["particle_x"].coords and "particle_time" in ds["particle_y"].coords
        expected = np.repeat(ds["time"].values, ds["particle_count"].values)
        assert np.array_equal(ds["particle_time"].values, expected)
