"""Hostile forecasts and options: files that would crash, hang, mislead or be overwritten, each refused in
one line with exit status 2 (or read right); a run with threads that reads its forcing safely."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from helpers import run_cli  # noqa: E402
from kalvora_tools.cli import main as cli  # noqa: E402
from kalvora_tools.forcing import ForcingError, Place, open_forcing, parse_start  # noqa: E402
from kalvora_tools.forcing.onto import Drive  # noqa: E402
from kalvora_tools.forcing.plan import onto_files  # noqa: E402

DOVER = ["--region", "dover-strait", "--source-deg", "51.02,1.45", "--flow", "3"]
QUICK = ["--steps", "2", "--no-gif", "--no-png", "-q"]
START = parse_start(fd.START)


def refused(code, err, message):
    """Exit 2 and one line on standard error, holding ``message``."""
    lines = [line for line in err.splitlines() if line.strip()]
    assert code == 2, err
    assert len(lines) == 1, err
    assert message in lines[0], lines[0]


def child(code: str, timeout: float = 120.0) -> subprocess.CompletedProcess[str]:
    """Runs ``code`` in a fresh interpreter; a crash is a signal in its return code, a hang a time-out."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# -- threads ---------------------------------------------------------------------------------------


def test_threads_on_a_forecast_with_time_offsets_do_not_crash(forecast, tmp_path):
    # several threads opened and read the file through HDF5 at once: a segfault or bus error in about
    # half of the runs
    for k in range(3):
        out = tmp_path / f"run{k}"
        result = subprocess.run(
            [sys.executable, "-m", "kalvora_tools", *DOVER, "--forcing", str(forecast), "--dt", "20min", "--duration",
             "3h", "--members", "12", "--executor", "threads", "--perturb", "time_offset=0:3600", "--out", str(out),
             "--no-gif", "--no-png", "-q"], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
        assert (out / "dover-strait-ensemble.nc").exists() or list(out.glob("*.nc"))


def test_many_threads_open_and_read_one_file_at_once(forecast):
    result = child(f"""
        import threading
        import numpy as np
        from kalvora_tools.forcing.readers import open_forcing
        path = {str(forecast)!r}
        errors = []
        def work(k):
            try:
                for _ in range(30):
                    (reader,) = [r for r in open_forcing(path) if r.kind == "current"]
                    rows, cols = np.arange(reader.lat.size), np.arange(reader.lon.size)
                    east, north = reader.frame(slice(0, 7), rows, cols)
                    assert np.isfinite(east).all()
            except BaseException as error:
                errors.append(repr(error))
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("errors", errors)
        assert not errors
    """)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])


# -- files that are not what they say ---------------------------------------------------------------


def swirl_dataset() -> xr.Dataset:
    lats, lons = np.arange(50.6, 51.41, 0.05), np.arange(0.9, 2.11, 0.05)
    return fd.forecast(lats=lats, lons=lons, hours=np.arange(0.0, 7.0))


def _empty_time(ds):
    return ds.isel(time=slice(0, 0))


def _empty_lat(ds):
    return ds.isel(lat=slice(0, 0))


def _calendar(name, units="hours since 2026-03-01 00:00"):
    def change(ds):
        ds["time"] = xr.Variable(("time",), np.arange(ds.sizes["time"], dtype=float),
                                 {"standard_name": "time", "units": units, "calendar": name})
        return ds
    return change


def _string_times(ds):
    ds["time"] = xr.Variable(("time",), [f"2026-03-01 0{k}:00" for k in range(ds.sizes["time"])],
                             {"standard_name": "time"})
    return ds


def _nan_depth(ds):
    deep = xr.concat([ds[["u", "v"]]] * 2, dim="depth")
    deep = deep.assign_coords(depth=xr.Variable(("depth",), [np.nan, np.nan], {"positive": "down", "units": "m"}))
    for var in ("u", "v"):
        deep[var].attrs = ds[var].attrs
    return deep.transpose("time", "depth", "lat", "lon")


def _lats(values):
    def change(ds):
        return ds.isel(lat=slice(0, len(values))).assign_coords(lat=xr.Variable(("lat",), values, ds["lat"].attrs))
    return change


def _a_longitude(value):
    def change(ds):
        lon = ds["lon"].values.copy()
        lon[-1] = value
        return ds.assign_coords(lon=xr.Variable(("lon",), lon, ds["lon"].attrs))
    return change


