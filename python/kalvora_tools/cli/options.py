"""Every option of ``kalvora-run`` and its parsing, once: the scenario, the simulator's keywords, the outputs,
real places (``--region``, ``--bbox``, ``--source-deg``) and ensembles (``--members`` ..., and the
``[ensemble]`` table of a scenario file, which the options override).

Options given on the command line override ``--config``, which overrides the defaults; an option that
was not given is absent from the parsed options (``argparse.SUPPRESS``), so "not given" and "given as
the default" stay apart.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import sys
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from kalvora_tools import budget
from kalvora_tools.ensemble.executors import EXECUTORS
from kalvora_tools.ensemble.spec import FORCING_PERTURBABLE, MAX_MEMBERS, MAX_WORKERS, PERTURBABLE, EnsembleError, parse_range
from kalvora_tools.forcing.clock import parse_duration, parse_start
from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.forcing.plan import DEFAULT_DIFFUSIVITY
from kalvora_tools.forcing.spec import ForcingSpec
from kalvora_tools.places import maps
from kalvora_tools.places.grid import Box, GeoError, finite, parse_lat_lon, parse_numbers
from kalvora_tools.places.regions import parse_region
from kalvora_tools.releases import ReleaseError, parse_release_option
from kalvora_tools.scenario import (
    INT32_MAX,
    STRANDING_MODES,
    Scenario,
    ScenarioError,
    default_scenario,
    parse_point,
    random_seed,
    toml_value,
)

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on older interpreters only
    import tomli as tomllib

__all__ = ["add_options", "join_signed_values", "scenario_from_args", "ensemble_requested", "ensemble_settings",
           "ensemble_toml", "read_ensemble_table", "TABLE_KEYS", "MAX_FRAMES"]

# without --every, a run keeps about this many frames (fewer when the memory budget asks for it)
MAX_FRAMES = budget.MAX_FRAMES
TABLE_KEYS = (
    "members",
    "base_seed",
    "perturb",
    "source_jitter",
    "executor",
    "scheduler",
    "workers",
    "thresholds",
    "percentiles",
    "bins",
)


# -- values ----------------------------------------------------------------------------------------


def _finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _int_in(low: int, high: int = INT32_MAX) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is outside {low}..{high}")
        return value

    return parse


def _seed(text: str) -> int | str:
    return "random" if text == "random" else _int_in(0)(text)


def _argument(parse: Callable[[str], Any], error: type[Exception]) -> Callable[[str], Any]:
    """``parse`` as an argparse type: its ``error`` becomes argparse's own, with the same message."""

    def checked(text: str) -> Any:
        try:
            return parse(text)
        except error as problem:
            raise argparse.ArgumentTypeError(str(problem)) from None

    checked.__name__ = parse.__name__
    return checked


def _box(text: str) -> tuple[float, float, float, float]:
    lat0, lat1, lon0, lon1 = parse_numbers(text, 4, "box")
    return (lat0, lat1, lon0, lon1)


def _cell_km(text: str) -> float:
    return finite("cell size", parse_numbers(text, 1, "cell size")[0])


# options whose values may start with a minus sign (southern latitudes, western longitudes)
SIGNED_OPTIONS = ("--bbox", "--source-deg")


def join_signed_values(argv: Sequence[str]) -> list[str]:
    """Joins ``--bbox -34.5,...`` into ``--bbox=-34.5,...``: argparse would take a value that starts
    with a minus sign and holds a comma for an unknown option."""
    joined: list[str] = []
    items = list(argv)
    k = 0
    while k < len(items):
        if (items[k] in SIGNED_OPTIONS and k + 1 < len(items) and items[k + 1].startswith("-") and "," in items[k + 1]) or (
            items[k].startswith("--") and "=" not in items[k] and k + 1 < len(items) and _negative_number(items[k + 1])
        ):
            joined.append(f"{items[k]}={items[k + 1]}")
            k += 2
            continue
        if items[k] == "--":
            joined.extend(items[k:])
            break
        joined.append(items[k])
        k += 1
    return joined


def _negative_number(text: str) -> bool:
    """True for ``-1e308``, ``-2.5E-3``, ``-inf``: a value, though argparse takes the exponent forms for options."""
    if not text.startswith("-") or text.startswith("--"):
        return False
    try:
        float(text)
    except ValueError:
        return False
    return True


def _repeated(group: Any, flag: str, dest: str, parse: Callable[[str], Any], metavar: str, help: str) -> None:
    """An option that may be given several times, its values collected in order."""
    group.add_argument(flag, dest=dest, action="append", type=parse, metavar=metavar, help=help)


