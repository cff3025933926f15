"""Splitting a scan into tiles: a square grid over it in x and y, and each
tile's points with the buffer of points around it that is meshed with it."""

import math

import numpy as np

# A tile holds at most about this many of its own points when --tile is not
# given: one run on 1.5 million points fits a worker's share of memory and
# takes about a minute.
TILE_POINTS = 1_500_000

# By default the scan is cut into at least this many tiles for each worker
# where its points allow, so that a worker that finishes early takes
# another tile rather than waiting for the slowest.
TILES_PER_WORKER = 2

# A tile holds at least this many points on average: a grid finer than the
# points (a --tile far below their spacing, or a scan with no extent across)
# would make a run for each point, each too few to mesh.
FEWEST_TILE_POINTS = 500

# The share of a tile by which an extent may pass a whole number of tiles
# and still be cut into that number.
SLIVER = 0.01

# Buffer around each tile, in average spacings. The mesh of a tile differs
# from the whole scan's within a band by the buffer's edge (the open
# surface's boundary and the fitted function both feel the missing points),
# so the buffer must hold that band away from the seam; bench/tile_seams.py
# measures it.
DEFAULT_BUFFER = 60.0

# The widest --buffer, in spacings: wider, each tile is meshed with some
# 400 million points around it, past any machine's share of one run.
MOST_BUFFER = 10000.0


class Grid:
    """Tiles of side `size` from (x0, y0), `nx` by `ny`; the outer ones reach
    to infinity, so every point has exactly one owner."""

    def __init__(self, x0, y0, size, nx, ny):
        self.x0, self.y0, self.size, self.nx, self.ny = x0, y0, size, nx, ny

    def bounds(self, i, j):
        """The tile's own rectangle: x0, x1, y0, y1 (infinite on the outside)."""
        lo_x = -math.inf if i == 0 else self.x0 + i * self.size
        hi_x = math.inf if i == self.nx - 1 else self.x0 + (i + 1) * self.size
        lo_y = -math.inf if j == 0 else self.y0 + j * self.size
        hi_y = math.inf if j == self.ny - 1 else self.y0 + (j + 1) * self.size
        return lo_x, hi_x, lo_y, hi_y

    def tiles(self):
        return [(i, j) for j in range(self.ny) for i in range(self.nx)]


