"""The python and bash blocks of a Markdown page, read and run as a reader would copy them: by the site's
build for the gallery's pages (``gallery.py`` beside this file) and by the tests of the README's and the
guides' blocks. Not a hook of its own: mkdocs runs a hook with its folder on the path, so the hook imports it.

A block is a CommonMark fence of backticks or tildes. ``pip install`` lines of a bash block are left blank
(the blocks run in the installed environment, and the lines keep their numbers). Each block runs in a fresh
interpreter or shell in the folder given, which a page's blocks share in order, with this interpreter's
folder first on PATH (``python`` and the console scripts) and matplotlib drawing off screen.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

RUN = ("python", "bash")
FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>`{3,}|~{3,})(?P<info>[^`]*)$")


@dataclass
class Block:
    language: str
    line: int  # where the block starts in its page (1-based, the fence line)
    code: str

    @property
    def id(self) -> str:
        return f"{self.language}-line-{self.line}"


def blocks(text: str) -> list[Block]:
    """The fenced code blocks of a Markdown text, of every language."""
    found: list[Block] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        fence = opening["fence"]
        language = opening["info"].strip().split(" ")[0].lower()
        body: list[str] = []
        j = i + 1
        while j < len(lines) and not re.match(rf"^ {{0,3}}{fence[0]}{{{len(fence)},}}\s*$", lines[j]):
            body.append(lines[j])
            j += 1
        found.append(Block(language, i + 1, "\n".join(body) + "\n"))
        i = j + 1
    return found


def runnable(block: Block) -> str:
    """The block's code as it runs: a bash block without its ``pip install`` lines."""
    if block.language == "bash":
        return "\n".join("" if line.lstrip().startswith("pip install") else line for line in block.code.splitlines()) + "\n"
    return block.code


def run_block(block: Block, folder: str | Path, timeout: float = 300) -> subprocess.CompletedProcess[str]:
    """Runs a python or bash block in ``folder``; bash stops at the first failing command or pipe."""
    env = dict(os.environ, MPLBACKEND="Agg", PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    # the theme's switch for its end-of-life notice, for a block that builds the site
    env["NO_MKDOCS_2_WARNING"] = "1"
    if block.language == "python":
        command = [sys.executable, "-c", block.code]
    elif block.language == "bash":
        command = ["bash", "-e", "-o", "pipefail", "-c", runnable(block)]
    else:
        raise ValueError(f"a {block.language or 'plain'} block is only shown")
    return subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=timeout)


def simulator_lines(done: subprocess.CompletedProcess[str]) -> list[str]:
    """The simulator's diagnostic lines that a block printed, on either stream (a reader's copy of an example
    should not print any)."""
    from kalvora_tools.diagnostics import classify

    return [line for line in (done.stdout + done.stderr).splitlines() if classify(line) != "other"]
