"""Builds the native checks in tests/cpp against the sources and runs them."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def eigen_include() -> Path | None:
    for entry in sys.path:
        candidate = Path(entry) / "cmeel.prefix" / "include" / "eigen3"
        if (candidate / "Eigen" / "Dense").is_file():
            return candidate
    system = Path("/usr/include/eigen3")
    return system if (system / "Eigen" / "Dense").is_file() else None


# The portable build at the optimisation the sanitizers see, and one tuned for this CPU as the default
# build is, which takes the vectorised paths of the density output.
@pytest.mark.slow
@pytest.mark.parametrize("flags", [["-O1"], ["-O2", "-march=native"]], ids=" ".join)
def test_native_core_checks(tmp_path, flags):
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    eigen = eigen_include()
    if compiler is None or eigen is None:
        pytest.skip("needs a C++ compiler and Eigen's headers (the test extra installs cmeel-eigen)")
    sources = [ROOT / "tests" / "cpp" / "core_test.cpp", ROOT / "src" / "map" / "map.cpp"]
    sources += sorted((ROOT / "src" / "simulator").glob("*.cpp"))
    binary = tmp_path / "core_test"
    build = [compiler, "-std=c++17", *flags, "-ffp-contract=off", f"-I{ROOT / 'src'}", f"-I{eigen}"]
    build += [str(s) for s in sources] + ["-o", str(binary)]
    subprocess.run(build, check=True, capture_output=True, text=True)
    result = subprocess.run([str(binary)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "all native checks passed"


# The generator's state refresh is vectorised differently at each setting: the portable one, the one
# tuned for this CPU (as the default build), and the unoptimised one that the sanitizers see.
@pytest.mark.parametrize("flags", [["-O1"], ["-O3"], ["-O3", "-march=native"]], ids=" ".join)
def test_block_generator_matches_std_mt19937(tmp_path, flags):
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None:
        pytest.skip("needs a C++ compiler")
    binary = tmp_path / "generator_test"
    build = [compiler, "-std=c++17", *flags, "-ffp-contract=off", f"-I{ROOT / 'src'}",
             str(ROOT / "tests" / "cpp" / "generator_test.cpp"), "-o", str(binary)]
    subprocess.run(build, check=True, capture_output=True, text=True)
    result = subprocess.run([str(binary)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "all generator checks passed"
