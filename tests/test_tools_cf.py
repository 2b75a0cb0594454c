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


PLACES = {"grid": ["--map", "cove"], "region": ["--region", "dover-strait", "--source-deg", "51.0,1.45"]}
START = "2026-03-01T06:00Z"


@pytest.fixture(scope="module")
def ensemble_files(tmp_path_factory) -> dict[str, Path]:
    files = {}
    for kind, place in PLACES.items():
        out = tmp_path_factory.mktemp(f"cf-ensemble-{kind}")
        args = [*place, "--steps", "6", "--members", "3", "--executor", "serial", "--out", out, "-q", "--no-png",
                "--no-gif"]
        assert cli.main([str(a) for a in args]) == 0
        (files[kind],) = out.glob("*-ensemble.nc")
    return files


@pytest.fixture(scope="module")
def dated_files(tmp_path_factory) -> dict[str, Path]:
    """Each file type from a run with a real start, whose time is a CF time: "run-grid" ... "ensemble-region"."""
    files = {}
    for what in ("run", "ensemble"):
        for where, place in PLACES.items():
            out = tmp_path_factory.mktemp(f"cf-dated-{what}-{where}")
            members = ["--members", "3", "--executor", "serial"] if what == "ensemble" else ["--seed", "2"]
            args = [*place, *members, "--steps", STEPS, "--every", EVERY, "--dt", "600", "--start", START, "--out", out,
                    "-q", "--no-png", "--no-gif"]
            assert cli.main([str(a) for a in args]) == 0
            (files[f"{what}-{where}"],) = out.glob("*.nc")
    return files


def undated_file(request, kind: str) -> Path:
    what, where = kind.split("-")
    if what == "run":
        return request.getfixturevalue("data_file" if where == "grid" else "region_file")
    return request.getfixturevalue("ensemble_files")[where]


def cf_report(file: Path, tmp_path: Path) -> dict:
    checker = shutil.which("compliance-checker", path=str(Path(sys.executable).parent)) or "compliance-checker"
    report = tmp_path / "report.json"
    subprocess.run([checker, "--test", "cf:1.8", "--format", "json", "--output", str(report), str(file)],
                   capture_output=True, check=False)
    return json.loads(report.read_text())["cf:1.8"]


# A grid map's rows and columns are no latitude or longitude, so the checker cannot tell them apart from
# other dimensions and recommends putting them left of time: the one remark a grid layout keeps.
GRID_ORDER = "§2.4 Dimensions"
# CF knows no time coordinate without a reference date, and a run without a real start has none to give:
# the checker says so of its time variables' units, and of those only.
UNDATED = {"§3.1 Units", "§4.4 Time Coordinate"}
TIME_VARIABLES = {"time", "particle_time"}
KINDS = ["run-grid", "run-region", "ensemble-grid", "ensemble-region"]


