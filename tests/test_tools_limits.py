"""kalvora-run against hostile input: files that are not regular files or are too large, values that
do not fit, odd paths, output names that leave the output folder, collisions between files, a closed
standard output and a full disk. Each ends in one line on standard error and exit status 2 (or in a
normal run where the input is legal), with nothing written and no input changed."""

from __future__ import annotations

import errno
import os
import resource
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from kalvora_tools.cli import main as cli
from kalvora_tools.places import maps

SMALL = ["--map", "cove", "--steps", "3", "--seed", "1", "-q"]
COVE = maps.path("cove").read_text()
# the command's two modes: one run, or an ensemble; both go through the same checks
MODES = {"single": [], "ensemble": ["--members", "2", "--executor", "serial", "--source", "50,50"]}
STEMS = {"single": "cove", "ensemble": "cove-ensemble"}


def run_module(args, *, timeout=120, preexec=None, cwd=None):
    """kalvora-run in its own process, so a hang is a timeout and a crash cannot take pytest with it."""
    return subprocess.run(
        [sys.executable, "-m", "kalvora_tools", *map(os.fsdecode, args)],
        capture_output=True,
        timeout=timeout,
        preexec_fn=preexec,
        cwd=cwd,
        check=False,
    )


def assert_one_line_error(done, fragment: str) -> None:
    err = done.stderr.decode(errors="replace")
    assert done.returncode == 2, err[-2000:]
    assert err.count("\n") == 1 and err.startswith("kalvora-run: error: "), err[-2000:]
    assert fragment in err, err


def tree(folder: Path) -> dict[str, tuple[int, int]]:
    """Every file under ``folder`` with its size and modification time, to see what a run changed."""
    found = {}
    for path in folder.rglob("*"):
        if path.is_file() and not path.is_symlink():
            info = path.stat()
            found[str(path.relative_to(folder))] = (info.st_size, info.st_mtime_ns)
    return found


@pytest.fixture
def hostile(tmp_path: Path) -> Path:
    """A folder of hostile inputs: a FIFO, a 2 GiB sparse file, deep TOML, out-of-range values."""
    os.mkfifo(tmp_path / "fifo")
    with open(tmp_path / "sparse", "wb") as sparse:
        sparse.truncate(2 << 30)  # takes no disk space
    (tmp_path / "deep.toml").write_text("a = " + "[" * 500 + "]" * 500 + "\n")
    (tmp_path / "huge_steps.toml").write_text('map = "cove"\nsteps = 9223372036854775807\n')
    (tmp_path / "cell.csv").write_text("1,1,1\n1,99999999999,1\n1,1,1\n")
    (tmp_path / "bad_utf8.toml").write_bytes(b'map = "cove"\n# caf\xe9\n')
    # TOML strings may hold a NUL, which no file name can: each path key is refused in one line
    (tmp_path / "nul_map.toml").write_text('map = "a\\u0000b"\n')
    (tmp_path / "nul_forcing.toml").write_text('region = "dover-strait"\n[forcing]\nfiles = ["a\\u0000b"]\n')
    polygon = 'region = "dover-strait"\nstart = "2024-01-01T00:00Z"\n[[release]]\nparticles = 10\npolygon = "{}"\n'
    (tmp_path / "nul_polygon.toml").write_text(polygon.format("a\\u0000b"))
    (tmp_path / "fifo_polygon.toml").write_text(polygon.format("fifo"))
    return tmp_path


DEVICE = "/dev/zero" if os.path.exists("/dev/zero") else None
RANDOM = "/dev/urandom" if os.path.exists("/dev/urandom") else None

