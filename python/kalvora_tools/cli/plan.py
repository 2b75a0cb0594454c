"""The one road of ``kalvora-run``: a single run and an ensemble go through the same plan.

1. The mode's own refusals (a job's ``check``), then every output named and checked: a plain name,
   no two outputs (nor an output and an input: the map, the --config file) the same file, nothing but a
   regular file replaced, and an output folder that takes a new file, all before any work.
2. What cannot fit the memory budget whatever the map, before the simulator reads the map.
3. The base simulator built and checked (map, sources), with the simulator's lines captured: shown
   with -v and silenced otherwise, on every executor (the summary takes the simulator's own counts of
   its events, not the lines).
4. The kept frames planned within the budget (fewer frames, or a refusal saying what to change).
5. The work, with one progress bar (over steps or members), then the files written one by one, each
   failure one line naming the file the user asked for.
6. The summary, whose failure to reach standard output is one line too.

A job (``kalvora_tools.cli.single`` or ``kalvora_tools.cli.ensemble``) says only what differs: what it
counts, its default name and data file, its memory shape, its work, its writers and its summary.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, Protocol

from kalvora_tools import budget, limits
from kalvora_tools.diagnostics import capture_core_output
from kalvora_tools.install import install_hint
from kalvora_tools.progress import Progress
from kalvora_tools.scenario import Scenario
from kalvora_tools.setup import Setup, prepare

__all__ = ["PROG", "UsageError", "Job", "Writer", "carry_out", "labelled", "start_simulator"]

PROG = "kalvora-run"


class UsageError(Exception):
    """Bad input: reported as one line and exit status 2."""


Writer = Callable[[Path], object]


def labelled(png: Writer, gif: Writer, data: Writer, config: Writer) -> dict[str, Writer]:
    """A job's writers by the labels of the outputs they write."""
    return {"the PNG": png, "the GIF": gif, "the data file": data, "--save-config": config}


class Job(Protocol):
    """What a single run and an ensemble do differently; everything else is the plan's."""

    unit: str  # what the progress bar counts: "step" or "member"
    total: int  # how many of them
    stem: str  # the default file name stem
    resolved: Setup | None  # the setup the job resolved for its own checks (an ensemble's), if it did

    def check(self, options: Mapping[str, Any]) -> None:
        """Refuses what the mode cannot do, before anything is named or built."""

    def data_file(self, stem: Path, fmt: str) -> Path:
        """The data file of ``stem`` in format ``fmt``."""

    def shape(self, setup: Setup, files: Mapping[str, Path]) -> budget.Run:
        """What decides the memory of the work (the setup made, its simulator built)."""

    def work(self, setup: Setup, every: int, progress: Callable[[int], None]) -> None:
        """Runs (the scenario resolved, its simulator built and checked), keeping every ``every``-th step."""

    def writers(self) -> dict[str, Writer]:
        """The writer of each output, by label."""

    def summary(self) -> list[str]:
        """The summary's lines, with the simulator's counted events."""

    def extra_lines(self) -> list[str]:
        """Simulator lines that came back from worker processes (shown with -v)."""


def carry_out(job: Job, scenario: Scenario, options: Mapping[str, Any]) -> int:
    """Runs ``job`` along the plan (see the module's notes); returns the exit status. The scenario is
    resolved once, here (``kalvora_tools.setup``): every step after that asks the setup."""
    quiet = bool(options.get("quiet", False))
    max_memory: int = options.get("max_memory", budget.DEFAULT_BUDGET)
    job.check(options)
    setup = job.resolved
    if setup is None or not setup.is_for(scenario):
        setup = prepare(scenario)
    files = output_files(job, setup, options)
    if not quiet:
        for note in setup.notes:
            print(f"{PROG}: note: {note}", file=sys.stderr)
    setup.check_budget(max_memory)  # what cannot fit whatever the map is, before the simulator reads it
    progress = Progress(job.total, len(files), enabled=not quiet, prefix=PROG, unit=job.unit)
    verbose = bool(options.get("verbose", False)) and not quiet
    try:
        # the simulator counts its events for the summary; its lines are held back, or passed on with -v
        with capture_core_output(echo=verbose):
            start_simulator(setup)
            every = plan_frames(job.shape(setup, files), options, max_memory)
            job.work(setup, every, progress.step)
        written = write_all(job.writers(), files, progress)
    finally:
        progress.close()
    show(quiet, job.extra_lines() if verbose else [], lambda: [*job.summary(), _wrote(written)])
    return 0


def _wrote(written: list[Path]) -> str:
    return "wrote: " + (", ".join(str(p) for p in written) if written else "nothing")