def _units(text):
    def change(ds):
        ds["u"].attrs["units"] = text
        return ds
    return change


@pytest.mark.parametrize(
    ("change", "extra", "message"),
    [
        (_empty_time, [], "has no values along 'time'"),
        (_empty_lat, [], "has no values along 'lat'"),
        (_calendar("360_day"), ["--start", "2026-03-31T00:00Z"], "is not a time of the forcing's 360_day calendar"),
        (_calendar("noleap", "hours since 2028-02-29 00:00"), [], "cannot be read (unable to decode time units"),
        (_calendar("noleap", "hours since 2028-02-28 20:00"), ["--start", "2028-02-29T00:00Z"],
         "is not a time of the forcing's noleap calendar"),
        (_calendar("360_day", "hours since 2026-02-30 00:00"), [], "is not a day of the standard calendar"),
        (_string_times, [], "holds text rather than CF times"),
        (_nan_depth, [], "has no level that is a number"),
        (_calendar("standard", "hours since 9999-12-31 20:00"), ["--duration", "6h", "--dt", "1h"],
         "past the years a calendar date holds"),
        (_lats(np.linspace(0.0, 600.0, 17)), [], "latitudes must lie in -90..90"),
        (_a_longitude(1e20), [], "longitudes must lie in -180..180 or 0..360"),
        (_units("lg(re 1 m/s)"), [], "not a plain multiple of m s-1"),
    ],
)
def test_hostile_files_are_refused_in_one_line(tmp_path, capfd, change, extra, message):
    path = tmp_path / "bad.nc"
    change(swirl_dataset()).to_netcdf(path)
    args = [*DOVER, "--forcing", path, "--out", tmp_path, *(QUICK if "--duration" not in extra else QUICK[2:]), *extra]
    code, _, err = run_cli(args, capfd)
    refused(code, err, message)


def test_a_chunk_too_large_to_inflate_is_refused_before_any_is_read(tmp_path, capfd):
    netcdf4 = pytest.importorskip("netCDF4")
    path = tmp_path / "huge-chunk.nc"
    n = 16000
    with netcdf4.Dataset(path, "w") as nc:
        nc.createDimension("time", 2)
        nc.createDimension("lat", n)
        nc.createDimension("lon", n)
        for name, values, attrs in (("time", [0.0, 1.0], {"units": "hours since 2026-03-01", "standard_name": "time"}),
                                    ("lat", np.linspace(45.0, 55.0, n), {"units": "degrees_north"}),
                                    ("lon", np.linspace(-4.0, 6.0, n), {"units": "degrees_east"})):
            var = nc.createVariable(name, "f8", (name,))
            var[:] = values
            var.setncatts(attrs)
        for name, standard in (("u", "eastward_sea_water_velocity"), ("v", "northward_sea_water_velocity")):
            var = nc.createVariable(name, "f4", ("time", "lat", "lon"), zlib=True, chunksizes=(1, n, n))
            var.setncatts({"units": "m s-1", "standard_name": standard})
            # one chunk would hold the whole frame; none is written (writing one inflates it here too)
    assert path.stat().st_size < 8 << 20
    code, _, err = run_cli([*DOVER, "--forcing", path, "--out", tmp_path, *QUICK], capfd)
    refused(code, err, "is stored in chunks of 1 x 16000 x 16000 values")


def test_a_chunked_file_read_by_windows_gives_the_values_of_a_plain_one(tmp_path):
    # a map of few rows on a fine file: its rows lie far apart, which a plain file reads one by one
    ds = fd.forecast(lats=np.linspace(49.5, 51.0, 301), lons=np.linspace(-1.0, 1.0, 401))
    ds.to_netcdf(tmp_path / "plain.nc")
    ds.to_netcdf(tmp_path / "chunked.nc", encoding={v: {"zlib": True, "chunksizes": (4, 301, 401)} for v in ("u", "v")})
    place = Place.of(fd.grid())
    drifts = []
    for name in ("plain.nc", "chunked.nc"):
        readers = open_forcing(tmp_path / name)
        assert readers[0].windowed == (name == "chunked.nc")
        drive = Drive(readers, place, dt=900.0, start=START)
        drifts.append([drive.drift(seconds) for seconds in (0.0, 1800.0, 3 * 3600.0)])
    np.testing.assert_array_equal(np.asarray(drifts[0]), np.asarray(drifts[1]))


