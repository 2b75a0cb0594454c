"""Makes the named real-region maps of kalvora_tools from the land mask of global-land-mask.

    python tools/make_regions.py            # rewrites python/kalvora_tools/places/data/regions/*.csv
    python tools/make_regions.py --check    # exits 1 if a committed map differs from a fresh one

The regions and their boxes are listed in kalvora_tools/places/regions.py; each map is built
exactly as kalvora_tools.coastline.build builds a box (same projection, sampling and threshold), with the
mask read in one pass for all regions. Needs the [geo] extra.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from kalvora_tools.places import coastline, regions
from kalvora_tools.places.grid import GeoGrid

OUT = Path(__file__).resolve().parent.parent / "python" / "kalvora_tools" / "places" / "data" / "regions"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--check", action="store_true", help="compare with the committed maps instead")
    parser.add_argument("--out", type=Path, default=OUT, help="folder for the map files")
    args = parser.parse_args(argv)
    grids = [GeoGrid.of(region.box) for region in regions.REGIONS.values()]
    windows = coastline.read_mask_windows([grid.mask_window() for grid in grids])
    stale = []
    for region, grid, window in zip(regions.REGIONS.values(), grids, windows):
        water = grid.water_from(window)
        text = coastline.map_text(water)
        path = args.out / f"{region.name}.csv"
        if args.check:
            if not path.is_file() or path.read_text() != text:
                stale.append(path.name)
            continue
        path.write_text(text)
        print(f"{path}: {grid.rows} x {grid.cols} cells of {region.box.cell_km:g} km, {water.mean():.0%} water")
    if stale:
        print("out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