def show(quiet: bool, raw: list[str], lines: Callable[[], list[str]]) -> None:
    """Prints the simulator lines that came back from workers (``raw``) and, unless quiet, the summary;
    a standard output that cannot take them is one line of error."""
    try:
        for line in raw:
            print(line)
        if not quiet:
            for line in lines():
                print(line)
        if sys.stdout is not None:  # None when the process started with standard output closed (-q)
            sys.stdout.flush()
    except OSError as error:
        discard_stdout()
        raise UsageError(f"cannot write the summary to standard output: {error.strerror or error}") from None


def discard_stdout() -> None:
    """Points sys.stdout at the null device, so the interpreter does not fail again flushing it at exit."""
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - lives until the process ends


def output_files(job: Job, setup: Setup, options: Mapping[str, Any]) -> dict[str, Path]:
    """Every file the job will write, by label, checked for collisions with each other and the inputs,
    and the output folder checked to take new files."""
    out_dir: Path = options.get("out", Path("out"))
    limits.check_output_path("output folder", out_dir, folder=True)
    stem = limits.check_stem(options.get("name", job.stem))
    files: dict[str, Path] = {}
    if not options.get("no_png"):
        files["the PNG"] = out_dir / f"{stem}.png"
    if not options.get("no_gif"):
        files["the GIF"] = out_dir / f"{stem}.gif"
    if not options.get("no_data"):
        files["the data file"] = job.data_file(out_dir / stem, options.get("format", "auto"))
    if "timeseries" in options.get("plot", ()):
        files["the time series"] = out_dir / f"{stem}-timeseries.png"
    if options.get("report"):
        files["the report"] = out_dir / f"{stem}.html"
    if "save_config" in options:
        files["--save-config"] = options["save_config"]
        setup.check_saveable()  # a scenario that cannot be saved is refused before anything is written
    inputs: list[tuple[str, Path]] = []
    if "config" in options:
        inputs.append(("the --config file", options["config"]))
    inputs.extend(setup.input_files())
    limits.plan_outputs(files, inputs)
    for label, path in files.items():
        limits.check_output_path(label, path)
    for folder in sorted({str(path.parent) for path in files.values()}):
        limits.check_folder_writable("output folder" if Path(folder) == out_dir else "folder", folder)
    return files


def start_simulator(setup: Setup) -> Setup:
    """Makes the setup the run steps, with its checks in the user's words (``Setup.make_checked``);
    the simulator's own errors become UsageError naming the map. Warnings about the map go to
    standard error, once each."""
    try:
        setup.make_checked(lambda warning: print(f"{PROG}: warning: {warning}", file=sys.stderr))
    except RuntimeError as error:
        text = str(error)
        if text.startswith("bad source"):
            raise UsageError(text) from None
        raise UsageError(f"{setup.map_label}: {text}") from None
    except IndexError:
        raise UsageError(f"{setup.map_label}: a row holds more values than the first row") from None
    except MemoryError:
        raise UsageError(f"{setup.map_label}: the simulator could not get the memory it needs") from None
    return setup


def plan_frames(shape: budget.Run, options: Mapping[str, Any], max_memory: int) -> int:
    """The every-th step to keep within the memory budget (a note on standard error when the budget
    made it coarser than the default)."""
    every, note = budget.plan(shape, max_memory, options.get("every"))
    if note is not None and not options.get("quiet", False):
        print(f"{PROG}: note: {note}", file=sys.stderr)
    return every


def write_all(writers: Mapping[str, Writer], files: Mapping[str, Path], progress: Progress) -> list[Path]:
    """Writes the outputs one after the other, naming each on the progress bar."""
    written: list[Path] = []
    for label, path in files.items():
        progress.writing(path)
        write_one(label, path, writers[label])
        written.append(path)
        progress.written()
    return written


def write_one(label: str, path: Path, write: Writer) -> None:
    """Runs one writer; any failure becomes one line that names the file the user asked for."""
    try:
        write(path)
    except ImportError as error:
        missing = error.name.split(".")[0] if error.name else str(error)
        raise UsageError(f"{missing} is not installed ({install_hint('cli')})") from None
    except OSError as error:
        raise UsageError(f"cannot write {label} {limits.shown(path)}: {error.strerror or error}") from None
    except UnicodeError:
        raise UsageError(f"cannot write {label} {limits.shown(path)}: its path is not UTF-8 text") from None
    except RuntimeError as error:
        # the NetCDF library reports a full disk or a failed write as RuntimeError ("NetCDF: HDF error")
        raise UsageError(f"cannot write {label} {limits.shown(path)}: {error} (is the disk full?)") from None
