"""Ensemble benchmark: wall time of each executor as a ratio of the serial time, measured in one run.

    python bench/ensemble.py                 # 64 members of the bay scenario, 200 steps (a few minutes)
    python bench/ensemble.py --members 16    # a rough look
    python bench/ensemble.py --only memory   # the collector's peak memory at 64 and 256 members

Figures (targets in brackets):
- threads / serial and processes / serial wall time, 2 workers [<= 0.6]; the process pool's start-up is
  inside its time;
- dask / serial [<= 0.65], a LocalCluster of 2 worker processes on loopback, its start-up timed apart;
- overhead per member: (serial ensemble time - the same members run bare) / members [< 20 ms], where a
  bare run builds, resets and steps the simulator and reads the kept densities, with no statistics; in
  wall time and in CPU time (which other work on the machine disturbs less);
- CPU seconds of serial, threads and processes (this process's threads plus its worker processes), which
  say how much work each executor adds, whatever the load;
- peak memory of the process that collects the result, with the members run in worker processes, at 64
  and 256 members [independent of the member count]: its peak RSS, and the peak of what Python and NumPy
  allocated (tracemalloc).
- scaling (--only scaling): threads and processes at 1, 2, T = min(8, cores) and all usable cores against
  serial, no outputs [threads >= 0.6 T x serial, processes >= 0.5 T at T workers]; and the command
  (kalvora-run ensemble, threads) with its default outputs against none [<= 2 x].
Each time is the best of --repeats runs (3), the executors taking turns. Every executor's data variables
are compared byte for byte with the serial ones. JSON goes to
bench/results/ensemble.json. The figures need a quiet machine: other work on the cores shows up in them.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from kalvora_tools.ensemble import Ensemble, run_ensemble
from kalvora_tools.ensemble.executors import native_batch
from kalvora_tools.run import build_simulator, kept_steps
from kalvora_tools.scenario import default_scenario

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
EVERY = 10
WORKERS = 2


def ensemble(members: int) -> Ensemble:
    return Ensemble(default_scenario(), members=members, base_seed=0)


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def cpu_seconds() -> float:
    """CPU time of this process (all its threads) and of its finished child processes."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def bare_members(members: int) -> float:
    """Seconds to run the members without statistics: build, reset, step, read the kept densities."""
    ens = ensemble(members)
    keep = set(kept_steps(ens.scenario.steps, EVERY).tolist())
    start = time.perf_counter()
    for i in range(members):
        scenario = ens.member(i).scenario(ens.scenario)
        sim = build_simulator(scenario)
        sim.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
        sim.get_normalized_density(True)
        for step in range(1, scenario.steps + 1):
            sim.step()
            sim.contamination_position  # noqa: B018 - read as the ensemble reads it
            if step in keep:
                sim.get_normalized_density(True)
    return time.perf_counter() - start


def same_bytes(a, b) -> bool:
    return all(v.tobytes() == b.data_variables()[k].tobytes() for k, v in a.data_variables().items())


