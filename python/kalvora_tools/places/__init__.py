"""Where a run takes place: the built-in sample maps (``maps``), grids of cells on the globe (``grid``),
coastlines built from the land mask (``coastline``) and the named real regions (``regions``).

The package itself imports nothing, so taking one room does not load the others."""