# -- the options -----------------------------------------------------------------------------------


def add_options(parser: argparse.ArgumentParser) -> None:
    """Adds every option of ``kalvora-run`` but --version to ``parser``."""
    group = parser.add_argument_group("scenario")
    group.add_argument("--config", type=Path, metavar="FILE", help="scenario TOML file")
    group.add_argument("--map", metavar="NAME|PATH", help="built-in map name or map file (default: bay)")
    _repeated(group, "--source", "sources", _argument(parse_point, ScenarioError), "X,Y",
              "source cell (x = map row, y = map column); repeat for several sources")
    group.add_argument("--seed", type=_seed, metavar="N|random", help="random seed, 0..2147483647 (default: 0)")
    group.add_argument("--steps", type=_int_in(0), metavar="N", help="number of steps (default: 200)")
    group.add_argument(
        "--duration",
        type=_argument(lambda text: parse_duration(text, "duration"), ForcingError),
        metavar="TIME",
        help="run for this long instead of --steps: a duration such as 48h or 90min",
    )
    group.add_argument(
        "--start",
        type=_argument(parse_start, ForcingError),
        metavar="WHEN",
        help="the real time of the release, ISO 8601 with a zone: 2026-03-01T06:00Z (default: the forcing's first time)",
    )
    group.add_argument(
        "--stranding",
        choices=STRANDING_MODES,
        help="a particle whose move is blocked by land stops there, stranded, or stays afloat (default: stop in a "
        "run in physical units, stay-afloat otherwise)",
    )

    sim = parser.add_argument_group("simulator keywords")
    sim.add_argument(
        "--dt",
        type=_argument(lambda text: parse_duration(text, "dt"), ForcingError),
        metavar="TIME",
        help="time step: seconds, or a duration such as 15min (default: 10)",
    )
    sim.add_argument("--kw", type=_finite_float, metavar="F", help="wind coefficient (default: 0.5)")
    sim.add_argument("--kc", type=_finite_float, metavar="F", help="current coefficient (default: 1.0)")
    sim.add_argument("--gamma", type=_finite_float, metavar="F", help="random-walk amplitude (default: 1.0)")
    sim.add_argument("--flow", type=_finite_float, metavar="F", help="emission per source and step (default: 50.0)")
    sim.add_argument(
        "--number-of-sources",
        type=_int_in(1),
        metavar="N",
        help="number of sources (default: the number of --source points, else 3)",
    )
    sim.add_argument(
        "--max-contamination-value", type=_int_in(1), metavar="N",
        help="particle cap of one cell (default: 5; in physical units none, as a cap moves particles and bends the drift)"
    )
    sim.add_argument("--source-fuel", type=_int_in(0), metavar="N", help="particles all sources may emit (default: 1000)")
    sim.add_argument(
        "--triangular",
        action=argparse.BooleanOptionalAction,
        help="current pointing away from source 0 instead of the random field (default: off)",
    )

    out = parser.add_argument_group("output")
    out.add_argument("--out", type=Path, metavar="DIR", help="output folder (default: out)")
    out.add_argument("--name", metavar="STEM", help="file name stem (default: the map name)")
    out.add_argument(
        "--every", type=_int_in(1), metavar="K", help=f"keep every K-th step (default: about {MAX_FRAMES} frames)"
    )
    out.add_argument("--format", choices=("auto", "netcdf", "npz"), help="data file format (default: auto)")
    out.add_argument(
        "--max-memory",
        type=_argument(budget.parse_size, ValueError),
        metavar="SIZE",
        help=f"memory budget of the run, e.g. 8G or 512M (default: {budget.format_size(budget.DEFAULT_BUDGET)}); "
        "without --every fewer frames are kept to stay within it",
    )
    out.add_argument("--no-png", action="store_true", help="do not write the PNG")
    out.add_argument("--no-gif", action="store_true", help="do not write the GIF")
    out.add_argument("--no-data", action="store_true", help="do not write the data file")
    out.add_argument("--save-config", type=Path, metavar="FILE", help="also write the scenario as TOML")
    out.add_argument("--report", action="store_true",
                     help="also write STEM.html: one self-contained page of the pictures and numbers, for a browser")
    out.add_argument("--plot", action="append", choices=("timeseries",), metavar="KIND",
                     help="also write a plot: timeseries (STEM-timeseries.png, the particles over time; a single run)")
    out.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary, no simulator lines")
    out.add_argument(
        "-v", "--verbose", action="store_true", help="show the simulator's diagnostic lines as they come (default: counted)"
    )
    group = parser.add_argument_group("wind and currents from data (extra [forcing]; maps on the globe)")
    group.add_argument(
        "--forcing",
        dest="forcing_files",
        action="append",
        metavar="FILE",
        help="a CF NetCDF file, a glob of them or a Zarr store of currents and/or winds; repeat for several",
    )
    group.add_argument(
        "--wind-drift-factor",
        type=_finite_float,
        metavar="F",
        help="share of the wind speed a particle drifts with (default: 0.03)",
    )
    group.add_argument(
        "--diffusivity", type=_finite_float, metavar="K",
        help=f"horizontal diffusivity in m2/s: sets the random walk (default in physical units: {DEFAULT_DIFFUSIVITY:g})"
    )
    group.add_argument(
        "--current", dest="forcing_current", type=_argument(_current, ForcingError), metavar="E,N|synthetic",
        help="a constant current, east and north in m/s, or \"synthetic\": the built-in field in cells (default in "
        "physical units: still water)",
    )
    group.add_argument(
        "--wind", dest="forcing_wind", type=_argument(_constant_wind, ForcingError), metavar="E,N",
        help="a constant wind, east and north in m/s (default in physical units: none)",
    )
    group.add_argument(
        "--forcing-fill",
        choices=("zero", "nearest"),
        help="outside the forcing's times or box: no current (zero) or the nearest values (default: refuse the run)",
    )
    group = parser.add_argument_group("ensemble (probability maps from many seeded runs)")
    group.add_argument("--members", type=_int_in(1, MAX_MEMBERS), metavar="N", help="run an ensemble of N members")
    group.add_argument("--base-seed", type=_int_in(0, 2**63 - 1), metavar="N", help="seed of the member seeds (default: 0)")
    group.add_argument(
        "--perturb",
        action="append",
        type=_argument(parse_range, EnsembleError),
        metavar="NAME=LOW:HIGH",
        help=f"draw {', '.join(PERTURBABLE + FORCING_PERTURBABLE)} uniformly in a range per member (time_offset in "
        "seconds); repeat for several",
    )
    group.add_argument(
        "--source-jitter", type=_int_in(0, INT32_MAX), metavar="N", help="move each source by up to N cells, onto water"
    )
    group.add_argument("--executor", choices=EXECUTORS, help="where members run (default: auto)")
    group.add_argument(
        "--scheduler", metavar="tcp://HOST:PORT", help="a Dask scheduler (default: $KALVORA_DASK_SCHEDULER, else local)"
    )
    group.add_argument(
        "--workers", type=_int_in(1, MAX_WORKERS), metavar="N", help="workers (default: the number of cores)"
    )
    parser.add_argument("--list-maps", action="store_true", help="list the built-in maps and exit")
    group = parser.add_argument_group("real places (north up; south and west negative)")
    group.add_argument("--region", metavar="NAME", help="a named real region instead of --map (see --list-regions)")
    group.add_argument(
        "--bbox",
        type=_argument(_box, GeoError),
        metavar="LAT0,LAT1,LON0,LON1",
        help="a box in degrees built from the global land mask (extra [geo]), e.g. --bbox -34.5,-33.5,17.8,18.9",
    )
    group.add_argument(
        "--cell-km", type=_argument(_cell_km, GeoError), metavar="K", help="cell size of --bbox in km (default: 1)"
    )
    _repeated(group, "--source-deg", "sources_deg", _argument(parse_lat_lon, GeoError), "LAT,LON",
              "source at a latitude and longitude in degrees; repeat for several")
    parser.add_argument("--list-regions", action="store_true", help="list the named real regions and exit")
    group = parser.add_argument_group("releases and backward runs (maps on the globe; physical units)")
    _repeated(group, "--release", "release", _argument(parse_release_option, ReleaseError), "SPEC",
              "particles where and when asked, with the keys of a release table: \"at=LAT,LON particles=N\", "
              "optionally radius=2km, time=ISO and until=ISO (a continuous release), or polygon=FILE.geojson "
              "instead of at; repeat for several")
    group.add_argument(
        "--backward", action=argparse.BooleanOptionalAction,
        help="run back in time from --start with the drift negated: the density is a probability of origin",
    )


