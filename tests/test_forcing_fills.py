"""What a forcing gives past either end of its time axis, for every fill: nothing without a fill (the run
is refused), zero with "zero", and the end frame itself with "nearest" (never its neighbour)."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("xarray")
pytest.importorskip("cf_units")

import forcing_data as fd  # noqa: E402
from kalvora_tools.forcing import Drive, ForcingError, Place, open_forcing, parse_start  # noqa: E402

START = parse_start(fd.START)
HOUR = 3600.0
FIRST, LAST = fd.HOURS[0] * HOUR, fd.HOURS[-1] * HOUR


def varying(lat, lon, hours, kind):
    """Differs from frame to frame in a way no pair of frames shares, so a neighbour frame shows."""
    return np.cos(lat * 5.0 - lon * 2.0) + (hours**2 + 1.0) * (0.7 if kind == "east" else -0.4)


@pytest.fixture(scope="module")
def place() -> Place:
    return Place.of(fd.grid())


def drive(place: Place, fill: str | None, start=START, offset: float = 0.0) -> Drive:
    return Drive(open_forcing(fd.forecast(field=varying)), place, dt=900.0, start=start, fill=fill, time_offset=offset)


def at(drive_: Drive, seconds: float) -> np.ndarray:
    east, north = drive_.drift(seconds)
    return np.stack([east, north])


# (end, seconds past the file's first or last time at which the drive is asked, the end frame's time)
ENDS = [
    pytest.param(-1.0, FIRST, id="before-first"),
    pytest.param(-7 * HOUR, FIRST, id="long-before-first"),
    pytest.param(+1.0, LAST, id="after-last"),
    pytest.param(+7 * HOUR, LAST, id="long-after-last"),
]


@pytest.mark.parametrize(("past", "end"), ENDS)
def test_nearest_past_an_end_is_that_end_frame(place, past, end):
    reader_end = at(drive(place, None), end)
    beyond = end + past
    got = at(drive(place, "nearest"), beyond)
    np.testing.assert_array_equal(got, reader_end)
    neighbour = end + (HOUR if past < 0 else -HOUR)
    assert not np.array_equal(got, at(drive(place, None), neighbour))


@pytest.mark.parametrize(("past", "end"), ENDS)
def test_zero_past_an_end_is_still_water(place, past, end):
    assert (at(drive(place, "zero"), end + past) == 0.0).all()
    assert (at(drive(place, "zero"), end) != 0.0).any()  # at the end itself the file still speaks


@pytest.mark.parametrize(("start", "steps"), [("2026-02-28T23:45Z", 2), ("2026-03-01T02:30Z", 4)], ids=["before", "after"])
def test_no_fill_refuses_a_run_past_either_end(place, start, steps):
    unfilled = drive(place, None, start=parse_start(start))
    with pytest.raises(ForcingError, match="use a forcing that covers the run"):
        unfilled.check(steps)
    for fill in ("zero", "nearest"):
        drive(place, fill, start=parse_start(start)).check(steps)  # a fill takes the run


@pytest.mark.parametrize("fill", ["zero", "nearest"])
@pytest.mark.parametrize(("offset", "seconds", "end"), [(-2 * HOUR, 0.0, FIRST), (4 * HOUR, 0.0, LAST)],
                         ids=["offset-before", "offset-after"])
def test_a_time_offset_past_an_end_is_filled_like_a_late_run(place, fill, offset, seconds, end):
    got = at(drive(place, fill, offset=offset), seconds)
    want = np.zeros_like(got) if fill == "zero" else at(drive(place, None), end)
    np.testing.assert_array_equal(got, want)
