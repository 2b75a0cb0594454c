#!/usr/bin/env python3
"""Coverage-guided fuzz harness for kalvora-run's entry points (atheris / libFuzzer).

Every input is one of three targets, picked by its first byte:

  (a) scenario TOML   -> raw bytes, or a scenario assembled from hostile keys and values (huge and
                         negative integers, NaN, strings, nested arrays, paths to a FIFO, a folder, a
                         device, a missing file), read by ``kalvora-run --config``;
  (b) map file bytes  -> raw bytes, or a generated grid with perturbed delimiters, line ends, odd
                         values and junk, read through ``kalvora-run --map`` (the simulator's reader);
  (c) command lines   -> options and values from hostile lists: output names that leave the output
                         folder, collisions between outputs and inputs, odd sizes and numbers.

The rule for each input: ``kalvora-run`` returns 0 (a run) or 2 with exactly one error line as the
last line of standard error; anything else is a finding: an exception out of ``main`` (a traceback),
another exit status, a second error line, a temporary ``.part`` file left behind, or a change to a
file in the working folder that the command line did not name as an output. A hang is caught by
libFuzzer's -timeout.

Bounds the harness keeps, so that one input is quick (each is overridden on the command line only
where the scenario's own value is legal but large, so illegal values still reach the checks):
at most 6 steps, 64 units of fuel and 256 sources; --max-memory 512M (the budget refuses more).

Run (from the repository root):
    python tests/fuzz/fuzz_tools.py -max_total_time=60 -timeout=30
    python tests/fuzz/fuzz_tools.py CRASH_FILE              # replays one input
"""

from __future__ import annotations

import atexit
import contextlib
import inspect
import io
import os
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

import atheris
import numpy  # noqa: F401 - imported before the instrumented block, so only kalvora_tools is instrumented

with atheris.instrument_imports(include=["kalvora_tools"]):
    from kalvora_tools import limits, scenario
    from kalvora_tools.cli import main as cli

MAX_STEPS = 6
MAX_FUEL = 64
MAX_SOURCES = 256
I32_MAX = 2**31 - 1

_state: dict = {}


class Finding(Exception):
    """A result that kalvora-run's promise does not allow."""


def _check(condition: bool, what: str) -> None:
    if not condition:
        raise Finding(what)


# ---------------------------------------------------------------------------------------------
# the working folder: inputs that must never change, special files, and an output folder


def _workspace() -> Path:
    root = Path(_state["dir"])
    for child in list(root.iterdir()):
        if child.name in ("fifo", "sparse", "folder"):
            continue
        if child.is_dir() and not child.is_symlink():
            shutil.rmtree(child)
        else:
            child.unlink()
    (root / "good.csv").write_text(("1,1,1,1,0,1,1,1\n" * 3 + "1,1,1,1,1,1,1,1\n") * 2)
    (root / "other.csv").write_text("1,1,1\n1,0,1\n1,1,1\n")
    (root / "good.toml").write_text('map = "good.csv"\nsteps = 2\nsources = [[0, 0]]\n')
    (root / "out").mkdir()
    (root / "out" / "old.png").write_bytes(b"an earlier output")
    return root


def _snapshot(root: Path) -> dict[str, bytes | str]:
    found: dict[str, bytes | str] = {}
    for path in root.rglob("*"):
        key = str(path.relative_to(root))
        if path.is_symlink():
            found[key] = "link:" + os.readlink(path)
        elif path.is_file() and path.name != "sparse":
            found[key] = path.read_bytes()
        elif path.is_dir():
            found[key] = "folder"
    return found


PATHS = ["good.csv", "other.csv", "good.toml", "fifo", "folder", "sparse", "missing.csv", "out", "out/old.png",
         "out/good.png", "out/good.nc", "out/s.toml", "folder/../out2", "/dev/zero", "/dev/null", "", ".", "..",
         "m" * 300 + ".csv", "caf\udce9.csv", "a\nb", "out/../good.csv", "./good.csv"]
NAMES = ["good", "x", "", ".", "..", "../x", "/abs/x", "a\\b", "n" * 240, "n" * 252, "a\nb", "old", "caf\udce9",
         "-", " ", "s"]
NUMBERS = ["0", "1", "-1", "2", "7", "2147483647", "2147483648", "-2147483648", "9223372036854775807", "1e3", "nan",
           "inf", "-inf", "0.5", "", "x", "1_000", "\u0661", " 3"]
