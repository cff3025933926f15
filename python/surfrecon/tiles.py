"""City-scale meshing: a scan too large for one run is split into tiles on a
grid in x and y, each tile (with a buffer of points around it) is meshed by
the surfrecon program on a Dask cluster, and the tiles' meshes are cut on
their seam planes and joined into one surface.

    python3 -m surfrecon.tiles INPUT -o MESH [surfrecon's options]
        [--tile SIZE] [--buffer SPACINGS] [--work DIR] [--threads N]
        [--workers N | --scheduler ADDRESS]
"""

import os
import signal
import sys

if __name__ == "__main__":
    # Stopped while the modules load, the run has made nothing yet.
    def stopped_before_it_began(number, frame):
        print(f"Error: the tiling was stopped by {signal.Signals(number).name} before it began; nothing was written",
              file=sys.stderr)
        os._exit(1)

    for stopping in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        if signal.getsignal(stopping) != signal.SIG_IGN:
            signal.signal(stopping, stopped_before_it_began)

import argparse
import collections
import ctypes
import errno
import math
import resource
import shutil
import subprocess
import tempfile
import time

import numpy as np

# Points read at once while streaming the scan: bounded, so that a scan of
# any size passes through a process of fixed size.
CHUNK_POINTS = 1 << 20

# A tile holds about this many of its own points when --tile is not given:
# one surfrecon run on 1.5 million points fits a worker's share of memory and
# takes about a minute.
TILE_POINTS = 1_500_000

# Buffer around each tile, in average spacings. The mesh of a tile differs
# from the whole scan's within a band by the buffer's edge (the open
# surface's boundary and the fitted function both feel the missing points),
# so the buffer must hold that band away from the seam; bench/tile_seams.py
# measures it.
DEFAULT_BUFFER = 60.0

# The spacing counts each point and its 6 nearest neighbours, as surfrecon
# measures it.
SPACING_NEIGHBOURS = 7

# Cut vertices this close to a seam plane (in spacings) are moved onto it, so
# that the cut leaves no sliver whose short side is rounding noise.
SNAP = 1e-4

# A tile holds at least this many points on average: a grid finer than the
# points (a --tile far below their spacing, or a scan with no extent across)
# would make a file and a run for each point, each too few to mesh.
FEWEST_TILE_POINTS = 500

# At most this many local workers for each processor the driver may use:
# each tile's run takes a processor of its own, and a worker costs memory.
MOST_WORKERS_PER_PROCESSOR = 4

# The widest --buffer, in spacings: wider, each tile is meshed with some
# 400 million points around it, past any machine's share of one run.
MOST_BUFFER = 10000.0

# Of the open files a process may hold (ulimit -n), the share the cut keeps
# open on tiles' points; the rest are the cluster's sockets and pipes.
OPEN_FILES_SHARE = 4

# The signals that end a run, as the surfrecon program's: the work and the
# tile runs are removed first. Those a terminal sends its whole foreground
# group (Ctrl-C, Ctrl-\, its hanging up) the workers ignore, so that the
# driver alone answers them.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
TERMINAL_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP)

# How often a tile's run looks whether the driver still wants its mesh.
POLL_SECONDS = 0.1

# Tile meshes are run with the clock pinned, so that the mesher's seed, drawn
# from it, is the same for a tile wherever and whenever it runs.
PINNED_CLOCK = "2024-01-01 00:00:00"
FAKETIME_LIBRARIES = (
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
    "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
    "/usr/lib/faketime/libfaketime.so.1",
)


class Failure(Exception):
    """A run that cannot go on: its one line for stderr."""


def fail(message):
    raise Failure(message)


def cannot_write(path, error):
    """The line of a write into `path` that failed with OSError `error`."""
    if error.errno in (errno.ENOSPC, errno.EDQUOT):
        return (f"cannot write {path}: its disk is full; free space there, or give -o (and --work, "
                "the tiles' points and meshes) on a disk with room")
    return f"cannot write {path}: {error.strerror}; check the path and its permissions"


def whole_count(word, path, what):
    """A count from a file's header: a whole number, 0 or more."""
    if not (word.isascii() and word.isdigit()):
        fail(f"cannot read file {path}: its header gives {what} as {word!r}, not a whole number; the file is damaged")
    return int(word)


# ---------------------------------------------------------------- reading

PLY_TYPES = {
    "char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1",
    "short": "i2", "int16": "i2", "ushort": "u2", "uint16": "u2",
    "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
    "float": "f4", "float32": "f4", "double": "f8", "float64": "f8",
}


def ply_header(path):
    """The header of a PLY file: its format, elements (name, count,
    properties as (name, type) or (name, count type, item type) for lists)
    and the offset of its body."""
    with open(path, "rb") as f:
        if f.readline().strip() != b"ply":
            fail(f"cannot read file {path}: it is not a PLY file (no 'ply' line); give a .ply scan")
        fmt, elements = None, []
        while True:
            line = f.readline()
            if not line:
                fail(f"cannot read file {path}: its PLY header has no end_header; the file is cut short")
            words = line.decode("ascii", "replace").split()
            if not words or words[0] in ("comment", "obj_info"):
                continue
            if words[0] == "end_header":
                return fmt, elements, f.tell()
            wanted = {"format": 3, "element": 3, "property": 3}.get(words[0], 0)
            if words[0] == "property" and words[1:2] == ["list"]:
                wanted = 5
            if len(words) < wanted:
                fail(f"cannot read file {path}: its PLY header line {' '.join(words)!r} is cut short; the file is damaged")
            if words[0] == "format":
                fmt = words[1]
            elif words[0] == "element":
                elements.append((words[1], whole_count(words[2], path, f"the count of {words[1]}"), []))
            elif words[0] == "property" and elements:
                if words[1] == "list":
                    elements[-1][2].append((words[4], words[2], words[3]))
                else:
                    elements[-1][2].append((words[2], words[1]))


def ply_dtype(properties, fmt, path):
    order = "<" if fmt == "binary_little_endian" else ">"
    fields = []
    for prop in properties:
        if len(prop) != 2 or prop[1] not in PLY_TYPES:
            fail(f"cannot read file {path}: its vertices have a list or unknown property ({prop[0]}); "
                 "give points with fixed properties")
        fields.append((prop[0], order + PLY_TYPES[prop[1]]))
    return np.dtype(fields)


def point_columns(names, path):
    """The columns to carry: x y z, and the normal where the scan has one."""
    if not {"x", "y", "z"} <= set(names):
        fail(f"cannot read file {path}: its points have no x, y and z; give a scan with positions")
    normal = ["nx", "ny", "nz"]
    return ["x", "y", "z"] + (normal if set(normal) <= set(names) else [])


