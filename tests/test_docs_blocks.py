"""The documentation's code blocks run as written, as the README's do (tests/test_readme.py).

Each page's ``python`` and ``bash`` blocks run in order in one fresh folder of that page, printing no
simulator line (the gallery's pages are run by the site's build, which draws their pictures from them).
Two HTML comments on the line before a block's fence change that, and are shown to no reader of the site:

- ``<!-- not run: why -->``: the block is shown only (it needs a network, a cluster or a long run); the
  reason is required, and few blocks may carry it.
- ``<!-- needs: module -->``: the block runs where that module imports (an optional extra CI installs), and
  is skipped elsewhere.
"""

from __future__ import annotations

import importlib.util
import re
from dataclasses import dataclass
from pathlib import Path

import pytest

from fenced_blocks import RUN, Block, blocks, run_block, simulator_lines

DOCS = Path(__file__).resolve().parents[1] / "docs"
MARK = re.compile(r"^\s*<!--\s*(not run|needs):\s*(.*?)\s*-->\s*$")


@dataclass
class PageBlock:
    page: str
    block: Block
    skip: str  # why the block is only shown ("" when it runs)
    needs: str  # the module it needs, or ""

    @property
    def id(self) -> str:
        return f"{self.page}:{self.block.line}"


def page_blocks(path: Path, root: Path = DOCS) -> list[PageBlock]:
    text = path.read_text(encoding="utf-8")
    lines = text.splitlines()
    found = []
    for block in blocks(text):
        if block.language not in RUN:
            continue
        mark = MARK.match(lines[block.line - 2]) if block.line >= 2 else None
        skip = mark[2] if mark and mark[1] == "not run" else ""
        needs = mark[2] if mark and mark[1] == "needs" else ""
        found.append(PageBlock(path.relative_to(root).as_posix(), block, skip, needs))
    return found


# the gallery's pages run in the site's build, which makes their pictures (docs/hooks/gallery.py)
DOC_BLOCKS = [b for path in sorted(DOCS.rglob("*.md")) if not path.is_relative_to(DOCS / "gallery")
              for b in page_blocks(path)]


def test_markers_are_read_and_few_blocks_are_left_out(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("<!-- not run: needs a cluster -->\n```bash\nkalvora-run --executor dask\n```\n"
                    "<!-- needs: torch -->\n```python\nimport torch\n```\n\n```bash\necho hi\n```\n", encoding="utf-8")
    read = [(b.block.language, b.skip, b.needs) for b in page_blocks(page, tmp_path)]
    assert read == [("bash", "needs a cluster", ""), ("python", "", "torch"), ("bash", "", "")]
    left_out = [b.id for b in DOC_BLOCKS if b.skip]
    assert len(left_out) <= 6, left_out
    assert all(b.skip.strip() for b in DOC_BLOCKS if b.skip)


@pytest.fixture(scope="module")
def folders(tmp_path_factory) -> dict[str, Path]:
    """One fresh folder per page, shared by that page's blocks in order."""
    made: dict[str, Path] = {}
    for b in DOC_BLOCKS:
        if b.page not in made:
            made[b.page] = tmp_path_factory.mktemp(re.sub(r"\W", "_", b.page))
    return made


@pytest.mark.docs
@pytest.mark.parametrize("item", DOC_BLOCKS, ids=[b.id for b in DOC_BLOCKS])
def test_docs_block_runs(folders, item):
    if item.skip:
        pytest.skip(f"shown only: {item.skip}")
    if item.needs and importlib.util.find_spec(item.needs) is None:
        pytest.skip(f"needs {item.needs}")
    done = run_block(item.block, folders[item.page])
    assert done.returncode == 0, f"{item.id} failed:\n{item.block.code}\n--- stderr:\n{done.stderr[-3000:]}"
    noise = simulator_lines(done)
    assert noise == [], f"{item.id} printed {len(noise)} simulator diagnostics, first: {noise[0]!r}"
