"""Plants one fault at a time and says whether the tests catch it.

    python tools/mutate.py                  # every patch of tests/mutants/
    python tools/mutate.py NAME [NAME ...]  # the named patches (file names without .patch)
    python tools/mutate.py --list           # each patch, the files it changes and the tests it runs
    python tools/mutate.py --slow           # the slow tests too

The committed tree (``git archive HEAD``) is copied into a work folder (``--work``, kept between runs so
rebuilds are incremental). Each patch of tests/mutants/ is applied there on its own, the native modules are
rebuilt with CMake when it touches ``src/``, the test files that tests/README.md maps to the patched file
run against that copy, and the patch is taken off again. A fault is caught when a test fails; a patch that
no longer applies, or tests that cannot start, are reported as errors, never as caught.

The copy is imported instead of the installed package: a ``sitecustomize`` on ``PYTHONPATH`` puts the
copy's ``python/`` (and, after a rebuild, its native modules) first, and sets aside the finder of an
editable install, so commands the tests start (``kalvora-run``, ``python -c``) see the copy too.
"""

from __future__ import annotations

import argparse
import fnmatch
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MUTANTS = ROOT / "tests" / "mutants"
README = ROOT / "tests" / "README.md"

SITECUSTOMIZE = '''\
import sys

# the copy of the sources under test comes first; an editable install's finder would send imports back to
# the checkout it was installed from
sys.meta_path[:] = [f for f in sys.meta_path if "Redirecting" not in type(f).__name__ and "Inplace" not in type(f).__name__]
for entry in reversed({paths!r}):
    if entry not in sys.path:
        sys.path.insert(0, entry)
'''


def coverage_table(text: str) -> list[tuple[list[str], list[str]]]:
    """The rows of tests/README.md's "Which tests cover which source": (patterns, test files)."""
    section = text.split("## Which tests cover which source", 1)
    if len(section) < 2:
        raise SystemExit("tests/README.md has no section 'Which tests cover which source'")
    rows = []
    for line in section[1].split("\n## ", 1)[0].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        rows.append((re.findall(r"`([^`]+)`", cells[0]), " ".join(re.findall(r"`([^`]+)`", cells[1])).split()))
    return rows


def tests_for(path: str, table: list[tuple[list[str], list[str]]]) -> list[str]:
    for patterns, tests in table:
        if any(fnmatch.fnmatch(path, p) for p in patterns):
            return tests
    return []


def patched_files(patch: str) -> list[str]:
    return sorted(set(re.findall(r"^\+\+\+ b/(\S+)", patch, re.M)))


def header(patch: str) -> str:
    """The patch's own words: its first line before the diff."""
    lines = [line for line in patch.split("diff --git", 1)[0].splitlines() if line.strip()]
    return lines[0].lstrip("# ").strip() if lines else ""


def fresh_copy(work: Path) -> Path:
    """The committed tree in work/tree (files that did not change keep their times, so builds stay incremental)."""
    tree = work / "tree"
    archive = subprocess.run(["git", "archive", "--format=tar", "HEAD"], cwd=ROOT, check=True, capture_output=True).stdout
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(scratch, filter="data") if sys.version_info >= (3, 12) else tar.extractall(scratch)  # noqa: S202
        for source in Path(scratch).rglob("*"):
            if source.is_dir():
                continue
            target = tree / source.relative_to(scratch)
            if target.is_file() and target.read_bytes() == source.read_bytes():
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
    return tree


def build(tree: Path, work: Path) -> Path:
    """Builds the copy's native modules (incrementally) and returns the folder that holds them."""
    out = work / "build"
    pybind11 = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], check=True, capture_output=True,
                              text=True).stdout.strip()
    if not (out / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(tree), "-B", str(out), *generator, "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11}"],
                       check=True, capture_output=True, text=True)
    subprocess.run(["cmake", "--build", str(out), "-j", "4"], check=True, capture_output=True, text=True)
    lib = work / "lib"
    (lib / "kalvora_tools").mkdir(parents=True, exist_ok=True)
    for so in out.glob("kalvora*.so"):
        shutil.copy2(so, lib / so.name)
    for so in out.glob("_native*.so"):
        shutil.copy2(so, tree / "python" / "kalvora_tools" / so.name)
    return lib


def installed_native(tree: Path) -> None:
    """Python-only patches use the installed native modules: the copy's package gets the installed _native."""
    spec = importlib.util.find_spec("kalvora_tools._native")
    if spec is None or spec.origin is None:
        raise SystemExit("kalvora_tools._native is not installed: pip install -e . first")
    shutil.copy2(spec.origin, tree / "python" / "kalvora_tools" / Path(spec.origin).name)


