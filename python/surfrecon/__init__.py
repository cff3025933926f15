# The compiled module joins this package from its own branch; the tiling
# driver, surfrecon.tiles, runs the command-line program and needs nothing
# compiled, so nothing is imported here yet.