@pytest.mark.parametrize("glob", [False, True])
def test_a_file_truncated_during_a_run_is_refused_not_read_as_zeros(tmp_path, glob):
    path = tmp_path / "forecast-2.nc"
    if glob:
        pytest.importorskip("dask")
        fd.forecast().isel(time=slice(0, 2)).to_netcdf(tmp_path / "forecast-1.nc")
        fd.forecast().isel(time=slice(2, 4)).to_netcdf(path)  # the second file of the glob is cut
    else:
        fd.forecast().to_netcdf(path)
    (reader,) = open_forcing(tmp_path / "forecast-*.nc" if glob else path)
    rows, cols = np.arange(reader.lat.size), np.arange(reader.lon.size)
    east, _ = reader.frame(0, rows, cols)
    assert np.isfinite(east).all() and (east != 0).any()
    size = path.stat().st_size
    os.truncate(path, size // 2)
    with pytest.raises(ForcingError, match="changed while the run read it"):
        reader.frame(3, rows, cols)


@pytest.mark.parametrize("fmt", ["NETCDF3_CLASSIC", "NETCDF4"])
def test_a_file_truncated_before_the_run_is_refused(tmp_path, capfd, fmt):
    path = tmp_path / "cut.nc"
    swirl_dataset().to_netcdf(path, format=fmt)
    os.truncate(path, path.stat().st_size // 2)
    code, _, err = run_cli([*DOVER, "--forcing", path, "--out", tmp_path, *QUICK], capfd)
    # the classic format read its missing coordinates as zeros ("its longitudes repeat"); HDF5 says so itself
    refused(code, err, "it is truncated" if fmt == "NETCDF3_CLASSIC" else "cannot be read")


def test_a_file_rewritten_between_two_runs_is_opened_again(tmp_path):
    from kalvora_tools.forcing import ForcingSpec

    path = tmp_path / "forecast.nc"
    fd.forecast().to_netcdf(path)
    spec = ForcingSpec(files=[str(path)])
    (first,) = spec.readers()
    rows, cols = np.arange(first.lat.size), np.arange(first.lon.size)
    before = first.frame(0, rows, cols)[0]
    fd.forecast(field=lambda lat, lon, h, kind: 2.0 * fd.linear(lat, lon, h, kind)).to_netcdf(tmp_path / "new.nc")
    os.utime(tmp_path / "new.nc", ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns + 10**9))
    os.replace(tmp_path / "new.nc", path)  # as a download put in place does
    (again,) = spec.readers()
    assert again is not first
    np.testing.assert_allclose(again.frame(0, rows, cols)[0], 2.0 * before)


def test_a_glob_that_matches_a_fifo_is_refused_not_waited_on(tmp_path, forecast):
    (tmp_path / "a.nc").write_bytes(forecast.read_bytes())
    os.mkfifo(tmp_path / "b.nc")
    result = subprocess.run(
        [sys.executable, "-m", "kalvora_tools", *DOVER, "--forcing", str(tmp_path / "*.nc"), "--out",
         str(tmp_path / "out"), *QUICK], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stderr
    assert result.stderr.strip().count("\n") == 0
    assert "is a FIFO (named pipe), not a regular file" in result.stderr


# -- longitudes on the circle ------------------------------------------------------------------------


def ring_place(longitudes) -> Place:
    lats = np.array([50.2, 50.1, 50.0])
    lons = np.asarray(longitudes, dtype=float)
    return Place(lats, lons, 2000.0, np.full(lats.size, 1500.0))


def lon_dataset(lons) -> xr.Dataset:
    return fd.forecast(lons=np.asarray(lons, dtype=float), field=lambda lat, lon, h, kind: np.cos(np.radians(lon))
                       + (0.0 if kind == "east" else 1.0))


def test_a_file_across_180_covers_maps_there_and_no_others():
    # 175 E to 175 W, written in 0..360
    readers = open_forcing(lon_dataset(np.arange(175.0, 185.01, 0.5)))
    across = ring_place([179.6, 179.9, 180.2, -179.5])
    drive = Drive(readers, onto_files(readers, across), dt=900.0, start=START)
    drive.check(2)
    east, north = drive.drift(0.0)
    np.testing.assert_allclose(east, np.cos(np.radians(across.longitudes))[None, :].repeat(3, 0), atol=1e-4)
    far = ring_place([-0.5, 0.0, 0.5])
    with pytest.raises(ForcingError, match="but forcing dataset covers .*lon 175.0000..185.0000"):
        Drive(readers, onto_files(readers, far), dt=900.0, start=START).check(2)


@pytest.mark.parametrize("lons", [np.arange(0.0, 360.01, 1.0), np.arange(-180.0, 180.01, 1.0), np.arange(0.0, 359.5, 1.0)])
def test_a_global_grid_covers_every_longitude(lons):
    readers = open_forcing(lon_dataset(lons))
    for longitudes in ([-0.6, 0.2, 0.7], [179.3, 179.8, -179.6], [359.2, 359.9]):
        place = ring_place(longitudes)
        drive = Drive(readers, onto_files(readers, place), dt=900.0, start=START)
        drive.check(2)
        east, _ = drive.drift(0.0)
        np.testing.assert_allclose(east[0], np.cos(np.radians(place.longitudes)), atol=2e-4)


def test_longitudes_that_repeat_other_than_a_whole_turn_are_refused():
    with pytest.raises(ForcingError, match="longitudes repeat"):
        open_forcing(lon_dataset([0.0, 1.0, 1.0, 2.0]))


# -- options ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--dt", "1e308"], "dt '1e308' is outside 1e-06 s .. 1e+11 s"),
        (["--dt", "1e-320"], "dt '1e-320' is outside"),
        (["--wind-drift-factor", "1e308"], "fraction of the wind speed, from 0 to 1"),
        (["--members", "3", "--executor", "serial", "--perturb", "time_offset=1e300:1e300"], "time_offset must be within"),
        (["--members", "3", "--executor", "serial", "--perturb", "time_offset=86400:90000"],
         "but forcing dover.nc covers 2026-03-01T00:00:00Z to 2026-03-01T06:00:00Z"),
        (["--members", "3", "--executor", "threads", "--perturb", "time_offset=86400:90000"],
         "but forcing dover.nc covers 2026-03-01T00:00:00Z to 2026-03-01T06:00:00Z"),
        (["--members", "3", "--executor", "processes", "--perturb", "time_offset=86400:90000"],
         "but forcing dover.nc covers 2026-03-01T00:00:00Z to 2026-03-01T06:00:00Z"),
        (["--members", "3", "--executor", "serial", "--perturb", "time_offset=-3600:0"], "the run needs currents from"),
        (["--start", "2026-03-02T00:00Z"], "or --forcing-fill zero or nearest"),
    ],
)
def test_options_a_forecast_cannot_take_are_refused_in_one_line(tmp_path, forecast, capfd, extra, message):
    code, _, err = run_cli([*DOVER, "--forcing", forecast, "--out", tmp_path, *QUICK, *extra], capfd)
    refused(code, err, message)
    assert not list(tmp_path.glob("*.nc"))


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ({"time_offset": 1e300}, "time_offset must be within 1e+11 s"),
        ({"time_offset": "-4000 years"}, "outside 1e-06 s .. 1e+11 s"),
        ({"wind_drift_factor": 5.0}, "from 0 to 1, not 5.0"),
        ({"wind_drift_factor": -0.01}, "from 0 to 1, not -0.01"),
    ],
)
def test_a_forcing_table_refuses_offsets_and_factors_out_of_range(values, message):
    from kalvora_tools.forcing import ForcingSpec

    with pytest.raises(ForcingError, match=re.escape(message)):
        ForcingSpec.from_dict({"current": [0.1, 0.0], **values})


