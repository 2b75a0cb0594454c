"""kalvora-run on a forecast: the options, real times in the files, particles in degrees, ensembles that
keep their place on the globe, and one-line refusals."""

from __future__ import annotations

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_units")

from helpers import run_cli  # noqa: E402

DOVER = ["--region", "dover-strait", "--source-deg", "51.02,1.45", "--flow", "3"]


def test_a_run_on_a_forecast_writes_real_times_and_degrees(tmp_path, forecast, capfd):
    args = [*DOVER, "--seed", "4", "--forcing", forecast, "--start", "2026-03-01T01:00+01:00", "--dt", "20min",
            "--duration", "2h", "--diffusivity", "0.5", "--wind-drift-factor", "0.02", "--out", tmp_path, "--no-gif",
            "--every", "3"]
    code, out, err = run_cli(args, capfd)
    assert code == 0, err
    assert "model time 2 h (2026-03-01T00:00:00Z to 2026-03-01T02:00:00Z)" in out
    with xr.open_dataset(tmp_path / "dover-strait.nc", decode_times=False) as ds:
        assert ds["time"].attrs["units"] == "seconds since 2026-03-01 00:00:00"
        np.testing.assert_array_equal(ds["time"].values, [0.0, 3600.0, 7200.0])
        lat, lon = ds["particle_latitude"].values, ds["particle_longitude"].values
        assert lat.size == ds["particle_x"].size
        assert ((50.7 < lat) & (lat < 51.3)).all() and ((1.0 < lon) & (lon < 2.0)).all()
        # a particle's degrees follow from its cells: row 0 is the northern edge, column 0 the western
        x, y = ds["particle_x"].values, ds["particle_y"].values
        assert np.corrcoef(x, lat)[0, 1] < -0.99 and np.corrcoef(y, lon)[0, 1] > 0.99
        assert ds.attrs["dt"] == 1200.0 and ds.attrs["kc"] == 1.0 and ds.attrs["kw"] == 0.0
        # the wind is folded into the drift field, so no simulator wind (0 with kw 0) poses as the wind
        assert "wind_x" not in ds and "wind_y" not in ds
        assert ds["current_x"].attrs["units"] == "m s-1" and "wind drift" in ds["current_x"].attrs["comment"]


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--start", "2026-03-02T00:00Z", "--steps", "3"],
         "but forcing dover.nc covers 2026-03-01T00:00:00Z to 2026-03-01T06:00:00Z"),
        (["--steps", "3", "--duration", "1h"], "give --steps or --duration, not both"),
        (["--dt", "15m"], "minutes are 'min'"),
    ],
)
def test_refusals_come_in_one_line(tmp_path, forecast, capfd, extra, message):
    code, _, err = run_cli([*DOVER, "--forcing", forecast, "--out", tmp_path, *extra], capfd)
    assert code != 0 and message in err
    assert len([line for line in err.splitlines() if line.strip()]) <= 2  # the line, and argparse's usage at most
    assert not list(tmp_path.glob("*.nc"))


def test_an_ensemble_keeps_its_place_and_time(tmp_path, forecast, capfd):
    args = [*DOVER, "--forcing", forecast, "--dt", "30min", "--steps", "4", "--members", "3", "--executor", "serial",
            "--perturb", "time_offset=0:1800", "--out", tmp_path, "--no-gif", "--no-png", "-q"]
    code, _, err = run_cli(args, capfd)
    assert code == 0, err
    (file,) = tmp_path.glob("*.nc")
    with xr.open_dataset(file, decode_times=False) as ds:
        assert ds["time"].attrs["units"] == "seconds since 2026-03-01 00:00:00"
        np.testing.assert_array_equal(ds["kept_step"].values, np.arange(5))
        assert {"latitude", "longitude", "crs"} <= set(ds.variables)
        assert ds["probability_of_presence"].attrs["grid_mapping"] == "crs"