def run_tests(tree: Path, lib: Path | None, work: Path, tests: list[str], slow: bool, timeout: float) -> tuple[str, float]:
    overlay = work / "overlay"
    overlay.mkdir(exist_ok=True)
    paths = [str(tree / "python")] + ([str(lib)] if lib is not None else [])
    (overlay / "sitecustomize.py").write_text(SITECUSTOMIZE.format(paths=paths), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(overlay), os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep))
    # the Dask cluster tests are left out: a cluster of worker processes is not what a planted fault is
    # about, and its sockets outlive a quick run
    marks = "not dask" if slow else "not slow and not dask"
    command = [sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", "-m", marks, *[f"tests/{t}" for t in tests]]
    started = time.monotonic()
    try:
        done = subprocess.run(command, cwd=tree, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "caught (the tests timed out)", time.monotonic() - started
    spent = time.monotonic() - started
    if done.returncode == 0:
        return "NOT caught", spent
    if done.returncode == 1:
        failed = re.findall(r"^FAILED (\S+)", done.stdout, re.M)
        return f"caught by {failed[0] if failed else 'a failing test'}", spent
    return f"error: pytest exited {done.returncode}: {(done.stdout + done.stderr).strip().splitlines()[-1:]}", spent


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="patches to apply (default: all of tests/mutants/)")
    parser.add_argument("--list", action="store_true", help="list the patches and the tests each runs")
    parser.add_argument("--slow", action="store_true", help="run the tests marked slow too")
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / f"kalvora-mutants-{os.getuid()}",
                        help="work folder, kept for incremental rebuilds (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds the tests of one patch may take")
    args = parser.parse_args()

    table = coverage_table(README.read_text(encoding="utf-8"))
    patches = sorted(MUTANTS.glob("*.patch"))
    if args.names:
        known = {p.stem: p for p in patches}
        unknown = [n for n in args.names if n not in known]
        if unknown:
            parser.error(f"no such patch in tests/mutants: {', '.join(unknown)}")
        patches = [known[n] for n in args.names]
    plans = []
    for patch in patches:
        text = patch.read_text(encoding="utf-8")
        files = patched_files(text)
        tests = sorted({t for f in files for t in tests_for(f, table)})
        plans.append((patch, text, files, tests))
    if args.list:
        for patch, text, files, tests in plans:
            print(f"{patch.stem}: {header(text)}\n    changes {', '.join(files)}\n    runs {' '.join(tests) or 'NO TESTS'}")
        return 0

    args.work.mkdir(parents=True, exist_ok=True)
    tree = fresh_copy(args.work)
    native = any(f.startswith("src/") for _, _, files, _ in plans for f in files)
    # the copy's native modules are always built from the copy as it stands: once here, again after each
    # native patch is taken off
    lib = build(tree, args.work) if native else None
    if lib is None:
        installed_native(tree)
    baseline: dict[tuple[str, ...], str] = {}
    caught = 0
    for patch, _text, files, tests in plans:
        if not tests:
            print(f"{patch.stem:34s} error: tests/README.md maps no test file to {', '.join(files)}")
            continue
        if tuple(tests) not in baseline:
            baseline[tuple(tests)] = run_tests(tree, lib, args.work, tests, args.slow, args.timeout)[0]
        if baseline[tuple(tests)] != "NOT caught":
            print(f"{patch.stem:34s} error: its tests fail without the patch ({baseline[tuple(tests)]})")
            continue
        applied = subprocess.run(["git", "apply", "--whitespace=nowarn", str(patch)], cwd=tree, capture_output=True, text=True)
        if applied.returncode != 0:
            print(f"{patch.stem:34s} error: the patch does not apply: {applied.stderr.strip().splitlines()[:1]}")
            continue
        touches_native = any(f.startswith("src/") for f in files)
        try:
            if touches_native:
                build(tree, args.work)
            verdict, spent = run_tests(tree, lib, args.work, tests, args.slow, args.timeout)
        except subprocess.CalledProcessError as error:
            verdict, spent = f"error: the build failed: {(error.stderr or '').strip().splitlines()[-1:]}", 0.0
        finally:
            subprocess.run(["git", "apply", "-R", "--whitespace=nowarn", str(patch)], cwd=tree, check=True, capture_output=True)
            if touches_native:
                build(tree, args.work)
        caught += verdict.startswith("caught")
        print(f"{patch.stem:34s} {verdict}  [{spent:.0f} s]", flush=True)
    print(f"{caught} of {len(plans)} caught")
    return 0 if caught == len(plans) else 1


if __name__ == "__main__":
    sys.exit(main())
