"""kalvora's benchmark suite: every figure is a ratio against a floor measured in the same run.

    python bench/run.py                  # all figures, JSON to bench/results/latest.json
    python bench/run.py --quick          # fewer repeats and steps (a rough look in about a minute)
    python bench/run.py --only sweep,density --json out.json

Absolute times differ from machine to machine, so each figure is divided by a floor that this machine
achieves for the same amount of work: drawing the generator outputs in a small C++ program (built here with
g++ -O2 -march=native), or NumPy writing an array of the same size. Times are taken with
time.perf_counter; each figure is the best of several repeats (the median is kept in the JSON too).
The benchmark needs a quiet machine: other work on the cores shows up in the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

import numpy as np

import kalvora

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
sys.path.insert(0, str(HERE))

from peer_numpy import NumpyPeer  # noqa: E402

BIG_CAP = 2**31 - 1  # no cell is ever full


# ------------------------------------------------------------------------------------------- helpers


@dataclass
class Figure:
    name: str
    measured: float
    unit: str
    floor: float
    floor_what: str
    ratio: float
    target: str = ""  # "<= 2" or ">= 10"; empty when the figure is informative only
    met: bool | None = None
    note: str = ""
    samples: dict = field(default_factory=dict)

    def judge(self) -> Figure:
        if self.target:
            op, value = self.target.split()
            self.met = self.ratio <= float(value) if op == "<=" else self.ratio >= float(value)
        return self


class Silenced:
    """Sends file descriptor 1 (where the simulator writes its diagnostics) to a file; counts the lines."""

    def __enter__(self) -> Silenced:
        sys.stdout.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(1)
        os.dup2(self.file.fileno(), 1)
        return self

    def lines(self) -> int:
        self.file.seek(0)
        return self.file.read().count(b"\n")

    def __exit__(self, *exc) -> None:
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.file.close()


def best_of(fn, repeats: int) -> tuple[float, float]:
    """(min, median) seconds of fn() over repeats calls."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def zero_fill_seconds(shape, repeats: int) -> float:
    return best_of(lambda: np.full(shape, 0.0), repeats)[0]


def simulator(grid, **keywords) -> kalvora.kalvora:
    keywords.setdefault("_random_seed", 1)
    return kalvora.kalvora(np.asarray(grid, dtype=np.int32), **keywords)


def particles(sim) -> int:
    return sim.contamination_position.shape[1]


# -------------------------------------------------------------------------------------------- floors


def build_floor() -> Path:
    out = RESULTS / "build" / "floor_mt"
    source = HERE / "floor_mt.cpp"
    if not out.exists() or out.stat().st_mtime < source.stat().st_mtime:
        out.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["g++", "-O2", "-march=native", "-o", str(out), str(source)], check=True)
    return out


class NotBuildable(Exception):
    """A figure's program cannot be built here; the message says what it needs, and the other figures run."""


EIGEN_HINT = "pip install cmeel-eigen (what the test extra brings), or Debian's libeigen3-dev"


def eigen_include() -> Path | None:
    for entry in sys.path:
        candidate = Path(entry) / "cmeel.prefix" / "include" / "eigen3"
        if (candidate / "Eigen" / "Dense").is_file():
            return candidate
    system = Path("/usr/include/eigen3")
    return system if (system / "Eigen" / "Dense").is_file() else None


def build_program(name: str, flags: list[str], with_core: bool = False) -> Path:
    """Builds bench/<name>.cpp (with the simulator's sources when asked) unless it is up to date."""
    root = HERE.parent
    out = RESULTS / "build" / f"{name}{'-portable' if '-march=native' not in flags else ''}"
    sources = [HERE / f"{name}.cpp"]
    headers = sorted((root / "src" / "simulator").glob("*.hpp"))
    if with_core:
        sources += [root / "src" / "map" / "map.cpp", *sorted((root / "src" / "simulator").glob("*.cpp"))]
    newest = max(p.stat().st_mtime for p in sources + headers)
    if not out.exists() or out.stat().st_mtime < newest:
        out.parent.mkdir(parents=True, exist_ok=True)
        command = ["g++", "-std=c++17", *flags, "-ffp-contract=off", f"-I{root / 'src'}"]
        if with_core:
            eigen = eigen_include()
            if eigen is None:
                raise NotBuildable(f"needs Eigen's headers to build the simulator's sources: {EIGEN_HINT}")
            command.append(f"-I{eigen}")
        subprocess.run([*command, *map(str, sources), "-o", str(out)], check=True)
    return out