# -- the scenario ----------------------------------------------------------------------------------


SCENARIO_OPTIONS = (
    "map",
    "sources",
    "steps",
    "dt",
    "kw",
    "kc",
    "gamma",
    "flow",
    "number_of_sources",
    "max_contamination_value",
    "source_fuel",
    "triangular",
    "stranding",
)


def scenario_from_args(args: argparse.Namespace) -> Scenario:
    """The scenario: defaults, then the --config file, then the options given."""
    options = vars(args)
    scenario = Scenario.load(options["config"]) if "config" in options else default_scenario()
    if "map" in options and not _same_map(options["map"], scenario.map) and "sources" not in options:
        # the scenario's source cells belong to its own map: another map gets as many at random
        if scenario.sources and scenario.number_of_sources is None:
            scenario.number_of_sources = len(scenario.sources)
        scenario.sources = None
    for name in SCENARIO_OPTIONS:
        if name in options:
            setattr(scenario, name, options[name])
    if "sources" in options and "number_of_sources" not in options:
        scenario.number_of_sources = None
    _apply_places(scenario, options)
    _apply_time_and_forcing(scenario, options)
    _apply_releases(scenario, options)
    if "seed" in options:
        scenario.seed = random_seed() if options["seed"] == "random" else options["seed"]
    return scenario.validate()