def tile_size(extent, area, count, workers, buffer_length):
    """The side of the tiles when --tile is not given: TILES_PER_WORKER
    tiles for each worker, of TILE_POINTS points at most, over the scan's
    `area`, but no narrower than the buffer around them (a tile narrower
    than its buffer meshes more than nine times its own ground): the
    `extent` is then cut evenly. Rounded up from the extent, the last row
    and column would be slivers and the first ones the slowest tiles, which
    the whole run waits for. A scan narrower across than a tile (a wall
    upright in a plane, a line of points) is cut along its length alone."""
    wanted = min(TILE_POINTS, max(2 * FEWEST_TILE_POINTS, count // (TILES_PER_WORKER * workers)))
    first = math.sqrt(area * wanted / count)
    if extent.min() < first:
        first = float(extent.max()) * wanted / count
    # Cut evenly, a tile is no wider than `first`; at most as many as leave
    # each one the buffer's width. An extent a hair over a whole number of
    # tiles is cut into that number, a hair wider, not into one more whose
    # last row is a sliver.
    across = [max(1, math.ceil(extent[k] / first - SLIVER)) for k in (0, 1)]
    if buffer_length > 0:
        across = [min(n, max(1, math.floor(extent[k] / buffer_length))) for k, n in enumerate(across)]
    nx, ny = across
    # Grown by a hair, so that rounding leaves no sliver past the last row.
    return float(max(extent[0] / nx, extent[1] / ny)) * (1 + 1e-9)


def make_grid(lo, extent, size, count):
    """The grid of tiles of side `size`, or the count of its tiles where it
    would cut the scan into tiles of fewer than FEWEST_TILE_POINTS points
    on average (counted in Python's whole numbers, which do not overflow)."""
    most = max(1, count // FEWEST_TILE_POINTS)
    across = [extent[k] / size for k in (0, 1)]
    nx, ny = (max(1, math.ceil(a)) if a <= most else most + 1 for a in across)
    if nx * ny > most:
        return max(1, math.ceil(across[0])) * max(1, math.ceil(across[1]))
    return Grid(float(lo[0]), float(lo[1]), size, nx, ny)


def owners(grid, xy):
    """Each point's tile, as one number: i * ny + j."""
    i = np.clip(np.floor((xy[:, 0] - grid.x0) / grid.size), 0, grid.nx - 1).astype(np.int64)
    j = np.clip(np.floor((xy[:, 1] - grid.y0) / grid.size), 0, grid.ny - 1).astype(np.int64)
    return i * grid.ny + j


def cell_keys(points, cell, lo, hi):
    """The cells of side `cell` of a grid from `lo` to `hi` the points
    meet, each as one number, once."""
    span = np.floor((hi - lo) / cell).astype(np.int64) + 1
    keys = np.clip(np.floor((points - lo) / cell).astype(np.int64), 0, span - 1)
    return np.unique((keys[:, 0] * span[1] + keys[:, 1]) * span[2] + keys[:, 2])


def thinning_cell(lo, hi, fitted):
    """A cell of about the side one run's thinning grid has where it keeps
    `fitted` of the points: as if the scan's ground filled its extent in x
    and y."""
    extent = hi - lo
    area = float(extent[0] * extent[1]) or float(extent.max() ** 2) or 1.0
    return math.sqrt(area / max(1, fitted))


class Tiles:
    """The scan's points by tile: a tile's own points, in the scan's order,
    then those of its buffer, in the scan's order. The same points in the
    same order on every run, whatever the cluster. The scan is held whole,
    as the module's reader read it (blocks.py reads a PLY in blocks)."""

    def __init__(self, points, normals, colors):
        self.points, self.normals, self.colors = points, normals, colors
        self.count = len(points)
        self.lo, self.hi = (points.min(axis=0), points.max(axis=0)) if len(points) else (np.zeros(3), np.zeros(3))
        self.spilled = math.inf

    def cut(self, size):
        """The grid of tiles of side `size`, or the count of its tiles
        where it would be too fine (make_grid)."""
        self.grid = make_grid(self.lo[:2], np.maximum(self.hi[:2] - self.lo[:2], 1e-12), size, self.count)
        if hasattr(self.grid, "nx"):
            self.owner = owners(self.grid, self.points)
            self.own_counts = np.bincount(self.owner, minlength=self.grid.nx * self.grid.ny)
        return self.grid

    def spill(self, buffer, cell=None):
        """How many cells of side `cell` the scan's points meet (held
        whole, nothing is spilled)."""
        return len(cell_keys(self.points, cell, self.lo, self.hi))

    def occupied(self):
        """The tiles with points of their own, in order; a tile of only
        buffer is left to its neighbours, which mesh those points."""
        return [t for t in self.grid.tiles() if self.own_counts[t[0] * self.grid.ny + t[1]] > 0]

    def arrays(self, tile, buffer):
        """The tile's points, normals and colours (None where the scan has
        none), its buffer's (a buffer `buffer` long around its rectangle)
        after its own, and the count of its own."""
        number = tile[0] * self.grid.ny + tile[1]
        own = np.flatnonzero(self.owner == number)
        lo_x, hi_x, lo_y, hi_y = self.grid.bounds(*tile)
        x, y = self.points[:, 0], self.points[:, 1]
        around = ((x >= lo_x - buffer) & (x < hi_x + buffer) & (y >= lo_y - buffer) & (y < hi_y + buffer)
                  & (self.owner != number))
        indices = np.concatenate([own, np.flatnonzero(around)])
        return (self.points[indices], None if self.normals is None else self.normals[indices],
                None if self.colors is None else self.colors[indices], len(own))
