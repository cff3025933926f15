"""A scan read in blocks, for a driver whose memory does not grow with the
scan: a binary PLY's points are read a block at a time, twice (once for
their count and extent, once to share them out), and each tile's points,
its own and its buffer's, are spilled to files of its own on the driver's
disk, from which the tile is read back when it is sent. Other files are
read whole by the module's reader (Tiles, in split.py)."""

import os
import tempfile

import numpy as np

from .split import Tiles, cell_keys, make_grid, owners

# Points read at a time: 3 MB of doubles with normals.
BLOCK_POINTS = 1 << 16

# The spilled buffer is this much wider than the one asked, so that a
# buffer widened for the tiles' neighbours is read from the same files.
SPILL_MARGIN = 1.5

PLY_TYPES = {"char": "i1", "uchar": "u1", "short": "i2", "ushort": "u2", "int": "i4", "uint": "u4",
             "float": "f4", "double": "f8", "int8": "i1", "uint8": "u1", "int16": "i2", "uint16": "u2",
             "int32": "i4", "uint32": "u4", "float32": "f4", "float64": "f8"}


def ply_layout(path):
    """(start of the points, their record type, count) of a binary
    little-endian PLY whose first element is its points, of plain
    properties with x, y, z, normals whole or none, colours as bytes or
    none; None for any other file, which the module's reader reads."""
    if not path.lower().endswith(".ply"):
        return None
    try:
        with open(path, "rb") as f:
            head = f.read(65536)
    except OSError:
        return None
    end = head.find(b"end_header\n")
    if not head.startswith(b"ply\n") or end < 0:
        return None
    lines = head[:end].decode("ascii", "replace").splitlines()
    if "format binary_little_endian 1.0" not in lines:
        return None
    elements = [line.split() for line in lines if line.startswith(("element ", "property "))]
    if len(elements) < 2 or elements[0][:2] != ["element", "vertex"] or not elements[0][2].isdigit():
        return None
    fields = []
    for words in elements[1:]:
        if words[0] == "element":
            break
        if len(words) != 3 or words[1] not in PLY_TYPES:
            return None
        fields.append((words[2], "<" + PLY_TYPES[words[1]]))
    record = np.dtype(fields)
    names = set(record.names)
    normals = {"nx", "ny", "nz"} & names
    colours = {"red", "green", "blue"} & names
    if (not {"x", "y", "z"} <= names or normals and len(normals) < 3 or colours and len(colours) < 3
            or any(record[c] != np.uint8 for c in colours) or len(names) != len(fields)):
        return None
    return end + len(b"end_header\n"), record, int(elements[0][2])


def open_scan(path, names, leftovers):
    """The scan's points by tile: read in blocks where it is a plain binary
    PLY, whole by the module's reader otherwise, or where the blocks show
    something the reader refuses (a point not finite, a file cut short),
    so that its line says what."""
    layout = None if names else ply_layout(path)
    if layout is not None:
        tiles = SpilledTiles(path, layout, leftovers)
        if tiles.whole:
            return tiles
    from .. import read_points
    return Tiles(*read_points(path, columns=names))


def columns(records, names, dtype):
    return np.stack([records[n].astype(dtype) for n in names], axis=1) if names[0] in records.dtype.names else None


class SpilledTiles:
    """The scan's points by tile, as Tiles gives them (its own first, then
    its buffer's, each in the scan's order: the same points in the same
    order, so the same meshes), read from the tiles' files."""

    def __init__(self, path, layout, leftovers):
        self.path, (self.start, self.record, self.count) = path, layout
        self.folder = leftovers.add(tempfile.mkdtemp(prefix="surfrecon-tiles-"))
        self.spilled = -1.0
        self.lo = np.full(3, np.inf)
        self.hi = np.full(3, -np.inf)
        self.whole, read = True, 0
        for block in self.blocks():
            xyz = columns(block, ("x", "y", "z"), np.float64)
            self.whole &= bool(np.isfinite(xyz).all())
            self.lo, self.hi = np.minimum(self.lo, xyz.min(axis=0)), np.maximum(self.hi, xyz.max(axis=0))
            read += len(block)
        self.whole &= read == self.count and self.count > 0

    def blocks(self):
        with open(self.path, "rb") as f:
            f.seek(self.start)
            left = self.count
            while left > 0:
                records = np.fromfile(f, dtype=self.record, count=min(left, BLOCK_POINTS))
                if len(records) == 0:
                    return
                left -= len(records)
                yield records

    def cut(self, size):
        """The grid, or the count of tiles it would have (make_grid)."""
        self.grid = make_grid(self.lo[:2], np.maximum(self.hi[:2] - self.lo[:2], 1e-12), size, self.count)
        return self.grid

    def spill(self, buffer, cell=None):
        """Each tile's points to its files, a buffer `buffer` wide, and the
        cells of side `cell` (the last one given) the whole scan's points
        meet, counted."""
        self.cell = cell = cell or self.cell
        grid, width = self.grid, buffer * SPILL_MARGIN
        number = grid.nx * grid.ny
        self.own_counts = np.zeros(number, dtype=np.int64)
        keys = np.zeros(0, dtype=np.int64)
        files = {}
        try:
            for block in self.blocks():
                xyz = columns(block, ("x", "y", "z"), np.float64)
                keys = np.union1d(keys, cell_keys(xyz, cell, self.lo, self.hi))
                owner = owners(grid, xyz)
                self.own_counts += np.bincount(owner, minlength=number)
                for tile in grid.tiles():
                    t = tile[0] * grid.ny + tile[1]
                    own, around = owner == t, self.around(xyz, tile, width) & (owner != t)
                    for kind, chosen in (("own", own), ("buffer", around)):
                        if chosen.any():
                            name = os.path.join(self.folder, f"{tile[0]}_{tile[1]}_{kind}")
                            if name not in files:
                                files[name] = open(name, "wb")
                            block[chosen].tofile(files[name])
        finally:
            for f in files.values():
                f.close()
        self.spilled = width
        return len(keys)

    def around(self, xyz, tile, width):
        lo_x, hi_x, lo_y, hi_y = self.grid.bounds(*tile)
        x, y = xyz[:, 0], xyz[:, 1]
        return (x >= lo_x - width) & (x < hi_x + width) & (y >= lo_y - width) & (y < hi_y + width)

    def occupied(self):
        return [t for t in self.grid.tiles() if self.own_counts[t[0] * self.grid.ny + t[1]] > 0]

    def arrays(self, tile, buffer):
        """The tile's points, normals and colours (None where the scan has
        none), its own first, and the count of its own."""
        if buffer > self.spilled:
            raise ValueError("the tiles were spilled with a narrower buffer")
        parts = []
        for kind in ("own", "buffer"):
            name = os.path.join(self.folder, f"{tile[0]}_{tile[1]}_{kind}")
            parts.append(np.fromfile(name, dtype=self.record) if os.path.exists(name)
                         else np.zeros(0, dtype=self.record))
        own, around = parts
        xyz = columns(around, ("x", "y", "z"), np.float64)
        records = np.concatenate([own, around[self.around(xyz, tile, buffer)]])
        return (columns(records, ("x", "y", "z"), np.float64), columns(records, ("nx", "ny", "nz"), np.float64),
                columns(records, ("red", "green", "blue"), np.uint8), len(own))
