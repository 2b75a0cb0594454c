"""Small helpers shared by the test files (fixtures live in conftest.py)."""

from __future__ import annotations

import contextlib
import os
import shutil
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def points(*cells: tuple[int, int]) -> np.ndarray:
    """Source points (x, y) as the simulator takes them: row 0 x, row 1 y, one column per source."""
    return np.array(cells, dtype=np.int32).reshape(-1, 2).T.copy()


def columns(sim) -> list[tuple[float, float]]:
    """The simulator's particle positions as (x, y) pairs."""
    return [tuple(c) for c in sim.contamination_position.T.tolist()]


def run_cli(args, capfd):
    """kalvora-run in this process: its exit status and what it wrote to standard output and error."""
    from kalvora_tools.cli import main as cli

    code = cli.main([str(a) for a in args])
    out, err = capfd.readouterr()
    return code, out, err


@contextlib.contextmanager
def headless_chromium(resolver_rules: str) -> Iterator[Any]:
    """Debian's headless Chromium driven through selenium, reaching only the hosts ``resolver_rules`` lets
    it resolve, with its console kept. Skips without the browser, or fails where CI asks for it."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
        if os.environ.get("KALVORA_REQUIRE_BROWSER"):
            pytest.fail(f"no headless browser: {CHROMIUM} and {DRIVER} are needed (apt-get install chromium chromium-driver)")
        pytest.skip("needs Debian's chromium and chromium-driver")
    webdriver = pytest.importorskip("selenium.webdriver")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-extensions", "--no-first-run", f"--host-resolver-rules={resolver_rules}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not ours to check: under the sanitizer stage it must not inherit the preloaded ASan
    # runtime, which aborts an uninstrumented Chromium at start-up (its shadow memory overlaps the driver's
    # mappings). What it opens is still written by the instrumented module.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=webdriver.ChromeService(executable_path=DRIVER, env=env), options=options)
    driver.set_page_load_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()
