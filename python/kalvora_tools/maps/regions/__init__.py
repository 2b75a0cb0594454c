"""Named real regions, shipped as map files built from the global land mask by ``tools/make_regions.py``.

Each map's rows and columns lie on the globe as ``kalvora_tools.geo`` describes (row 0 the northern edge,
columns running east); ``kalvora_tools.geo.region(name)`` gives the map with its coordinates. The files
need nothing beyond NumPy: the ``[geo]`` extra is only needed to build maps of other boxes.
"""

from __future__ import annotations

from importlib import resources
from pathlib import Path

from kalvora_tools.geo import Box, Region

__all__ = ["REGIONS", "path"]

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


def path(name: str) -> Path:
    """The map file of the named region."""
    return Path(str(resources.files(__name__).joinpath(f"{name}.csv")))
