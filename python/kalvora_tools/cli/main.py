"""kalvora-run: runs a spill scenario and leaves a PNG, an animated GIF and a NetCDF file behind.

Seeds: a run always has an explicit seed. Without --seed (and without a seed in --config) it is 0,
so the default command repeats exactly; --seed random draws a fresh one. Either way the seed is
printed in the summary and stored in the data file, and it is handed to the simulator, which
therefore never falls back to its own random seeding.

Bad input (unknown map, unreadable file, bad source points, bad numbers) ends with exit status 2
and one line on standard error naming the problem.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Sequence
from typing import Any, NoReturn

import kalvora
from kalvora_tools import budget, limits
from kalvora_tools.cli.ensemble import EnsembleRun
from kalvora_tools.cli.options import MAX_FRAMES, add_options, ensemble_requested, join_signed_values, scenario_from_args
from kalvora_tools.cli.plan import PROG, Job, UsageError, carry_out
from kalvora_tools.cli.single import SingleRun
from kalvora_tools.forcing.errors import ForcingError
from kalvora_tools.interrupt import INTERRUPTED, exit_on_signals
from kalvora_tools.places import maps
from kalvora_tools.places.regions import region_listing
from kalvora_tools.progress import Progress
from kalvora_tools.scenario import ScenarioError

__all__ = ["main", "build_parser", "scenario_from_args", "UsageError", "MAX_FRAMES"]

EXIT_USAGE = 2


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Run a contaminant spill scenario on a sea map; write a PNG of the final state, "
        "an animated GIF and a NetCDF file (or .npz without xarray).",
        epilog="Options override --config, which overrides the defaults. Built-in maps: "
        + ", ".join(maps.names())
        + ". Seed policy: without --seed the seed is 0, so runs repeat; --seed random draws one.",
        argument_default=argparse.SUPPRESS,
    )
    add_options(parser)
    parser.add_argument("--version", action="version", version=f"%(prog)s (kalvora {kalvora.__version__})")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """The command. Run as a program (``argv`` None), Ctrl-C and SIGTERM end the process at once, removing
    what is half-written (kalvora_tools.interrupt); called with arguments from Python (a notebook, a test)
    it leaves the caller's signal handling alone and an interrupt arrives as KeyboardInterrupt."""
    try:
        guard = exit_on_signals(_interrupted) if argv is None else contextlib.nullcontext()
        with guard:
            return _main(argv)
    except (UsageError, ScenarioError, limits.InputError, budget.BudgetError, ForcingError) as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print(_interrupted(), file=sys.stderr, end="")
        return INTERRUPTED


def _interrupted() -> str:
    # a progress bar's line is not ended yet
    return ("\n" if Progress.on_screen() else "") + f"{PROG}: interrupted; no files were left half-written\n"


def _check_standard_output(quiet: bool) -> None:
    """Refuses to start a run whose summary could not be shown: with standard output closed, only a
    quiet run (-q) goes ahead (the simulator's own lines are captured meanwhile)."""
    if quiet:
        return
    try:
        os.fstat(1)
    except OSError:
        raise UsageError("standard output is closed; use -q to run without a summary, "
                         "or redirect it (for example >/dev/null)") from None


def _main(argv: Sequence[str] | None) -> int:
    args = build_parser().parse_args(join_signed_values(sys.argv[1:] if argv is None else argv))
    options: dict[str, Any] = vars(args)
    if options.get("list_maps"):
        for name, text in maps.DESCRIPTIONS.items():
            print(f"{name:12} {text}")
        return 0
    if options.get("list_regions"):
        print(region_listing())
        return 0
    _check_standard_output(options.get("quiet", False))
    scenario = scenario_from_args(args)
    job: Job = EnsembleRun(scenario, options) if ensemble_requested(options) else SingleRun(scenario, options.get("name"))
    return carry_out(job, scenario, options)
