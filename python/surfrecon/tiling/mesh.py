"""A tile's work, in its Dask worker: its points come with the task, and
its mesh, cut to its own rectangle, goes back as the task's result. No
file is shared: a worker needs nothing but the installed module.

Each tile is meshed by the module in a process of its own that the worker
starts, its points and mesh passing through pipes: the library's mesher
orders some of its work by the addresses of what it allocates, so a run in
a process that has meshed other tiles (or one whose address space is laid
out at random, or whose environment differs) can make another mesh of the
same points. A fresh process, its addresses not randomised, its hash seed
and environment fixed, makes the same mesh of a tile in any worker, after
any tiles, on any cluster; and it hands all its memory back when it ends."""

import ctypes
import os
import pickle
import signal
import subprocess
import sys

import numpy as np

from .join import cut_to_tile

# The spacing counts each point and its 6 nearest neighbours, as surfrecon
# measures it.
SPACING_NEIGHBOURS = 7

# The seed of the random numbers each tile's mesher draws its starting
# points from when --seed is not given.
DEFAULT_SEED = 0

# personality(2)'s flag for an address space laid out the same on every run.
ADDR_NO_RANDOMIZE = 0x0040000
PR_SET_PDEATHSIG = 1


class TileDied(Exception):
    """The tile's process was killed or crashed: worth another try."""


def tile_spacing(points, own):
    """The sum over the tile's own points (the first `own`) of each one's
    mean distance to its nearest 7 (itself first), its buffer supplying
    their neighbours; their count; and the farthest of those 7, which
    bounds how far the buffer must reach for the sum to be the whole
    scan's."""
    from scipy.spatial import cKDTree
    k = min(SPACING_NEIGHBOURS, len(points))
    distances, _ = cKDTree(points).query(points[:own], k=k)
    distances = distances.reshape(len(distances), k)
    return float(distances.mean(axis=1).sum()), own, float(distances[:, -1].max(initial=0))


def tile_process_start(worker):
    """What the tile's process does before it runs Python: its addresses
    laid out as on every run, and its end tied to its worker's, `worker`."""
    def start():
        libc = ctypes.CDLL(None, use_errno=True)
        libc.personality(ADDR_NO_RANDOMIZE)
        # Ended with its worker: a worker closed while its tile runs (the
        # cluster closed as the driver stops) leaves no run behind; one
        # already gone by now would not send the signal.
        libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != worker:
            os._exit(1)
    return start


def mesh_tile(points, normals, colors, bounds, keywords, seed, spacing):
    """The tile's mesh through the module, cut to `bounds`: ("mesh",
    (vertices, faces, colors or None)), or ("refused", the module's line)
    where the module refused the points, which another try would not
    change; a process that did not end by itself raises TileDied, which
    Dask tries again."""
    package_parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    environment = {"PYTHONHASHSEED": "0", "PYTHONPATH": package_parent, "PATH": os.defpath}
    for name in ("SURFRECON_LAZ_DECODER",):
        if name in os.environ:
            environment[name] = os.environ[name]
    process = subprocess.Popen([sys.executable, "-s", "-m", "surfrecon.tiling.mesh"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd="/", env=environment,
                               preexec_fn=tile_process_start(os.getpid()))
    try:
        said, _ = process.communicate(pickle.dumps((points, normals, colors, keywords, seed),
                                                   protocol=pickle.HIGHEST_PROTOCOL))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    if process.returncode != 0 or not said:
        raise TileDied(f"its process ended with status {process.returncode}")
    kind, made = pickle.loads(said)
    if kind == "refused":
        return kind, made
    vertices, faces, colours = made
    return kind, cut_to_tile(vertices, faces, colours, bounds, spacing)


def run_tile_process():
    """The tile's process: its points from stdin, its mesh (or the
    refusal's line) to stdout."""
    from .. import _surfrecon
    points, normals, colors, keywords, seed = pickle.load(sys.stdin.buffer)
    try:
        mesh = _surfrecon.reconstruct(points, normals, colors, seed=seed, **keywords)
        result = ("mesh", (np.asarray(mesh.vertices), np.asarray(mesh.faces),
                           None if mesh.colors is None else np.asarray(mesh.colors)))
    except _surfrecon.Error as error:
        result = ("refused", str(error))
    pickle.dump(result, sys.stdout.buffer, protocol=pickle.HIGHEST_PROTOCOL)
    sys.stdout.buffer.flush()


if __name__ == "__main__":
    run_tile_process()
