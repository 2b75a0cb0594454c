"""Physical time of a run: its start (an ISO 8601 instant with a zone) and durations (``15min``, ``48h``).

Durations are read by cf-units (UDUNITS-2, the units library of the CF conventions), so every spelling
it knows works: ``900``, ``90 s``, ``15min``, ``1.5h``, ``2 days``. A bare number means seconds. A
duration in anything but time (``15m`` is fifteen metres) is refused with the spelling of minutes.

Inside, a run counts seconds since its start as doubles; the core counts steps of ``dt`` seconds.
"""

from __future__ import annotations

import datetime as _dt
import math
import re
from typing import Any

from kalvora_tools.forcing.errors import ForcingError, need

__all__ = ["parse_duration", "parse_start", "iso", "cf_time_units", "steps_for", "check_span", "SHORTEST", "LONGEST"]

UTC = _dt.timezone.utc
# the shortest and longest durations taken: a microsecond (the resolution of a date) and about 3000 years
SHORTEST = 1e-6
LONGEST = 1e11


def parse_duration(value: Any, what: str = "duration") -> float:
    """Seconds in ``value``: a number (seconds) or a text with a unit of time; positive and finite."""
    if isinstance(value, bool):
        raise ForcingError(f"{what} must be a number of seconds or a duration such as 15min, not {value!r}")
    if isinstance(value, (int, float)):
        seconds = float(value)
    elif isinstance(value, str):
        text = value.strip()
        try:
            seconds = float(text)
        except ValueError:
            seconds = _unit_seconds(text, what)
    else:
        raise ForcingError(f"{what} must be a number of seconds or a duration such as 15min, not {value!r}")
    if not math.isfinite(seconds) or seconds <= 0.0:
        raise ForcingError(f"{what} must be positive and finite, not {value!r}")
    if not SHORTEST <= seconds <= LONGEST:
        raise ForcingError(f"{what} {value!r} is outside {SHORTEST:g} s .. {LONGEST:g} s (a microsecond to about "
                           "3000 years)")
    return seconds


def check_span(start: _dt.datetime | None, first: float, last: float, what: str = "the run") -> None:
    """Refuses times ``first`` .. ``last`` seconds after ``start`` (a run's, an ensemble member's) that
    no calendar date holds: beyond year 9999, or over ``LONGEST`` seconds from the start without one."""
    for seconds in (first, last):
        if not math.isfinite(seconds) or abs(seconds) > LONGEST:
            raise ForcingError(f"{what} reaches {seconds:g} s from its start, beyond {LONGEST:g} s (about 3000 "
                               "years): use a shorter dt, duration or time offset")
        if start is not None:
            try:
                start + _dt.timedelta(seconds=seconds)
            except (OverflowError, ValueError):
                raise ForcingError(f"{what} reaches {seconds:g} s from its start {iso(start)}, past the years a "
                                   "calendar date holds (1 to 9999): use a shorter dt, duration or time offset") from None


_AMOUNT = re.compile(r"\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)\s*(.*)")


def _unit_seconds(text: str, what: str) -> float:
    """The number before the unit times the unit in seconds; the unit is read by cf-units."""
    match = _AMOUNT.fullmatch(text)
    amount, unit_text = (float(match.group(1)), match.group(2)) if match else (1.0, text)
    cf_units = need("cf_units")
    try:
        unit = cf_units.Unit(unit_text)
    except ValueError:
        raise ForcingError(f"{what} {text!r} is not a duration (examples: 900, 90s, 15min, 1.5h, 2days)") from None
    if unit.is_time_reference() or not unit.is_convertible("s"):
        raise ForcingError(f"{what} {text!r} is not a duration (minutes are 'min': 15min; hours 'h': 48h)")
    return amount * float(unit.convert(1.0, "s"))


def parse_start(value: Any) -> _dt.datetime:
    """An aware datetime in UTC from an ISO 8601 text with a zone (``2026-03-01T06:00Z``, ``...+01:00``)
    or an aware datetime (TOML gives one for an offset date-time)."""
    if isinstance(value, _dt.datetime):
        moment = value
    elif isinstance(value, str):
        text = value.strip()
        if text.endswith(("z", "Z")):
            text = text[:-1] + "+00:00"
        try:
            moment = _dt.datetime.fromisoformat(text)
        except ValueError:
            raise ForcingError(f"start {value!r} is not an ISO 8601 time such as 2026-03-01T06:00Z") from None
    else:
        raise ForcingError(f"start must be an ISO 8601 time such as 2026-03-01T06:00Z, not {value!r}")
    if moment.tzinfo is None or moment.utcoffset() is None:
        raise ForcingError(f"start {value!s} has no time zone: add Z for UTC or an offset such as +01:00")
    return moment.astimezone(UTC)


def iso(moment: _dt.datetime) -> str:
    """``2026-03-01T06:00:00Z``: the instant in UTC, to the second (to the microsecond when it has them)."""
    text = moment.astimezone(UTC).replace(tzinfo=None).isoformat()
    return text + "Z"


def cf_time_units(start: _dt.datetime) -> str:
    """The CF units of a run's times: ``seconds since 2026-03-01 06:00:00`` (UTC)."""
    return "seconds since " + moment_text(start)


def moment_text(moment: _dt.datetime) -> str:
    return moment.astimezone(UTC).replace(tzinfo=None).isoformat(sep=" ")


def steps_for(duration: float, dt: float) -> int:
    """Steps of ``dt`` seconds that cover ``duration`` seconds: the quotient, one more when a part of a
    step is left over (a whole quotient within rounding counts as whole)."""
    ratio = duration / dt
    whole = round(ratio)
    if abs(ratio - whole) <= 1e-9 * max(1.0, ratio):
        return max(1, int(whole))
    return int(math.ceil(ratio))
