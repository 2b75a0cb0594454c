"""Bounded runs of the fuzz harnesses: about a minute of hostile map files, constructor arguments and
call sequences (tests/fuzz/fuzz_kalvora.py), and half a minute of hostile scenario files, map files and
command lines through kalvora-run's own entry point (tests/fuzz/fuzz_tools.py). A harness dies on
anything but the documented outcomes (for kalvora-run: a one-line error or a run, never a traceback, a
hang, a temporary file left behind or a changed file that was not an output), on a broken invariant, on
a crash or abort, and on an input that runs longer than the per-input timeout; this test fails when it
does. The long runs are in docs/robustness.md."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).parent / "fuzz"

HARNESSES = [
    pytest.param(
        "fuzz_kalvora.py", 60, 1000,
        [
            "-timeout=20",  # a single input that runs this long is a hang
            # 2**31 - 1 sources reserve a 16 GiB matrix that is never touched (see the harness's bounds);
            # under the sanitizers the fuzzer sees that allocation and must not take it for a leak.
            "-malloc_limit_mb=32768",
        ],
        id="simulator",
    ),
    pytest.param(
        # about 35 inputs a second in the plain build; far fewer means the harness is stuck on slow inputs
        "fuzz_tools.py", 30, 200,
        [
            "-timeout=30",
            "-len_control=0",  # scenario texts need more than a few bytes from the start
            "-malloc_limit_mb=4096",  # kalvora-run's memory budget here is 512 MiB
        ],
        id="kalvora-run",
    ),
]


@pytest.mark.slow
@pytest.mark.parametrize("harness, seconds, least_runs, options", HARNESSES)
def test_a_bounded_fuzz_run_finds_nothing(tmp_path: Path, harness: str, seconds: int, least_runs: int,
                                          options: list[str]) -> None:
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    command = [
        sys.executable,
        str(FUZZ / harness),
        f"-max_total_time={seconds}",
        "-max_len=1024",
        "-rss_limit_mb=4096",  # the sanitizers alone start at about 2.2 GB
        *options,
        "-seed=1",
        f"-artifact_prefix={tmp_path}{os.sep}",
        str(corpus),
    ]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 240, check=False)
    log = done.stderr
    runs = re.search(r"Done (\d+) runs", log)
    findings = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("crash-", "timeout-", "oom-", "leak-")))
    assert done.returncode == 0 and not findings, (
        f"fuzz run failed with code {done.returncode}; inputs kept: {findings}\n{log[-6000:]}"
    )
    assert runs is not None, log[-3000:]
    # a run that spent its time on a handful of inputs has not fuzzed anything
    assert int(runs.group(1)) >= least_runs, log[-3000:]