SIZES = ["512M", "1G", "0", "1", "100M", "301M", "lots", "1e9", "4G", "-1G", "16E"]
TOML_VALUES = ['0', '1', '-1', '7', '2147483647', '2147483648', '-9223372036854775808', '9223372036854775807',
               '1.5', 'nan', 'inf', '-0.0', 'true', 'false', '"cove"', '"good.csv"', '"fifo"', '"folder"',
               '"/dev/zero"', '"missing.csv"', '"sparse"', '"../good.csv"', '"caf\\u00e9.csv"', '""', '[]', '[[]]',
               '[[1, 1], [1, 0]]', '[[0, 0], [0, 0]]', '[[2, 2], [2, 2]]', '[[1, 99999999999]]', '[[1, 1], [1]]',
               '[[0, 0]]', '[[3, 3], [9, 9]]', '["0,0"]', '[[0, 0, 0]]', '{a = 1}', '1979-05-27', '"\\u0000"',
               '[' * 40 + ']' * 40]
TOML_KEYS = ["map", "seed", "steps", "sources", "dt", "kw", "kc", "gamma", "flow", "number_of_sources",
             "max_contamination_value", "source_fuel", "triangular", "colour", "[table]"]
OPTIONS = ["--map", "--source", "--seed", "--steps", "--dt", "--kw", "--kc", "--gamma", "--flow",
           "--number-of-sources", "--max-contamination-value", "--source-fuel", "--triangular", "--no-triangular",
           "--out", "--name", "--every", "--format", "--no-png", "--no-gif", "--no-data", "--save-config",
           "--max-memory", "--config", "--list-maps", "--version", "--help", "--bogus"]


def _value_for(fdp, option: str) -> list[str]:
    if option in ("--map", "--config", "--save-config", "--out"):
        return [option, fdp.PickValueInList(PATHS + ["cove", "bay", "atlantis"])]
    if option == "--name":
        return [option, fdp.PickValueInList(NAMES)]
    if option == "--max-memory":
        return [option, fdp.PickValueInList(SIZES)]
    if option == "--format":
        return [option, fdp.PickValueInList(["npz", "auto", "netcdf", "csv", ""])]
    if option == "--source":
        return [f"--source={fdp.PickValueInList(['0,0', '1,1', '7,7', '-1,5', '500,20', '3', 'a,b', '0,0,0', ''])}"]
    if option == "--seed":
        return [option, fdp.PickValueInList(NUMBERS + ["random"])]
    if option in ("--triangular", "--no-triangular", "--no-png", "--no-gif", "--no-data", "--list-maps",
                  "--version", "--help", "--bogus"):
        return [option]
    return [option, fdp.PickValueInList(NUMBERS)]


# ---------------------------------------------------------------------------------------------
# targets: each returns the arguments for kalvora-run (relative to the working folder)


def _bounds(text: str) -> list[str]:
    """Command-line bounds for a scenario whose legal values would make one input slow."""
    try:
        data = scenario.tomllib.loads(text.removeprefix("\ufeff"))
    except Exception:  # noqa: BLE001 - any parse failure: kalvora-run reports it itself
        return []
    extra: list[str] = []
    for key, limit, option in (("steps", MAX_STEPS, "--steps"), ("source_fuel", MAX_FUEL, "--source-fuel"),
                               ("number_of_sources", MAX_SOURCES, "--number-of-sources")):
        value = data.get(key)
        if isinstance(value, int) and not isinstance(value, bool) and limit < value <= I32_MAX:
            extra += [option, str(limit)]
    if "steps" not in data:
        extra += ["--steps", "2"]
    if "source_fuel" not in data:
        extra += ["--source-fuel", "50"]
    return extra


def target_scenario(fdp, root: Path) -> list[str]:
    if fdp.ConsumeBool():
        text = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 600))
    else:
        lines = [f"{fdp.PickValueInList(TOML_KEYS)} = {fdp.PickValueInList(TOML_VALUES)}"
                 for _ in range(fdp.ConsumeIntInRange(0, 8))]
        text = ("\ufeff" if fdp.ConsumeIntInRange(0, 7) == 0 else "").encode() + "\n".join(lines).encode()
    (root / "s.toml").write_bytes(text)
    return ["--config", "s.toml", *_bounds(text.decode("utf-8", "replace")), "--no-png", "--no-gif",
            "--format", "npz"]


