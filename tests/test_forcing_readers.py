"""Forcing files read into m/s on a map's cells: CF names, units, coordinates, times, gaps and coverage."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from kalvora_tools.forcing import (  # noqa: E402
    Drive,
    ForcingError,
    ForcingSpec,
    Place,
    open_all,
    open_forcing,
    parse_duration,
    parse_start,
    steps_for,
)

START = parse_start(fd.START)


@pytest.fixture
def place() -> Place:
    return Place.of(fd.grid())


def expected(place: Place, hours: float) -> tuple[np.ndarray, np.ndarray]:
    lat = place.latitudes[:, None]
    lon = place.longitudes[None, :]
    return fd.linear(lat, lon, hours, "east"), fd.linear(lat, lon, hours, "north")


def drive_of(source, place, **options) -> Drive:
    readers = open_forcing(source, options.pop("mapping", None))
    return Drive(readers, place, dt=900.0, start=options.pop("start", START), **options)


@pytest.mark.parametrize("hours", [0.0, 1.0, 1.25, 2.6, 3.0])
def test_linear_field_is_reproduced_in_space_and_time(place, hours):
    east, north = drive_of(fd.forecast(), place).drift(hours * 3600.0)
    want_east, want_north = expected(place, hours)
    np.testing.assert_allclose(east, want_east, rtol=0, atol=1e-12)
    np.testing.assert_allclose(north, want_north, rtol=0, atol=1e-12)


def test_time_interpolation_is_exact_at_file_times_and_linear_between(place):
    def curved(lat, lon, hours, kind):
        return np.sin(lat * 7.0 + lon * 3.0) + hours**2 * (1.0 if kind == "east" else -0.5)

    drive = drive_of(fd.forecast(field=curved), place)
    frames = [drive.drift(h * 3600.0) for h in (1.0, 2.0)]
    again = drive_of(fd.forecast(field=curved), place).drift(3600.0)
    np.testing.assert_array_equal(frames[0][0], again[0])  # a file time gives that frame, whatever came before
    quarter = drive.drift(1.25 * 3600.0)
    for k in range(2):
        np.testing.assert_allclose(quarter[k], 0.75 * frames[0][k] + 0.25 * frames[1][k], rtol=0, atol=1e-14)
        assert not np.allclose(quarter[k], frames[0][k])


@pytest.mark.parametrize("how", ["descending-lat", "lon-0-360", "hours-since", "knots", "cm/s", "depth"])
def test_other_layouts_and_units_give_the_same_drift(place, how):
    plain = drive_of(fd.forecast(), place).drift(5400.0)
    other = drive_of(fd.variant(fd.forecast(), how), place).drift(5400.0)
    for a, b in zip(plain, other):
        np.testing.assert_allclose(b, a, rtol=1e-12, atol=1e-12)


def test_files_on_disk_packed_shorts_and_a_glob(tmp_path, place):
    plain = drive_of(fd.forecast(), place).drift(5400.0)
    fd.write_packed(fd.forecast(), tmp_path / "packed.nc")
    packed = drive_of(tmp_path / "packed.nc", place)
    assert not packed.readers[0].arrays[0].variable._in_memory  # read a frame at a time, never whole
    for a, b in zip(plain, packed.drift(5400.0)):
        np.testing.assert_allclose(b, a, rtol=0, atol=1e-4)  # the packing's own rounding, 1e-4 m/s steps
    whole = fd.forecast()
    whole.isel(time=slice(0, 2)).to_netcdf(tmp_path / "part-1.nc")
    whole.isel(time=slice(2, 4)).to_netcdf(tmp_path / "part-2.nc")
    joined = drive_of(str(tmp_path / "part-*.nc"), place)
    assert joined.readers[0].arrays[0].chunks is not None  # files joined in Dask chunks
    for a, b in zip(plain, joined.drift(5400.0)):
        np.testing.assert_allclose(b, a, rtol=0, atol=1e-12)


def test_zarr_store(tmp_path, place):
    pytest.importorskip("zarr")
    fd.forecast().to_zarr(tmp_path / "f.zarr", zarr_format=2)
    for a, b in zip(drive_of(fd.forecast(), place).drift(600.0), drive_of(tmp_path / "f.zarr", place).drift(600.0)):
        np.testing.assert_allclose(b, a, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "names",
    [
        ("surface_eastward_sea_water_velocity", "surface_northward_sea_water_velocity"),
        ("x_sea_water_velocity", "y_sea_water_velocity"),
    ],
)
def test_other_standard_names_of_currents(place, names):
    (reader,) = open_forcing(fd.forecast(names=names))
    assert reader.kind == "current"


def test_winds_and_a_mapping(place):
    both = fd.forecast().merge(fd.forecast("wind").rename(u="uw", v="vw"))
    kinds = sorted(r.kind for r in open_forcing(both))
    assert kinds == ["current", "wind"]
    bare = fd.forecast()
    for var in ("u", "v"):
        del bare[var].attrs["standard_name"]
    with pytest.raises(ForcingError, match="mapping"):
        open_forcing(bare)
    (reader,) = open_forcing(bare, {"current_east": "u", "current_north": "v"})
    assert reader.variables == ("u", "v")
    with pytest.raises(ForcingError, match="no variable 'uo'"):
        open_forcing(bare, {"current_east": "uo", "current_north": "v"})


def test_wind_enters_through_the_drift_factor(place):
    readers = open_all([fd.forecast(), fd.forecast("wind").rename(u="uw", v="vw")])
    currents = Drive(readers[:1], place, dt=900.0, start=START).drift(0.0)
    together = Drive(readers, place, dt=900.0, start=START, wind_drift_factor=0.5).drift(0.0)
    np.testing.assert_allclose(together[0], 1.5 * currents[0], rtol=1e-14)
    with pytest.raises(ForcingError, match="both give currents"):
        open_all([fd.forecast(), fd.forecast()])


@pytest.mark.parametrize(
    ("unit", "message"),
    [("bogus", "unknown unit 'bogus'"), ("m", "not a speed"), ("hours since 2026-01-01", "not a speed")],
)
def test_units_that_are_not_speeds_are_refused_in_one_line(unit, message):
    ds = fd.forecast()
    ds["u"].attrs["units"] = unit
    with pytest.raises(ForcingError, match=message) as error:
        open_forcing(ds)
    assert "\n" not in str(error.value)


def test_missing_values_over_land_do_not_spread(place):
    def uniform(lat, lon, hours, kind):
        return np.where((lat >= 50.25) & (lon >= 0.0), np.nan, 1.0 if kind == "east" else 0.0)

    east, north = drive_of(fd.forecast(field=uniform), place).drift(0.0)
    assert np.isfinite(east).all() and np.isfinite(north).all()
    lat = place.latitudes[:, None] + 0 * place.longitudes[None, :]
    lon = place.longitudes[None, :] + 0 * place.latitudes[:, None]
    land = (lat > 50.25) & (lon > 0.0)  # every corner of these cells is missing
    assert (east[land] == 0.0).all()
    assert (east[~land & ((lat < 50.25) | (lon < 0.0))] == 1.0).all()  # the sea keeps its full speed


def test_coverage_gaps_are_refused_in_one_line_unless_filled(place):
    late = parse_start("2026-03-01T02:00Z")
    drive = drive_of(fd.forecast(), place, start=late)
    drive.check(4)  # 02:00 .. 02:45 lies inside
    with pytest.raises(ForcingError) as error:
        drive.check(6)  # up to 03:15
    text = str(error.value)
    assert "\n" not in text
    assert "2026-03-01T02:00:00Z to 2026-03-01T03:15:00Z" in text and "2026-03-01T00:00:00Z to 2026-03-01T03:00:00Z" in text
    small = fd.forecast().sel(lon=slice(-1.0, 0.0))
    with pytest.raises(ForcingError, match=r"map's cells span lat .* but forcing dataset covers lat .*lon -1\.0000\.\.0\.0000"):
        drive_of(small, place).check(1)
    zero = drive_of(small, place, fill="zero").drift(0.0)[0]
    nearest = drive_of(small, place, fill="nearest").drift(0.0)[0]
    east_cells = place.longitudes > 0.0
    assert (zero[:, east_cells] == 0.0).all()
    np.testing.assert_array_equal(nearest[:, east_cells], np.repeat(nearest[:, [np.argmax(east_cells) - 1]], east_cells.sum(), 1))
    assert np.array_equal(drive_of(fd.forecast(), place, fill="zero").drift(4 * 3600.0)[0], np.zeros(place.shape))


@pytest.mark.parametrize(
    ("text", "seconds"),
    [(900, 900.0), ("900", 900.0), ("15min", 900.0), ("1.5h", 5400.0), ("2 days", 172800.0), ("90 s", 90.0)],
)
def test_durations(text, seconds):
    assert parse_duration(text) == seconds


@pytest.mark.parametrize(("text", "message"), [("15m", "minutes are 'min'"), ("soon", "not a duration"), (-5, "positive"),
                                               ("0s", "positive"), (True, "number of seconds")])
def test_durations_refused(text, message):
    with pytest.raises(ForcingError, match=message):
        parse_duration(text)


def test_start_times_need_a_zone():
    assert parse_start("2026-03-01T06:00+01:00") == dt.datetime(2026, 3, 1, 5, 0, tzinfo=dt.timezone.utc)
    with pytest.raises(ForcingError, match="no time zone"):
        parse_start("2026-03-01T06:00")
    assert [steps_for(48 * 3600.0, 900.0), steps_for(1000.0, 900.0)] == [192, 2]


def test_forcing_table_round_trips(tmp_path):
    data = {"files": ["a.nc"], "mapping": {"current_east": "uo", "current_north": "vo"}, "wind": [5.0, -1.0],
            "wind_drift_factor": 0.02, "diffusivity": 0.5, "fill": "nearest"}
    spec = ForcingSpec.from_dict(data, base=tmp_path)
    assert spec.files == [str(tmp_path / "a.nc")]
    assert spec.to_dict(base=tmp_path) == data
    for bad, message in [({"fil": "zero"}, "unknown forcing key 'fil'"), ({"fill": "mean"}, "fill must be"),
                         ({"wind": [1.0]}, "two speeds"), ({"diffusivity": -1.0}, "0 or more")]:
        with pytest.raises(ForcingError, match=message):
            ForcingSpec.from_dict(bad)
