"""A bounded run of the fuzz harness (tests/fuzz/fuzz_kalvora.py): about a minute of hostile map
files, constructor arguments and call sequences. The harness dies on anything but the documented
exceptions, on a broken invariant, on a crash or abort, and on an input that runs longer than the
per-input timeout; this test fails when it does. The long run is in docs/robustness.md."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

HARNESS = Path(__file__).parent / "fuzz" / "fuzz_kalvora.py"
SECONDS = 60


def test_bounded_fuzz_run_finds_nothing(tmp_path: Path) -> None:
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    command = [
        sys.executable,
        str(HARNESS),
        f"-max_total_time={SECONDS}",
        "-timeout=20",  # a single input that runs this long is a hang
        "-max_len=1024",
        "-rss_limit_mb=4096",  # the sanitizers alone start at about 2.2 GB
        # 2**31 - 1 sources reserve a 16 GiB matrix that is never touched (see the harness's bounds);
        # under the sanitizers the fuzzer sees that allocation and must not take it for a leak.
        "-malloc_limit_mb=32768",
        "-seed=1",
        f"-artifact_prefix={tmp_path}{os.sep}",
        str(corpus),
    ]
    done = subprocess.run(command, capture_output=True, text=True, timeout=SECONDS + 240, check=False)
    log = done.stderr
    runs = re.search(r"Done (\d+) runs", log)
    findings = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("crash-", "timeout-", "oom-", "leak-")))
    assert done.returncode == 0 and not findings, (
        f"fuzz run failed with code {done.returncode}; inputs kept: {findings}\n{log[-6000:]}"
    )
    assert runs is not None, log[-3000:]
    # a run that spent its minute on a handful of inputs has not fuzzed anything
    assert int(runs.group(1)) >= 1000, log[-3000:]


TOOLS_HARNESS = Path(__file__).parent / "fuzz" / "fuzz_tools.py"
TOOLS_SECONDS = 30


def test_bounded_fuzz_run_of_kalvora_run_finds_nothing(tmp_path: Path) -> None:
    """Half a minute of hostile scenario files, map files and command lines through kalvora-run's own
    entry point (tests/fuzz/fuzz_tools.py): a one-line error or a run, never a traceback, a hang, a
    temporary file left behind or a changed file that was not an output."""
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    command = [
        sys.executable,
        str(TOOLS_HARNESS),
        f"-max_total_time={TOOLS_SECONDS}",
        "-timeout=30",  # a single input that runs this long is a hang
        "-max_len=1024",
        "-len_control=0",  # scenario texts need more than a few bytes from the start
        "-rss_limit_mb=4096",  # the sanitizers alone start at about 2.2 GB
        "-malloc_limit_mb=4096",  # kalvora-run's memory budget here is 512 MiB
        "-seed=1",
        f"-artifact_prefix={tmp_path}{os.sep}",
        str(corpus),
    ]
    done = subprocess.run(command, capture_output=True, text=True, timeout=TOOLS_SECONDS + 240, check=False)
    log = done.stderr
    runs = re.search(r"Done (\d+) runs", log)
    findings = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("crash-", "timeout-", "oom-", "leak-")))
    assert done.returncode == 0 and not findings, (
        f"fuzz run failed with code {done.returncode}; inputs kept: {findings}\n{log[-6000:]}"
    )
    assert runs is not None, log[-3000:]
    # about 35 inputs a second in the plain build; far fewer means the harness is stuck on slow inputs
    assert int(runs.group(1)) >= 200, log[-3000:]
