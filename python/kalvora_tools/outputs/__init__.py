"""What a run leaves behind: files replaced atomically (``files``), NetCDF data files of runs and
ensembles (``netcdf``) and their pictures (``pictures``).

The package itself imports nothing, so the writers' optional libraries load only when a writer is used."""
