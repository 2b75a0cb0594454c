"""The package's import graph: every module imports alone, no two modules import each other (directly or
round a longer circle), and the light rooms stay light."""

from __future__ import annotations

import ast
import importlib.machinery
import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = "kalvora_tools"


def _roots() -> list[Path]:
    """The package's folders: one for an installed wheel; two for an editable install (the built native
    modules beside the installed stub, the Python sources in the checkout)."""
    spec = importlib.util.find_spec(PACKAGE)  # finds the package without running its __init__
    assert spec is not None and spec.submodule_search_locations
    return [Path(location) for location in spec.submodule_search_locations]


def _modules() -> dict[str, Path]:
    """Every module of the package by dotted name (a package by its __init__.py), native ones too."""
    found = {}
    for root in _roots():
        for file in sorted(root.rglob("*.py")):
            parts = list(file.relative_to(root).with_suffix("").parts)
            if parts[-1] == "__init__":
                parts.pop()
            found.setdefault(".".join([PACKAGE, *parts]), file)
        for file in sorted(root.rglob("*")):
            if any(file.name.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES):
                parts = file.relative_to(root).parts
                found.setdefault(".".join([PACKAGE, *parts[:-1], file.name.split(".")[0]]), file)
    return found


def _under_type_checking(node: ast.AST, parents: dict[ast.AST, ast.AST]) -> bool:
    while node in parents:
        node = parents[node]
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            return True
    return False


def _imports(name: str, file: Path, modules: dict[str, Path]) -> set[str]:
    """The package's modules that ``name`` imports when it runs, at its top or inside a function
    (imports only for type checkers do not count)."""
    if file.suffix != ".py":
        return set()  # a native module
    tree = ast.parse(file.read_text(encoding="utf-8"))
    parents = {child: node for node in ast.walk(tree) for child in ast.iter_child_nodes(node)}
    package = name if file.name == "__init__.py" else name.rpartition(".")[0]
    targets: set[str] = set()
    for node in ast.walk(tree):
        if not isinstance(node, (ast.Import, ast.ImportFrom)) or _under_type_checking(node, parents):
            continue
        if isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names)
            continue
        base = node.module or ""
        if node.level:
            anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
            base = ".".join(anchor + ([base] if base else []))
        for alias in node.names:
            # "from a import b" reaches the module a.b when there is one, else a itself
            targets.add(f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base)
    return {t for t in targets if t in modules and t != name}


def _cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One circle of the graph as a path that returns to its start, or None."""
    state: dict[str, int] = {}  # 1 on the current path, 2 done
    path: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_the_import_graph_has_no_circle():
    modules = _modules()
    graph = {name: _imports(name, file, modules) for name, file in modules.items()}
    assert sum(len(edges) for edges in graph.values()) > len(modules) // 2  # the graph was really read
    circle = _cycle(graph)
    assert circle is None, "import circle: " + " -> ".join(circle or [])


def _reached(graph: dict[str, set[str]], start: str) -> set[str]:
    """Every module that importing ``start`` loads, through any chain of imports."""
    seen: set[str] = set()
    todo = [start]
    while todo:
        for nxt in graph[todo.pop()] - seen:
            seen.add(nxt)
            todo.append(nxt)
    return seen


# what holds a run's or an ensemble's results, or builds them into datasets in memory; writing them is the
# writers' job, which import these, never the other way round (the atomic file helpers of
# kalvora_tools.outputs.files serve every room that saves a file, a scenario's TOML or the mask cache too)
RESULTS = ("kalvora_tools.ensemble", "kalvora_tools.run", "kalvora_tools.datasets")
WRITERS = ("kalvora_tools.outputs.netcdf", "kalvora_tools.outputs.pictures")


def test_results_do_not_import_the_writers():
    modules = _modules()
    graph = {name: _imports(name, file, modules) for name, file in modules.items()}
    rooms = [name for name in modules if any(name == room or name.startswith(room + ".") for room in RESULTS)]
    assert "kalvora_tools.ensemble.result" in rooms and all(writer in modules for writer in WRITERS)
    reaching = {name: sorted(_reached(graph, name) & set(WRITERS)) for name in rooms}
    assert {name: writers for name, writers in reaching.items() if writers} == {}


def test_the_reach_follows_chains_and_stops_at_circles():
    graph = {"a": {"b"}, "b": {"c", "a"}, "c": set(), "d": {"a"}}
    assert _reached(graph, "a") == {"a", "b", "c"} and _reached(graph, "c") == set()


@pytest.mark.parametrize(("graph", "circle"), [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
    ({"a": {"b"}, "b": {"a"}}, ["a", "b", "a"]),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, ["a", "b", "c", "a"]),
    ({"a": {"a"}}, ["a", "a"]),
], ids=["chain", "pair", "triangle", "self"])
def test_the_circle_finder_itself(graph, circle):
    assert _cycle(graph) == circle


def test_relative_and_lazy_imports_are_edges_but_type_checking_ones_are_not(tmp_path):
    file = tmp_path / "m.py"
    file.write_text(
        "from typing import TYPE_CHECKING\nfrom . import b\nif TYPE_CHECKING:\n    from kalvora_tools.pkg import c\n"
        "def f():\n    from kalvora_tools.pkg.d import thing\n"
    )
    modules = {f"kalvora_tools.pkg.{n}": file for n in ("m", "b", "c", "d")}
    assert _imports("kalvora_tools.pkg.m", file, modules) == {"kalvora_tools.pkg.b", "kalvora_tools.pkg.d"}


# modules whose optional libraries the test environment does not hold
# modules that exist to adapt a heavy optional library, imported only where that library is installed
OPTIONAL = {
    "kalvora_tools.rl.sb3": "stable_baselines3",
    "kalvora_tools.rl.baselines.ppo": "stable_baselines3",
    "kalvora_tools.rl.rllib": "ray",
}


@pytest.mark.slow
def test_every_module_imports_alone():
    """Each module in a fresh interpreter of its own, so an import that only works after another module
    has been loaded (a hidden order, or a circle) shows up."""
    names = [n for n in _modules() if not (n in OPTIONAL and importlib.util.find_spec(OPTIONAL[n]) is None)]
    script = (
        "import subprocess, sys, json\n"
        "failed = {}\n"
        "for name in json.loads(sys.argv[1]):\n"
        "    done = subprocess.run([sys.executable, '-c', 'import ' + name], capture_output=True, text=True)\n"
        "    if done.returncode:\n"
        "        failed[name] = done.stderr.strip().splitlines()[-1:]\n"
        "print(json.dumps(failed))\n"
    )
    done = subprocess.run([sys.executable, "-c", script, json.dumps(names)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {}


@pytest.mark.parametrize("module", ["kalvora_tools.scenario", "kalvora_tools.places.grid", "kalvora_tools.outputs.files"])
def test_light_rooms_load_neither_the_extension_nor_matplotlib(module):
    code = (
        f"import sys, {module}\n"
        "print(sorted(m for m in ('kalvora', 'kalvora_tools._native', 'matplotlib', 'xarray') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


def test_the_package_still_offers_its_names():
    code = (
        "import kalvora_tools as k\n"
        "from kalvora_tools import Scenario, maps, run, render_frame, step_many\n"
        "import kalvora_tools.run\n"
        "print(callable(run), k.run is run, maps.__name__, render_frame.__module__)"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["True", "True", "kalvora_tools.places.maps", "kalvora_tools.outputs.pictures"]