@pytest.mark.parametrize("dated", [False, True], ids=["undated", "dated"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_cf_checker_remarks_only_on_the_time_of_a_run_without_a_start(request, kind, dated, tmp_path):
    file = request.getfixturevalue("dated_files")[kind] if dated else undated_file(request, kind)
    result = cf_report(file, tmp_path)
    remarks = {p["name"]: p["msgs"] for level in ("high_priorities", "medium_priorities") for p in result[level]
               if p["msgs"]}
    if kind.endswith("grid"):
        remarks.pop(GRID_ORDER, None)
    if dated:
        assert remarks == {}
    else:
        assert set(remarks) == UNDATED
        named = {msg.split()[0] for msgs in remarks.values() for msg in msgs}
        assert "time" in named and named <= TIME_VARIABLES, remarks
    assert result["scored_points"] > 0


def test_time_is_model_time_and_the_steps_are_kept_beside_it(data_file):
    kept = [0, 5, 10, 12]
    with xr.open_dataset(data_file) as ds:
        time = ds["time"]
        assert time.attrs["standard_name"] == "time" and time.attrs["axis"] == "T"
        assert "_FillValue" not in time.encoding
        assert time.values.tolist() == [k * DT for k in kept]
        assert ds["elapsed_time"].attrs["units"] == "s" and ds["elapsed_time"].dims == ("time",)
        assert ds["elapsed_time"].values.tolist() == [k * DT for k in kept]
        assert ds["kept_step"].values.tolist() == kept
        assert ds["kept_step"].dims == ("time",)
        # the particles alive are a series on the kept frames' time, not on a dimension of their own
        assert ds["particles_alive"].dims == ("time",) and "step" not in ds.dims
        assert ds["particles_alive"].values[0] >= 1
        assert float(ds.density.isel(time=-1)["elapsed_time"]) == kept[-1] * DT


def _time_attributes(file: Path) -> dict[str, dict]:
    with xr.open_dataset(file, decode_times=False) as ds:
        return {name: {**ds[name].attrs, **({"_FillValue": 0} if "_FillValue" in ds[name].encoding else {})}
                for name in ("time", "particle_time", "first_stranding_time") if name in ds.variables}


@pytest.mark.parametrize("kind", KINDS)
def test_a_run_without_a_start_counts_seconds_since_the_release_and_names_no_date(request, kind):
    file = undated_file(request, kind)
    attributes = _time_attributes(file)
    assert attributes["time"]["long_name"] == "time since the release"
    for name, attrs in attributes.items():
        assert attrs["units"] == "s" and "calendar" not in attrs, name
        assert "since the release" in attrs["long_name"], name
    for name in ("time", "particle_time"):  # coordinates, which CF allows no fill value
        assert "_FillValue" not in attributes.get(name, {}), name
    assert {"time", "first_stranding_time"} <= set(attributes)
    with xr.open_dataset(file, decode_times=False) as ds:
        said = [str(v) for v in ds.attrs.values()] + [str(v) for var in ds.variables.values() for v in var.attrs.values()]
    assert [text for text in said if "1970" in text or "since 19" in text] == []


@pytest.mark.parametrize("kind", KINDS)
def test_a_dated_run_keeps_cf_times_from_its_start(dated_files, kind):
    for name, attrs in _time_attributes(dated_files[kind]).items():
        assert attrs["units"] == "seconds since 2026-03-01 06:00:00", name
        assert attrs["calendar"] == "proleptic_gregorian", name


# Opened as a user would (times decoded, the default) with every warning an error, and with cftime out of
# xarray's reach (netCDF4 itself needs it, so it is loaded first): an undated file's times stay numbers, the
# seconds since the release; a dated file's are dates that xarray decodes on its own. Durations decoded
# too, as older xarray did by default: units of "seconds" would then be read as timedeltas, "s" are not.
OPEN_BOTH = """
import itertools, sys, warnings
import netCDF4
sys.modules["cftime"] = None
warnings.simplefilter("error")
import numpy as np, xarray as xr
for (kind, file), durations in itertools.product(FILES, (None, True)):
    with xr.open_dataset(file, decode_times=True, decode_timedelta=durations) as ds:
        time, elapsed = ds["time"].values, ds["elapsed_time"].values
        if kind == "undated":
            assert time.dtype == np.float64 and np.array_equal(time, elapsed), (file, time)
            assert ds["first_stranding_time"].dtype == np.float64, file
        else:
            assert np.issubdtype(time.dtype, np.datetime64), (file, time.dtype)
            seconds = (time - np.datetime64("2026-03-01T06:00:00")) / np.timedelta64(1, "s")
            assert np.array_equal(seconds, elapsed), (file, seconds)
print("opened", 2 * len(FILES))
"""


def test_both_encodings_open_decoded_without_cftime_or_a_warning(request, dated_files):
    files = [("undated", str(undated_file(request, kind))) for kind in KINDS]
    files += [("dated", str(dated_files[kind])) for kind in KINDS]
    done = subprocess.run([sys.executable, "-c", f"FILES = {files!r}\n" + OPEN_BOTH], capture_output=True, text=True,
                          check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["opened", str(2 * len(files))]


def test_a_plot_of_an_undated_run_is_titled_in_seconds(data_file, dated_files):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    titles = []
    for file in (data_file, dated_files["run-grid"]):
        with xr.open_dataset(file) as ds:
            figure = plt.figure()
            ds.density.isel(time=-1).plot()
            titles.append(figure.axes[0].get_title())
            plt.close(figure)
    undated, dated = titles
    assert f"time = {STEPS * DT} [s]" in undated and "1970" not in undated and "since" not in undated
    assert "2026-03-01" in dated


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