def speed(members: int, repeats: int) -> dict:
    """Each figure is the best of ``repeats`` runs, the executors taking turns, so that a burst of other
    work on the machine does not fall on one executor alone."""
    import distributed

    ens = ensemble(members)
    figures: dict = {
        "members": members,
        "workers": WORKERS,
        "every": EVERY,
        "repeats": repeats,
        "batch_engine": native_batch() is not None,
    }
    walls: dict[str, list[float]] = {name: [] for name in ("serial", "threads", "processes", "dask", "bare")}
    cpu: dict[str, list[float]] = {name: [] for name in ("serial", "threads", "processes", "bare")}
    same: dict[str, bool] = {}
    start = time.perf_counter()
    with distributed.LocalCluster(
        n_workers=WORKERS, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        figures["dask_startup_s"] = time.perf_counter() - start
        client.run(lambda: __import__("kalvora_tools.ensemble"))  # the workers' first import, as in any real run
        for _ in range(repeats):
            cpu_start = cpu_seconds()
            seconds, serial = timed(lambda: run_ensemble(ens, every=EVERY, executor="serial", progress=False))
            walls["serial"].append(seconds)
            cpu["serial"].append(cpu_seconds() - cpu_start)
            for executor in ("threads", "processes", "dask"):
                address = cluster.scheduler_address if executor == "dask" else None
                cpu_start = cpu_seconds()
                seconds, result = timed(
                    lambda: run_ensemble(
                        ens, every=EVERY, executor=executor, workers=WORKERS, address=address, progress=False
                    )
                )
                walls[executor].append(seconds)
                if executor in cpu:  # a Dask worker's time is not visible here
                    cpu[executor].append(cpu_seconds() - cpu_start)
                same[executor] = same.get(executor, True) and same_bytes(serial, result)
            cpu_start = cpu_seconds()
            walls["bare"].append(bare_members(members))
            cpu["bare"].append(cpu_seconds() - cpu_start)
    best = {name: min(values) for name, values in walls.items()}
    for name in ("serial", "threads", "processes", "dask", "bare"):
        figures[f"{name}_s"] = best[name]
        figures[f"{name}_runs_s"] = walls[name]
    for name in ("threads", "processes", "dask"):
        figures[f"{name}_ratio"] = best[name] / best["serial"]
        figures[f"{name}_same_bytes"] = same[name]
    figures["overhead_ms_per_member"] = 1000 * (best["serial"] - best["bare"]) / members
    figures["overhead_cpu_ms_per_member"] = 1000 * (min(cpu["serial"]) - min(cpu["bare"])) / members
    figures["cpu_s"] = {name: min(values) for name, values in cpu.items()}
    return figures


# kalvora-run, as its entry point runs it
COMMAND = "import sys; from kalvora_tools.cli.main import main; sys.exit(main(sys.argv[1:]))"


def thread_counts() -> list[int]:
    """1, 2, T = min(8, cores) and every usable core: the worker counts of the scaling table."""
    usable = len(os.sched_getaffinity(0))
    return sorted({1, min(2, usable), min(8, usable), usable})


def scaling(members: int, repeats: int) -> dict:
    """Threads and processes at 1, 2, T and all usable cores against serial, no outputs, the executors
    taking turns, best of ``repeats``; then the command with its default outputs against the same
    command with none (every step kept, as the command keeps about 200 frames), with threads."""
    ens = ensemble(members)
    counts = thread_counts()
    usable = len(os.sched_getaffinity(0))
    t = min(8, usable)
    walls: dict[str, list[float]] = {"serial": []}
    same: dict[str, bool] = {}
    for _ in range(repeats):
        seconds, serial = timed(lambda: run_ensemble(ens, every=EVERY, executor="serial", progress=False))
        walls["serial"].append(seconds)
        for executor in ("threads", "processes"):
            for workers in counts:
                key = f"{executor}_{workers}"
                seconds, result = timed(lambda: run_ensemble(ens, every=EVERY, executor=executor, workers=workers,
                                                             progress=False))
                walls.setdefault(key, []).append(seconds)
                same[key] = same.get(key, True) and same_bytes(serial, result)
    best = {name: min(values) for name, values in walls.items()}
    rows = []
    for executor, share in (("threads", 0.6), ("processes", 0.5)):
        for workers in counts:
            key = f"{executor}_{workers}"
            rows.append({"executor": executor, "workers": workers, "seconds": best[key],
                         "speedup": best["serial"] / best[key], "same_bytes": same[key],
                         "target_speedup": share * t if workers == t else None})
    outputs = {}
    with tempfile.TemporaryDirectory(prefix="kalvora-ensemble-bench-") as folder:
        for label, extra in (("none", ["--no-png", "--no-gif", "--no-data"]), ("default", [])):
            times = []
            for k in range(repeats):
                out = str(Path(folder) / f"{label}{k}")
                command = [sys.executable, "-c", COMMAND, "--members", str(members), "--executor", "threads", "--out", out,
                           *extra]
                seconds, _ = timed(lambda: subprocess.run(command, check=True, capture_output=True))
                times.append(seconds)
            outputs[label] = min(times)
    return {"members": members, "steps": ens.scenario.steps, "every": EVERY, "repeats": repeats, "usable_cores": usable,
            "T": t, "serial_s": best["serial"], "rows": rows, "command_no_outputs_s": outputs["none"],
            "command_default_outputs_s": outputs["default"],
            "outputs_ratio": outputs["default"] / outputs["none"], "outputs_target_ratio": 2.0}


def peak_memory(members: int) -> dict:
    """Runs the ensemble in a fresh process (members in worker processes) and reads its peak RSS (VmHWM:
    ru_maxrss would carry over the peak of this process, which started it) and the peak of the memory
    that Python and NumPy allocated (tracemalloc), which page reuse does not blur."""
    code = (
        "import resource, json, sys, tracemalloc; sys.path.insert(0, %r); import ensemble as b; "
        "from kalvora_tools.ensemble import run_ensemble; tracemalloc.start(); "
        "r = run_ensemble(b.ensemble(%d), every=b.EVERY, executor='processes', workers=%d, progress=False); "
        "hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0].split()[1]; "
        "print(json.dumps({'members': r.members, 'peak_rss_mb': int(hwm) / 1024, "
        "'peak_traced_mb': tracemalloc.get_traced_memory()[1] / 2**20}))"
    ) % (str(HERE), members, WORKERS)
    done = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--members", type=int, default=64)
    parser.add_argument("--only", choices=("speed", "memory", "scaling"))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json", type=Path, default=RESULTS / "ensemble.json")
    args = parser.parse_args()
    report: dict = {
        "machine": {"python": platform.python_version(), "cores": os.cpu_count(), "platform": platform.platform()},
        "load_before": os.getloadavg(),
    }
    if args.only in (None, "speed"):
        report["speed"] = speed(args.members, args.repeats)
        s = report["speed"]
        print(f"{args.members} members of the bay scenario, 200 steps, every {EVERY}, {WORKERS} workers, "
              f"best of {args.repeats}")
        print(f"  serial     {s['serial_s']:7.2f} s")
        for name, target in (("threads", 0.6), ("processes", 0.6), ("dask", 0.65)):
            verdict = "met" if s[f"{name}_ratio"] <= target else "NOT met"
            print(f"  {name:10} {s[f'{name}_s']:7.2f} s  ratio {s[f'{name}_ratio']:.2f} (target <= {target}: {verdict})"
                  f"  same bytes: {s[f'{name}_same_bytes']}")
        print(f"  dask LocalCluster start-up {s['dask_startup_s']:.2f} s (not in its ratio)")
        c = s["cpu_s"]
        print(f"  CPU seconds (best of {args.repeats}): serial {c['serial']:.2f}, threads {c['threads']:.2f} (all threads), "
              f"processes {c['processes']:.2f} (collector and workers), bare members {c['bare']:.2f}")
        print(f"  bare members {s['bare_s']:.2f} s; overhead per member {s['overhead_ms_per_member']:.1f} ms wall, "
              f"{s['overhead_cpu_ms_per_member']:.1f} ms CPU (target < 20)")
    if args.only in (None, "scaling"):
        report["scaling"] = r = scaling(args.members, args.repeats)
        print(f"{r['members']} members of the bay, {r['steps']} steps, every {r['every']}, no outputs; best of "
              f"{r['repeats']}; T = {r['T']} of {r['usable_cores']} usable cores; serial {r['serial_s']:.2f} s")
        for row in r["rows"]:
            target = row["target_speedup"]
            verdict = "" if target is None else f" (target >= {target:.1f}: {'met' if row['speedup'] >= target else 'NOT met'})"
            print(f"  {row['executor']:9} {row['workers']:3} workers {row['seconds']:6.2f} s  x{row['speedup']:.2f}{verdict}"
                  f"  same bytes: {row['same_bytes']}")
        print(f"  the command with threads: no outputs {r['command_no_outputs_s']:.2f} s, default outputs "
              f"{r['command_default_outputs_s']:.2f} s, ratio {r['outputs_ratio']:.2f} (target <= 2)")
    if args.only in (None, "memory"):
        report["memory"] = [peak_memory(n) for n in (64, 256)]
        for row in report["memory"]:
            print(f"  collector at {row['members']:4} members: peak RSS {row['peak_rss_mb']:.0f} MB, "
                  f"peak allocated {row['peak_traced_mb']:.1f} MB")
    report["load_after"] = os.getloadavg()
    print(f"  load average before {report['load_before'][0]:.1f}, after {report['load_after'][0]:.1f}")
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