def ply_chunks(path):
    fmt, elements, body = ply_header(path)
    if not elements or elements[0][0] != "vertex":
        fail(f"cannot read file {path}: its first element is not 'vertex'; give a PLY point set")
    _, count, properties = elements[0]
    names = [p[0] for p in properties]
    columns = point_columns(names, path)
    if fmt == "ascii":
        index = [names.index(c) for c in columns]
        with open(path, "rb") as f:
            f.seek(body)
            left = count
            while left:
                lines = [f.readline() for _ in range(min(left, CHUNK_POINTS))]
                values = np.array(b" ".join(lines).split(), dtype=np.float64)
                if values.size != len(lines) * len(names):
                    fail(f"cannot read file {path}: a vertex line has not {len(names)} numbers; the file is damaged")
                yield values.reshape(len(lines), len(names))[:, index]
                left -= len(lines)
        return
    dtype = ply_dtype(properties, fmt, path)
    if os.path.getsize(path) < body + count * dtype.itemsize:
        fail(f"cannot read file {path}: it holds fewer than the {count} points its header states; the file is cut short")
    if count == 0:
        return
    records = np.memmap(path, dtype=dtype, mode="r", offset=body, shape=(count,))
    for start in range(0, count, CHUNK_POINTS):
        part = records[start:start + CHUNK_POINTS]
        yield np.stack([part[c].astype(np.float64) for c in columns], axis=1)


# The LAS header up to the 1.2 fields every version has, and 1.4's whole,
# which adds the 64-bit counts.
LAS_HEADER_1_0, LAS_HEADER_1_4 = 227, 375


def las_point_count(head, minor):
    """The count of points: LAS 1.4's 64-bit one, the legacy 32-bit one
    before it. A 1.4 writer leaves the legacy count 0 past 32 bits and in
    formats 6 to 10, and some leave it stale; where the 64-bit one is 0 the
    legacy one stands, as surfrecon's own reader takes them."""
    count = int.from_bytes(head[107:111], "little")
    if minor >= 4:
        count = int.from_bytes(head[247:255], "little") or count
    return count


def las_chunks(path):
    with open(path, "rb") as f:
        head = f.read(LAS_HEADER_1_4)
    if head[:4] != b"LASF" or len(head) < LAS_HEADER_1_0:
        fail(f"cannot read file {path}: it is not a LAS file (no LASF signature); give a .las scan")
    major, minor = head[24], head[25]
    if major != 1 or minor > 4:
        fail(f"cannot read file {path}: its version is {major}.{minor}; LAS 1.0 to 1.4 are read")
    header_size = int.from_bytes(head[94:96], "little")
    if minor >= 4 and (header_size < LAS_HEADER_1_4 or len(head) < LAS_HEADER_1_4):
        fail(f"cannot read file {path}: its header size is {min(header_size, len(head))} bytes, "
             f"less than the {LAS_HEADER_1_4} of LAS 1.4")
    offset = int.from_bytes(head[96:100], "little")
    record_format = head[104] & 0x3F
    record_length = int.from_bytes(head[105:107], "little")
    count = las_point_count(head, minor)
    if record_format > 10 or record_length < 12:
        fail(f"cannot read file {path}: its point records (format {record_format}) are not LAS 1.0 to 1.4's")
    scale = np.frombuffer(head[131:155], "<f8")
    shift = np.frombuffer(head[155:179], "<f8")
    if not (np.isfinite(scale).all() and np.isfinite(shift).all() and (scale != 0).all()):
        fail(f"cannot read file {path}: a scale or offset of its header is not a finite number, or a scale is 0; "
             "the file is damaged")
    if os.path.getsize(path) < offset + count * record_length:
        fail(f"cannot read file {path}: it holds fewer than the {count} points its header states; the file is cut short")
    if count == 0:
        return
    dtype = np.dtype({"names": ["X", "Y", "Z"], "formats": ["<i4"] * 3, "offsets": [0, 4, 8],
                      "itemsize": record_length})
    records = np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=(count,))
    for start in range(0, count, CHUNK_POINTS):
        part = records[start:start + CHUNK_POINTS]
        yield np.stack([part[c].astype(np.float64) * scale[i] + shift[i]
                        for i, c in enumerate("XYZ")], axis=1)


def text_chunks(path):
    with open(path, "rb") as f:
        width = None
        number = 0
        while True:
            lines = []
            for line in f:
                number += 1
                line = line.split(b"#", 1)[0].strip()
                if line:
                    lines.append(line)
                    if len(lines) == CHUNK_POINTS:
                        break
            if not lines:
                return
            if width is None:
                width = len(lines[0].split())
                if width not in (3, 6) and width < 6:
                    fail(f"cannot read file {path}: its first point has {width} numbers; "
                         "give x y z, or x y z nx ny nz, a line")
            try:
                values = np.array(b" ".join(lines).split(), dtype=np.float64)
            except ValueError:
                fail(f"cannot read file {path}: a line near line {number} is not numbers; the file is damaged")
            if values.size != len(lines) * width:
                fail(f"cannot read file {path}: a line near line {number} has not {width} numbers "
                     "like the first; every line must have the same columns")
            yield values.reshape(len(lines), width)[:, :6 if width >= 6 else 3]


def scan_chunks(path):
    """The scan's points, x y z (and normals where it has them), in chunks."""
    if not os.path.isfile(path):
        fail(f"cannot read file {path}: no such file; give the path of a scan")
    ext = os.path.splitext(path)[1].lower()
    if ext == ".ply":
        return ply_chunks(path)
    if ext == ".las":
        return las_chunks(path)
    if ext in (".xyz", ".pwn", ".txt"):
        return text_chunks(path)
    if ext == ".laz":
        fail(f"cannot tile {path}: LAZ is compressed and cannot be streamed in tiles; "
             "decompress it to .las first, or mesh it whole with surfrecon")
    fail(f"cannot tile {path}: its format ({ext or 'none'}) is not one the tiler streams; "
         "give .xyz, .pwn, .ply or .las, or mesh it whole with surfrecon")


# ---------------------------------------------------------------- tiling

class Grid:
    """Tiles of side `size` from (x0, y0), `nx` by `ny`; the outer ones reach
    to infinity, so every point has exactly one owner."""

    def __init__(self, x0, y0, size, nx, ny):
        self.x0, self.y0, self.size, self.nx, self.ny = x0, y0, size, nx, ny

    def owner(self, xy):
        i = np.clip(np.floor((xy[:, 0] - self.x0) / self.size), 0, self.nx - 1).astype(np.int64)
        j = np.clip(np.floor((xy[:, 1] - self.y0) / self.size), 0, self.ny - 1).astype(np.int64)
        return i, j

    def bounds(self, i, j):
        """The tile's own rectangle: x0, x1, y0, y1 (infinite on the outside)."""
        lo_x = -math.inf if i == 0 else self.x0 + i * self.size
        hi_x = math.inf if i == self.nx - 1 else self.x0 + (i + 1) * self.size
        lo_y = -math.inf if j == 0 else self.y0 + j * self.size
        hi_y = math.inf if j == self.ny - 1 else self.y0 + (j + 1) * self.size
        return lo_x, hi_x, lo_y, hi_y

    def tiles(self):
        return [(i, j) for j in range(self.ny) for i in range(self.nx)]


def survey(path):
    """One pass over the scan: its count, columns and extent in x and y."""
    count, width = 0, None
    lo = np.full(2, np.inf)
    hi = np.full(2, -np.inf)
    for chunk in scan_chunks(path):
        if not np.isfinite(chunk).all():
            fail(f"cannot read file {path}: a point has a coordinate that is not a finite number; the file is damaged")
        count += len(chunk)
        width = chunk.shape[1]
        lo = np.minimum(lo, chunk[:, :2].min(axis=0))
        hi = np.maximum(hi, chunk[:, :2].max(axis=0))
    if count < 10:
        fail(f"cannot tile {path}: it has {count} points, too few to mesh; give a scan")
    return count, width, lo, hi