def _apply_time_and_forcing(scenario: Scenario, options: Mapping[str, Any]) -> None:
    """Puts --start, --duration and the forcing options into ``scenario``."""
    if "steps" in options and "duration" in options:
        raise ScenarioError("give --steps or --duration, not both")
    if "steps" in options:
        scenario.duration = None
    if "duration" in options:
        scenario.duration = options["duration"]
    if "start" in options:
        scenario.start = options["start"]
    names = ("forcing_files", "wind_drift_factor", "diffusivity", "forcing_fill", "forcing_current", "forcing_wind")
    if not any(name in options for name in names):
        return
    spec = dataclasses.replace(scenario.forcing) if isinstance(scenario.forcing, ForcingSpec) else ForcingSpec()
    if "forcing_files" in options:
        spec.files = list(options["forcing_files"])
    if "wind_drift_factor" in options:
        spec.wind_drift_factor = options["wind_drift_factor"]
    if "diffusivity" in options:
        spec.diffusivity = options["diffusivity"]
    if "forcing_fill" in options:
        spec.fill = options["forcing_fill"]
    if "forcing_current" in options:
        spec.current = options["forcing_current"]
    if "forcing_wind" in options:
        spec.wind = options["forcing_wind"]
    scenario.forcing = spec


def _apply_releases(scenario: Scenario, options: Mapping[str, Any]) -> None:
    """Puts --release and --backward into ``scenario``; releases replace the sources not given with them."""
    if "release" in options:
        scenario.release = list(options["release"])
        if "sources" not in options:
            scenario.sources = None
        if "sources_deg" not in options:
            scenario.sources_deg = None
        if "sources" not in options and "sources_deg" not in options and "number_of_sources" not in options:
            scenario.number_of_sources = None
    if "backward" in options:
        scenario.backward = bool(options["backward"])


def _current(text: str) -> tuple[float, float] | str:
    return "synthetic" if text.strip() == "synthetic" else _pair_of("current", text)


def _constant_wind(text: str) -> tuple[float, float]:
    return _pair_of("wind", text)


def _pair_of(name: str, text: str) -> tuple[float, float]:
    spec = ForcingSpec(**{name: text}).validate()  # type: ignore[arg-type]
    value = getattr(spec, name)
    assert isinstance(value, tuple)
    return value


def _same_map(given: str, current: object) -> bool:
    """True when --map names the map the scenario already has (a built-in name, or the same file)."""
    if isinstance(current, np.ndarray):
        return False
    if given == str(current):
        return True
    if maps.DESCRIPTIONS.get(given) is not None or maps.DESCRIPTIONS.get(str(current)) is not None:
        return False
    return os.path.realpath(given) == os.path.realpath(str(current))


def _apply_places(scenario: Scenario, options: Mapping[str, Any]) -> None:
    """Puts the real-place options into ``scenario`` (after ``--map`` and ``--source`` were applied)."""
    chosen = [name for name in ("map", "region", "bbox") if name in options]
    if len(chosen) > 1:
        raise ScenarioError(f"give one of --map, --region and --bbox, not {' and '.join('--' + c for c in chosen)}")
    try:
        if "map" in options:
            if scenario.region is not None and "sources" not in options:
                scenario.sources = None
                scenario.number_of_sources = None
            scenario.region = None
            if "sources_deg" not in options:
                scenario.sources_deg = None
        elif "region" in options:
            scenario.region = parse_region(options["region"])
        elif "bbox" in options:
            lat0, lat1, lon0, lon1 = options["bbox"]
            scenario.region = Box(lat0, lat1, lon0, lon1, options.get("cell_km", 1.0))
        elif "cell_km" in options:
            if not isinstance(scenario.region, Box):
                raise ScenarioError("--cell-km sets the cell size of --bbox (or of a box region in --config)")
            scenario.region = dataclasses.replace(scenario.region, cell_km=options["cell_km"])
    except GeoError as error:
        raise ScenarioError(str(error)) from None
    if "cell_km" in options and "region" in options:
        raise ScenarioError("--cell-km goes with --bbox; a named region has its own cells")
    if ("region" in options or "bbox" in options) and "sources" not in options:
        # cell sources belong to the map they were given for; sources in degrees stay where they are
        scenario.sources = None
        scenario.number_of_sources = None
    if "sources_deg" in options:
        scenario.sources_deg = options["sources_deg"]
        if "number_of_sources" not in options:
            scenario.number_of_sources = None