def generator_floor_ns(binary: Path, n: int, repeats: int) -> float:
    """Nanoseconds per particle for drawing 4 outputs of std::mt19937, over n particles."""
    rounds = max(1, 2_000_000 // n)
    result = subprocess.run([str(binary), str(n), str(rounds), str(repeats)], check=True, capture_output=True,
                            text=True)
    return float(result.stdout.split()[0])


# ------------------------------------------------------------------------------------------- figures


def sweep_ns_per_move(sim, seed: int, steps: int, repeats: int) -> tuple[float, float]:
    """Best and median over repeats of (time of `steps` steps) / (particles moved), each repeat after a reset."""
    per_move = []
    for _ in range(repeats):
        sim.reset(_seed=seed)
        sim.step()  # warm the caches and the allocator
        moved, spent = 0, 0.0
        for _ in range(steps):
            moved += particles(sim)
            start = time.perf_counter()
            sim.step()
            spent += time.perf_counter() - start
        per_move.append(spent / moved * 1e9)
    return min(per_move), statistics.median(per_move)


def fig_sweep(cfg, floor_bin) -> list[Figure]:
    figures = []
    water = np.ones((512, 512), dtype=np.int32)
    for n in (1_000, 10_000, 100_000):
        sim = simulator(water, _dt=1.0, _number_of_sources=n, _max_contamination_value=BIG_CAP, _source_fuel=0)
        best, median = sweep_ns_per_move(sim, 5, cfg.steps, cfg.repeats)
        floor = generator_floor_ns(floor_bin, n, cfg.repeats)
        figures.append(Figure(f"sweep {n:.0e}".replace("+0", ""), best, "ns/move", floor, "4 mt19937 outputs",
                              best / floor, "<= 1" if n >= 10_000 else "",
                              note="512^2 water, dt 1, no emission, no full cell",
                              samples={"median": median}).judge())
    return figures


def fig_generator(cfg, floor_bin) -> list[Figure]:
    """Nanoseconds per output of the simulator's block generator against std::mt19937::operator(), one
    call at a time, in one program built tuned for this CPU (as the floor) and in one built portable."""
    figures = []
    for flags, kind, target in ((["-O2", "-march=native"], "native", "<= 0.35"), (["-O2"], "portable", "")):
        binary = build_program("generator", flags)
        result = subprocess.run([str(binary), "4000000", str(cfg.repeats)], check=True, capture_output=True, text=True)
        standard, block, agree = result.stdout.split()
        assert agree == "1", "the block generator's outputs differ from std::mt19937's"
        figures.append(Figure(f"generator {kind}", float(block), "ns/output", float(standard),
                              f"std::mt19937 ({kind})", float(block) / float(standard), target,
                              note=f"4e6 outputs, g++ {' '.join(flags)}").judge())
    return figures


def fig_relocation(cfg, floor_bin) -> list[Figure]:
    """Searches for a free cell on an open 120^2 water map at cap 1 (bench/relocation.cpp): one that fails
    (every cell past saturation) against writing one flushed line to a file, and ones that succeed at
    ring R = 5, 20, 80 (every other cell full); then whole steps of a saturated sea."""
    binary = build_program("relocation", ["-O2", "-march=native"], with_core=True)
    calls = 2000 if cfg.steps < 10 else 20000
    with tempfile.TemporaryFile() as sink:
        result = subprocess.run([str(binary), str(calls), str(cfg.repeats)], check=True, stdout=sink,
                                stderr=subprocess.PIPE, text=True)
    line, failed, *rings = (float(v) for v in result.stderr.split())
    figures = [Figure("saturated failed search", failed, "ns/search", line, "a flushed line to a file",
                      failed / line, "<= 3", note="120^2 water, cap 1, every cell holds 2; the search writes its line"
                      ).judge()]
    for radius, ns in zip((5, 20, 80), rings):
        figures.append(Figure(f"search at ring {radius}", ns, "ns/search", line, "a flushed line to a file",
                              ns / line, note=f"120^2 water, cap 1, one free cell at offset ({radius}, 0)"))
    # the same in whole steps: 30000 particles on 14400 cells at cap 1 (every move searches in vain)
    grid = np.ones((120, 120), dtype=np.int32)
    sim = simulator(grid, _dt=1.0, _kw=0.0, _kc=0.0, _gamma=0.3, _number_of_sources=30_000,
                    _max_contamination_value=1, _source_fuel=0)
    per_search = []
    with Silenced() as out:
        sim.reset(_seed=1)
        for _ in range(cfg.repeats):
            before = out.lines()
            start = time.perf_counter()
            sim.step()
            spent = time.perf_counter() - start
            per_search.append(spent / max(1, out.lines() - before))
    figures.append(Figure("saturated step", min(per_search) * 1e9, "ns/line", line, "a flushed line to a file",
                          min(per_search) * 1e9 / line,
                          note="30000 particles at cap 1 on 120^2: step time per line written (moves included)",
                          samples={"median": statistics.median(per_search) * 1e9}).judge())
    return figures


def fig_emission(cfg, floor_bin) -> list[Figure]:
    """Cost per released particle: one step with fuel minus the same step without fuel, on twin simulators.

    The alive particles are put down by reset (one per source). The first sources spend the fuel at
    flow 50, dt 10 (50 releases each); the sweep before the emission is the same in both twins. Wind and
    current are off and every particle starts at least 8 cells from the edge, so that the sweep (which the
    difference removes) moves no particle out and stays small beside the releases.
    """
    release = cfg.releases
    water = np.ones((512, 512), dtype=np.int32)
    figures, per_release, unreliable = [], {}, []
    floor = generator_floor_ns(floor_bin, 1000, cfg.repeats)
    for alive in (1_000, 100_000):
        inner = np.random.default_rng(alive).integers(8, 512 - 8, (2, alive)).astype(np.int32)
        with_fuel, without = [], []
        released = None
        # a step of 10^5 particles is far longer than the releases: many interleaved twins, best of each
        for _rep in range(3 * cfg.repeats):
            for fuel, bucket in ((release, with_fuel), (0, without)):
                sim = simulator(water, _dt=10.0, _flow=50.0, _kw=0.0, _kc=0.0, _number_of_sources=alive,
                                _max_contamination_value=BIG_CAP, _source_fuel=fuel)
                sim.reset(_seed=3, _source_points_pos=inner)
                start = time.perf_counter()
                sim.step()
                bucket.append(time.perf_counter() - start)
                if fuel:
                    after_with = particles(sim)
                else:
                    released = after_with - particles(sim)
        assert released == release, f"expected {release} releases, saw {released}"
        ns = (min(with_fuel) - min(without)) / released * 1e9
        ns_median = (statistics.median(with_fuel) - statistics.median(without)) / released * 1e9
        # the release cost is a small difference of two step times; when the best and the median
        # disagree wildly the machine is too busy for it
        shaky = ns <= 0 or ns_median <= 0 or not (0.5 <= ns_median / ns <= 2.0)
        per_release[alive] = ns if not shaky else float("nan")
        unreliable.append(shaky)
        figures.append(Figure(f"emission {alive:.0e}".replace("+0", ""), ns, "ns/release", floor,
                              "4 mt19937 outputs", ns / floor,
                              note=f"{released} releases in one step with {alive} alive"
                              + ("; NOT RELIABLE: best and median disagree (timing noise)" if shaky else ""),
                              samples={"median": ns_median, "step_with_fuel_s": min(with_fuel),
                                       "step_without_fuel_s": min(without)}).judge())
    scaling = per_release[100_000] / per_release[1_000]
    reliable = not any(unreliable)
    scaling_figure = Figure("emission 1e5 / 1e3", per_release[100_000], "ns/release", per_release[1_000],
                            "the same at 1e3 alive", scaling, "<= 1.5",
                            note="cost per release must not grow with the particles alive")
    if reliable:
        scaling_figure.judge()
    else:
        scaling_figure.note += "; NOT RELIABLE: the release cost drowned in timing noise, run again"
    figures.append(scaling_figure)
    return figures


def fig_crowded(cfg, floor_bin) -> list[Figure]:
    # 96^2 water at cap 2 holds 18432 particles; with 17000 about 80 % of the cells are full while they
    # spread (and a few leave at the edges), so most moves into another cell search for a free one
    water = np.ones((96, 96), dtype=np.int32)
    sim = simulator(water, _dt=1.0, _kw=0.2, _kc=0.2, _number_of_sources=17_000, _max_contamination_value=2,
                    _source_fuel=0)
    with Silenced():
        best, median = sweep_ns_per_move(sim, 7, cfg.steps, cfg.repeats)
    floor = generator_floor_ns(floor_bin, 17_000, cfg.repeats)
    return [Figure("crowded cap 2", best, "ns/move", floor, "4 mt19937 outputs", best / floor,
                   note="96^2 water, 17000 particles, cap 2", samples={"median": median}).judge()]


def fig_failed_search(cfg, floor_bin) -> list[Figure]:
    """A land map with a one-cell lake holding four particles at cap 1: every move that stays in the lake
    targets a full cell and searches all L = 666 rings in vain (each search prints one line)."""
    grid = np.zeros((1000, 1000), dtype=np.int32)
    grid[500, 500] = 1
    lake = np.full((2, 4), 500, dtype=np.int32)
    per_search = []
    with Silenced() as out:
        sim = simulator(grid, _dt=1.0, _kw=0.0, _kc=0.0, _gamma=0.05, _number_of_sources=4,
                        _max_contamination_value=1, _source_fuel=0)
        sim.reset(_seed=1, _source_points_pos=lake)
        done = 0
        while done < cfg.searches:
            before = out.lines()
            start = time.perf_counter()
            sim.step()
            spent = time.perf_counter() - start
            searches = out.lines() - before
            if searches:
                per_search.append(spent / searches)
                done += searches
    best, median = min(per_search), statistics.median(per_search)
    floor = zero_fill_seconds(grid.shape, max(cfg.repeats, 5))
    return [Figure("failed search", best * 1e3, "ms/search", floor * 1e3, "numpy.full 1000^2",
                   best / floor, "<= 10", note=f"{done} searches, 1000^2 land, one full lake cell",
                   samples={"median_ms": median * 1e3}).judge()]


def fig_density(cfg, floor_bin) -> list[Figure]:
    figures = []
    for size in cfg.density_sizes:
        water = np.ones((size, size), dtype=np.int32)
        sim = simulator(water, _number_of_sources=1000, _source_fuel=0, _triangular=True)
        sim.reset(_seed=2)
        repeats = cfg.repeats if size <= 1024 else max(2, cfg.repeats // 2)
        floor = zero_fill_seconds((size, size), max(repeats, 5))
        for gaussian, mode in ((False, "plain"), (True, "smoothed")):
            best, median = best_of(lambda sim=sim, gaussian=gaussian: sim.get_normalized_density(gaussian=gaussian), repeats)
            figures.append(Figure(f"density {mode} {size}^2", best * 1e3, "ms", floor * 1e3,
                                  f"numpy.full {size}^2", best / floor, "<= 3" if size == 4096 else "",
                                  note="1000 particles", samples={"median_ms": median * 1e3}).judge())
        del sim
    return figures


def fig_density_small(cfg, floor_bin) -> list[Figure]:
    """The smoothed density where a learner reads it: the built-in bay after the default scenario's 200
    steps, and a 512^2 water map with a particle in every cell."""
    from kalvora_tools.scenario import default_scenario

    scenario = default_scenario()
    bay = kalvora.kalvora(scenario.grid(), **scenario.keywords())
    with Silenced():
        bay.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
        for _ in range(scenario.steps):
            bay.step()
    occupied = int(np.count_nonzero(bay.density))
    size = 512
    cells = np.indices((size, size)).reshape(2, -1).astype(np.int32)
    full = simulator(np.ones((size, size), dtype=np.int32), _number_of_sources=cells.shape[1], _source_fuel=0)
    full.reset(_seed=1, _source_points_pos=cells)
    figures = []
    for sim, name, target, note, calls in (
            (bay, "density bay smoothed", "<= 5",
             f"bay 180^2 after 200 steps: {particles(bay)} particles in {occupied} cells, cap 5", 200),
            (full, "density 512^2 crowded", "<= 20", "512^2 water, one particle in every cell, cap 5", 20)):
        shape = sim.density.shape
        # interleaved, so that both see the same machine
        ours, floors = [], []
        for _ in range(max(cfg.repeats, 5)):
            ours.append(best_of(lambda sim=sim: sim.get_normalized_density(gaussian=True), calls)[0])
            floors.append(best_of(lambda shape=shape: np.full(shape, 0.0), calls)[0])
        best, floor = min(ours), min(floors)
        figures.append(Figure(name, best * 1e6, "us", floor * 1e6, f"numpy.full {shape[0]}x{shape[1]}",
                              best / floor, target, note=note,
                              samples={"median_ratio": statistics.median(o / f for o, f in zip(ours, floors))}
                              ).judge())
    return figures


def fig_reset(cfg, floor_bin) -> list[Figure]:
    figures = []
    water = np.ones((1024, 1024), dtype=np.int32)
    floor = zero_fill_seconds((1024, 1024), max(cfg.repeats, 5))
    given = np.array([[100, 500, 900], [200, 600, 300]], dtype=np.int32)
    for triangular, kind in ((False, "random"), (True, "triangular")):
        sim = simulator(water, _triangular=triangular)
        seeds = iter(range(10_000))
        best, median = best_of(lambda: sim.reset(_seed=next(seeds), _source_points_pos=given), cfg.repeats)
        figures.append(Figure(f"reset {kind} 1024^2", best * 1e3, "ms", floor * 1e3, "numpy.full 1024^2",
                              best / floor, note="3 given sources; u and v over the whole grid",
                              samples={"median_ms": median * 1e3}).judge())
    return figures


def fig_threads(cfg, floor_bin) -> list[Figure]:
    """Two simulators stepped in two Python threads against one on one thread, at two step lengths.

    Every call gives the interpreter lock back when it returns, so each step of each thread waits for
    the other thread's hand-over of that lock; the shorter the step, the more that hand-over weighs.
    """
    water = np.ones((512, 512), dtype=np.int32)
    figures = []
    for n, steps in ((20_000, cfg.steps * 2), (100_000, cfg.steps)):
        sims = [simulator(water, _dt=1.0, _number_of_sources=n, _max_contamination_value=BIG_CAP,
                          _source_fuel=0) for _ in range(2)]

        def run(sim, steps=steps):
            for _ in range(steps):
                sim.step()

        def one(sims=sims, run=run):
            sims[0].reset(_seed=4)
            start = time.perf_counter()
            run(sims[0])
            return time.perf_counter() - start

        def two(sims=sims, run=run):
            for sim in sims:
                sim.reset(_seed=4)
            threads = [threading.Thread(target=run, args=(sim,)) for sim in sims]
            start = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return time.perf_counter() - start

        singles, doubles = [], []
        for _ in range(cfg.repeats):  # interleaved, so that both see the same machine
            singles.append(one())
            doubles.append(two())
        single, double = min(singles), min(doubles)
        speedup = 2 * single / double
        figures.append(Figure(f"threads 2 vs 1, {n:.0e}".replace("+0", ""), double * 1e3, "ms for 2 runs",
                              single * 1e3, "1 run on 1 thread", speedup, ">= 1.7",
                              note=f"2 simulators x {steps} steps x {n} particles; ratio = speedup",
                              samples={"cpu_count": os.cpu_count()}).judge())
    return figures


def fig_peer(cfg, floor_bin) -> list[Figure]:
    grid = np.ones((512, 512), dtype=np.int32)
    grid[100:160, 200:330] = 0
    grid[300:420, 60:90] = 0
    grid[380:400, 300:480] = 0
    water_cells = np.argwhere(grid == 1)
    figures = []
    for n in (10_000, 100_000):
        pick = np.random.default_rng(n).integers(0, len(water_cells), n)
        sources = water_cells[pick].T.astype(np.int32).copy()
        sim = simulator(grid, _dt=1.0, _number_of_sources=n, _max_contamination_value=BIG_CAP, _source_fuel=0)
        peer = NumpyPeer(grid, dt=1.0, fuel=0, seed=1)
        ours, theirs = [], []
        for _ in range(cfg.repeats):
            sim.reset(_seed=6, _source_points_pos=sources)
            peer.reset(sources)
            sim.step()
            peer.step()
            ours.append(best_of(sim.step, cfg.steps)[0] / particles(sim))
            theirs.append(best_of(peer.step, cfg.steps)[0] / peer.px.size)
        speedup = min(theirs) / min(ours)
        figures.append(Figure(f"peer {n:.0e}".replace("+0", ""), min(ours) * 1e9, "ns/move", min(theirs) * 1e9,
                              "vectorised NumPy step", speedup, ">= 6",
                              note="512^2 with land, no emission; ratio = speedup over NumPy").judge())
    return figures


FIGURES = {
    "generator": fig_generator,
    "sweep": fig_sweep,
    "emission": fig_emission,
    "crowded": fig_crowded,
    "search": fig_failed_search,
    "relocation": fig_relocation,
    "density": fig_density,
    "density_small": fig_density_small,
    "reset": fig_reset,
    "threads": fig_threads,
    "peer": fig_peer,
}


# -------------------------------------------------------------------------------------------- report


@dataclass
class Config:
    repeats: int
    steps: int
    releases: int
    searches: int
    density_sizes: tuple


def table(figures: list[Figure]) -> str:
    head = f"{'figure':22s} {'measured':>23s} {'floor':>13s} {'ratio':>8s} {'target':>7s}  met"
    lines = [head, "-" * len(head)]
    for f in figures:
        met = "" if f.met is None else ("yes" if f.met else "NO")
        if "NOT RELIABLE" in f.note:
            met = "noise"
        lines.append(f"{f.name:22s} {f.measured:9.4g} {f.unit:<13s} {f.floor:13.4g} {f.ratio:8.3g} "
                     f"{f.target:>7s}  {met}")
    return "\n".join(lines)


def git_commit() -> str:
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repeats and steps")
    parser.add_argument("--only", default="", help=f"comma-separated subset of: {','.join(FIGURES)}")
    parser.add_argument("--json", type=Path, default=RESULTS / "latest.json", help="where to write the results")
    args = parser.parse_args()

    cfg = (Config(repeats=3, steps=5, releases=40000, searches=2, density_sizes=(256, 1024, 4096)) if args.quick
           else Config(repeats=7, steps=10, releases=40000, searches=4, density_sizes=(256, 1024, 4096)))
    chosen = [name for name in FIGURES if not args.only or name in args.only.split(",")]
    unknown = set(filter(None, args.only.split(","))) - set(FIGURES)
    if unknown:
        parser.error(f"unknown figures: {', '.join(sorted(unknown))}")

    floor_bin = build_floor()
    load = os.getloadavg()
    if load[0] > 0.5 * (os.cpu_count() or 1):
        print(f"warning: load average {load[0]:.1f} on {os.cpu_count()} cores; the figures will be noisy",
              file=sys.stderr)
    figures: list[Figure] = []
    skipped: dict[str, str] = {}
    for name in chosen:
        started = time.perf_counter()
        try:
            with Silenced():  # the diagnostics of the simulator (spawns outside the map, failed searches)
                got = FIGURES[name](cfg, floor_bin)
        except NotBuildable as why:
            skipped[name] = str(why)
            print(f"[{name}: skipped: {why}]", file=sys.stderr, flush=True)
            continue
        figures.extend(got)
        print(f"[{name}: {time.perf_counter() - started:.1f} s]", file=sys.stderr, flush=True)

    print(table(figures))
    report = {
        "kalvora": kalvora.__version__,
        "commit": git_commit(),
        "quick": args.quick,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "machine": platform.machine(),
        "processor": platform.processor(),
        "cpu_count": os.cpu_count(),
        "load_average_at_start": load,
        "figures": [asdict(f) for f in figures],
        "skipped": skipped,
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"\nwrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
