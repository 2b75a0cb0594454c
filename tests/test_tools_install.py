"""The install hint names the way kalvora was installed, so the command it gives works."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

from kalvora_tools.cli import main as cli
from kalvora_tools.install import hint_for, install_hint

CHECKOUT = Path("/src/kalvora")

CASES = [
    ("index", None, "pip install 'kalvora[cli]'"),
    ("checkout-here", {"url": "file:///src/kalvora", "dir_info": {}}, "pip install '.[cli]'"),
    ("checkout-elsewhere", {"url": "file:///opt/kalvora%20src", "dir_info": {}}, "pip install '/opt/kalvora src[cli]'"),
    ("editable", {"url": "file:///src/kalvora", "dir_info": {"editable": True}}, "pip install -e '.[cli]'"),
    ("wheel", {"url": "file:///tmp/kalvora-0.0.2-cp311-linux_x86_64.whl", "archive_info": {}},
     "pip install '/tmp/kalvora-0.0.2-cp311-linux_x86_64.whl[cli]'"),
    ("git", {"url": "https://example.org/kalvora.git", "vcs_info": {"vcs": "git", "commit_id": "abc"}},
     "pip install 'kalvora[cli] @ git+https://example.org/kalvora.git'"),
    ("unreadable", "{not json", "pip install '.[cli]' in the kalvora checkout"),
]


@pytest.mark.parametrize("origin, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hint_follows_the_recorded_origin(origin, expected):
    text = origin if origin is None or isinstance(origin, str) else json.dumps(origin)
    assert hint_for("cli", text, cwd=CHECKOUT) == expected


def test_a_missing_library_gives_the_hint_for_this_install(tmp_path, capfd, monkeypatch):
    for module in ("PIL", "PIL.Image", "PIL.ImageDraw", "PIL.ImageFont"):
        monkeypatch.setitem(sys.modules, module, None)  # as if the cli extra were not installed
    code = cli.main(["--map", "cove", "--steps", "1", "--out", str(tmp_path), "-q", "--no-gif", "--no-data"])
    err = capfd.readouterr().err
    assert code == 2
    assert err == f"kalvora-run: error: PIL is not installed ({install_hint('cli')})\n"
    assert not (tmp_path / "cove.png").exists()
