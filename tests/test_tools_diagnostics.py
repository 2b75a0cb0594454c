"""The simulator's diagnostic lines (written by C++ to file descriptor 1): caught, counted, passed on unchanged."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap
from collections import Counter

import numpy as np
import pytest

import kalvora
from kalvora_tools import diagnostics
from kalvora_tools.cli import main as cli
from kalvora_tools.diagnostics import capture_core_output, classify, describe_counts

# a 3 x 3 sea and a source on its edge row: a wide random walk throws many releases off the map, a narrow
# one crowds the cells so that relocations find no free water
SEA = np.ones((3, 3), dtype=np.int32)
SPAWN_OUTSIDE = dict(_gamma=2.0)
CROWDED = dict(_gamma=0.3)


def stepped(steps: int = 30, **keywords) -> kalvora.kalvora:
    sim = kalvora.kalvora(SEA, _number_of_sources=1, _random_seed=1, **keywords)
    sim.reset(_seed=1, _source_points_pos=np.array([[0], [1]], dtype=np.int32))
    for _ in range(steps):
        sim.step()
    return sim


@pytest.mark.parametrize(
    "keywords, kind",
    [(SPAWN_OUTSIDE, "spawn_outside"), (CROWDED, "no_free_cell")],
    ids=["spawn-outside", "no-free-cell"],
)
def test_lines_are_caught_counted_and_kept_off_standard_output(capfd, keywords, kind):
    seen: list[str] = []
    with capture_core_output(seen.append, keep=True) as core:
        stepped(**keywords)
    out, _ = capfd.readouterr()
    assert out == ""
    assert core.total == len(seen) == len(core.lines) > 100
    assert set(core.counts) == {kind}
    assert all(diagnostics.classify(line) == kind for line in seen)


@pytest.mark.parametrize("fail", [False, True], ids=["normal-exit", "error-in-block"])
def test_standard_output_is_restored_on_exit_and_on_error(capfd, fail):
    before = os.fstat(1)
    with pytest.raises(RuntimeError) if fail else _nothing():
        with capture_core_output() as core:
            stepped(steps=3, **CROWDED)
            if fail:
                raise RuntimeError("in the block")
    after = os.fstat(1)
    assert (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
    assert core.total > 0, "lines written before the error were still read"
    os.write(1, b"back on stdout\n")
    assert capfd.readouterr().out == "back on stdout\n"


class _nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def test_lines_go_to_logging(caplog):
    logger = logging.getLogger("kalvora.core")
    with caplog.at_level(logging.INFO, logger="kalvora.core"), capture_core_output(logger=logger) as core:
        stepped(steps=5, **CROWDED)
    assert [r.getMessage() for r in caplog.records] and len(caplog.records) == core.total
    assert all(r.getMessage() == "looked for too long" for r in caplog.records)


def test_a_failing_callback_is_reported_after_the_block():
    def refuse(line: str) -> None:
        raise ValueError("no thanks")

    with pytest.raises(ValueError, match="no thanks"), capture_core_output(refuse):
        stepped(steps=3, **CROWDED)


def test_echo_passes_every_byte_on_unchanged():
    script = textwrap.dedent(
        """
        import sys
        import numpy as np, kalvora
        from kalvora_tools.diagnostics import capture_core_output
        def go():
            sim = kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=1, _gamma=float(sys.argv[1]))
            sim.reset(_seed=1, _source_points_pos=np.array([[0], [1]], dtype=np.int32))
            for _ in range(30):
                sim.step()
        if sys.argv[2] == "echo":
            with capture_core_output(echo=True):
                go()
        else:
            go()
        """
    )
    for gamma in ("2.0", "0.3"):
        plain, echoed = (
            subprocess.run([sys.executable, "-c", script, gamma, mode], capture_output=True, check=True).stdout
            for mode in ("plain", "echo")
        )
        # the seed line comes first in both: the simulator draws its own seed here
        assert plain.count(b"\n") > 100 and echoed == plain


def test_describe_counts_says_how_many_of_each_kind():
    counts = {"no_free_cell": 1329, "spawn_outside": 1, "other": 2}
    assert diagnostics.describe_counts(counts) == [
        "1 release attempt fell outside the map and was dropped",
        "1,329 relocations found no free water cell",
        "2 other lines on standard output",
    ]


CLI = ["--steps", "30", "--seed", "1", "--source", "0,1", "--no-png", "--no-gif", "--format", "npz"]


@pytest.mark.parametrize(
    "flags, shown",
    [([], "counted"), (["-v"], "raw"), (["-q"], "nothing"), (["-q", "-v"], "nothing")],
    ids=["default", "verbose", "quiet", "quiet-wins"],
)
def test_kalvora_run_counts_by_default_shows_with_v_and_hides_with_q(tmp_path, capfd, flags, shown):
    config = tmp_path / "sea.toml"
    config.write_text("map = [[1, 1, 1], [1, 1, 1], [1, 1, 1]]\ngamma = 2.0\n")
    assert cli.main(["--config", str(config), *CLI, "--out", str(tmp_path / "o"), *flags]) == 0
    out = capfd.readouterr().out
    raw = out.count("something really bad happened with simulator, particle spawned outside map\n")
    counted = [line for line in out.splitlines() if line.startswith("simulator: ")]
    if shown == "nothing":
        assert out == ""
    elif shown == "raw":
        assert raw > 100 and counted == [f"simulator: {raw:,} release attempts fell outside the map and were dropped"]
    else:
        assert raw == 0 and len(counted) == 1 and counted[0].endswith("release attempts fell outside the map and were dropped")


SPAWNED = "something really bad happened with simulator, particle spawned outside map\n"
ENSEMBLE = ["--steps", "30", "--source", "0,1", "--no-png", "--no-gif", "--members", "3", "--workers", "2"]


def _sea(folder):
    config = folder / "sea.toml"
    config.write_text("map = [[1, 1, 1], [1, 1, 1], [1, 1, 1]]\ngamma = 2.0\n")
    return config


@pytest.fixture(scope="module")
def lines_of_the_ensemble(tmp_path_factory):
    """The lines the members print, from a serial run shown with -v."""
    folder = tmp_path_factory.mktemp("sea")
    script = (f"from kalvora_tools.cli.main import main; main(['--config', {str(_sea(folder))!r}, *{ENSEMBLE!r}, "
              f"'--executor', 'serial', '--out', {str(folder)!r}, '-v'])")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return [line for line in done.stdout.splitlines(keepends=True) if classify(line) != "other"]


@pytest.mark.parametrize("executor", ["serial", "threads", "processes"])
@pytest.mark.parametrize("flags, shown", [([], "counted"), (["-v"], "raw"), (["-q"], "nothing")],
                         ids=["default", "verbose", "quiet"])
def test_an_ensemble_shows_counts_and_silences_the_lines_alike_on_every_executor(
    tmp_path, capfd, lines_of_the_ensemble, executor, flags, shown
):
    code = cli.main(["--config", str(_sea(tmp_path)), *ENSEMBLE, "--executor", executor, "--out", str(tmp_path / "o"),
                     *flags])
    out, err = capfd.readouterr()
    assert code == 0, err
    printed = lines_of_the_ensemble
    assert printed.count(SPAWNED) > 100
    counted = [line for line in out.splitlines() if line.startswith("simulator: ")]
    expected = [f"simulator: {sentence}" for sentence in describe_counts(Counter(map(classify, printed)))]
    if shown == "nothing":
        assert out == ""
    elif shown == "raw":
        shown_lines = sorted(line for line in out.splitlines(keepends=True) if classify(line) != "other")
        if executor == "processes":  # workers send back their first lines word for word, then how many more
            assert 0 < out.count(SPAWNED) <= printed.count(SPAWNED)
        else:
            assert shown_lines == sorted(printed)
        assert counted == expected
    else:
        assert SPAWNED not in out and counted == expected
    assert SPAWNED not in err


def test_a_closed_standard_output_stays_closed_and_the_lines_are_still_counted(tmp_path):
    script = textwrap.dedent(
        """
        import os, sys
        import numpy as np, kalvora
        from kalvora_tools.diagnostics import capture_core_output
        sim = kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=1, _random_seed=1, _gamma=2.0)
        sim.reset(_seed=1, _source_points_pos=np.array([[0], [1]], dtype=np.int32))
        os.close(1)
        with capture_core_output(echo=True) as core:
            for _ in range(30):
                sim.step()
        try:
            os.fstat(1)
            print("fd 1 is open", file=sys.stderr)
        except OSError:
            print(core.counts["spawn_outside"], file=sys.stderr)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert int(done.stderr) > 100
    run = subprocess.run(
        [sys.executable, "-m", "kalvora_tools", "--map", "cove", "--steps", "2", "--out", str(tmp_path), "-q"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, pass_fds=(), close_fds=True,
        preexec_fn=lambda: os.close(1),
    )
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cove.gif", "cove.nc", "cove.png"]


def test_with_standard_error_closed_kalvora_run_still_runs_and_writes(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "kalvora_tools", "--map", "cove", "--steps", "2", "--out", str(tmp_path)],
        stdout=subprocess.PIPE, text=True, preexec_fn=lambda: os.close(2), timeout=120,
    )
    assert done.returncode == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cove.gif", "cove.nc", "cove.png"]


def test_a_process_started_in_the_block_that_outlives_it_does_not_hold_the_block_open():
    # Used to wait for ever at the end of the block: the child kept the pipe's write end open (as a worker
    # pool's helper process or a local Dask cluster does), so its end never came.
    script = textwrap.dedent(
        """
        import subprocess, sys
        import numpy as np, kalvora
        from kalvora_tools.diagnostics import capture_core_output
        sim = kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=1, _random_seed=1, _gamma=2.0)
        sim.reset(_seed=1, _source_points_pos=np.array([[0], [1]], dtype=np.int32))
        with capture_core_output(keep=True) as core:
            for _ in range(30):
                sim.step()
            lingering = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                         stdin=subprocess.PIPE)
            print("from python")
        print(core.counts["spawn_outside"], core.lines[-1], file=sys.stderr)
        lingering.stdin.close()
        lingering.wait()
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    count, last = done.stderr.split(maxsplit=1)
    assert int(count) > 100 and last.strip() == "from python"
    assert done.stdout == ""