def write_ply_points(path, raw_path, count, width):
    names = ["x", "y", "z", "nx", "ny", "nz"][:width]
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {count}\n"
              + "".join(f"property double {n}\n" for n in names)
              + "end_header\n").encode("ascii")
    with open(path + ".part", "wb") as out, open(raw_path, "rb") as raw:
        out.write(header)
        shutil.copyfileobj(raw, out, 1 << 24)
    os.replace(path + ".part", path)
    os.remove(raw_path)


def open_files_allowed():
    """How many tiles' files the cut may hold open at once: a share of the
    files this process may open (ulimit -n)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 16
    return max(1, soft // OPEN_FILES_SHARE)


class RawFiles:
    """The tiles' raw points, appended to: at most `most` files open at
    once, the least lately written closed first."""

    def __init__(self, folder, most):
        self.folder, self.most = folder, most
        self.open = collections.OrderedDict()
        self.paths = {}

    def write(self, tile, data):
        handle = self.open.get(tile)
        if handle is None:
            if len(self.open) >= self.most:
                self.open.popitem(last=False)[1].close()
            if tile not in self.paths:
                self.paths[tile] = os.path.join(self.folder, "tile_%d_%d.raw" % tile)
                mode = "wb"
            else:
                mode = "ab"
            handle = self.open[tile] = open(self.paths[tile], mode)
        else:
            self.open.move_to_end(tile)
        handle.write(data)

    def close(self):
        while self.open:
            self.open.popitem()[1].close()


def cut_tiles(path, grid, buffer, width, folder):
    """The second pass: each point into its own tile and into the buffers of
    the tiles within `buffer` of it. Returns {tile: (file, own count, count)}."""
    os.makedirs(folder, exist_ok=True)
    raw = RawFiles(folder, open_files_allowed())
    try:
        return cut_into(path, grid, buffer, width, folder, raw)
    except OSError as error:
        if error.filename == path:
            raise  # the scan's, not the tiles'
        fail(cannot_write(folder, error))
    finally:
        raw.close()


def cut_into(path, grid, buffer, width, folder, raw):
    # A buffer wider than the grid reaches no further tile.
    reach = int(math.ceil(min(buffer / grid.size, max(grid.nx, grid.ny))))
    counts = {}
    for chunk in scan_chunks(path):
        chunk = np.ascontiguousarray(chunk[:, :width])
        i, j = grid.owner(chunk)
        for di in range(-reach, reach + 1):
            for dj in range(-reach, reach + 1):
                ti, tj = i + di, j + dj
                keep = (ti >= 0) & (ti < grid.nx) & (tj >= 0) & (tj < grid.ny)
                if di or dj:
                    # Inside the tile's rectangle grown by the buffer.
                    lo_x = np.where(ti == 0, -np.inf, grid.x0 + ti * grid.size) - buffer
                    hi_x = np.where(ti == grid.nx - 1, np.inf, grid.x0 + (ti + 1) * grid.size) + buffer
                    lo_y = np.where(tj == 0, -np.inf, grid.y0 + tj * grid.size) - buffer
                    hi_y = np.where(tj == grid.ny - 1, np.inf, grid.y0 + (tj + 1) * grid.size) + buffer
                    keep &= (chunk[:, 0] >= lo_x) & (chunk[:, 0] < hi_x)
                    keep &= (chunk[:, 1] >= lo_y) & (chunk[:, 1] < hi_y)
                if not keep.any():
                    continue
                tile_id = ti[keep] * grid.ny + tj[keep]
                order = np.argsort(tile_id, kind="stable")
                tile_id, points = tile_id[order], chunk[keep][order]
                starts = np.flatnonzero(np.r_[True, tile_id[1:] != tile_id[:-1]])
                for s, e in zip(starts, np.r_[starts[1:], len(tile_id)]):
                    tile = (int(tile_id[s] // grid.ny), int(tile_id[s] % grid.ny))
                    raw.write(tile, points[s:e].tobytes())
                    counts.setdefault(tile, [0, 0])[1] += e - s
                    if not di and not dj:
                        counts[tile][0] += e - s
    raw.close()
    tiles = {}
    for tile in sorted(counts):
        raw_path = raw.paths[tile]
        own, total = counts[tile]
        if own == 0:
            # Only buffer: its neighbours mesh those points.
            os.remove(raw_path)
            continue
        ply = os.path.join(folder, "tile_%d_%d.ply" % tile)
        write_ply_points(ply, raw_path, total, width)
        tiles[tile] = (ply, own, total)
    return tiles


def read_tile_points(path):
    fmt, elements, body = ply_header(path)
    _, count, properties = elements[0]
    width = len(properties)
    return np.fromfile(path, dtype="<f8", offset=body, count=count * width).reshape(count, width)


def tile_spacing(path, bounds):
    """The sum over the tile's own points of each one's mean distance to
    its nearest 7 (itself first), its buffer supplying their neighbours, and
    the number of its own points."""
    from scipy.spatial import cKDTree
    points = read_tile_points(path)[:, :3]
    lo_x, hi_x, lo_y, hi_y = bounds
    own = ((points[:, 0] >= lo_x) & (points[:, 0] < hi_x) &
           (points[:, 1] >= lo_y) & (points[:, 1] < hi_y))
    k = min(SPACING_NEIGHBOURS, len(points))
    distances, _ = cKDTree(points).query(points[own], k=k)
    distances = distances.reshape(len(distances), k)
    # The furthest of the 7 bounds how far the buffer must reach for the sum
    # to be the whole scan's.
    return float(distances.mean(axis=1).sum()), int(own.sum()), float(distances[:, -1].max(initial=0))


# ---------------------------------------------------------------- meshing

def find_binary():
    given = os.environ.get("SURFRECON_BINARY")
    if given:
        return os.path.abspath(given)
    found = shutil.which("surfrecon")
    if found:
        return found
    built = os.path.join(os.path.dirname(__file__), "..", "..", "build", "surfrecon")
    if os.path.isfile(built):
        return os.path.abspath(built)
    fail("cannot find the surfrecon program; build it (cmake --build build --target surfrecon), "
         "put it on PATH, or set SURFRECON_BINARY")


class TileDied(Exception):
    """The program was killed or crashed: worth another try."""


def worker_processors(count):
    """The processors this worker's tiles run on: one, or `count` (--threads).
    The program's mesh is the same on any number of them; each worker takes
    its own, so that the workers do not crowd one."""
    import zlib
    usable = sorted(os.sched_getaffinity(0))
    try:
        from dask.distributed import get_worker
        name = get_worker().name
    except (ImportError, ValueError):
        name = 0
    index = name if isinstance(name, int) else zlib.crc32(str(name).encode())
    return {usable[(index * count + i) % len(usable)] for i in range(min(count, len(usable)))}


# The line of a tile whose run was stopped because the driver stopped.
STOPPED = "the run stopped"


def run_tile_program(command, env, processors, running, folder):
    """Runs the program in a session of its own, so that its whole process
    group can be killed, and kills it once the file `running` is gone (the
    driver removes it when it stops) or on any exception here: no tile's
    run outlives its worker's task. Returns its status and its stderr, or
    None once stopped."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    worker = os.getpid()

    def start():
        os.sched_setaffinity(0, processors)
        # Killed with its worker: a worker ended while its run goes on (the
        # cluster closed as the driver stops) would leave the run, in its
        # own session, out of every group the driver kills.
        libc.prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
        if os.getppid() != worker:
            os._exit(1)

    with tempfile.TemporaryFile() as said:
        process = subprocess.Popen(command, env=env, cwd=folder, stdout=subprocess.DEVNULL, stderr=said,
                                   start_new_session=True, preexec_fn=start)
        try:
            while True:
                try:
                    status = process.wait(timeout=POLL_SECONDS)
                    break
                except subprocess.TimeoutExpired:
                    if not os.path.exists(running):
                        return None
        finally:
            if process.poll() is None:
                kill_group(process.pid)
                process.wait()
        said.seek(0)
        return status, said.read().decode("utf-8", "replace")