HOSTILE = [
    (["--config", "{tmp}/fifo"], "scenario '{tmp}/fifo' is a FIFO (named pipe), not a regular file"),
    (["--map", "{tmp}/fifo"], "map file '{tmp}/fifo' is a FIFO (named pipe), not a regular file"),
    (["--config", "{tmp}/sparse"], "scenario '{tmp}/sparse' is 2.0 GiB, over the limit of 1.0 MiB"),
    (["--map", "{tmp}/sparse"], "map file '{tmp}/sparse' is 2.0 GiB, over the limit of 256.0 MiB"),
    (["--config", "{tmp}"], "scenario '{tmp}' is a folder, not a regular file"),
    (["--config", "{tmp}/deep.toml"], "deep.toml': not valid TOML: arrays or tables nested too deeply"),
    (["--config", "{tmp}/huge_steps.toml"], "steps must be an integer from 0 to 2147483647, not 9223372036854775807"),
    (["--config", "{tmp}/bad_utf8.toml"], "scenario '{tmp}/bad_utf8.toml' is not UTF-8 text"),
    (["--map", "{tmp}/cell.csv"], "cell.csv"),
    (["--map", "{tmp}/" + "m" * 300 + ".csv"], "the path or one of its names is too long"),
    (["--config", "{tmp}/nul_map.toml"], "map file '{tmp}/a\\x00b' holds a NUL character, which no file name can hold"),
    (["--config", "{tmp}/nul_forcing.toml"], "forcing file '{tmp}/a\\x00b' holds a NUL character"),
    (["--config", "{tmp}/nul_polygon.toml"], "release 1: polygon '{tmp}/a\\x00b' holds a NUL character"),
    (["--config", "{tmp}/fifo_polygon.toml"], "release 1: polygon '{tmp}/fifo' is a FIFO (named pipe), not a regular file"),
]
if DEVICE:
    HOSTILE += [
        (["--config", DEVICE], "scenario '/dev/zero' is a character device, not a regular file"),
        (["--map", DEVICE], "map file '/dev/zero' is a character device, not a regular file"),
    ]
if RANDOM:
    HOSTILE.append((["--config", RANDOM], "scenario '/dev/urandom' is a character device, not a regular file"))


@pytest.mark.parametrize("args, message", HOSTILE, ids=[" ".join(a)[:40] for a, _ in HOSTILE])
def test_hostile_input_files_end_in_one_line(hostile, args, message):
    before = tree(hostile)
    done = run_module([a.format(tmp=hostile) for a in args] + ["--out", hostile / "out"], timeout=60)
    assert_one_line_error(done, message.format(tmp=hostile))
    assert not (hostile / "out").exists()
    assert tree(hostile) == before


NUL_OPTIONS = [
    (["--config", "a\0b"], "scenario 'a\\x00b' holds a NUL character"),
    (["--out", "a\0b"], "output folder 'a\\x00b' holds a NUL character"),
    (["--save-config", "a\0b"], "--save-config 'a\\x00b' holds a NUL character"),
    (["--forcing", "a\0b"], "forcing file 'a\\x00b' holds a NUL character"),
]


@pytest.mark.parametrize("args, message", NUL_OPTIONS, ids=[a[0] for a, _ in NUL_OPTIONS])
def test_a_path_with_a_nul_is_one_line(tmp_path, capfd, monkeypatch, args, message):
    # a shell cannot pass a NUL, but a caller of main() can, and the os calls raise a bare ValueError
    monkeypatch.chdir(tmp_path)
    code = cli.main(SMALL + ["--no-png", "--no-gif"] + args)
    err = capfd.readouterr().err
    assert code == 2, err
    assert err.count("\n") == 1 and message in err, err
    assert list(tmp_path.iterdir()) == []


def test_scenario_with_a_byte_order_mark_is_read(tmp_path, capfd):
    config = tmp_path / "bom.toml"
    config.write_bytes(b'\xef\xbb\xbfmap = "cove"\nsteps = 2\n')
    assert cli.main(["--config", str(config), "--out", str(tmp_path / "o"), "-q", "--no-png", "--no-gif",
                     "--format", "npz"]) == 0
    assert [p.name for p in (tmp_path / "o").iterdir()] == ["cove.npz"]


def test_map_file_name_that_is_not_utf8_runs(tmp_path):
    name = os.fsdecode(b"caf\xe9.csv")
    (tmp_path / name).write_text(COVE)
    done = run_module(["--map", tmp_path / name, "--steps", "2", "-q", "--out", tmp_path / "o"])
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert sorted(p.name for p in (tmp_path / "o").iterdir()) == ["caf_.gif", "caf_.nc", "caf_.png"]
    # such a path cannot be written to a scenario file: refused before anything is written
    done = run_module(["--map", tmp_path / name, "--steps", "2", "-q", "--out", tmp_path / "p",
                       "--save-config", tmp_path / "s.toml"])
    assert_one_line_error(done, "the map path '" + str(tmp_path) + "/caf\\xe9.csv' is not UTF-8 text")
    assert not (tmp_path / "p").exists()