# -- the ensemble ----------------------------------------------------------------------------------


def read_ensemble_table(config: Path) -> dict[str, Any]:
    """The ``[ensemble]`` table of a scenario file, checked; empty when there is none."""
    try:
        data = tomllib.loads(Path(config).read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError):
        return {}  # the scenario loader has reported it already
    table = data.get("ensemble")
    if table is None:
        return {}
    if not isinstance(table, dict):
        raise EnsembleError(f"{config}: ensemble must be a table ([ensemble])")
    unknown = sorted(set(table) - set(TABLE_KEYS))
    if unknown:
        raise EnsembleError(f"{config}: unknown ensemble key {unknown[0]!r}")
    return _checked_table(table, str(config))


def _checked_table(table: Mapping[str, Any], where: str) -> dict[str, Any]:
    values: dict[str, Any] = {}
    for key, value in table.items():
        if key in ("members", "base_seed", "source_jitter", "workers", "bins"):
            if isinstance(value, bool) or not isinstance(value, int):
                raise EnsembleError(f"{where}: ensemble {key} must be an integer, not {value!r}")
            if key == "workers" and not 1 <= value <= MAX_WORKERS:
                raise EnsembleError(f"{where}: ensemble workers must be from 1 to {MAX_WORKERS}, not {value}")
        elif key in ("executor", "scheduler"):
            if not isinstance(value, str):
                raise EnsembleError(f"{where}: ensemble {key} must be a string, not {value!r}")
            if key == "executor" and value not in EXECUTORS:
                raise EnsembleError(f"{where}: unknown executor {value!r}; choose one of {', '.join(EXECUTORS)}")
        elif key == "perturb":
            if not isinstance(value, dict):
                raise EnsembleError(f"{where}: ensemble perturb must be a table of [low, high] pairs")
            for name, bounds in value.items():
                if (
                    not isinstance(bounds, list)
                    or len(bounds) != 2
                    or not all(isinstance(b, (int, float)) and not isinstance(b, bool) for b in bounds)
                ):
                    raise EnsembleError(f"{where}: ensemble perturb {name} must be a [low, high] pair, not {bounds!r}")
            value = {name: (float(b[0]), float(b[1])) for name, b in value.items()}
        elif key in ("thresholds", "percentiles"):
            if not isinstance(value, list) or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
                raise EnsembleError(f"{where}: ensemble {key} must be a list of numbers, not {value!r}")
        values[key] = value
    return values


def ensemble_requested(options: Mapping[str, Any]) -> bool:
    """True when the command asks for an ensemble: --members, or an [ensemble] table in --config."""
    if "members" in options:
        return True
    return "config" in options and bool(read_ensemble_table(options["config"]))


def ensemble_settings(options: Mapping[str, Any]) -> dict[str, Any]:
    """The [ensemble] table of --config, overridden by the options given."""
    values = read_ensemble_table(options["config"]) if "config" in options else {}
    if "perturb" in options:
        values["perturb"] = {**values.get("perturb", {}), **dict(options["perturb"])}
    for key in ("members", "base_seed", "source_jitter", "executor", "workers"):
        if key in options:
            values[key] = options[key]
    if "scheduler" in options:
        values["scheduler"] = options["scheduler"]
    return values


def ensemble_toml(values: Mapping[str, Any]) -> str:
    """The [ensemble] table for a saved scenario."""
    lines = ["", "[ensemble]"]
    for key in TABLE_KEYS:
        if key not in values:
            continue
        value = values[key]
        if key == "perturb":
            pairs = ", ".join(f"{name} = [{toml_value(lo)}, {toml_value(hi)}]" for name, (lo, hi) in value.items())
            lines.append(f"perturb = {{ {pairs} }}")
        else:
            lines.append(f"{key} = {toml_value(value)}")
    return "\n".join(lines) + "\n"
