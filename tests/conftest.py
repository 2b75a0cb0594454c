from __future__ import annotations

import signal
import sys
from pathlib import Path
from typing import Callable

import numpy as np
import pytest

import kalvora

# The docs build's hooks import their sibling modules (mkdocs runs a hook with its folder on the path), and
# the tests of the README's and the guides' blocks read and run them with the gallery's reader.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "docs" / "hooks"))


def pytest_configure(config: pytest.Config) -> None:
    """Lets Ctrl-C reach the suite when it was started as a background job.

    A shell starts a background job with SIGINT ignored, and Python then installs no KeyboardInterrupt
    handler; the tests that send themselves SIGINT would wait for an interrupt that never comes, and the
    commands they start would inherit the ignored signal. Python's own handler is put back here.
    """
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def write_map(tmp_path: Path) -> Callable[[str | bytes, str], Path]:
    """Writes map file text (or bytes) to a file in a fresh folder and returns its path."""

    def write(content: str | bytes, name: str = "map.csv") -> Path:
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_bytes(content.encode())
        return path

    return write


@pytest.fixture
def make_sim() -> Callable[..., kalvora.kalvora]:
    """Builds a seeded simulator over an int32 grid; keyword arguments pass through."""

    def make(grid, **keywords) -> kalvora.kalvora:
        keywords.setdefault("_random_seed", 7)
        return kalvora.kalvora(np.asarray(grid, dtype=np.int32), **keywords)

    return make


@pytest.fixture(scope="module")
def forecast(tmp_path_factory):
    """Six hours of hourly currents and winds over the Strait of Dover in one CF file (the forecast of
    tests/test_forcing_ensemble.py); a module may define its own ``forecast`` instead."""
    pytest.importorskip("xarray")
    pytest.importorskip("cf_units")
    pytest.importorskip("netCDF4")
    from test_forcing_ensemble import dover_forecast

    path = tmp_path_factory.mktemp("forecast") / "dover.nc"
    dover_forecast(path)
    return path
