"""City-scale meshing: a scan too large for one run is split into tiles on a
grid in x and y, each tile (with a buffer of points around it) is meshed by
the surfrecon module in a Dask worker, and the tiles' meshes are cut on
their seam planes and joined into one surface. The points go to the workers
and the meshes come back through Dask: the workers share no folder.

    python3 -m surfrecon.tiles INPUT -o MESH [surfrecon's options]
        [--tile SIZE] [--buffer SPACINGS] [--threads N] [--seed N]
        [--workers N | --scheduler ADDRESS] [-q | -v]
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

import math
import time

import numpy as np

from . import Error, fitted_point_count
from .tiling.cluster import Leftovers, Stopped, raise_on_stopping_signals, start_client
from .tiling.join import join_tiles
from .tiling.mesh import TileDied, mesh_tile, tile_spacing
from .tiling.options import RADIUS, default_workers, error_line, parse, tile_keywords
from .tiling.progress import Progress
from .tiling.blocks import open_scan
from .tiling.write import write_joined
from .tiling.split import FEWEST_TILE_POINTS, cell_keys, thinning_cell, tile_size

# Tiles sent to the cluster ahead of those running: one for each worker, so
# that none waits for its next, and no more, so that the points waiting on
# the workers are bounded.
AHEAD_PER_WORKER = 1


def fail(message):
    raise Error(message)


def check_output_folder(output):
    folder = os.path.dirname(output)
    if not os.path.isdir(folder):
        fail(f"cannot write {output}: its folder {folder} does not exist; create it or name another with -o")
    if not os.access(folder, os.W_OK | os.X_OK):
        fail(f"cannot write {output}: its folder {folder} is not writable; name another with -o")


def each_result(client, tasks, workers, leftovers):
    """Runs `tasks` ((key, function, arrays, arguments) each, made as they
    are taken; the arrays are scattered to the workers, None passed as it
    is) on the cluster, at most two for each worker at once, and yields
    (key, result) as each ends: the driver holds one tile's points at a
    time, and the workers no more than their next."""
    from dask.distributed import as_completed
    pending, keys = iter(tasks), {}
    running = as_completed()

    def submit_next():
        for key, function, arrays, arguments in pending:
            sent = [None if a is None else client.scatter(a, hash=False) for a in arrays]
            future = client.submit(function, *sent, *arguments, pure=False, retries=2)
            keys[future.key] = key
            running.add(future)
            return

    for _ in range(workers * (1 + AHEAD_PER_WORKER)):
        submit_next()
    for future in running:
        leftovers.go_on()
        result = future.result()
        key = keys.pop(future.key)
        future.release()
        submit_next()
        yield key, result


def measure_spacing(args, tiles, order, buffer, client, workers, leftovers, progress):
    """The whole scan's average spacing, from each tile's sum, and the
    buffer that gives each tile's points their neighbours."""
    while True:
        if buffer > tiles.spilled:
            tiles.spill(buffer)

        def task(tile):
            points, _, _, own = tiles.arrays(tile, buffer)
            return tile, tile_spacing, [points], [own]

        tasks = (task(tile) for tile in order)
        by_tile, since = {}, time.monotonic()
        for tile, result in each_result(client, tasks, workers, leftovers):
            by_tile[tile] = result
            progress.tiles("spacing", len(by_tile), len(order), sum(n for _, n, _ in by_tile.values()),
                           tiles.count, since)
        progress.clear()
        # Added in the tiles' order, not as they ended: another order rounds
        # the sum another way, and the spacing sets every tile's bounds.
        sums = [by_tile[tile] for tile in order]
        spacing = sum(s for s, _, _ in sums) / sum(n for _, n, _ in sums)
        needed = max(args.buffer * spacing, max(r for _, _, r in sums))
        if buffer >= needed:
            return spacing, buffer
        buffer = needed * 1.05


def tile_fit_points(rate, cell, tiles, points):
    """fit_points for a tile whose points (its buffer's too) are `points`:
    as many as one run on the whole scan would fit to the same ground. That
    run thins on one grid, a point a cell wherever the scan is dense enough,
    so its share follows the ground a tile covers, not its count: `rate`
    points fitted for each cell of side `cell` the points meet. Fitted at
    the share of its count, a sparse tile would be thinned past what its
    ground needs (and its mesh torn); left to its own rule, fitted whole
    below 200,000 points, and the fit is most of a tile's time."""
    if rate is None:
        return "all"
    wanted = max(1000, int(round(rate * len(cell_keys(points, cell, tiles.lo, tiles.hi)))))
    return "all" if wanted >= len(points) else wanted