def kill_group(leader):
    try:
        os.killpg(leader, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def mesh_tile(binary, points_path, mesh_path, options, threads, running):
    """Runs surfrecon on one tile, on `threads` processors, while the file
    `running` is there. Returns None when the mesh was written, else the
    program's error line (STOPPED where the driver stopped first); raises
    TileDied (which Dask retries) when the program did not end by itself."""
    if not os.path.exists(running):
        return STOPPED
    env = dict(os.environ)
    for library in FAKETIME_LIBRARIES:
        if os.path.exists(library):
            env["LD_PRELOAD"] = library + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
            env["FAKETIME"] = PINNED_CLOCK
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
            break
    processors = worker_processors(threads)
    # Named from their common folder, which the run starts in: the program's
    # mesh may follow the lengths of the names it is given (they shift what
    # it allocates after them, and the library's mesher orders some of its
    # work by address), and a work folder's path differs from run to run.
    folder = os.path.commonpath([points_path, mesh_path])
    command = [binary, os.path.relpath(points_path, folder), "-o", os.path.relpath(mesh_path, folder), "-q"]
    ended = run_tile_program(command + options, env, processors, running, folder)
    if ended is None:
        return STOPPED
    status, said = ended
    if status == 0 and os.path.isfile(mesh_path):
        return None
    lines = [l for l in said.splitlines() if l.strip()]
    if status in (1, 2) and lines:
        return lines[-1].replace(command[1], points_path, 1)
    raise TileDied(f"surfrecon ended with status {status} on {points_path}"
                   + (": " + lines[-1] if lines else ""))


# ---------------------------------------------------------------- meshes

def read_mesh(path):
    """Vertices and triangles of a mesh surfrecon wrote as PLY."""
    fmt, elements, body = ply_header(path)
    named = {e[0]: e for e in elements}
    _, count, properties = named["vertex"]
    with open(path, "rb") as f:
        f.seek(body)
        data = f.read()
    if fmt == "ascii":
        words = data.split()
        width = len(properties)
        vertices = np.array(words[:count * width], dtype=np.float64).reshape(count, width)[:, :3]
        rest = np.array(words[count * width:], dtype=np.int64)
        faces = rest.reshape(-1, 4)[:, 1:] if rest.size else np.zeros((0, 3), np.int64)
        return vertices, faces
    dtype = ply_dtype(properties, fmt, path)
    records = np.frombuffer(data, dtype=dtype, count=count)
    vertices = np.stack([records[c].astype(np.float64) for c in "xyz"], axis=1)
    _, face_count, face_properties = named.get("face", ("face", 0, [("vertex_indices", "uchar", "int")]))
    order = "<" if fmt == "binary_little_endian" else ">"
    _, count_type, item_type = face_properties[0]
    face_dtype = np.dtype([("n", order + PLY_TYPES[count_type]),
                           ("v", order + PLY_TYPES[item_type], (3,))])
    faces = np.frombuffer(data, dtype=face_dtype, count=face_count, offset=count * dtype.itemsize)
    if face_count and (faces["n"] != 3).any():
        fail(f"cannot read file {path}: a face is not a triangle")
    return vertices, faces["v"].astype(np.int64)


def clip(vertices, faces, axis, plane, side, snap):
    """The part of the mesh on `side` (+1: coordinate >= plane, -1: <=) of
    the plane, triangles split exactly at it: new vertices lie on the plane
    to the bit, one for each edge cut, so that neighbours share it."""
    vertices = vertices.copy()
    d = side * (vertices[:, axis] - plane)
    near = np.abs(d) < snap
    vertices[near, axis] = plane
    d[near] = 0
    out = d < 0
    outside = out[faces].sum(axis=1)
    kept = [faces[outside == 0]]
    new_points = {}
    extra = []

    def cut(inner, outer):
        # Where edge inner-outer meets the plane; the inner end itself when it
        # lies on it.
        if d[inner] == 0:
            return inner
        key = (inner, outer)
        if key not in new_points:
            t = d[inner] / (d[inner] - d[outer])
            p = vertices[inner] + t * (vertices[outer] - vertices[inner])
            p[axis] = plane
            new_points[key] = len(vertices) + len(extra)
            extra.append(p)
        return new_points[key]

    result = []
    for face, n in zip(faces[(outside == 1) | (outside == 2)], outside[(outside == 1) | (outside == 2)]):
        a, b, c = (int(v) for v in face)
        # Rotate so that the lone vertex (outside for one, inside for two) comes first.
        lone = [out[a], out[b], out[c]].index(n == 1)
        a, b, c = [(a, b, c), (b, c, a), (c, a, b)][lone]
        if n == 1:
            ab, ac = cut(b, a), cut(c, a)
            result += [(ab, b, c), (ab, c, ac)]
        else:
            result.append((a, cut(a, b), cut(a, c)))
    if result:
        kept.append(np.array(result, dtype=np.int64))
    faces = np.concatenate(kept)
    faces = faces[(faces[:, 0] != faces[:, 1]) & (faces[:, 1] != faces[:, 2]) & (faces[:, 0] != faces[:, 2])]
    if extra:
        vertices = np.concatenate([vertices, np.array(extra)])
    used = np.unique(faces)
    renumber = np.full(len(vertices), -1, dtype=np.int64)
    renumber[used] = np.arange(len(used))
    return vertices[used], renumber[faces]


def boundary_half_edges(faces):
    """The directed edges of the faces whose reverse no face has."""
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    if not len(edges):
        return edges
    n = int(edges.max()) + 1
    forward = edges[:, 0] * n + edges[:, 1]
    backward = edges[:, 1] * n + edges[:, 0]
    return edges[~np.isin(forward, backward)]


def seam_chains(vertices, half_edges, axis, plane):
    """The cut boundary on one plane as chains of vertex indices, each in
    the direction of its mesh's boundary half-edges."""
    on = vertices[:, axis] == plane
    edges = half_edges[on[half_edges[:, 0]] & on[half_edges[:, 1]]]
    following = {}
    for a, b in edges:
        following.setdefault(int(a), int(b))
    ends = set(following.values())
    chains, seen = [], set()
    starts = [a for a in following if a not in ends] + sorted(following)
    for start in starts:
        if start in seen:
            continue
        chain = [start]
        seen.add(start)
        while chain[-1] in following and following[chain[-1]] not in seen:
            chain.append(following[chain[-1]])
            seen.add(chain[-1])
        if chain[-1] in following and following[chain[-1]] == start:
            chain.append(start)  # a loop: closed on its first vertex
        if len(chain) > 1:
            chains.append(chain)
    return chains


def shared_stretch(points, p, q):
    """The stretch chains p and q (walked the same way along the seam) have
    in common: p[i..m] beside q[j..n]. Where one chain runs on past the
    other's end (a hole in one tile's mesh, or the data's edge), that
    stretch is left as it is rather than fanned over."""
    def nearest(chain, point):
        return int(np.argmin(np.linalg.norm(points[chain] - points[point], axis=1)))

    i, j = 0, 0
    jq, ip = nearest(q, p[0]), nearest(p, q[0])
    if jq > 0:
        j = jq
    elif ip > 0:
        i = ip
    m, n = len(p) - 1, len(q) - 1
    je, ie = nearest(q, p[-1]), nearest(p, q[-1])
    if je < n:
        n = max(je, j)
    elif ie < m:
        m = max(ie, i)
    return i, m, j, n


def zipper(points, p, q, weld):
    """Triangles of the strip between chains p and q, walked together: p in
    its mesh's boundary direction, q against its own, both the same way
    along the seam. Pairs closer than `weld` are returned to be merged."""
    i, m, j, n = shared_stretch(points, p, q)
    triangles, welds = [], []

    def length(a, b):
        return float(np.linalg.norm(points[a] - points[b]))

    while True:
        if length(p[i], q[j]) < weld:
            welds.append((p[i], q[j]))
        if i == m and j == n:
            break
        if j == n or (i < m and length(p[i + 1], q[j]) <= length(p[i], q[j + 1])):
            triangles.append((p[i + 1], p[i], q[j]))
            i += 1
        else:
            triangles.append((q[j], q[j + 1], p[i]))
            j += 1
    return triangles, welds


def pair_chains(points, low, high, limit):
    """Stretches of chains of the two sides of a seam that are the same cut,
    matched by the ends of the stretch they share: each chain of `high` is
    taken against its direction. A hole that one tile's mesh has on the seam
    breaks its cut in two while the other's runs on past it: each piece is
    zipped to its own stretch of the other's, so that the hole is left open
    and not the whole seam. No stretch of a chain is zipped twice."""
    costs = []
    for a, p in enumerate(low):
        for b, q in enumerate(high):
            q = q[::-1]
            i, m, j, n = shared_stretch(points, p, q)
            if i == m and j == n:
                continue
            cost = (np.linalg.norm(points[p[i]] - points[q[j]]) +
                    np.linalg.norm(points[p[m]] - points[q[n]]))
            if cost < limit:
                costs.append((cost, a, b, i, m, j, n))
    pairs, taken_a, taken_b = [], {}, {}

    def free(taken, chain, first, last):
        return all(last <= f or first >= l for f, l in taken.get(chain, ()))

    for cost, a, b, i, m, j, n in sorted(costs):
        if free(taken_a, a, i, m) and free(taken_b, b, j, n):
            taken_a.setdefault(a, []).append((i, m))
            taken_b.setdefault(b, []).append((j, n))
            pairs.append((low[a], high[b][::-1]))
    return pairs


class Welds:
    def __init__(self, n):
        self.parent = np.arange(n)

    def find(self, a):
        root = a
        while self.parent[root] != root:
            root = self.parent[root]
        while self.parent[a] != root:
            self.parent[a], a = root, self.parent[a]
        return root

    def join(self, a, b):
        a, b = self.find(a), self.find(b)
        if a != b:
            self.parent[max(a, b)] = min(a, b)


def join_tiles(grid, meshes, spacing, radius):
    """One mesh from the tiles' meshes ({tile: (vertices, faces)}), each cut
    on its seam planes, the sides of each seam joined."""
    snap = SNAP * spacing
    weld = 1e-3 * spacing
    cut = {}
    for tile in sorted(meshes):
        vertices, faces = meshes[tile]
        lo_x, hi_x, lo_y, hi_y = grid.bounds(*tile)
        for axis, plane, side in ((0, lo_x, 1), (0, hi_x, -1), (1, lo_y, 1), (1, hi_y, -1)):
            if math.isfinite(plane) and len(faces):
                vertices, faces = clip(vertices, faces, axis, plane, side, snap)
        cut[tile] = (vertices, faces)

    offsets, all_vertices, all_faces, start = {}, [], [], 0
    for tile in sorted(cut):
        offsets[tile] = start
        all_vertices.append(cut[tile][0])
        all_faces.append(cut[tile][1] + start)
        start += len(cut[tile][0])
    points = np.concatenate(all_vertices) if all_vertices else np.zeros((0, 3))
    welds = Welds(len(points))
    strips = []
    half_edges = {t: boundary_half_edges(cut[t][1]) + offsets[t] for t in cut}

    for tile in sorted(cut):
        i, j = tile
        for neighbour, axis in (((i + 1, j), 0), ((i, j + 1), 1)):
            if neighbour not in cut:
                continue
            plane = grid.bounds(*tile)[1] if axis == 0 else grid.bounds(*tile)[3]
            low = seam_chains(points, half_edges[tile], axis, plane)
            high = seam_chains(points, half_edges[neighbour], axis, plane)
            for p, q in pair_chains(points, low, high, 4 * radius * spacing):
                triangles, pairs = zipper(points, p, q, weld)
                strips += triangles
                for a, b in pairs:
                    welds.join(a, b)

    # Where four tiles meet, each cut ends on the corner line; the four ends
    # become one vertex, closing the hole the four strips leave there.
    for ci in range(1, grid.nx):
        for cj in range(1, grid.ny):
            xc, yc = grid.x0 + ci * grid.size, grid.y0 + cj * grid.size
            at = np.flatnonzero((points[:, 0] == xc) & (points[:, 1] == yc))
            if 1 < len(at) <= 4 and np.ptp(points[at, 2]) < radius * spacing:
                points[at[0], 2] = points[at, 2].mean()
                for v in at[1:]:
                    welds.join(at[0], v)

    faces = np.concatenate(all_faces + ([np.array(strips, dtype=np.int64)] if strips else []))
    root = np.array([welds.find(v) for v in range(len(points))], dtype=np.int64)
    faces = root[faces]
    faces = faces[(faces[:, 0] != faces[:, 1]) & (faces[:, 1] != faces[:, 2]) & (faces[:, 0] != faces[:, 2])]
    used = np.unique(faces)
    renumber = np.full(len(points), -1, dtype=np.int64)
    renumber[used] = np.arange(len(used))
    return points[used], renumber[faces]


def write_mesh(path, vertices, faces):
    """Writes the mesh in the format its name gives, atomically: to a
    temporary file beside it, then renamed over it."""
    ext = os.path.splitext(path)[1].lower()
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=ext, dir=folder)
    try:
        with os.fdopen(handle, "wb") as f:
            if ext == ".ply":
                f.write(("ply\nformat binary_little_endian 1.0\ncomment surfrecon tiles\n"
                         f"element vertex {len(vertices)}\nproperty double x\nproperty double y\n"
                         f"property double z\nelement face {len(faces)}\n"
                         "property list uchar int vertex_indices\nend_header\n").encode("ascii"))
                f.write(np.ascontiguousarray(vertices, dtype="<f8").tobytes())
                record = np.zeros(len(faces), dtype=[("n", "u1"), ("v", "<i4", (3,))])
                record["n"] = 3
                record["v"] = faces
                f.write(record.tobytes())
            elif ext == ".off":
                f.write(f"OFF\n{len(vertices)} {len(faces)} 0\n".encode("ascii"))
                np.savetxt(f, vertices, fmt="%.17g")
                np.savetxt(f, np.c_[np.full(len(faces), 3), faces], fmt="%d")
            elif ext == ".obj":
                np.savetxt(f, vertices, fmt="v %.17g %.17g %.17g")
                np.savetxt(f, faces + 1, fmt="f %d %d %d")
            else:
                a, b, c = (vertices[faces[:, k]] for k in range(3))
                normal = np.cross(b - a, c - a)
                size = np.linalg.norm(normal, axis=1, keepdims=True)
                normal = np.divide(normal, size, out=np.zeros_like(normal), where=size > 0)
                record = np.zeros(len(faces), dtype=[("n", "<f4", (3,)), ("v", "<f4", (3, 3)), ("a", "<u2")])
                record["n"] = normal
                record["v"] = np.stack([a, b, c], axis=1)
                f.write(b"surfrecon tiles".ljust(80, b" ") + np.uint32(len(faces)).tobytes())
                f.write(record.tobytes())
        os.replace(temporary, path)
    except BaseException as error:
        if os.path.exists(temporary):
            os.remove(temporary)
        if isinstance(error, OSError):
            fail(cannot_write(path, error))
        raise


