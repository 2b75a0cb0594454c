"""The documentation site builds with every warning an error, its references come from the code, and its
pages work in a real browser.

The site is built once for this file (``mkdocs build --strict``), served from 127.0.0.1 by a server in this
process, and opened in headless Chromium from Debian's packages (``chromium``, ``chromium-driver``) through
Selenium; the browser may resolve no host but 127.0.0.1. Without the browser the browser tests are skipped,
unless ``KALVORA_REQUIRE_BROWSER`` is set (CI sets it), when they fail.
"""

from __future__ import annotations

import functools
import html
import http.server
import os
import re
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from helpers import headless_chromium
from kalvora_tools.cli.main import build_parser

ROOT = Path(__file__).resolve().parents[1]
pytestmark = pytest.mark.docs



@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("site")
    # the theme's switch for its end-of-life notice, as docs/index.md and mkdocs.yml tell the reader
    env = dict(os.environ, NO_MKDOCS_2_WARNING="1", MPLBACKEND="Agg")
    done = subprocess.run(
        [sys.executable, "-m", "mkdocs", "build", "--strict", "-q", "--config-file", str(ROOT / "mkdocs.yml"),
         "--site-dir", str(folder)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    # a quiet build prints nothing at all: no banner, no line of the simulator from the pictures it makes
    assert (done.stdout, done.stderr) == ("", "")
    return folder


def pages(site: Path) -> list[str]:
    """The site's pages as paths below its root ("" for the home page)."""
    found = sorted(p.parent.relative_to(site).as_posix() for p in site.rglob("index.html"))
    return ["" if p == "." else p + "/" for p in found]


def text_of(site: Path, page: str) -> str:
    return html.unescape(re.sub(r"<[^>]+>", "", (site / page / "index.html").read_text(encoding="utf-8")))


def test_every_page_of_the_navigation_is_built(site):
    built = set(pages(site))
    for page in ["", "getting-started/", "install/", "guide/scenarios/", "guide/ensembles/", "guide/rl/",
                 "guide/batch/", "reference/cli/", "reference/kalvora/", "reference/netcdf/",
                 "snapshot-format/", "performance/", "robustness/", "changelog/"]:
        assert page in built


def test_command_line_reference_lists_every_option_of_the_parser(site):
    text = text_of(site, "reference/cli/")
    options = [s for a in build_parser()._actions for s in a.option_strings]
    assert len(options) > 30
    assert [s for s in options if s not in text] == []
    assert "<!-- kalvora-run options -->" not in (site / "reference/cli/index.html").read_text(encoding="utf-8")


def test_core_class_is_documented_from_its_stub(site):
    text = text_of(site, "reference/kalvora/")
    names = ["reset", "step", "get_normalized_density", "source_points", "contamination_position", "density",
             "wind_speed", "_source_points_pos"]
    assert [n for n in names if n not in text] == []
    # docstrings of the stub, which the compiled module does not carry
    assert "Moves every particle once, then lets the sources emit" in text
    assert "read-only view" in text


def test_netcdf_layout_is_read_from_written_files(site):
    text = text_of(site, "reference/netcdf/")
    for name in ["density_plain", "particle_count", "land_mask", "probability_of_presence", "first_arrival_step"]:
        assert name in text
    # the tables are of runs without a real start, whose time is seconds since the release and no date
    assert "time since the release of each particle position" in text and "since 1970" not in text


def test_changelog_page_holds_the_changelog(site):
    text = text_of(site, "changelog/")
    assert "Unreleased" in text and "0.0.2" in text


# -- the gallery ----------------------------------------------------------------------------------


@functools.cache
def _gallery_hook() -> Any:
    """docs/hooks/gallery.py as a module (loaded once)."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("gallery_hook", ROOT / "docs/hooks/gallery.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["gallery_hook"] = module
    spec.loader.exec_module(module)
    return module


GALLERY_PAGES = sorted((ROOT / "docs/gallery").glob("*.md"))


def test_the_gallery_has_its_six_examples_in_the_navigation(site):
    built = set(pages(site))
    names = [p.stem for p in GALLERY_PAGES if p.stem != "index"]
    assert sorted(names) == ["backward", "batch", "ensemble", "real-region", "rl", "single-run"]
    assert {f"gallery/{n}/" for n in names} <= built


@pytest.mark.parametrize("page", [p for p in GALLERY_PAGES if p.stem != "index"], ids=lambda p: p.stem)
def test_each_gallery_page_shows_the_pictures_its_code_made(site, page):
    hook = _gallery_hook()
    markdown = page.read_text(encoding="utf-8")
    marks = list(hook.MARK.finditer(markdown))
    assert marks, f"{page.name} shows no picture"
    built = (site / "gallery" / page.stem / "index.html").read_text(encoding="utf-8")
    for mark in marks:
        name = hook.picture_name(f"gallery/{page.name}", mark["file"])
        assert f'src="../{name}"' in built, name
        assert (site / "gallery" / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "<!-- gallery" not in built


@pytest.mark.parametrize("home", ["example.png", "dover-strait.png", "ensemble.png"])
def test_the_committed_home_pictures_are_the_ones_the_build_makes(site, home):
    """The README shows the committed copies; python docs/hooks/gallery.py --refresh brings them up to date."""
    assert home in _gallery_hook().HOME
    assert (ROOT / "docs" / home).read_bytes() == (site / home).read_bytes(), (
        f"docs/{home} is older than the package: run python docs/hooks/gallery.py --refresh")


@pytest.mark.parametrize("code, problem", [
    ("```bash\nexit 3\n```\n", "a bash block failed"),
    ("```python\nimport kalvora, numpy as np\nsim = kalvora.kalvora(np.ones((3, 3), dtype=np.int32), _number_of_sources=1,"
     " _random_seed=1, _gamma=2.0)\nsim.reset(_source_points_pos=np.array([[0], [1]], dtype=np.int32))\n"
     "[sim.step() for _ in range(30)]\n```\n", "simulator lines"),
    ('```bash\ntrue\n```\n<!-- gallery: out/none.png "nothing" -->\n', "wrote no out/none.png"),
])
def test_a_gallery_page_whose_code_fails_or_is_noisy_stops_the_build(code, problem):
    with pytest.raises(RuntimeError, match=problem):
        _gallery_hook().run_page(code, "gallery/x.md")


# -- the API reference is complete --------------------------------------------------------------

# the modules a user imports from; the others are the inner rooms whose public names these re-export
PUBLIC_MODULES = [
    "kalvora_tools", "kalvora_tools.scenario", "kalvora_tools.run", "kalvora_tools.summary",
    "kalvora_tools.places.maps", "kalvora_tools.places.grid", "kalvora_tools.places.coastline",
    "kalvora_tools.places.regions", "kalvora_tools.datasets", "kalvora_tools.outputs.netcdf",
    "kalvora_tools.outputs.pictures", "kalvora_tools.outputs.files", "kalvora_tools.forcing",
    "kalvora_tools.diagnostics", "kalvora_tools.ensemble", "kalvora_tools.rl", "kalvora_tools.rl.baselines",
    "kalvora_tools.rl.sb3", "kalvora_tools.rl.rllib",
]

HEADING = re.compile(r'<h(\d) id="([^"]+)" class="doc doc-heading">')


def entries(site: Path) -> dict[str, str]:
    """Every object the reference pages document: its path and the HTML of its entry (up to the next)."""
    found: dict[str, str] = {}
    for page in sorted((site / "reference").rglob("index.html")):
        text = page.read_text(encoding="utf-8")
        marks = list(HEADING.finditer(text))
        for mark, after in zip(marks, marks[1:] + [None]):
            found[mark[2]] = text[mark.start():after.start() if after else len(text)]
    return found


def exported_names(module: str) -> list[str]:
    """``__all__`` as the module has it, or as its source says where an optional extra is missing."""
    import importlib

    try:
        return list(importlib.import_module(module).__all__)
    except ImportError:
        import griffe

        loaded = griffe.load(module, search_paths=[str(ROOT / "python")], allow_inspection=False)
        return [n for n in loaded.exports or [] if isinstance(n, str)]


@functools.cache
def sources() -> object:
    """kalvora_tools as its sources (and the native module's stub) read, without importing it."""
    import griffe

    extensions = griffe.load_extensions(f"{ROOT / 'docs/hooks/stub_overloads.py'}:StubOverloads")
    return griffe.load("kalvora_tools", search_paths=[str(ROOT / "python")], allow_inspection=False,
                       extensions=extensions)


def documented_as(module: str, name: str) -> tuple[list[str], object]:
    """The paths under which an exported name may be documented, and its object as the sources read."""
    package = sources()
    home = package if module == "kalvora_tools" else package[module.removeprefix("kalvora_tools.")]
    paths = [f"{module}.{name}"]
    target = None
    if module == "kalvora_tools":
        # the package binds its names lazily: where each comes from is what it imports
        import kalvora_tools

        homes: dict[str, str] = kalvora_tools._HOMES  # type: ignore[attr-defined]
        if name in homes:
            where = f"{homes[name]}.{name}"
        else:
            value = getattr(kalvora_tools, name)
            where = f"{value.__module__}.{value.__qualname__}"
        paths.append(where)
        target = _find(package, where)
    else:
        member = _find(home, f"{module}.{name}")
        target = member.final_target if member is not None and member.is_alias else member
        if target is not None:
            paths.append(target.path)
    return paths, target


def _find(package: Any, path: str) -> Any:
    """The object at a dotted path below a loaded package, or None where the sources bind no such member
    (a name made by unpacking a tuple, say, which a reference cannot show on its own)."""
    found = package
    for part in path.split(".")[len(package.path.split(".")):]:
        if part not in found.all_members:
            return None
        found = found.all_members[part]
    return found


def public_names() -> list[tuple[str, str]]:
    return [(m, n) for m in PUBLIC_MODULES for n in exported_names(m)]


def test_every_public_name_has_a_reference_entry_with_its_signature_and_docstring(site):
    documented = entries(site)
    names = public_names()
    assert len(names) > 150 and ("kalvora_tools", "density_many") in names
    missing, unsigned, undocumented = [], [], []
    for module, name in names:
        paths, target = documented_as(module, name)
        # where the object itself is documented first: kalvora_tools.run is a function and a module
        entry = next((documented[p] for p in reversed(paths) if p in documented), None)
        if entry is None or target is None:
            missing.append(f"{module}.{name}")
            continue
        kind = target.kind.value
        takes = kind == "function" or (kind == "class" and [p for p in target.parameters if p.name != "self"])
        if takes and "doc-signature" not in entry:
            unsigned.append(f"{module}.{name}")
        if kind == "attribute" and "doc-signature" not in entry:
            unsigned.append(f"{module}.{name}")
        # the docstring's first words, letters and digits alone (the page renders its markup)
        first = re.findall(r"[A-Za-z0-9]+", target.docstring.value)[:10] if target.docstring else []
        shown = re.findall(r"[A-Za-z0-9]+", html.unescape(re.sub(r"<[^>]+>", " ", entry)))
        if not first or " ".join(first) not in " ".join(shown):
            undocumented.append(f"{module}.{name}")
    assert (missing, unsigned, undocumented) == ([], [], [])


# -- in the browser ------------------------------------------------------------------------------


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


@pytest.fixture(scope="module")
def served(site) -> Iterator[str]:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_Quiet, directory=str(site)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="module")
def browser():
    with headless_chromium("MAP * ~NOTFOUND , EXCLUDE 127.0.0.1") as driver:  # only the site's own server
        yield driver


def open_page(driver, url: str) -> None:
    driver.get(url)
    deadline = time.monotonic() + 30
    while driver.execute_script("return document.readyState") != "complete":
        assert time.monotonic() < deadline, f"{url} did not finish loading"
        time.sleep(0.05)


BROKEN_IMAGES = "return Array.from(document.images).filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.src)"


def test_every_page_loads_without_console_errors_and_with_its_images(site, served, browser):
    browser.get_log("browser")  # drop anything from before
    images = 0
    problems: dict[str, list[str]] = {}
    for page in pages(site):
        open_page(browser, served + page)
        broken = browser.execute_script(BROKEN_IMAGES)
        images += browser.execute_script("return document.images.length")
        errors = [e["message"] for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        if broken or errors:
            problems[page] = broken + errors
    assert problems == {}
    assert images >= 4  # the first-run picture (twice), the ensemble, the Strait of Dover


def test_a_missing_image_would_be_seen_both_ways(served, browser):
    open_page(browser, served + "getting-started/")
    browser.get_log("browser")
    assert browser.execute_script(BROKEN_IMAGES) == []
    browser.execute_script("document.images[0].src = 'no-such-picture.png'")
    deadline = time.monotonic() + 10
    while not browser.execute_script(BROKEN_IMAGES):
        assert time.monotonic() < deadline, "a broken image went unnoticed"
        time.sleep(0.05)
    errors: list[str] = []  # the console entry may come a little after the image's state
    while not any("no-such-picture.png" in e for e in errors):
        assert time.monotonic() < deadline + 10, f"the failed load never reached the console: {errors}"
        errors += [e["message"] for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        time.sleep(0.05)


def test_the_search_finds_ensemble(served, browser):
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ready
    from selenium.webdriver.support.ui import WebDriverWait

    open_page(browser, served)
    browser.get_log("browser")
    browser.find_element(By.CSS_SELECTOR, "label.md-search__icon, label[for='__search']").click()
    box = WebDriverWait(browser, 20).until(ready.element_to_be_clickable((By.CSS_SELECTOR, "input.md-search__input")))
    box.send_keys("ensemble")

    def ensembles_found(driver) -> list[str] | bool:
        # the list is drawn again as the search worker sends more results: read it whole, or wait again
        try:
            targets = [r.get_attribute("href") or "" for r in driver.find_elements(By.CSS_SELECTOR, ".md-search-result__item a")]
        except StaleElementReferenceException:
            return False
        return targets if any("guide/ensembles/" in t for t in targets) else False

    WebDriverWait(browser, 30).until(ensembles_found)
    assert [e["message"] for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