def mesh_tiles(args, tiles, order, buffer, spacing, fitting, client, workers, leftovers, progress):
    """Each tile's mesh, cut to its tile: {tile: (vertices, faces, colors)}."""
    if buffer > tiles.spilled:
        tiles.spill(buffer)
    keywords = tile_keywords(args, spacing)
    rate, cell = fitting

    def task(tile):
        points, normals, colors, _ = tiles.arrays(tile, buffer)
        tile_words = dict(keywords, fit_points=tile_fit_points(rate, cell, tiles, points))
        return tile, mesh_tile, [points, normals, colors], [tiles.grid.bounds(*tile), tile_words, args.seed, spacing]

    tasks = (task(tile) for tile in order)
    meshes, done, since = {}, 0, time.monotonic()
    results = each_result(client, tasks, workers, leftovers)
    while True:
        try:
            tile, (kind, made) = next(results)
        except StopIteration:
            break
        except TileDied as died:
            fail(f"a tile of {args.input} died three times: {died}; "
                 "see whether the workers run out of memory, or use a smaller --tile")
        if kind == "refused":
            fail(f"tile {tile[0]},{tile[1]} of {args.input}: {made}")
        meshes[tile] = made
        done += int(tiles.own_counts[tile[0] * tiles.grid.ny + tile[1]])
        progress.tiles("meshed", len(meshes), len(order), done, tiles.count, since)
    progress.clear()
    return meshes


def run(args, leftovers, progress):
    output = os.path.abspath(args.output)
    check_output_folder(output)
    tiles = open_scan(args.input, args.columns, leftovers)
    count = tiles.count
    if count < 10:
        fail(f"cannot tile {args.input}: it has {count} points, too few to mesh; give a scan")
    progress.stage(f"read {args.input}: {count} points")
    workers = start_client(args.scheduler, args.workers or default_workers(args.threads), leftovers)
    client = leftovers.client
    extent = np.maximum(tiles.hi[:2] - tiles.lo[:2], 1e-12)
    area = float(extent[0] * extent[1]) or float(extent.max() ** 2)
    # A first guess of the spacing, from the points' density in x and y; the
    # buffer is cut again when the measured spacing asks for more.
    buffer = args.buffer * (args.spacing or math.sqrt(area / count))
    size = args.tile or tile_size(extent, area, count, workers, buffer)
    grid = tiles.cut(size)
    if not hasattr(grid, "nx"):
        what = f"--tile {size:g}" if args.tile else "the tile size"
        many = f"{grid}" if grid < 10 ** 12 else "more than a trillion"
        fail(f"cannot tile {args.input}: {what} cuts its {count} points into {many} tiles, fewer than "
             f"{FEWEST_TILE_POINTS} points each on average; give a larger --tile")
    whole_fit = fitted_point_count(count, **{k: getattr(args, k) for k in ("radius", "distance", "fit_points")
                                              if getattr(args, k) is not None})
    cell = thinning_cell(tiles.lo, tiles.hi, whole_fit)
    whole_cells = tiles.spill(buffer, cell)
    fitting = (None if whole_fit >= count else whole_fit / whole_cells), cell
    order = tiles.occupied()
    progress.stage(f"{grid.nx} x {grid.ny} tiles of {size:g}, {len(order)} with points, on {workers} workers")
    spacing, buffer = (args.spacing, buffer) if args.spacing else measure_spacing(
        args, tiles, order, buffer, client, workers, leftovers, progress)
    widened = buffer / spacing > args.buffer * 1.001
    progress.stage(f"spacing {spacing!r}, buffer {buffer / spacing:.1f} spacings"
                   + (f" (widened from {args.buffer:g}, for the neighbours of the tiles' points)" if widened else ""))
    meshes = mesh_tiles(args, tiles, order, buffer, spacing, fitting, client, workers, leftovers, progress)
    progress.stage(f"meshed {len(order)} tiles")
    leftovers.close_cluster()
    leftovers.go_on()
    vertices, faces, colors = join_tiles(grid, meshes, spacing, args.radius or RADIUS)
    leftovers.go_on()
    write_joined(output, vertices, faces, colors, leftovers)
    progress.stage(f"wrote {args.output}: {len(vertices)} vertices, {len(faces)} faces")


def failure_line(error, args):
    """The message of the line of a run that ended by `error`, or None for what is no
    failure of the run (SystemExit), raised as it is."""
    if isinstance(error, Error):
        return str(error)
    if isinstance(error, (Stopped, KeyboardInterrupt)):
        name = signal.Signals(error.number).name if isinstance(error, Stopped) else "SIGINT"
        return (f"the tiling of {args.input} was stopped by {name}; nothing was written; "
                "run it again to mesh it")
    if isinstance(error, MemoryError):
        return f"out of memory while tiling {args.input}; give a smaller --tile, or fewer --workers"
    if isinstance(error, Exception):
        # The cluster's own failures (a worker lost, a task that raised).
        text = " ".join(str(error).split()) or type(error).__name__
        return f"the tiling of {args.input} failed: {text}; run it again, or with fewer --workers"
    return None


def main(argv=None):
    leftovers = Leftovers()
    raise_on_stopping_signals(leftovers)
    try:
        args = parse(argv)
    except Stopped as stopped:
        print(error_line(f"the tiling was stopped by {signal.Signals(stopped.number).name} before it began; "
                         "nothing was written"), file=sys.stderr)
        return 1
    progress = Progress(args.quiet, args.verbose)
    try:
        run(args, leftovers, progress)
        leftovers.go_on()
        leftovers.stopping = True  # written: a signal from here on changes nothing
        leftovers.remove()
    except BaseException as error:
        leftovers.stopping = True
        progress.clear()
        leftovers.remove()
        line = failure_line(error, args)
        if line is None:
            raise
        print(error_line(line), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
