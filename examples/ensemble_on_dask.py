"""An ensemble of the bay scenario on a Dask cluster: probability maps from many seeded runs.

    pip install '.[dask,cli]'
    python examples/ensemble_on_dask.py                       # a LocalCluster on this machine
    python examples/ensemble_on_dask.py --scheduler tcp://scheduler.example:8786 --members 512

The workers build their members from the scenario (plain data) and need kalvora installed, the same
version as here: install a wheel of it in the worker image, or pass --wheel with a wheel built once
(pip wheel . --no-deps -w dist) to have every worker install it first (they restart).
The result is bit for bit the one a serial run gives, whatever the cluster does.
"""

from __future__ import annotations

import argparse
from pathlib import Path

from kalvora_tools.ensemble import Ensemble, install_wheel, run_ensemble
from kalvora_tools.outputs import netcdf, pictures
from kalvora_tools.scenario import default_scenario


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: start a LocalCluster)")
    parser.add_argument("--members", type=int, default=64)
    parser.add_argument("--workers", type=int, default=None, help="LocalCluster workers (default: one per core)")
    parser.add_argument("--wheel", type=Path, help="a kalvora wheel to install on every worker first")
    parser.add_argument("--out", type=Path, default=Path("out"))
    args = parser.parse_args()

    if args.wheel and args.scheduler:
        from distributed import Client

        with Client(args.scheduler) as client:
            install_wheel(client, args.wheel)

    ensemble = Ensemble(
        default_scenario(),  # three spills in the built-in bay, 200 steps
        members=args.members,
        base_seed=2024,
        perturb={"kw": (0.3, 0.7), "flow": (40.0, 60.0)},  # wind drag and release rate, uniform per member
        source_jitter=3,  # each source somewhere within 3 cells of its nominal cell
    )
    result = run_ensemble(ensemble, every=10, executor="dask", address=args.scheduler, workers=args.workers)

    written = [
        netcdf.save_ensemble_netcdf(result, args.out / "bay-ensemble.nc"),
        pictures.save_ensemble_png(result, args.out / "bay-ensemble.png"),
        pictures.save_ensemble_gif(result, args.out / "bay-ensemble.gif"),
    ]
    summary = result.summary()
    print(f"{summary['members']} members: {summary['cells_reached']} cells reached by some member, "
          f"{summary['coast_cells_exposed']} coast cells exposed (highest probability {summary['coast_exposure_max']:.0%})")
    print("wrote " + ", ".join(map(str, written)))


if __name__ == "__main__":
    main()