def target_map_file(fdp, root: Path) -> list[str]:
    if fdp.ConsumeBool():
        data = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 500))
    else:
        rows, cols = fdp.ConsumeIntInRange(1, 10), fdp.ConsumeIntInRange(1, 10)
        delimiter = fdp.PickValueInList([",", ";", " ", ", ", "\t", ",,"])
        end = fdp.PickValueInList(["\n", "\r\n", "\r", "\n\n", ",\n", "\f\n"])
        cells = ["1", "0", "2", "-1", "0.5", "0_1", "\u0661", "99999999999", "+1", " 1", "x", ""]
        lines = []
        for _ in range(rows):
            lines.append(delimiter.join(fdp.PickValueInList(cells) if fdp.ConsumeIntInRange(0, 7) == 0 else "1"
                                        for _ in range(cols)))
        data = (end.join(lines) + end).encode()
    (root / "m.csv").write_bytes(data)
    return ["--map", "m.csv", "--steps", str(fdp.ConsumeIntInRange(0, MAX_STEPS)), "--source-fuel", "40",
            "--no-png", "--no-gif", "--format", "npz"]


def target_command_line(fdp, root: Path) -> list[str]:
    args = ["--map", "good.csv", "--steps", "2", "--source-fuel", "30"]
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        args += _value_for(fdp, fdp.PickValueInList(OPTIONS))
    # pictures and NetCDF cost tenths of a second each: drawn now and then, not on every input
    # (an exhausted input reads as the lowest value, so the lowest means the quick path)
    if fdp.ConsumeIntInRange(0, 15) != 15:
        args += ["--no-png", "--no-gif"]
    if fdp.ConsumeIntInRange(0, 7) != 7:
        args += ["--format", "npz"]
    return args


TARGETS = ["target_scenario", "target_map_file", "target_command_line"]


def _named_outputs(args: list[str], root: Path) -> set[str]:
    """Files the command line may write besides the output folder: what --save-config names."""
    named = set()
    for flag, value in zip(args, args[1:]):
        if flag == "--save-config":
            with contextlib.suppress(OSError, ValueError):
                named.add(str(Path(os.path.abspath(root / value)).relative_to(root)))
    return named


def _bounded(args: list[str]) -> list[str]:
    """The fuzzed command line with a memory budget that refuses what would be slow (a huge --steps,
    fuel or source count) and no progress bar. Numbers on the command line come from NUMBERS, whose
    legal values are small or large enough for the budget to refuse."""
    return [*args, "--max-memory", "512M", "-q"]


def TestOneInput(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    root = _workspace()
    args = _bounded(globals()[TARGETS[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]](fdp, root))
    if "--out" not in args:
        args += ["--out", "out"]
    before = _snapshot(root)
    err = io.StringIO()
    cwd = os.getcwd()
    os.chdir(root)
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                code = cli.main(args)
            except SystemExit as stop:  # --help and --version end through argparse
                code = 0 if stop.code in (0, None) else stop.code
    finally:
        os.chdir(cwd)
    text = err.getvalue()
    lines = text.splitlines()
    _check(code in (0, 2), f"exit status {code!r} for {args!r}: {text[-2000:]}")
    _check("Traceback" not in text, f"a traceback for {args!r}: {text[-3000:]}")
    errors = [line for line in lines if line.startswith("kalvora-run: error: ")]
    if code == 2:
        _check(len(errors) == 1 and lines[-1] == errors[0], f"not one error line for {args!r}: {text[-2000:]}")
    else:
        _check(not errors, f"an error line with exit status 0 for {args!r}: {text[-2000:]}")
    after = _snapshot(root)
    _check(not [k for k in after if k.endswith(".part")], f"a temporary file left for {args!r}: {sorted(after)}")
    allowed = _named_outputs(args, root)
    out_dirs = {v for f, v in zip(args, args[1:]) if f == "--out"}
    for key, value in before.items():
        if key in allowed or any(key.startswith(str(Path(d)) + os.sep) for d in out_dirs if d not in ("", ".", "..")):
            continue
        _check(after.get(key) == value, f"{key} changed or vanished for {args!r}")


def _instrument() -> None:
    for name, obj in list(globals().items()):
        if inspect.isfunction(obj) and obj.__module__ == __name__ and name not in ("main", "_instrument"):
            globals()[name] = atheris.instrument_func(obj)


def main() -> None:
    _state["dir"] = tempfile.mkdtemp(prefix="kalvora-fuzz-tools-")
    atexit.register(shutil.rmtree, _state["dir"], True)
    root = Path(_state["dir"])
    os.mkfifo(root / "fifo")
    (root / "folder").mkdir()
    with open(root / "sparse", "wb") as sparse:
        sparse.truncate(300 << 20)
    assert limits.MAX_MAP_BYTES < 300 << 20
    _instrument()
    if os.environ.get("KALVORA_FUZZ_KEEP_STDOUT") != "1":
        # the simulator's diagnostics go to fd 1 through the C++ stream; keep them out of the log
        sys.stdout.flush()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