# ---------------------------------------------------------------- driver

OUTPUT_FORMATS = (".ply", ".off", ".obj", ".stl")


def printable_line(line):
    """The line with its control characters and bytes that are not UTF-8
    shown as \\xHH, as the program shows them: a file's name is printed as
    given, and a carriage return or an escape in it must not move the
    terminal, nor break the one line."""
    from ._surfrecon import printable
    return printable(os.fsencode(line))


class OneLineParser(argparse.ArgumentParser):
    """Refuses a command line in one line, as the surfrecon program does."""

    def error(self, message):
        self.exit(2, printable_line(f"{self.prog}: error: {message}") + "\n")


def usable_processors():
    return len(os.sched_getaffinity(0))


def parse(argv):
    from ._surfrecon import most_threads
    most_workers = MOST_WORKERS_PER_PROCESSOR * usable_processors()
    parser = OneLineParser(
        prog="python3 -m surfrecon.tiles",
        description="Meshes a scan too large for one run: in tiles on a Dask cluster, joined into one surface.")
    parser.add_argument("input", metavar="INPUT", help="the scan: .xyz, .pwn, .ply or .las")
    parser.add_argument("-o", "--output", required=True, metavar="MESH", help="the mesh: .ply, .off, .obj or .stl")
    parser.add_argument("--angle", type=float)
    parser.add_argument("--radius", type=float)
    parser.add_argument("--distance", type=float)
    parser.add_argument("--spacing", type=float, help="the average spacing; default: the whole scan's, measured")
    parser.add_argument("--estimate-normals", action="store_true")
    parser.add_argument("--neighbours", type=int)
    facing = parser.add_mutually_exclusive_group()
    facing.add_argument("--viewpoint", metavar="X,Y,Z")
    facing.add_argument("--up", nargs="?", const="", metavar="X,Y,Z")
    facing.add_argument("--inside", action="store_true")
    parser.add_argument("--remove-outliers", action="store_true")
    parser.add_argument("--fit-points", metavar="N|all")
    parser.add_argument("--seed", metavar="N", help="the seed of each tile's mesher (surfrecon's --seed)")
    parser.add_argument("--tile", type=float, metavar="SIZE",
                        help=f"side of a tile in x and y; default: about {TILE_POINTS} points a tile, "
                             "the extent cut evenly")
    parser.add_argument("--buffer", type=float, default=DEFAULT_BUFFER, metavar="SPACINGS",
                        help=f"points around each tile meshed with it, in average spacings, at least: widened where "
                             f"a tile's points need their neighbours from farther (0 to {MOST_BUFFER:g}, "
                             f"default {DEFAULT_BUFFER:g})")
    parser.add_argument("--work", metavar="DIR", help="folder for the tiles; default: beside the output, removed after")
    parser.add_argument("--threads", metavar="N",
                        help=f"threads of each tile's run, 1 to {most_threads}, on as many processors of its "
                             "worker's (surfrecon's --threads); default 1")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=int, metavar="N",
                         help=f"local Dask workers, 1 to {most_workers} ({MOST_WORKERS_PER_PROCESSOR} for each "
                              "processor; default: processors / 2, divided by --threads)")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="an existing Dask cluster (its workers share the work folder)")
    parser.add_argument("-v", "--verbose", action="store_true", help="print each stage")
    args = parser.parse_args(argv)
    if args.tile is not None and not (math.isfinite(args.tile) and args.tile > 0):
        parser.error(f"--tile must be a length above 0 (got {args.tile:g})")
    if not 0 <= args.buffer <= MOST_BUFFER:
        parser.error(f"--buffer must be from 0 to {MOST_BUFFER:g} spacings (got {args.buffer:g})")
    if args.threads is not None:
        if not (args.threads.isascii() and args.threads.isdigit() and 1 <= int(args.threads) <= most_threads):
            parser.error(f"--threads must be a whole number from 1 to {most_threads} (got {args.threads})")
        args.threads = int(args.threads)
    if args.workers is not None and not 1 <= args.workers <= most_workers:
        parser.error(f"--workers must be from 1 to {most_workers}, {MOST_WORKERS_PER_PROCESSOR} for each of the "
                     f"{usable_processors()} processors this run may use (got {args.workers})")
    if os.path.splitext(args.output)[1].lower() not in OUTPUT_FORMATS:
        parser.error(f"-o {args.output}: give a mesh file ending .ply, .off, .obj or .stl")
    # The options each tile's run takes, as the program reads them: a value
    # it refuses is refused here, before the scan is read.
    from ._surfrecon import command_line_problem
    fit_points = ["--fit-points", args.fit_points] if args.fit_points is not None else []
    problem = command_line_problem(tile_options(args, args.spacing) + fit_points)
    if problem:
        parser.error(problem)
    return args


