"""The example notebook runs from top to bottom in a fresh folder, as a reader would run it, and shows what
it says: its pictures, and the numbers of the run it describes."""

from __future__ import annotations

import ast
import shutil
from pathlib import Path

import pytest

NOTEBOOK = Path(__file__).resolve().parents[1] / "examples" / "first-spill.ipynb"
# documentation, run with the site (a kernel in a process of its own, left out of the sanitizer stage)
pytestmark = pytest.mark.docs


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    folder = tmp_path_factory.mktemp("notebook")
    shutil.copy(NOTEBOOK, folder)
    notebook = nbformat.read(folder / NOTEBOOK.name, as_version=4)
    client = nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3",
                                     resources={"metadata": {"path": str(folder)}})
    client.execute()
    return notebook, folder


def outputs(cell) -> list[dict]:
    return list(cell.get("outputs", []))


def test_the_notebook_runs_without_an_error(executed):
    notebook, folder = executed
    errors = [o for cell in notebook.cells for o in outputs(cell) if o.get("output_type") == "error"]
    assert errors == []
    assert (folder / "out" / "cove.png").is_file()


def test_it_shows_its_picture_and_both_plots(executed):
    notebook, _ = executed
    images = [cell.source.splitlines()[0] for cell in notebook.cells if cell.cell_type == "code"
              for o in outputs(cell) if "image/png" in o.get("data", {})]
    assert len(images) == 3, images


def test_its_numbers_are_those_of_the_run_it_describes(executed):
    from kalvora_tools import Scenario, run

    notebook, _ = executed
    printed = "".join(o.get("text", "") for o in outputs(notebook.cells[-1]))
    expected = run(Scenario(map="cove", sources=[(30, 80), (50, 50)], seed=7, steps=120), every=10).summary()
    assert ast.literal_eval(printed.strip()) == expected
    assert expected["alive"] > 0