def test_closed_standard_output_is_refused_unless_quiet(tmp_path):
    # the summary could not be shown: refused before the run (a quiet run goes ahead, see
    # tests/test_tools_diagnostics.py)
    done = run_module(["--map", "cove", "--steps", "3", "--out", tmp_path / "o"], preexec=lambda: os.close(1))
    assert_one_line_error(done, "standard output is closed; use -q to run without a summary")
    assert not (tmp_path / "o").exists()


# an ensemble on worker processes: the road where a closed or full standard output used to end in a traceback
PROCESSES = ["--members", "2", "--executor", "processes", "--workers", "2", "--source", "50,50"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full for a standard output that is full")
@pytest.mark.parametrize("mode", [[], PROCESSES], ids=["single", "ensemble"])
def test_full_standard_output_is_one_line(tmp_path, mode):
    with open("/dev/full", "wb") as full:
        done = subprocess.run([sys.executable, "-m", "kalvora_tools", "--map", "cove", "--steps", "2",
                               "--out", str(tmp_path), "--no-gif", "--no-png", *mode],
                              stdout=full, stderr=subprocess.PIPE, timeout=120, check=False)
    err = done.stderr.decode()
    assert done.returncode == 2, err
    # the progress bar comes first; the error is the one line after it
    assert err.endswith("\nkalvora-run: error: cannot write the summary to standard output: No space left on device\n")


@pytest.mark.parametrize("mode", [[], PROCESSES], ids=["single", "ensemble"])
def test_a_quiet_command_runs_with_standard_output_closed(tmp_path, mode):
    done = run_module(["--map", "cove", "--steps", "2", "--out", tmp_path, "-q", "--no-gif", "--no-png", *mode],
                      preexec=lambda: os.close(1))
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert done.stderr == b""
    assert [p.suffix for p in tmp_path.iterdir()] == [".nc"]


def _small_file_limit() -> None:
    # the kernel refuses writes past 64 KiB (EFBIG) instead of killing the process: a disk that fills up
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))


@pytest.mark.parametrize("fmt, name, mode", [
    ("netcdf", "bay.nc", []),
    ("npz", "bay.npz", []),
    ("netcdf", "bay-ensemble.nc", ["--members", "2", "--executor", "serial"]),
], ids=["netcdf", "npz", "ensemble"])
def test_full_disk_while_writing_the_data_file(tmp_path, fmt, name, mode):
    pytest.importorskip("netCDF4")
    out = tmp_path / "o"
    done = run_module(["--steps", "30", "--every", "1", "--no-png", "--no-gif", "--format", fmt, "-q", "--out", out, *mode],
                      preexec=_small_file_limit)
    assert_one_line_error(done, f"cannot write the data file '{out / name}': ")
    assert ".part" not in done.stderr.decode(), "the error names the file asked for, not the temporary one"
    assert list(out.iterdir()) == [], "neither a partial file nor a temporary one is left"


@pytest.mark.parametrize("mode", MODES)
def test_a_writer_that_finds_the_disk_full_is_one_line(tmp_path, capfd, monkeypatch, mode):
    from kalvora_tools.outputs import files

    real = files.os.replace

    def full(source, target):
        if str(target).endswith(".gif"):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(source, target)

    monkeypatch.setattr(files.os, "replace", full)
    code = cli.main(["--map", "cove", "--steps", "2", "-q", "--out", str(tmp_path), *MODES[mode]])
    err = capfd.readouterr().err
    assert code == 2
    assert err == f"kalvora-run: error: cannot write the GIF '{tmp_path}/{STEMS[mode]}.gif': No space left on device\n"
    assert sorted(p.suffix for p in tmp_path.iterdir()) == [".png"], "the PNG came first; nothing half-written is left"


@pytest.fixture
def names_folder(tmp_path: Path) -> Path:
    (tmp_path / "o").mkdir()
    (tmp_path / "o" / "sea.png").write_text(COVE)  # a map file that happens to end in .png
    (tmp_path / "base.csv").write_text(COVE)
    os.link(tmp_path / "base.csv", tmp_path / "o" / "linked.toml")
    (tmp_path / "o" / "cove.png").symlink_to(tmp_path / "base.csv")
    (tmp_path / "n.toml").write_text('map = "cove"\nsteps = 2\n')
    return tmp_path