def tile_options(args, spacing):
    options = []
    for name in ("angle", "radius", "distance", "neighbours"):
        value = getattr(args, name)
        if value is not None:
            options += ["--" + name, repr(value)]
    if args.estimate_normals:
        options.append("--estimate-normals")
    if args.viewpoint is not None:
        options += ["--viewpoint", args.viewpoint]
    if args.up is not None:
        options += ["--up"] + ([args.up] if args.up else [])
    if args.inside:
        options.append("--inside")
    if args.remove_outliers:
        options.append("--remove-outliers")
    if args.threads is not None:
        options += ["--threads", str(args.threads)]
    if args.seed is not None:
        options += ["--seed", args.seed]
    return options + (["--spacing=" + repr(spacing)] if spacing is not None else [])


def whole_fit_count(args, count):
    """The points one run on the whole scan would fit its function to."""
    from . import _surfrecon
    keywords = {name: getattr(args, name) for name in ("radius", "distance", "fit_points")
                if getattr(args, name) is not None}
    try:
        return _surfrecon.fitted_point_count(count, **keywords)
    except ValueError as error:
        fail(str(error)[len("Error: "):] if str(error).startswith("Error: ") else str(error))


def tile_fit_points(whole_fit, count, total):
    """--fit-points for a tile of `total` points (its buffer's too): the
    whole scan's share of points fitted. Left to the tile's own rule, a tile
    would be fitted whole below 200,000 points and at sqrt of its own count
    above, several times the points one run fits to the same ground, and the
    fit is most of a tile's time; at the whole scan's share the thinning grid
    is the whole run's too (its cell follows the spacing and the share)."""
    if whole_fit >= count:
        return ["--fit-points", "all"]
    wanted = max(1000, int(round(whole_fit * total / count)))
    return ["--fit-points", "all" if wanted >= total else str(wanted)]


