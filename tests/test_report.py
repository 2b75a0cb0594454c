"""The report of ``kalvora-run --report``: one HTML file that a browser shows without a network, every picture
loading, the numbers those of the NetCDF file written beside it.

The report is opened from its file in headless Chromium (Debian's ``chromium`` and ``chromium-driver``,
through Selenium), which may resolve no host at all. Without the browser these tests are skipped, unless
``KALVORA_REQUIRE_BROWSER`` is set (CI sets it), when they fail.
"""

from __future__ import annotations

import re
import time
from pathlib import Path

import numpy as np
import pytest

from helpers import headless_chromium
from kalvora_tools.cli import main as cli

xr = pytest.importorskip("xarray")
pytest.importorskip("matplotlib")

DOVER = ["--region", "dover-strait", "--source-deg", "51.0,1.45"]
BROKEN_IMAGES = "return Array.from(document.images).filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.alt)"
NUMBERS = "return Object.fromEntries(Array.from(document.querySelectorAll('[data-key]'))" \
          ".map(e => [e.dataset.key, e.textContent]))"


def write(tmp_path_factory, name: str, args: list[str]) -> tuple[Path, Path]:
    out = tmp_path_factory.mktemp(name)
    assert cli.main([*map(str, args), "--out", str(out), "--report", "-q"]) == 0
    (report,) = out.glob("*.html")
    (data,) = out.glob("*.nc")
    return report, data


@pytest.fixture(scope="module")
def run_report(tmp_path_factory) -> tuple[Path, Path]:
    return write(tmp_path_factory, "report-run", [*DOVER, "--steps", "20", "--every", "4", "--seed", "3"])


@pytest.fixture(scope="module")
def ensemble_report(tmp_path_factory) -> tuple[Path, Path]:
    return write(tmp_path_factory, "report-ensemble",
                 ["--map", "cove", "--steps", "12", "--members", "4", "--executor", "serial"])


@pytest.fixture(scope="module")
def browser():
    with headless_chromium("MAP * ~NOTFOUND") as driver:  # no host at all: the report must need none
        yield driver


def open_report(driver, file: Path) -> dict[str, float]:
    """Opens the report; returns its numbers by key after checking the console and the images."""
    driver.get_log("browser")
    driver.get(file.as_uri())
    deadline = time.monotonic() + 30
    while driver.execute_script("return document.readyState") != "complete":
        assert time.monotonic() < deadline, f"{file} did not finish loading"
        time.sleep(0.05)
    assert driver.execute_script("return document.images.length") >= 3
    assert driver.execute_script(BROKEN_IMAGES) == []
    assert [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"] == []
    return {key: float(text) for key, text in driver.execute_script(NUMBERS).items()}


@pytest.mark.parametrize("which", ["run_report", "ensemble_report"])
def test_the_report_stands_alone(request, which):
    report, _ = request.getfixturevalue(which)
    text = report.read_text()
    # every picture inside the file, nothing fetched from anywhere
    assert not re.search(r"""(src|href)\s*=\s*["'](?!data:)""", text)
    assert not re.search(r"https?://", text)
    assert text.count('src="data:image/') >= 3


def test_a_runs_report_shows_the_numbers_of_its_data_file(run_report, browser):
    report, data = run_report
    numbers = open_report(browser, report)
    with xr.open_dataset(data) as ds:
        alive = ds["particles_alive"].values
        assert numbers["frames"] == ds.sizes["time"] == 6
        assert numbers["last_step"] == 20
        assert numbers["elapsed_seconds"] == float(ds["elapsed_time"][-1])
        assert numbers["particles_alive_end"] == alive[-1] and numbers["particles_alive_peak"] == alive.max()
        assert numbers["occupied_cells_end"] == np.count_nonzero(ds["density_plain"].values[-1] > 0)
    text = report.read_text()
    assert "dover-strait" in text and "[ensemble]" not in text and "seed = 3" in text


def test_an_ensembles_report_shows_the_numbers_of_its_data_file(ensemble_report, browser):
    report, data = ensemble_report
    numbers = open_report(browser, report)
    with xr.open_dataset(data) as ds:
        arrival = np.nan_to_num(ds["arrival_probability"].values[-1])
        assert numbers["members"] == ds.sizes["realization"] == 4
        assert numbers["cells_reached"] == np.count_nonzero(arrival > 0) > 0
        assert numbers["cells_reached_by_half"] == np.count_nonzero(arrival >= 0.5)
        assert numbers["coast_cells_exposed"] == np.count_nonzero(np.nan_to_num(ds["coast_exposure"].values) > 0)
        assert numbers["alive_mean_end"] == pytest.approx(float(ds["member_alive"].mean()), rel=1e-6)
        first = ds["first_arrival_step"].values
        assert numbers["earliest_arrival_step"] == first[first > 0].min()
    assert "probability of presence" in report.read_text()


def _series(**extra) -> xr.Dataset:
    """A run's dataset reduced to what the summary table reads."""
    data = {
        "particles_alive": ("time", np.array([3, 40, 52])),
        "kept_step": ("time", np.array([0, 5, 10])),
        "density_plain": (("time", "x", "y"), np.zeros((3, 2, 2))),
    }
    data.update({name: ("time", np.asarray(values)) for name, values in extra.items()})
    return xr.Dataset(data, coords={"elapsed_time": ("time", np.array([0.0, 50.0, 100.0]))})


@pytest.mark.parametrize(("extra", "expected"), [
    ({}, {}),  # a file of today: the particles alive alone
    ({"particles_released": [3, 50, 80], "particles_stranded": [0, 6, 12], "particles_gone": [0, 4, 16]},
     {"particles_released_end": 80, "particles_stranded_end": 12, "particles_gone_end": 16}),
])
def test_the_summary_table_reads_the_series_the_file_has(extra, expected):
    from kalvora_tools.outputs.report import run_numbers

    numbers = {key: value for key, _, value in run_numbers(_series(**extra))}
    assert numbers["particles_alive_end"] == 52 and numbers["particles_alive_peak"] == 52
    series = ("particles_released", "particles_stranded", "particles_gone")
    assert {key: value for key, value in numbers.items() if key.startswith(series)} == expected


@pytest.mark.parametrize(("args", "written"), [
    (["--map", "cove", "--steps", "6", "--plot", "timeseries"], {"cove.png", "cove.gif", "cove.nc", "cove-timeseries.png"}),
    (["--map", "cove", "--steps", "6", "--report", "--no-gif", "--no-data"], {"cove.png", "cove.html"}),
])
def test_the_command_writes_the_plot_and_the_report_it_is_asked_for(tmp_path, args, written):
    assert cli.main([*args, "--out", str(tmp_path), "-q"]) == 0
    assert {p.name for p in tmp_path.iterdir()} == written


def test_an_ensemble_refuses_the_time_series_plot_in_one_line(tmp_path, capfd):
    args = ["--map", "cove", "--steps", "6", "--members", "2", "--plot", "timeseries", "--out", str(tmp_path)]
    assert cli.main(args) == 2
    _, err = capfd.readouterr()
    assert "--plot timeseries is for a single run" in err and len(err.strip().splitlines()) == 1
    assert not list(tmp_path.iterdir())