def test_dask_members_outside_the_forcing_are_refused_before_a_cluster_starts(tmp_path, forecast):
    pytest.importorskip("distributed")
    result = subprocess.run(
        [sys.executable, "-m", "kalvora_tools", *DOVER, "--forcing", str(forecast), "--out", str(tmp_path), *QUICK,
         "--members", "3", "--executor", "dask", "--perturb", "time_offset=86400:90000"],
        capture_output=True, text=True, timeout=120)
    refused(result.returncode, result.stderr, "but forcing dover.nc covers 2026-03-01T00:00:00Z")


def test_a_run_without_forcing_refuses_a_step_past_the_calendar(tmp_path, capfd):
    code, _, err = run_cli(["--out", tmp_path, "--steps", "3", "--dt", "1e10", "--start", "9990-01-01T00:00Z", "-q"],
                           capfd)
    refused(code, err, "past the years a calendar date holds")


def test_a_negative_number_with_an_exponent_is_a_value(tmp_path, capfd):
    args = cli.join_signed_values(["--kc", "-1e308", "--gamma", "-2.5E-3", "-q"])
    parsed = cli.build_parser().parse_args(args)
    assert parsed.kc == -1e308 and parsed.gamma == -2.5e-3 and parsed.quiet


def test_a_tilde_in_a_forcing_path_is_the_home_folder(tmp_path, forecast, capfd, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    (home / "f.nc").write_bytes(forecast.read_bytes())
    monkeypatch.setenv("HOME", str(home))
    code, _, err = run_cli([*DOVER, "--forcing", "~/f.nc", "--out", tmp_path / "out", *QUICK], capfd)
    assert code == 0, err


# -- outputs never replace inputs -------------------------------------------------------------------


@pytest.mark.parametrize("case", ["forcing-in-out", "symlink", "save-config", "glob-save-config", "config", "map"])
def test_outputs_never_replace_an_input(tmp_path, forecast, capfd, case):
    out = tmp_path / "out"
    out.mkdir()
    args = [*DOVER, "--out", out, "--steps", "2", "-q"]
    if case == "forcing-in-out":
        victim = out / "dover-strait.nc"
        args += ["--forcing", victim]
    elif case == "symlink":
        victim = out / "dover-strait.nc"
        (tmp_path / "link.nc").symlink_to(victim)
        args += ["--forcing", tmp_path / "link.nc"]
    elif case == "save-config":
        victim = tmp_path / "f.nc"
        args += ["--forcing", victim, "--save-config", victim]
    elif case == "glob-save-config":
        victim = tmp_path / "fc" / "b.nc"
        victim.parent.mkdir()
        (tmp_path / "fc" / "a.nc").write_bytes(forecast.read_bytes())
        args += ["--forcing", tmp_path / "fc" / "*.nc", "--save-config", victim]
    elif case == "config":
        victim = tmp_path / "s.toml"
        args = ["--config", victim, "--out", out, "--save-config", victim, "-q"]
    else:
        victim = tmp_path / "m.csv"
        args = ["--map", victim, "--out", out, "--steps", "2", "-q", "--no-data", "--save-config", victim]
    if case == "config":
        victim.write_text('map = "bay"\nsteps = 2\n')
    elif case == "map":
        victim.write_text("1,1,1\n1,1,1\n1,1,1\n")
    else:
        victim.write_bytes(forecast.read_bytes())
    before = victim.read_bytes()
    code, _, err = run_cli(args, capfd)
    refused(code, err, "would overwrite")
    assert victim.read_bytes() == before


# -- memory ----------------------------------------------------------------------------------------


def chunked_forecast(path, n: int, chunk: int) -> None:
    """Currents over the Strait of Dover on an n x n grid, stored in zlib chunks of chunk x chunk."""
    netcdf4 = pytest.importorskip("netCDF4")
    with netcdf4.Dataset(path, "w") as nc:
        for name, size in (("time", 3), ("lat", n), ("lon", n)):
            nc.createDimension(name, size)
        for name, values, attrs in (("time", [0.0, 1.0, 2.0], {"units": "hours since 2026-03-01", "standard_name": "time"}),
                                    ("lat", np.linspace(50.5, 51.5, n), {"units": "degrees_north"}),
                                    ("lon", np.linspace(0.8, 2.2, n), {"units": "degrees_east"})):
            var = nc.createVariable(name, "f8", (name,))
            var[:] = values
            var.setncatts(attrs)
        for name, standard in (("u", "eastward_sea_water_velocity"), ("v", "northward_sea_water_velocity")):
            var = nc.createVariable(name, "f4", ("time", "lat", "lon"), zlib=True, chunksizes=(1, chunk, chunk),
                                    fill_value=np.float32(0.1))
            var.setncatts({"units": "m s-1", "standard_name": standard})


@pytest.mark.parametrize(("chunk", "code"), [(100, 0), (4000, 2)])
def test_the_forcing_reads_count_in_the_memory_budget(tmp_path, capfd, chunk, code):
    path = tmp_path / "chunked.nc"
    chunked_forecast(path, 4000, chunk)
    got, _, err = run_cli([*DOVER, "--forcing", path, "--out", tmp_path / "out", *QUICK, "--max-memory", "400M"], capfd)
    assert got == code, err
    if code:
        refused(got, err, "(its forcing's reads ")