def tile_size(extent, area, count):
    """The side of the tiles when --tile is not given: about TILE_POINTS
    points a tile over the scan's `area`, its `extent` then cut evenly.
    Rounded up from the extent, the last row and column would be slivers
    and the first ones the slowest tiles, which the whole run waits for.
    A scan narrower across than a tile (a wall upright in a plane, a line of
    points) is cut along its length alone."""
    first = math.sqrt(area * TILE_POINTS / count)
    if extent.min() < first:
        first = float(extent.max()) * TILE_POINTS / count
    nx, ny = max(1, math.ceil(extent[0] / first)), max(1, math.ceil(extent[1] / first))
    # Grown by a hair, so that rounding leaves no sliver past the last row.
    return float(max(extent[0] / nx, extent[1] / ny)) * (1 + 1e-9)


class TerminalSignalsIgnored:
    """A worker plugin: the signals a terminal sends its whole group are the
    driver's to answer, which stops the workers and their tile runs itself;
    a worker would die of them, tracebacks on stderr, its runs left going."""

    name = "surfrecon-terminal-signals-ignored"

    def setup(self, worker):
        for number in TERMINAL_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        # Started while the driver held them, a local worker holds them all
        # too: SIGTERM, by which its nanny may end it, must reach it.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])


def start_resource_tracker():
    """Starts multiprocessing's resource tracker, which the local cluster
    uses, deaf to the terminal's signals: killed by a hang-up meant for the
    driver, it would be started again with warnings on stderr."""
    from multiprocessing import resource_tracker
    previous = {number: signal.getsignal(number) for number in TERMINAL_SIGNALS}
    for number in TERMINAL_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    try:
        resource_tracker.ensure_running()
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def start_client(args, leftovers, space):
    """Reaches the cluster given, or starts one here, into `leftovers`."""
    from dask.distributed import Client
    if args.scheduler:
        try:
            leftovers.client = Client(args.scheduler, timeout="20s")
            return
        except Exception as error:
            fail(f"cannot reach the Dask scheduler at {args.scheduler} ({error}); start it or give --workers")
    start_resource_tracker()
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        start_local_cluster(args, leftovers, space)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def start_local_cluster(args, leftovers, space):
    """Starts the local cluster, the stopping signals held meanwhile: a
    cluster half started cannot be closed, and workers started while they
    are held hold them too, so that a terminal's Ctrl-C is the driver's
    alone from their first moment. Their own files go in `space`, the work
    folder's, so that they leave with it."""
    from dask.distributed import Client, LocalCluster
    import logging
    workers = args.workers or max(1, usable_processors() // (2 * (args.threads or 1)))
    # The scheduler serves HTTP even without its dashboard, on 8787 unless
    # told otherwise, and warns on stderr where another cluster (a second
    # run on this machine) holds that port: a free port of the system's
    # choosing, and no dashboard.
    leftovers.cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                     dashboard_address=None, silence_logs=logging.ERROR, local_directory=space,
                                     scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"})
    leftovers.client = Client(leftovers.cluster)
    leftovers.client.register_worker_plugin(TerminalSignalsIgnored())


class Stopped(BaseException):
    """A stopping signal came: the run ends as on a failure, its work removed."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class Leftovers:
    """What a run has made that must not outlive it when it fails or is
    stopped: the cluster, the tile runs under it, its files and folders.
    Removed once, whatever else comes meanwhile."""

    def __init__(self):
        self.stopping = False
        self.signalled = None
        self.paths = []
        self.running = None
        self.client = self.cluster = None
        self.futures = []

    def go_on(self):
        """Raises Stopped where a signal came whose Stopped was swallowed
        on the way (a library's catch-all, a finaliser's)."""
        if self.signalled is not None:
            raise Stopped(self.signalled)

    def add(self, path):
        self.paths.append(path)
        return path

    def remove(self):
        self.stopping = True
        for number in STOPPING_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        # The tile runs stop themselves once `running` is gone, wherever
        # their workers are; here, those that have not yet are killed.
        if self.running:
            remove_path(self.running)
        quietly(lambda: self.client.cancel(self.futures) if self.client and self.futures else None)
        kill_tile_runs()
        self.close_cluster()
        kill_tile_runs()
        for path in reversed(self.paths):
            remove_path(path)
        self.paths = []

    def close_cluster(self):
        client, cluster, self.client, self.cluster = self.client, self.cluster, None, None
        if client is not None:
            quietly(client.close)
        if cluster is not None:
            quietly(cluster.close)


def quietly(action):
    """Does `action`, for a cleanup that must go on past what fails in it."""
    try:
        action()
    except Exception:
        pass


def remove_path(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        quietly(lambda: os.remove(path))


def adopt_orphans():
    """Makes this process the one the local workers' orphans go to: a tile
    run whose worker was stopped under it is still found, and killed, here."""
    PR_SET_CHILD_SUBREAPER = 36
    quietly(lambda: ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0))


def tile_runs_below(root):
    """The process ids of the tile runs under process `root`: the
    descendants that lead a session of their own, as each tile's run does."""
    children, leaders = {}, set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        pid, parent, session = int(entry), int(fields[1]), int(fields[3])
        children.setdefault(parent, []).append(pid)
        if session == pid:
            leaders.add(pid)
    below, todo = set(), [root]
    while todo:
        for child in children.get(todo.pop(), ()):
            below.add(child)
            todo.append(child)
    return below & leaders


def kill_tile_runs():
    for leader in tile_runs_below(os.getpid()):
        kill_group(leader)
        try:
            os.waitpid(leader, os.WNOHANG)  # an orphan taken in is this process's to reap
        except ChildProcessError:
            pass


def raise_on_stopping_signals(leftovers):
    def stop(number, frame):
        if not leftovers.stopping:
            leftovers.stopping = True
            leftovers.signalled = number
            raise Stopped(number)

    for number in STOPPING_SIGNALS:
        # A signal the run was started to ignore (SIGHUP under nohup) stays ignored.
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, stop)


