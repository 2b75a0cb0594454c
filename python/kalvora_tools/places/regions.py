"""Named real regions, shipped as map files (in ``data/regions``) built from the global land mask by
``tools/make_regions.py``, and the one way to turn a region name or a box into a map on disk.

Each map's rows and columns lie on the globe as ``kalvora_tools.places.grid`` describes (row 0 the northern
edge, columns running east). The shipped files need nothing beyond NumPy: the ``[geo]`` extra is only
needed to build maps of other boxes.
"""

from __future__ import annotations

from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any, Union

from kalvora_tools.places.coastline import build
from kalvora_tools.places.grid import Box, GeoError, GeoGrid, GeoMap, finite

__all__ = ["REGIONS", "Region", "RegionSpec", "path", "region", "region_names", "resolve", "parse_region", "region_listing"]


@dataclass(frozen=True)
class Region:
    """A named real region shipped as a map file."""

    name: str
    description: str
    box: Box


REGIONS: dict[str, Region] = {
    region.name: region
    for region in (
        Region("dover-strait", "the Strait of Dover between Dover and Calais", Box(50.7, 51.3, 1.0, 2.0, 0.5)),
        Region("singapore-strait", "the Singapore Strait between Singapore and the Riau islands",
               Box(1.05, 1.45, 103.6, 104.4, 0.5)),
        Region("gulf-of-mexico-coast", "the Mississippi delta and the coast of Louisiana",
               Box(28.5, 30.5, -90.5, -88.0, 2.0)),
        Region("bay-of-biscay", "the Bay of Biscay from Brittany to the north coast of Spain",
               Box(43.3, 48.0, -6.0, -1.0, 3.0)),
        Region("north-sea", "the North Sea from the Dover Strait to Norway", Box(51.0, 58.0, -3.0, 9.0, 5.0)),
        Region("cape-peninsula", "Table Bay, the Cape Peninsula and False Bay", Box(-34.5, -33.5, 17.8, 18.9, 1.0)),
    )
}
"""The named real regions shipped as map files, by name."""


def path(name: str) -> Path:
    """The map file of the named region."""
    return Path(str(resources.files("kalvora_tools.places").joinpath("data", "regions", f"{name}.csv")))


def region_names() -> list[str]:
    """The names of the shipped regions, in the order ``region_listing`` shows them."""
    return list(REGIONS)


def region(name: str) -> GeoMap:
    """The shipped map of the named region (needs no mask)."""
    if name not in REGIONS:
        raise GeoError(f"unknown region {name!r}; the regions are {', '.join(REGIONS)}")
    return GeoMap(GeoGrid.of(REGIONS[name].box), path(name), name)


RegionSpec = Union[str, Box]
"""What names a place: a region's name or a box of latitudes, longitudes and cell size."""


def resolve(spec: RegionSpec) -> GeoMap:
    """A region name or a box as a map on disk (a box is built, or read from the cache)."""
    return region(spec) if isinstance(spec, str) else build(spec)


def parse_region(value: Any) -> RegionSpec:
    """The TOML ``region``: a name, or a table with ``lat``, ``lon``, ``cell_km`` and optionally ``threshold``."""
    if isinstance(value, str):
        if value not in region_names():
            raise GeoError(f"unknown region {value!r}; the regions are {', '.join(region_names())}")
        return value
    if not isinstance(value, dict):
        raise GeoError(f"region must be a name or a table with lat, lon and cell_km, not {value!r}")
    unknown = sorted(set(value) - {"lat", "lon", "cell_km", "threshold"})
    if unknown:
        raise GeoError(f"unknown region key {unknown[0]!r} (expected lat, lon, cell_km, threshold)")
    pairs = []
    for key in ("lat", "lon"):
        pair = value.get(key)
        if not isinstance(pair, list) or len(pair) != 2:
            raise GeoError(f"region {key} must be a pair [min, max] of degrees, not {pair!r}")
        pairs.append([finite(f"region {key}", v) for v in pair])
    if "cell_km" not in value:
        raise GeoError("region needs cell_km, the cell size in kilometres")
    return Box(pairs[0][0], pairs[0][1], pairs[1][0], pairs[1][1], value["cell_km"], value.get("threshold", 0.5))


def region_listing() -> str:
    """One line per named region: name, size, cell size, box and description."""
    lines = []
    for item in REGIONS.values():
        grid = GeoGrid.of(item.box)
        b = item.box
        lines.append(
            f"{item.name:21} {grid.rows:3} x {grid.cols:3} cells of {b.cell_km:g} km, "
            f"lat {b.lat_min:g}..{b.lat_max:g}, lon {b.lon_min:g}..{b.lon_max:g}: {item.description}"
        )
    return "\n".join(lines)