NAMES = [
    (["--name", "../x"], "--name '../x' must be a plain file name, without a folder"),
    (["--name", "../../escaped"], "--name '../../escaped' must be a plain file name, without a folder"),
    (["--name", "a/b"], "--name 'a/b' must be a plain file name, without a folder"),
    (["--name", "/abs/x"], "--name '/abs/x' must be a plain file name"),
    (["--name", ""], "--name '' is not a file name"),
    (["--name", "."], "--name '.' is not a file name"),
    (["--name", ".."], "--name '..' is not a file name"),
    (["--name", "a\\b"], "must be a plain file name"),
    (["--name", "a\nb"], "--name 'a\\nb' holds a control character"),
    (["--name", "n" * 252], "is too long: at most 251 bytes"),
    (["--no-png", "--save-config", "{tmp}/o/{stem}.gif"], "--save-config '{tmp}/o/{stem}.gif' would overwrite the GIF"),
    (["--save-config", "{tmp}/o/../o/{stem}.nc"], "would overwrite the data file"),
    (["--map", "{tmp}/o/sea.png", "--out", "{tmp}/o", "--name", "sea"], "the PNG '{tmp}/o/sea.png' would overwrite the map file"),
    (["--map", "{tmp}/base.csv", "--name", "cove"], "the PNG '{tmp}/o/cove.png' would overwrite the map file"),
    (["--map", "{tmp}/base.csv", "--save-config", "{tmp}/base.csv"],
     "--save-config '{tmp}/base.csv' would overwrite the map file"),
    (["--map", "{tmp}/base.csv", "--save-config", "{tmp}/o/linked.toml"], "would overwrite the map file"),
    (["--config", "{tmp}/n.toml", "--save-config", "{tmp}/n.toml"], "would overwrite the --config file"),
    (["--out", "{tmp}/o/sea.png"], "output folder '{tmp}/o/sea.png' is not a folder"),
    # found by tests/fuzz/fuzz_tools.py: a name too long for the file system ended in a traceback
    (["--save-config", "{tmp}/" + "m" * 300 + ".toml"], "the path or one of its names is too long"),
    (["--out", "{tmp}/" + "m" * 300], "output folder '{tmp}/mmm"),
    (["--save-config", "{tmp}/base.csv/s.toml"], "lies under something that is not a folder"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("args, message", NAMES, ids=[" ".join(a)[:40] for a, _ in NAMES])
def test_output_names_and_collisions_are_refused_before_writing(names_folder, capfd, args, message, mode):
    before = tree(names_folder)
    fill = {"tmp": names_folder, "stem": STEMS[mode]}
    args = [a.format(**fill) for a in args]
    if "--out" not in args:
        args += ["--out", str(names_folder / "o")]
    if "--map" not in args and "--config" not in args:
        args += ["--map", "cove"]
    code = cli.main(["--steps", "2", "-q", *args, *MODES[mode]])
    out, err = capfd.readouterr()
    assert code == 2, err
    assert err.count("\n") == 1 and err.startswith("kalvora-run: error: "), err
    assert message.format(**fill) in err
    assert tree(names_folder) == before, "nothing is written, no input is changed"


def test_a_map_file_named_like_the_default_output_is_refused(names_folder, capfd):
    # the default name comes from the map's: sea.png would overwrite the map
    code = cli.main(["--steps", "2", "-q", "--map", str(names_folder / "o" / "sea.png"), "--out", str(names_folder / "o")])
    assert code == 2
    assert f"the PNG '{names_folder}/o/sea.png' would overwrite the map file" in capfd.readouterr().err


@pytest.fixture
def read_only_folder(tmp_path: Path) -> Path:
    """A folder that takes no new file: by its permissions, or (for root, whom permissions do not stop)
    a folder under /sys, which refuses new files to everyone."""
    if os.geteuid() != 0:
        folder = tmp_path / "ro"
        folder.mkdir()
        folder.chmod(0o555)
        yield folder
        folder.chmod(0o755)
        return
    folder = Path("/sys/kalvora-out")
    try:
        os.close(os.open("/sys/kalvora-probe", os.O_CREAT | os.O_WRONLY))
    except OSError:
        yield folder
        return
    pytest.skip("/sys takes new files here")


@pytest.mark.parametrize("mode", MODES)
def test_a_read_only_output_folder_is_named_before_any_work(read_only_folder, capfd, monkeypatch, mode):
    from kalvora_tools.cli import ensemble, single

    def no_work(*args, **kwargs):
        pytest.fail("the work started before the output folder was checked")

    monkeypatch.setattr(ensemble, "run_ensemble", no_work)
    monkeypatch.setattr(single, "run", no_work)
    code = cli.main(["--map", "cove", "--steps", "2", "-q", "--out", str(read_only_folder), *MODES[mode]])
    err = capfd.readouterr().err
    assert code == 2, err
    assert err.count("\n") == 1 and f"cannot write in the output folder '{read_only_folder}': " in err, err
    assert ".kalvora-probe" not in err


def test_a_long_legal_name_is_written(tmp_path):
    stem = "n" * 240
    assert cli.main([*SMALL, "--out", str(tmp_path), "--save-config", str(tmp_path / "s.toml"), "--name", stem]) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [f"{stem}.png", f"{stem}.gif", f"{stem}.nc", "s.toml"]
    )


MAP_CHECKS = [
    ("0,0\n0,0\n", 2, ["error: map file '{map}' has no water cell (no cell of value 1)"]),
    ("2,2,2\n2,2,2\n", 2, ["error: map file '{map}' has no water cell"]),
    ("1,1,2\n1,-1,1\n1,1,1\n", 0, ["warning: map file '{map}' holds values other than 0 and 1 (-1, 2); "
                                   "only cells of exactly 1 are water, every other value is land"]),
    ("1,1,0.5\n1,1,1\n1,1,1\n", 0, ["warning: map file '{map}' line 1 holds '0.5', which is not an integer"]),
    ("1,1,1\r\n\n1,0,1\r\n", 0, []),  # CR LF ends and an empty line are ordinary: nothing to warn about
]


@pytest.mark.parametrize("text, code, lines", MAP_CHECKS, ids=["all-land", "all-two", "other-values", "float", "clean"])
def test_map_without_water_is_refused_and_odd_values_warned_once(tmp_path, capfd, text, code, lines):
    path = tmp_path / "m.csv"
    path.write_text(text)
    out = tmp_path / "out"
    got = cli.main(["--map", str(path), "--steps", "1", "--source", "0,0", "--out", str(out), "-q", "--no-png",
                    "--no-gif", "--format", "npz"])
    err = capfd.readouterr().err
    assert got == code, err
    shown = [line for line in err.splitlines() if line.startswith("kalvora-run: ")]
    assert len(shown) == len(lines), err
    for line, expected in zip(shown, lines):
        assert line.startswith("kalvora-run: " + expected.format(map=path)), line
    assert out.exists() == (code == 0)


def test_run_refuses_a_map_without_water():
    from kalvora_tools import Scenario, run

    with pytest.raises(ValueError, match="has no water cell"):
        run(Scenario(map=np.full((4, 4), 2, dtype=np.int32), steps=1))


def _tiny_disk_available() -> bool:
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return False
    done = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                          capture_output=True, check=False)
    return done.returncode == 0


@pytest.mark.skipif(not _tiny_disk_available(),
                    reason="a full disk needs a private mount namespace and a 64 KiB tmpfs (unshare -m, mount)")
@pytest.mark.parametrize("fmt, name", [("netcdf", "bay.nc"), ("npz", "bay.npz")])
def test_a_real_full_disk_while_writing_the_data_file(tmp_path, fmt, name):
    pytest.importorskip("netCDF4")
    disk = tmp_path / "disk"
    disk.mkdir()
    # the tmpfs lives in a mount namespace of its own, so it vanishes with the process
    script = (f'mount -t tmpfs -o size=64k tmpfs "{disk}" && "{sys.executable}" -m kalvora_tools --steps 30 '
              f'--every 1 --no-png --no-gif --format {fmt} -q --out "{disk}/o"; code=$?; ls -A "{disk}/o"; '
              "exit $code")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, timeout=120, check=False)
    assert_one_line_error(done, f"cannot write the data file '{disk}/o/{name}': ")
    assert "No space left on device" in done.stderr.decode() or "HDF error" in done.stderr.decode()
    assert done.stdout.decode().strip() == "", "neither a partial file nor a temporary one is left"
