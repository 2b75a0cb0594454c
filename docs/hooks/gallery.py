"""MkDocs hook: the gallery's pictures, made while the site is built from the code its pages show.

Every page under ``gallery/`` runs its ``python`` and ``bash`` blocks in order, in one fresh folder (which
holds a link to the checkout's ``examples/``), exactly as a reader would copy them; a block fails the build
if it fails or if it prints a line of the simulator's diagnostics. A marker

    <!-- gallery: out/bay.png "what the picture shows" -->

is then replaced by that file as a picture of the page. The home page's and the README's pictures
(``docs/example.png`` and the others of ``HOME``) are the gallery's: the site always shows the ones the
build made, and ``python docs/hooks/gallery.py --refresh`` writes them over the committed copies, which a
test compares with the build's.
"""

from __future__ import annotations

import re
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from fenced_blocks import RUN, blocks, run_block, simulator_lines  # beside this file: see there

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
GALLERY = "gallery/"
MARK = re.compile(r'<!--\s*gallery:\s*(?P<file>\S+)\s+"(?P<alt>[^"]+)"\s*-->')

# the committed pictures of the home page and the README, and the gallery page and file each one is
HOME = {
    "example.png": ("gallery/single-run.md", "out/bay.png"),
    "dover-strait.png": ("gallery/real-region.md", "out/dover-strait.png"),
    "ensemble.png": ("gallery/ensemble.md", "out/cove-ensemble.png"),
}


@dataclass
class Page:
    """What one gallery page made: its pictures by the name the page's marker gives."""

    pictures: dict[str, bytes] = field(default_factory=dict)


def run_page(markdown: str, where: str) -> Page:
    with tempfile.TemporaryDirectory(prefix="kalvora-gallery-") as folder:
        (Path(folder) / "examples").symlink_to(ROOT / "examples")
        for block in blocks(markdown):
            if block.language not in RUN:
                continue
            done = run_block(block, folder)
            if done.returncode != 0:
                raise RuntimeError(f"{where}: a {block.language} block failed:\n{block.code}\n{done.stderr[-2000:]}")
            noise = simulator_lines(done)
            if noise:
                raise RuntimeError(f"{where}: a {block.language} block printed {len(noise)} simulator lines, first: {noise[0]}")
        pictures = {}
        for mark in MARK.finditer(markdown):
            path = Path(folder) / mark["file"]
            if not path.is_file():
                raise RuntimeError(f"{where}: the page's code wrote no {mark['file']}")
            pictures[mark["file"]] = path.read_bytes()
    return Page(pictures)


def picture_name(page_uri: str, file: str) -> str:
    """Where a gallery page's picture goes in the site: beside the page, named after it and the file."""
    return f"{Path(page_uri).stem}-{Path(file).name}"


_made: dict[str, Page] = {}


def on_files(files: Any, config: Any, **kwargs: Any) -> Any:
    from mkdocs.structure.files import File

    _made.clear()
    for file in list(files):
        if file.src_uri.startswith(GALLERY) and file.src_uri.endswith(".md"):
            page = run_page(Path(file.abs_src_path).read_text(encoding="utf-8"), file.src_uri)
            _made[file.src_uri] = page
            for name, data in page.pictures.items():
                files.append(File.generated(config, GALLERY + picture_name(file.src_uri, name), content=data))
    for home, (page_uri, name) in HOME.items():
        made = _made.get(page_uri)
        if made is None or name not in made.pictures:
            continue  # the page lacks the feature: the committed picture stays
        committed = files.get_file_from_path(home)
        if committed is not None:
            files.remove(committed)
        files.append(File.generated(config, home, content=made.pictures[name]))
    return files


def on_page_markdown(markdown: str, page: Any, **kwargs: Any) -> str:
    made = _made.get(page.file.src_uri)
    if made is None:
        return markdown

    def picture(mark: re.Match[str]) -> str:
        return f"![{mark['alt']}]({picture_name(page.file.src_uri, mark['file'])})"

    return MARK.sub(picture, markdown)


def refresh() -> None:
    """Writes the home page's and the README's pictures from their gallery pages (what the build shows)."""
    for home, (page_uri, name) in HOME.items():
        made = run_page((DOCS / page_uri).read_text(encoding="utf-8"), page_uri)
        (DOCS / home).write_bytes(made.pictures[name])
        print(f"wrote docs/{home} from {page_uri}")


if __name__ == "__main__":
    if sys.argv[1:] != ["--refresh"]:
        raise SystemExit("usage: python docs/hooks/gallery.py --refresh")
    refresh()
