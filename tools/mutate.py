#!/usr/bin/env python3
"""Plants one fault at a time and asks whether the tests notice.

Each patch in tests/mutants/ is a small, plausible fault (a window clipped one row short, a half-cell
shift, a lost NaN) written as a unified diff, after a few header lines:

    Kind: sensor window
    What: the window loses its first row at the map's northern edge
    Tests: tests/test_rl_edges.py            (optional; else the table in tests/README.md decides)

For every patch this tool resets a scratch checkout of HEAD (``build/mutants/src``, a detached git
worktree, so uncommitted changes of yours are never in it), applies the patch, rebuilds incrementally
(CMake and Ninja in the scratch tree: only the patched file and what depends on it recompile), runs the
test files that cover the patched files, and prints "caught" or "NOT caught". The tests run in a small
environment of their own (``build/mutants/env``): the running interpreter's packages, with the scratch
tree's modules in front, so an editable install of your own checkout cannot shadow the mutant.

    python tools/mutate.py                   # every patch
    python tools/mutate.py task- geo-        # the patches whose names start so
    python tools/mutate.py --list

Exit status 0 when every patch was caught, 1 when one was not, 2 when a patch did not apply or build.
It is slow (a build and a few test files per patch), so CI does not run it; run it on the area of a
change before sending it.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MUTANTS = REPO / "tests" / "mutants"
TABLE_HEADING = "## Which tests guard which sources"


@dataclass
class Mutant:
    name: str
    path: Path
    kind: str
    what: str
    tests: list[str]  # from the patch's header; empty: the table decides
    files: list[str]  # the files the patch changes


def read_mutant(path: Path) -> Mutant:
    text = path.read_text(encoding="utf-8")
    head, _, _ = text.partition("diff --git ")
    fields: dict[str, str] = {}
    for line in head.splitlines():
        key, sep, value = line.partition(":")
        if sep and key.strip() in ("Kind", "What", "Tests"):
            fields[key.strip()] = value.strip()
    files = sorted(set(re.findall(r"^\+\+\+ b/(\S+)", text, flags=re.MULTILINE)))
    if not files:
        raise SystemExit(f"mutate: {path.name} holds no diff")
    return Mutant(
        name=path.stem,
        path=path,
        kind=fields.get("Kind", "?"),
        what=fields.get("What", "?"),
        tests=fields.get("Tests", "").split(),
        files=files,
    )


def coverage_table(readme: Path) -> list[tuple[str, list[str]]]:
    """(source prefix, test files) rows of the table under TABLE_HEADING in tests/README.md."""
    rows: list[tuple[str, list[str]]] = []
    inside = False
    for line in readme.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            inside = line.strip() == TABLE_HEADING
            continue
        if not inside or not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 2 or set(cells[0]) <= {"-", " "} or cells[0] == "source":
            continue
        prefix = cells[0].strip("`")
        tests = [f"tests/{name.strip('`')}" for name in re.findall(r"`(test_[\w]+\.py)`", cells[1])]
        rows.append((prefix, tests))
    if not rows:
        raise SystemExit(f"mutate: no table under '{TABLE_HEADING}' in {readme}")
    return rows


def tests_for(mutant: Mutant, table: list[tuple[str, list[str]]]) -> list[str]:
    if mutant.tests:
        return mutant.tests
    chosen: list[str] = []
    for file in mutant.files:
        # the longest prefix that matches wins, so a file can have tests of its own beside its folder's
        matches = [(len(prefix), tests) for prefix, tests in table if file.startswith(prefix)]
        if not matches:
            raise SystemExit(f"mutate: tests/README.md names no tests for {file} ({mutant.name})")
        for test in max(matches, key=lambda match: match[0])[1]:
            if test not in chosen:
                chosen.append(test)
    return chosen


def run(command: list[str], cwd: Path, **kwargs: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=cwd, text=True, capture_output=True, **kwargs)  # type: ignore[call-overload]


class Scratch:
    """The scratch checkout, its build tree and the environment the tests run in."""

    def __init__(self, root: Path, jobs: int) -> None:
        self.root = root
        self.src = root / "src"
        self.build = self.src / "build" / "mutant"
        self.env = root / "env"
        self.jobs = jobs
        self.head = run(["git", "rev-parse", "HEAD"], REPO).stdout.strip()

    def prepare(self) -> None:
        self.root.mkdir(parents=True, exist_ok=True)
        if not (self.src / ".git").exists():
            shutil.rmtree(self.src, ignore_errors=True)
            run(["git", "worktree", "prune"], REPO)
            made = run(["git", "worktree", "add", "--detach", str(self.src), self.head], REPO)
            if made.returncode:
                raise SystemExit(f"mutate: could not make the scratch checkout: {made.stderr.strip()}")
        self.reset()
        self._environment()
        self._configure()

    def reset(self) -> None:
        done = run(["git", "checkout", "--detach", "--force", self.head], self.src)
        if done.returncode:
            raise SystemExit(f"mutate: could not reset the scratch checkout: {done.stderr.strip()}")
        run(["git", "reset", "--hard", "--quiet", self.head], self.src)

    def _environment(self) -> None:
        """A virtual environment whose site folder holds the scratch modules and one line naming this
        interpreter's site folders: a plain path line, so the editable-install hooks there never run."""
        python = self.env / "bin" / "python"
        if not python.exists():
            made = run([sys.executable, "-m", "venv", "--without-pip", str(self.env)], REPO)
            if made.returncode:
                raise SystemExit(f"mutate: could not make the test environment: {made.stderr.strip()}")
        site = Path(run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], REPO).stdout.strip())
        ours = {sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]}
        (site / "zz_parent.pth").write_text("".join(f"{path}\n" for path in sorted(ours)), encoding="utf-8")
        for name in ("kalvora_tools",):
            link = site / name
            if link.is_symlink() or link.exists():
                link.unlink()
            link.symlink_to(self.src / "python" / name)
        self.site = site

    def _configure(self) -> None:
        if (self.build / "build.ninja").exists():
            return
        import pybind11

        made = run(
            [
                "cmake", "-S", str(self.src), "-B", str(self.build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                f"-DPython_EXECUTABLE={self.env / 'bin' / 'python'}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                "-Wno-dev",
            ],
            REPO,
        )
        if made.returncode:
            raise SystemExit(f"mutate: CMake could not configure the scratch tree:\n{made.stdout}{made.stderr}")

    def compile(self) -> str | None:
        """Builds the modules and puts them where the tests import them; the build's output on failure."""
        built = run(["cmake", "--build", str(self.build), "-j", str(self.jobs)], REPO)
        if built.returncode:
            return built.stdout + built.stderr
        for module in self.build.glob("kalvora.*.so"):
            shutil.copy2(module, self.site / module.name)
        for module in self.build.glob("_native.*.so"):
            shutil.copy2(module, self.src / "python" / "kalvora_tools" / module.name)
        return None

    def check_imports(self) -> None:
        """The test environment must import the scratch tree's modules, never an installed copy."""
        probe = ("import kalvora, kalvora_tools, kalvora_tools._native as n; "
                 "print(kalvora.__file__); print(kalvora_tools.__file__); print(n.__file__)")
        shown = run([str(self.env / "bin" / "python"), "-c", probe], self.src)
        files = shown.stdout.split()
        roots = (str(self.src), str(self.site))
        if shown.returncode or len(files) != 3 or not all(os.path.realpath(f).startswith(roots) for f in files):
            raise SystemExit(f"mutate: the test environment does not import the scratch modules:\n{shown.stdout}{shown.stderr}")

    def apply(self, mutant: Mutant) -> str | None:
        applied = run(["git", "apply", "--whitespace=nowarn", str(mutant.path)], self.src)
        return applied.stderr.strip() if applied.returncode else None

    def test(self, tests: list[str], timeout: float) -> tuple[bool, str]:
        """(caught, the last lines of pytest's report)."""
        command = [str(self.env / "bin" / "python"), "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", *tests]
        try:
            done = run(command, self.src, timeout=timeout, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        except subprocess.TimeoutExpired:
            return True, f"timed out after {timeout:g} s"
        tail = "\n".join((done.stdout + done.stderr).strip().splitlines()[-3:])
        # 5: no tests ran (a wrong file name in the table): not a catch
        return done.returncode not in (0, 5), tail


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", help="run the patches whose names start with one of these")
    parser.add_argument("--list", action="store_true", help="list the patches and the tests each runs")
    parser.add_argument("--work", type=Path, default=REPO / "build" / "mutants", help="scratch folder")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2), help="build jobs")
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds of tests per patch")
    parser.add_argument("--verbose", action="store_true", help="show pytest's last lines for every patch")
    parser.add_argument("--patches", type=Path, default=MUTANTS, help="folder of patches (default tests/mutants)")
    args = parser.parse_args(argv)

    mutants = [read_mutant(path) for path in sorted(args.patches.glob("*.patch"))]
    if args.names:
        mutants = [m for m in mutants if any(m.name.startswith(prefix) for prefix in args.names)]
    if not mutants:
        print("mutate: no patch matches", file=sys.stderr)
        return 2
    table = coverage_table(REPO / "tests" / "README.md")
    if args.list:
        for mutant in mutants:
            print(f"{mutant.name}: {mutant.what}\n    {' '.join(mutant.files)} -> {' '.join(tests_for(mutant, table))}")
        return 0

    scratch = Scratch(args.work.resolve(), args.jobs)
    scratch.prepare()
    failure = scratch.compile()
    if failure:
        print(f"mutate: the unpatched tree does not build:\n{failure}", file=sys.stderr)
        return 2
    scratch.check_imports()
    # the tests must pass on the unpatched tree, or every patch would look caught
    baseline = sorted({test for mutant in mutants for test in tests_for(mutant, table)})
    hit, tail = scratch.test(baseline, args.timeout)
    if hit:
        print(f"mutate: the tests fail without any patch, so nothing can be judged:\n{tail}", file=sys.stderr)
        return 2

    caught = missed = broken = 0
    for mutant in mutants:
        started = time.monotonic()
        tests = tests_for(mutant, table)
        scratch.reset()
        problem = scratch.apply(mutant) or scratch.compile()
        if problem:
            broken += 1
            print(f"{mutant.name:40s} did not apply or build\n{problem}")
            continue
        hit, tail = scratch.test(tests, args.timeout)
        caught += hit
        missed += not hit
        verdict = "caught" if hit else "NOT caught"
        print(f"{mutant.name:40s} {verdict:10s} {time.monotonic() - started:6.0f} s  {mutant.what}")
        if args.verbose or not hit:
            print("    " + tail.replace("\n", "\n    "))
    scratch.reset()
    scratch.compile()  # leaves the scratch tree built from HEAD for the next run
    print(f"\n{caught} of {caught + missed} caught" + (f"; {broken} did not apply or build" if broken else ""))
    if broken:
        return 2
    return 0 if missed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