def check_output_folder(output):
    folder = os.path.dirname(output)
    if not os.path.isdir(folder):
        fail(f"cannot write {output}: its folder {folder} does not exist; create it or name another with -o")
    if not os.access(folder, os.W_OK | os.X_OK):
        fail(f"cannot write {output}: its folder {folder} is not writable; name another with -o")


def make_grid(path, lo, extent, size, count, given):
    """The grid of tiles of side `size`, refused where it would cut the scan
    into tiles of fewer than FEWEST_TILE_POINTS points on average."""
    most = max(1, count // FEWEST_TILE_POINTS)
    across = [extent[k] / size for k in (0, 1)]
    nx, ny = (max(1, math.ceil(a)) if a <= most else most + 1 for a in across)
    if nx * ny > most:
        what = f"--tile {size:g}" if given else "the tile size"
        # Counted in Python's whole numbers, which do not overflow: the grid
        # itself stops counting past what its points allow.
        tiles = max(1, math.ceil(across[0])) * max(1, math.ceil(across[1]))
        many = f"{tiles}" if tiles < 10 ** 12 else "more than a trillion"
        fail(f"cannot tile {path}: {what} cuts its {count} points into {many} tiles, fewer than "
             f"{FEWEST_TILE_POINTS} points each on average; give a larger --tile")
    return Grid(float(lo[0]), float(lo[1]), size, nx, ny)


def run(args, leftovers):
    started = time.monotonic()

    def say(text):
        if args.verbose:
            print(f"{text} ({time.monotonic() - started:.2f} s)", file=sys.stderr, flush=True)

    binary = find_binary()
    output = os.path.abspath(args.output)
    check_output_folder(output)
    count, width, lo, hi = survey(args.input)
    whole_fit = whole_fit_count(args, count)
    extent = np.maximum(hi - lo, 1e-12)
    area = float(extent[0] * extent[1]) or float(extent.max() ** 2)
    work = os.path.abspath(args.work) if args.work else output + ".tiles"
    remove_work = not args.work
    # A first guess of the spacing, from the points' density in x and y; the
    # buffer is cut again when the measured spacing asks for more.
    guess = math.sqrt(area / count)
    buffer = args.buffer * (args.spacing or guess)
    size = args.tile or tile_size(extent, area, count)
    grid = make_grid(args.input, lo, extent, size, count, given=args.tile is not None)
    say(f"read {args.input}: {count} points, {grid.nx} x {grid.ny} tiles of {size:g}")

    # Only what this run makes is removed should it fail: a --work folder
    # that was there keeps what else it holds.
    if not os.path.lexists(work):
        os.makedirs(leftovers.add(work))
    points_folder = leftovers.add(os.path.join(work, "points"))
    mesh_folder = leftovers.add(os.path.join(work, "meshes"))
    leftovers.running = leftovers.add(os.path.join(work, "running"))
    with open(leftovers.running, "w"):
        pass
    adopt_orphans()
    workers_space = leftovers.add(os.path.join(work, "workers"))
    start_client(args, leftovers, workers_space)
    client = leftovers.client
    while True:
        leftovers.go_on()
        tiles = cut_tiles(args.input, grid, buffer, width, points_folder)
        say(f"cut {len(tiles)} tiles, buffer {buffer:g}")
        if args.spacing:
            spacing = args.spacing
            break
        leftovers.futures = [client.submit(tile_spacing, tiles[t][0], grid.bounds(*t), pure=False, retries=2)
                             for t in sorted(tiles)]
        sums = client.gather(leftovers.futures)
        spacing = sum(s for s, _, _ in sums) / sum(n for _, n, _ in sums)
        reach = max(r for _, _, r in sums)
        needed = max(args.buffer * spacing, reach)
        if buffer >= needed:
            break
        buffer = needed * 1.05
    widened = buffer / spacing > args.buffer * 1.001
    say(f"spacing {spacing!r}, buffer {buffer / spacing:.1f} spacings"
        + (f" (widened from {args.buffer:g}, for the neighbours of the tiles' points)" if widened else ""))

    options = tile_options(args, spacing)
    os.makedirs(mesh_folder, exist_ok=True)
    order = sorted(tiles)
    paths = {t: os.path.join(mesh_folder, "tile_%d_%d.ply" % t) for t in order}
    leftovers.futures = [client.submit(mesh_tile, binary, tiles[t][0], paths[t],
                                       options + tile_fit_points(whole_fit, count, tiles[t][2]),
                                       args.threads or 1, leftovers.running, pure=False, retries=2)
                         for t in order]
    for tile, future in zip(order, leftovers.futures):
        leftovers.go_on()
        try:
            line = future.result()
        except TileDied as died:
            fail(f"tile {tile[0]},{tile[1]} of {args.input} died three times: {died}; "
                 "see whether the workers run out of memory, or use a smaller --tile")
        if line is not None:
            text = line[len("Error: "):] if line.startswith("Error: ") else line
            fail(f"tile {tile[0]},{tile[1]} of {args.input} ({tiles[tile][0]}): {text}")
    say(f"meshed {len(order)} tiles")
    leftovers.futures = []
    leftovers.close_cluster()
    remove_path(workers_space)

    leftovers.go_on()
    meshes = {t: read_mesh(paths[t]) for t in order}
    radius = args.radius or 30.0
    vertices, faces = join_tiles(grid, meshes, spacing, radius)
    leftovers.go_on()
    write_mesh(output, vertices, faces)
    leftovers.add(output)
    say(f"wrote {args.output}: {len(vertices)} vertices, {len(faces)} faces")
    remove_path(leftovers.running)
    if remove_work:
        shutil.rmtree(work, ignore_errors=True)


def failure_line(error, args):
    """The one line of a run that ended by `error`, or None for what is no
    failure of the run (SystemExit), raised as it is."""
    if isinstance(error, Failure):
        return f"Error: {error}"
    if isinstance(error, Stopped):
        return (f"Error: the tiling of {args.input} was stopped by {signal.Signals(error.number).name}; "
                f"nothing was written, and the tiles were removed; run it again to mesh it")
    if isinstance(error, KeyboardInterrupt):
        return (f"Error: the tiling of {args.input} was stopped by SIGINT; nothing was written, "
                "and the tiles were removed; run it again to mesh it")
    if isinstance(error, MemoryError):
        return f"Error: out of memory while tiling {args.input}; give a smaller --tile, or fewer --workers"
    if isinstance(error, OSError):
        return f"Error: {error.filename or args.output}: {error.strerror}; check the path and its permissions"
    if isinstance(error, Exception):
        # The cluster's own failures (a worker lost, a task that raised).
        text = " ".join(str(error).split()) or type(error).__name__
        return f"Error: the tiling of {args.input} failed: {text}; run it again, or with fewer --workers"
    return None


def main(argv=None):
    leftovers = Leftovers()
    raise_on_stopping_signals(leftovers)
    try:
        args = parse(argv)
    except Stopped as stopped:
        print(f"Error: the tiling was stopped by {signal.Signals(stopped.number).name} before it began; "
              "nothing was written", file=sys.stderr)
        return 1
    try:
        run(args, leftovers)
        leftovers.go_on()
        leftovers.stopping = True  # written: a signal from here on changes nothing
    except BaseException as error:
        leftovers.stopping = True
        leftovers.remove()
        line = failure_line(error, args)
        if line is None:
            raise
        print(printable_line(line), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
