"""Files replaced safely: only regular files are replaced, modes survive, links are followed, data is synced."""

from __future__ import annotations

import os
import socket
import stat
from pathlib import Path

import pytest

from kalvora_tools.cli import main as cli
from kalvora_tools.outputs import files


def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def make_dir(path: Path) -> None:
    path.mkdir()


def make_socket(path: Path) -> None:
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()  # the socket file stays


def make_device_link(path: Path) -> None:
    path.symlink_to("/dev/null")


def make_device(path: Path) -> None:
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("creating a device node needs privileges this test does not have")


NOT_REGULAR = [
    (make_fifo, stat.S_ISFIFO, r"a FIFO \(named pipe\)"),
    (make_dir, stat.S_ISDIR, "a folder"),
    (make_socket, stat.S_ISSOCK, "a socket"),
    (make_device_link, stat.S_ISCHR, "a character device"),
    (make_device, stat.S_ISCHR, "a character device"),
]


@pytest.mark.parametrize("make, still, kind", NOT_REGULAR, ids=["fifo", "dir", "socket", "link-to-dev-null", "device"])
def test_what_is_not_a_regular_file_is_refused_and_left_alone(tmp_path, make, still, kind):
    target = tmp_path / "out.nc"
    make(target)
    with pytest.raises(files.NotRegularFileError, match=kind) as caught:
        files.atomic_write_text(target, "data")
    assert caught.value.filename == str(target)
    assert still(os.stat(target).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.nc"], "no temporary is left"


def test_save_config_on_a_fifo_is_one_line_error(tmp_path, capfd):
    fifo = tmp_path / "scenario.toml"
    os.mkfifo(fifo)
    code = cli.main(["--map", "cove", "--steps", "1", "--out", str(tmp_path / "o"), "-q", "--no-png", "--no-gif",
                     "--no-data", "--save-config", str(fifo)])
    err = capfd.readouterr().err
    assert code == 2
    # refused before anything is written (kalvora_tools.limits), with the same words as the writer's own check
    assert err == (f"kalvora-run: error: cannot write --save-config '{fifo}': a FIFO (named pipe) is there, "
                   "not a regular file; it is left alone\n")
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755, 0o444])
def test_a_replaced_file_keeps_its_permission_bits(tmp_path, mode):
    target = tmp_path / "out.txt"
    target.write_text("old")
    target.chmod(mode)
    files.atomic_write_text(target, "new")
    assert target.read_text() == "new"
    assert stat.S_IMODE(target.stat().st_mode) == mode


def test_a_new_file_gets_the_mode_that_the_umask_allows(tmp_path):
    old = os.umask(0o027)
    try:
        files.atomic_write_text(tmp_path / "new.txt", "x")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "new.txt").stat().st_mode) == 0o640


@pytest.mark.parametrize("dangling", [False, True], ids=["link", "dangling-link"])
def test_a_symbolic_link_is_written_through_and_kept(tmp_path, dangling):
    elsewhere = tmp_path / "store"
    elsewhere.mkdir()
    real = elsewhere / "data.txt"
    if not dangling:
        real.write_text("old")
        real.chmod(0o600)
    link = tmp_path / "out.txt"
    link.symlink_to(real)
    files.atomic_write_text(link, "new")
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_text() == "new"
    if not dangling:
        assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert sorted(p.name for p in elsewhere.iterdir()) == ["data.txt"]


def test_file_is_synced_before_the_rename_and_its_folder_after(tmp_path, monkeypatch):
    events: list[tuple[str, str]] = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd: int) -> None:
        events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        real_fsync(fd)

    def replace(src, dst) -> None:
        events.append(("replace", str(dst)))
        real_replace(src, dst)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    target = tmp_path / "out.txt"
    files.atomic_write_text(target, "data")
    assert [kind for kind, _ in events] == ["fsync", "replace", "fsync"]
    assert Path(events[0][1]).name.startswith(".out.txt.") and events[0][1].endswith(".part")
    assert events[1][1] == str(target) and events[2][1] == str(tmp_path)


def test_a_failed_write_keeps_the_old_file_and_drops_the_temporary(tmp_path):
    target = tmp_path / "data.bin"
    target.write_bytes(b"complete")
    with pytest.raises(RuntimeError), files.atomic_path(target) as tmp:
        assert files.pending() == [tmp]
        tmp.write_bytes(b"half")
        raise RuntimeError("disk full")
    assert target.read_bytes() == b"complete"
    assert list(tmp_path.iterdir()) == [target] and files.pending() == []


def test_a_long_legal_name_still_gets_a_legal_temporary_name(tmp_path):
    target = tmp_path / ("n" * 250)
    files.atomic_write_text(target, "x")
    assert target.read_text() == "x"
