"""An ensemble's files: CF-1.8 NetCDF, a PNG of the probability of presence, a GIF over time.

Like a single run's files they are written under a temporary name and renamed when complete, and they
hold no clock time and nothing about where the ensemble ran, so the same ensemble gives the same data
file whatever the executor.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import kalvora
from kalvora_tools.io import LAND_COMMENT, atomic_path, map_source, on_water
from kalvora_tools.render import PALETTE, frame_indices, gif_scale, model_time, title

if TYPE_CHECKING:
    import xarray
    from matplotlib.figure import Figure

    from kalvora_tools.ensemble.result import EnsembleResult

__all__ = ["to_dataset", "save_netcdf", "probability_figure", "save_png", "save_gif", "ensemble_attributes", "CONTOURS"]

# probability contours drawn on the PNG
CONTOURS = (0.1, 0.5, 0.9)


def ensemble_attributes(result: EnsembleResult) -> dict[str, Any]:
    """The scenario and the ensemble settings as flat NetCDF attributes."""
    ensemble = result.ensemble
    scenario = ensemble.scenario
    attrs: dict[str, Any] = {
        "map_name": scenario.map_name,
        "map_source": map_source(scenario),
    }
    for name, value in scenario.keywords().items():
        if name != "_random_seed":  # each member has its own seed (member_seed)
            attrs[name.lstrip("_")] = int(value) if isinstance(value, bool) else value
    attrs["steps"] = int(scenario.steps)
    attrs["every"] = int(result.every)
    attrs["sources"] = ";".join(f"{x},{y}" for x, y in scenario.sources or [])
    for name, value in ensemble.settings().items():
        attrs[f"ensemble_{name}"] = value
    attrs["fixed_point_bits"] = 40
    attrs["scenario"] = scenario.to_toml() if scenario.map_file() is not None else ""
    return attrs


def to_dataset(result: EnsembleResult) -> xarray.Dataset:
    """The result as an xarray Dataset following CF-1.8; members along a ``realization`` dimension."""
    import xarray as xr

    x_size, y_size = result.grid.shape

    def var(dims: tuple[str, ...], data: NDArray[Any], long_name: str, units: str | None = "1", **extra: Any) -> Any:
        attrs: dict[str, Any] = {"long_name": long_name}
        if units is not None:
            attrs["units"] = units
        attrs.update(extra)
        return xr.Variable(dims, data, attrs)

    field3 = ("time", "x", "y")
    fraction = "fraction of the members"

    def wet(grids: NDArray[Any]) -> NDArray[Any]:
        return on_water(grids, result.grid)

    data_vars = {
        "probability_of_presence": var(field3, wet(result.probability_of_presence), "probability of presence",
                                       comment=f"{fraction} with at least one particle in the cell; {LAND_COMMENT}"),
        "mean_density": var(field3, wet(result.mean_density), "mean smoothed density",
                            comment="mean over members of the Gaussian-smoothed particle count / max_contamination_value; "
                            + LAND_COMMENT),
        "exceedance_probability": var(("threshold", *field3), wet(result.exceedance_probability), "exceedance probability",
                                      comment=f"{fraction} whose smoothed density is at or above the threshold; "
                                      + LAND_COMMENT),
        "density_percentile": var(
            ("percentile", *field3),
            wet(result.density_percentile),
            "percentile of the smoothed density over members",
            comment="upper edge of the histogram bin holding the percentile; 0 where that many members have no density; "
            + LAND_COMMENT,
            bin_width=float(result.bin_width),
        ),
        "arrival_probability": var(field3, wet(result.arrival_probability), "arrival probability",
                                   comment=f"{fraction} that had a particle in the cell at any step up to this one; "
                                   + LAND_COMMENT),
        "first_arrival_step": var(("x", "y"), result.first_arrival_step, "earliest step any member reached the cell",
                                  None, _FillValue=np.int32(-1)),
        "coast_exposure": var(("x", "y"), result.coast_exposure, "coast exposure",
                              comment=f"{fraction} that reached this water cell next to land; NaN off the coast"),
        "land_mask": var(("x", "y"), (result.grid != 1).astype(np.int8), "land mask", None,
                         flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="water land"),
        "coast_mask": var(("x", "y"), result.coast.astype(np.int8), "water cell with land among its 8 neighbours", None,
                          flag_values=np.array([0, 1], dtype=np.int8), flag_meanings="other coast"),
        "member_seed": var(("realization",), result.member_seed, "simulator seed of the member", None),
        "member_kw": var(("realization",), result.member_kw, "wind coefficient of the member"),
        "member_kc": var(("realization",), result.member_kc, "current coefficient of the member"),
        "member_gamma": var(("realization",), result.member_gamma, "random-walk amplitude of the member"),
        "member_flow": var(("realization",), result.member_flow, "emission per source and step of the member"),
        "member_alive": var(("realization",), result.member_alive, "particles alive at the end of the member's run"),
        "member_source_x": var(("realization", "source"), result.member_sources[..., 0], "source cell x (map row)", None),
        "member_source_y": var(("realization", "source"), result.member_sources[..., 1], "source cell y (map column)", None),
    }
    coords = {
        "time": var(("time",), result.steps, "step number", axis="T"),
        "x": var(("x",), np.arange(x_size, dtype=np.int32), "map row index", axis="Y"),
        "y": var(("y",), np.arange(y_size, dtype=np.int32), "map column index", axis="X"),
        "threshold": var(("threshold",), result.thresholds, "smoothed density threshold, fraction of the cell cap"),
        "percentile": var(("percentile",), result.percentiles, "percentile", "percent"),
        "realization": var(("realization",), result.member_index, "member index", None, standard_name="realization"),
    }
    attrs = {
        "Conventions": "CF-1.8",
        "title": f"kalvora ensemble of {result.members} runs on {result.ensemble.scenario.map_name}",
        "source": f"kalvora {kalvora.__version__}",
        "comment": "statistics over members are exact sums divided by the member count; they do not depend on "
        "where or in which order the members ran",
    }
    attrs.update(ensemble_attributes(result))
    dataset = xr.Dataset(data_vars, coords=coords, attrs=attrs)
    geo_map = result.ensemble.scenario.geo_map()
    if geo_map is None:
        return dataset
    from kalvora_tools.geo import with_coordinates

    return with_coordinates(dataset, geo_map)  # latitude and longitude, and the region as the map's source


def save_netcdf(result: EnsembleResult, file: str | Path) -> Path:
    """Writes the result as a NetCDF-4 file (grids compressed); returns its path."""
    file = Path(file)
    dataset = to_dataset(result)
    grids = [name for name, v in dataset.data_vars.items() if "time" in v.dims or v.dims == ("x", "y")]
    encoding = {name: {"zlib": True, "complevel": 4} for name in grids}
    try:
        import netCDF4  # noqa: F401

        engine = "netcdf4"
    except ImportError:
        engine = "h5netcdf"
    with atomic_path(file) as tmp:
        dataset.to_netcdf(tmp, engine=engine, encoding=encoding)  # type: ignore[call-overload]
    return file


def _base_sources(result: EnsembleResult) -> NDArray[np.int64]:
    given = result.ensemble.scenario.sources
    if given:
        return np.array(given, dtype=np.int64).reshape(-1, 2)
    return np.zeros((0, 2), dtype=np.int64)


def probability_scale(highest: float) -> float:
    """The top of the colour scale for a probability map whose highest value is ``highest``: the next
    multiple of 5 % at or above it (1 for an empty map), so a spill that nowhere passes 23 % is not
    drawn in the bottom quarter of a 0 to 1 scale."""
    if not highest > 0.0:
        return 1.0
    return min(1.0, math.ceil(round(highest * 20.0, 5)) / 20.0)  # float32 values may sit a hair above


def probability_figure(result: EnsembleResult, frame: int = -1, *, dpi: int = 100, name: str | None = None) -> Figure:
    """The picture of the probability of presence at one kept step: the colour scale fits the data (its
    highest value is in the title), contour lines at those of 10, 50 and 90 % that the data reaches, the
    sources marked; ``name`` as in ``kalvora_tools.render.title``."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import ListedColormap, Normalize
    from matplotlib.figure import Figure

    from kalvora_tools.render import FIRST_LEVEL, render_frame

    rows, cols = result.grid.shape
    probability = result.probability_of_presence[frame]
    highest = float(probability.max())
    vmax = probability_scale(highest)
    image = render_frame(result.grid, probability, None, None, vmax=vmax)
    width = 6.4
    figure = Figure(figsize=(width, max(3.0, width * rows / cols * 0.85)), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.imshow(image, interpolation="nearest", origin="upper", extent=(-0.5, cols - 0.5, rows - 0.5, -0.5))
    reached = [level for level in CONTOURS if level < highest]
    if reached:
        colours = {0.1: "#3b528b", 0.5: "#21918c", 0.9: "#440154"}
        lines = axes.contour(
            np.arange(cols), np.arange(rows), probability, levels=reached, colors=[colours[v] for v in reached],
            linewidths=1.2,
        )
        for label in axes.clabel(lines, fmt=lambda v: f"{v:.0%}", fontsize=9, inline=True):
            label.set_bbox({"facecolor": "white", "alpha": 0.75, "edgecolor": "none", "pad": 1.0})
    member_sources = result.member_sources.reshape(-1, 2)
    if result.ensemble.source_jitter and member_sources.size:
        axes.scatter(member_sources[:, 1], member_sources[:, 0], s=4, c="#d62728", alpha=0.35, linewidths=0,
                     label="member sources")
    base = _base_sources(result)
    if base.size:
        axes.scatter(base[:, 1], base[:, 0], s=40, marker="x", c="#d62728", linewidths=1.5, label="sources")
    axes.set_xlim(-0.5, cols - 0.5)
    axes.set_ylim(rows - 0.5, -0.5)
    axes.set_xlabel("y (map column)")
    axes.set_ylabel("x (map row)")
    step = int(result.steps[frame])
    scenario = result.ensemble.scenario
    axes.set_title(
        f"{title(scenario, name)}: {result.members} members, step {step}, {model_time(step, scenario.dt)}\n"
        f"highest probability of presence {highest:.0%}",
        fontsize="medium",
    )
    ramp = ListedColormap(PALETTE[FIRST_LEVEL:].astype(np.float64) / 255.0, name="kalvora")
    bar = figure.colorbar(ScalarMappable(Normalize(0.0, vmax), ramp), ax=axes, shrink=0.85)
    shown = ", ".join(f"{level:.0%}" for level in reached)
    bar.set_label("probability of presence" + (f" (contours at {shown})" if reached else ""))
    if base.size:
        axes.legend(loc="lower left", fontsize="small", framealpha=0.7)
    return figure


def save_png(result: EnsembleResult, file: str | Path, *, frame: int = -1, dpi: int = 100, name: str | None = None) -> Path:
    """Writes ``probability_figure`` of one kept step (the last by default) as a PNG; returns its path."""
    file = Path(file)
    figure = probability_figure(result, frame, dpi=dpi, name=name)
    with atomic_path(file) as tmp:
        figure.savefig(tmp, format="png", dpi=dpi)
    return file


def save_gif(result: EnsembleResult, file: str | Path, *, scale: int | None = None, duration_ms: int = 120) -> Path:
    """Writes an animated GIF of the probability of presence over the kept steps (looping)."""
    from PIL import Image

    file = Path(file)
    scale = gif_scale(result.grid.shape) if scale is None else scale
    palette = PALETTE.tobytes()
    base = _base_sources(result)
    images = []
    for frame in range(result.frames):
        image = Image.fromarray(
            frame_indices(result.grid, result.probability_of_presence[frame], None, base, vmax=1.0, scale=scale)
        )
        image.putpalette(palette)
        images.append(image)
    with atomic_path(file) as tmp:
        images[0].save(tmp, format="GIF", save_all=True, append_images=images[1:], duration=duration_ms, loop=0,
                       optimize=False)
    return file
