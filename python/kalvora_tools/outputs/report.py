"""A report of a run or an ensemble as one self-contained HTML file: the scenario and where the file came
from, the pictures (embedded as data URIs, so the file needs no network and no folder beside it), the
particles over time, for an ensemble the probability maps, the coast hits and the arrival times, and the
summary numbers. The numbers are read from the same dataset that the NetCDF file holds, so the report and
the data file agree; each carries a ``data-key`` naming what it is, for scripts that read the report.
"""

from __future__ import annotations

import base64
import functools
import html
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

import kalvora
from kalvora_tools.outputs.files import atomic_write_text

if TYPE_CHECKING:
    from kalvora_tools.ensemble.result import EnsembleResult
    from kalvora_tools.run import RunRecord

__all__ = ["run_numbers", "ensemble_numbers", "write_run_report", "write_ensemble_report"]

_STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #1e1e1e; padding: 0 1em; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; } td, th { padding: 0.2em 0.8em; border-bottom: 1px solid #eee; text-align: left; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
img { max-width: 100%; height: auto; display: block; margin: 0.5em 0; }
pre { background: #f6f6f6; padding: 0.8em; overflow-x: auto; font-size: 0.85em; }
.lines { font-family: ui-monospace, monospace; font-size: 0.9em; white-space: pre-wrap; }
"""


def _number(value: float) -> str:
    return f"{int(value)}" if float(value).is_integer() else f"{value:.6g}"


def run_numbers(dataset: Any) -> list[tuple[str, str, float]]:
    """The summary numbers of a run's dataset: (key, what it is, value)."""
    alive = np.asarray(dataset["particles_alive"].values)
    density = np.asarray(dataset["density_plain"].values)
    numbers = [
        ("frames", "kept frames", float(dataset.sizes["time"])),
        ("last_step", "last step", float(dataset["kept_step"].values[-1])),
        ("elapsed_seconds", "seconds since the release at the end", float(dataset["elapsed_time"].values[-1])),
        ("particles_alive_end", "particles afloat at the end", float(alive[-1])),
        ("particles_alive_peak", "most particles afloat at a kept frame", float(alive.max())),
        ("occupied_cells_end", "cells holding particles at the end", float(np.count_nonzero(np.nan_to_num(density[-1]) > 0))),
    ]
    for name, label in (("particles_released", "released"), ("particles_stranded", "stranded"), ("particles_gone", "gone")):
        if name in dataset.variables:
            numbers.append((f"{name}_end", f"particles {label} by the end", float(dataset[name].values[-1])))
    return numbers


def ensemble_numbers(dataset: Any) -> list[tuple[str, str, float]]:
    """The summary numbers of an ensemble's dataset: (key, what it is, value)."""
    presence = np.nan_to_num(np.asarray(dataset["probability_of_presence"].values[-1]))
    arrival = np.nan_to_num(np.asarray(dataset["arrival_probability"].values[-1]))
    exposure = np.asarray(dataset["coast_exposure"].values)
    first = np.asarray(dataset["first_arrival_step"].values, dtype=np.float64)
    reached = np.isfinite(first) & (first >= 0)
    exposed = np.nan_to_num(exposure) > 0
    return [
        ("members", "members", float(dataset.sizes["realization"])),
        ("last_step", "last step", float(dataset["kept_step"].values[-1])),
        ("cells_reached", "cells reached by any member", float(np.count_nonzero(arrival > 0))),
        ("cells_reached_by_half", "cells reached by at least half the members", float(np.count_nonzero(arrival >= 0.5))),
        ("highest_presence_end", "highest probability of presence at the end", float(presence.max())),
        ("coast_cells_exposed", "coast cells reached by any member", float(np.count_nonzero(exposed))),
        ("coast_exposure_max", "highest coast exposure", float(np.nanmax(exposure)) if exposed.any() else 0.0),
        ("earliest_arrival_step", "earliest arrival beyond the sources (step)",
         float(first[reached & (first > 0)].min()) if (reached & (first > 0)).any() else 0.0),
        ("alive_mean_end", "particles afloat at the end, mean over members",
         float(np.mean(dataset["member_alive"].values))),
    ]


def _image(data: bytes, kind: str, alt: str) -> str:
    encoded = base64.b64encode(data).decode("ascii")
    return f'<img src="data:image/{kind};base64,{encoded}" alt="{html.escape(alt)}">'


def _picture(draw: Callable[[Path], object], suffix: str, alt: str) -> str:
    """A picture drawn by ``draw`` into a temporary file, as an embedded image."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / f"picture{suffix}"
        draw(path)
        return _image(path.read_bytes(), suffix.lstrip("."), alt)


def _table(numbers: Sequence[tuple[str, str, float]]) -> str:
    rows = "".join(
        f'<tr><th>{html.escape(label)}</th><td class="n" data-key="{key}">{_number(value)}</td></tr>'
        for key, label, value in numbers
    )
    return f"<table>{rows}</table>"


def _provenance(dataset: Any) -> str:
    attrs = dataset.attrs
    keep = ("title", "source", "history", "map_name", "map_source", "seed", "steps", "dt", "every", "sources")
    rows = "".join(f"<tr><th>{html.escape(k)}</th><td>{html.escape(str(attrs[k]))}</td></tr>" for k in keep if k in attrs)
    text = f"<table>{rows}</table>"
    if attrs.get("scenario"):
        text += f"<h3>Scenario (TOML)</h3><pre>{html.escape(str(attrs['scenario']))}</pre>"
    return text


def _page(title: str, sections: Sequence[tuple[str, str]]) -> str:
    body = "".join(f"<section><h2>{html.escape(head)}</h2>{content}</section>" for head, content in sections)
    return (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<meta name=\"generator\" content=\"kalvora {html.escape(kalvora.__version__)}\">"
        f"<title>{html.escape(title)}</title><style>{_STYLE}</style></head>"
        f"<body><h1>{html.escape(title)}</h1>{body}</body></html>\n"
    )


def _lines(lines: Sequence[str]) -> str:
    return f'<div class="lines">{html.escape(chr(10).join(lines))}</div>' if lines else ""


def write_run_report(record: RunRecord, file: str | Path, *, name: str | None = None,
                     summary: Sequence[str] = ()) -> Path:
    """Writes the report of a run as one HTML file; returns its path. ``summary`` are the summary's lines."""
    from kalvora_tools.datasets import to_dataset
    from kalvora_tools.outputs.pictures import save_gif, save_png, save_timeseries_png, title

    dataset = to_dataset(record)
    heading = f"kalvora run: {title(record.scenario, name)}"
    sections = [
        ("Summary", _table(run_numbers(dataset)) + _lines(summary)),
        ("Map at the end", _picture(lambda p: save_png(record, p, name=name), ".png", "the map at the last kept step")),
        ("The run", _picture(lambda p: save_gif(record, p, name=name), ".gif", "the run, kept frame by kept frame")),
        ("Particles over time",
         _picture(lambda p: save_timeseries_png(dataset, p, name=name), ".png", "particles over time")),
        ("Scenario and provenance", _provenance(dataset)),
    ]
    return atomic_write_text(file, _page(heading, sections))


def write_ensemble_report(result: EnsembleResult, file: str | Path, *, name: str | None = None,
                          summary: Sequence[str] = ()) -> Path:
    """Writes the report of an ensemble as one HTML file; returns its path."""
    from kalvora_tools.datasets import ensemble_dataset
    from kalvora_tools.outputs.pictures import save_ensemble_gif, title

    dataset = ensemble_dataset(result)
    scenario = result.ensemble.scenario
    heading = f"kalvora ensemble: {title(scenario, name)}, {result.members} members"
    middle = result.frames // 2
    maps = "".join(
        _picture(functools.partial(_ensemble_png, result, frame=frame, name=name), ".png",
                 f"probability of presence at kept frame {frame} (step {int(result.steps[frame])})")
        for frame in sorted({middle, result.frames - 1})
    )
    sections = [
        ("Summary", _table(ensemble_numbers(dataset)) + _lines(summary)),
        ("Probability of presence", maps),
        ("Over time", _picture(lambda p: save_ensemble_gif(result, p, name=name), ".gif", "probability of presence over time")),
        ("Coast hits and arrival times", _picture(lambda p: _save_coast_figure(result, p), ".png",
                                                   "coast exposure and first arrival")),
        ("Scenario and provenance", _provenance(dataset)),
    ]
    return atomic_write_text(file, _page(heading, sections))


def _ensemble_png(result: EnsembleResult, file: Path, *, frame: int, name: str | None) -> Path:
    from kalvora_tools.outputs.pictures import save_ensemble_png

    return save_ensemble_png(result, file, frame=frame, name=name)


def _save_coast_figure(result: EnsembleResult, file: Path) -> Path:
    """Two maps side by side: the fraction of members that reached each coast cell, and the earliest step
    at which any member reached each cell."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from kalvora_tools.outputs.pictures import decorate_axes, time_unit

    figure = Figure(figsize=(9.6, 4.2), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    land = np.where(result.grid == 1, np.nan, 1.0)
    dt = float(result.ensemble.scenario.dt)
    unit, per = time_unit(float(result.steps[-1]) * dt if result.steps.size else 0.0)
    first = np.where(result.first_arrival_step >= 0, result.first_arrival_step * dt / per, np.nan)
    geo_map = result.ensemble.scenario.geo_map()
    for axes, values, label, cmap, top in (
        (figure.add_subplot(1, 2, 1), result.coast_exposure, "fraction of members reaching the coast cell", "magma_r",
         1.0),
        (figure.add_subplot(1, 2, 2), first, f"first arrival ({unit} since the release)", "viridis", None),
    ):
        axes.imshow(land, cmap="Greys", vmin=0, vmax=3, interpolation="nearest")
        image = axes.imshow(values, cmap=cmap, interpolation="nearest", vmin=0.0, vmax=top)
        figure.colorbar(image, ax=axes, shrink=0.8).set_label(label)
        if geo_map is not None:
            decorate_axes(axes, geo_map.grid)
        else:
            axes.set_xlabel("y (map column)")
            axes.set_ylabel("x (map row)")
    figure.savefig(file, format="png", dpi=100)
    return file
