"""The tiling driver's jobs, one module each: split (the grid and each
tile's points), mesh (a tile's run, in its Dask worker, through the
module), join (the tiles' meshes into one surface), with the cluster it
runs on (cluster) and what it shows while it runs (progress). The command
line is surfrecon.tiles."""
