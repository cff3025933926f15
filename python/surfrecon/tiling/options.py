"""The driver's command line: surfrecon's options, checked as the program
checks them before the scan is read, and its own."""

import argparse
import math
import os

from .cluster import MOST_WORKERS_PER_PROCESSOR, usable_processors
from .mesh import DEFAULT_SEED
from .split import DEFAULT_BUFFER, MOST_BUFFER, TILE_POINTS, TILES_PER_WORKER

OUTPUT_FORMATS = (".ply", ".off", ".obj", ".stl")

# The program's defaults, as its --help states them.
ANGLE, RADIUS, DISTANCE, NEIGHBOURS = 20.0, 30.0, 0.375, 18


def printable_line(line):
    """The line with its control characters and bytes that are not UTF-8
    shown as \\xHH, as the program shows them: a file's name is printed as
    given, and a carriage return or an escape in it must not move the
    terminal, nor break the one line."""
    from .._surfrecon import printable
    return printable(os.fsencode(line))


class OneLineParser(argparse.ArgumentParser):
    """Refuses a command line in one line, as the surfrecon program does."""

    def error(self, message):
        self.exit(2, printable_line(f"{self.prog}: error: {message}") + "\n")


def default_workers(threads):
    return max(1, usable_processors() // (2 * (threads or 1)))


def add_surfrecon_options(parser):
    parser.add_argument("--angle", type=float, metavar="DEG",
                        help=f"smallest facet angle, 0 < DEG <= 30 (default {ANGLE:g})")
    parser.add_argument("--radius", type=float, metavar="R",
                        help=f"largest facet size, in average spacings, 0.5 to 1e6 (default {RADIUS:g})")
    parser.add_argument("--distance", type=float, metavar="D",
                        help=f"largest distance from the surface, in average spacings, 0.05 to 1e6 "
                             f"(default {DISTANCE:g})")
    parser.add_argument("--spacing", type=float, metavar="S",
                        help="the average spacing the bounds are stated in (default: the whole scan's, measured)")
    parser.add_argument("--columns", metavar="NAMES", help="a text scan's columns, as surfrecon's --columns "
                        "(default: its header's; without one, told by their values)")
    parser.add_argument("--estimate-normals", action="store_true", help="estimate normals (default off)")
    parser.add_argument("--neighbours", type=int, metavar="K",
                        help=f"neighbours each estimated normal is fitted to, 6 to 1000 (default {NEIGHBOURS})")
    facing = parser.add_mutually_exclusive_group()
    facing.add_argument("--viewpoint", metavar="X,Y,Z", help="estimate normals facing this point (default none)")
    facing.add_argument("--up", nargs="?", const="", metavar="X,Y,Z",
                        help="estimate normals facing up, 0,0,1 alone (default none)")
    facing.add_argument("--inside", action="store_true", help="estimate normals facing into the scan (default off)")
    parser.add_argument("--remove-outliers", action="store_true",
                        help="drop what the checks would refuse (default off)")
    parser.add_argument("--fit-points", metavar="N|all",
                        help="points the whole scan's function is fitted to, shared among the tiles "
                             "(default: surfrecon's rule on the whole scan)")


def add_tiling_options(parser, most_threads, most_workers):
    parser.add_argument("--tile", type=float, metavar="SIZE",
                        help=f"side of a tile in x and y (default: {TILES_PER_WORKER} tiles for each worker, of "
                             f"{TILE_POINTS:,} points at most, no narrower than the buffer; the extent cut evenly)")
    parser.add_argument("--buffer", type=float, default=DEFAULT_BUFFER, metavar="SPACINGS",
                        help=f"points around each tile meshed with it, in average spacings, 0 to {MOST_BUFFER:g}; "
                             "widened where a tile's points need their neighbours from farther, and the width "
                             f"used is the one -v reports (default {DEFAULT_BUFFER:g})")
    parser.add_argument("--threads", metavar="N",
                        help=f"threads of each tile's run, 1 to {most_threads}; on more than one a tile's mesh "
                             "may differ from run to run (default 1)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, metavar="N",
                        help=f"seed of each tile's mesher, 0 to {2 ** 32 - 1} (default {DEFAULT_SEED})")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=int, metavar="N",
                         help=f"local Dask workers, 1 to {most_workers}, {MOST_WORKERS_PER_PROCESSOR} for each "
                              f"processor (default: processors / 2, divided by --threads: {default_workers(None)})")
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="a running Dask cluster's scheduler, tcp://HOST:PORT; its workers need the "
                              "surfrecon package, no shared folder (default: a local cluster)")
    parser.add_argument("-q", "--quiet", action="store_true", help="say nothing but errors (default off)")
    parser.add_argument("-v", "--verbose", action="store_true", help="a line for each stage (default off)")


def parse(argv):
    from .._surfrecon import command_line_problem, most_threads
    most_workers = MOST_WORKERS_PER_PROCESSOR * usable_processors()
    parser = OneLineParser(
        prog="python3 -m surfrecon.tiles",
        description="Meshes a scan too large for one run: in tiles on a Dask cluster, joined into one surface.")
    parser.add_argument("input", metavar="INPUT", help="the scan: .xyz, .pwn, .ply, .las or .laz")
    parser.add_argument("-o", "--output", required=True, metavar="MESH", help="the mesh: .ply, .off, .obj or .stl")
    add_surfrecon_options(parser)
    add_tiling_options(parser, most_threads, most_workers)
    args = parser.parse_args(argv)
    if args.tile is not None and not (math.isfinite(args.tile) and args.tile > 0):
        parser.error(f"--tile must be a length above 0 (got {args.tile:g})")
    if not 0 <= args.buffer <= MOST_BUFFER:
        parser.error(f"--buffer must be from 0 to {MOST_BUFFER:g} spacings (got {args.buffer:g})")
    if args.threads is not None:
        if not (args.threads.isascii() and args.threads.isdigit() and 1 <= int(args.threads) <= most_threads):
            parser.error(f"--threads must be a whole number from 1 to {most_threads} (got {args.threads})")
        args.threads = int(args.threads)
    if not 0 <= args.seed < 2 ** 32:
        parser.error(f"--seed must be a whole number from 0 to {2 ** 32 - 1} (got {args.seed})")
    if args.workers is not None and not 1 <= args.workers <= most_workers:
        parser.error(f"--workers must be from 1 to {most_workers}, {MOST_WORKERS_PER_PROCESSOR} for each of the "
                     f"{usable_processors()} processors this run may use (got {args.workers})")
    if os.path.splitext(args.output)[1].lower() not in OUTPUT_FORMATS:
        parser.error(f"-o {args.output}: give a mesh file ending .ply, .off, .obj or .stl")
    # The options each tile's run takes, as the program reads them: a value
    # it refuses is refused here, before the scan is read.
    problem = command_line_problem(command_line(args))
    if problem:
        parser.error(problem)
    return args


def command_line(args):
    """The surfrecon options the driver's stand for."""
    options = []
    for name in ("angle", "radius", "distance", "neighbours", "spacing", "viewpoint", "fit_points", "threads",
                 "columns"):
        value = getattr(args, name)
        if value is not None:
            options += ["--" + name.replace("_", "-"), value if isinstance(value, str) else repr(value)]
    for name in ("estimate_normals", "inside", "remove_outliers"):
        if getattr(args, name):
            options.append("--" + name.replace("_", "-"))
    if args.up is not None:
        options += ["--up"] + ([args.up] if args.up else [])
    return options


def numbers(text):
    return tuple(float(v) for v in text.split(","))


def tile_keywords(args, spacing):
    """The module's keywords for each tile's run (the share of fitted
    points aside, which is each tile's own)."""
    keywords = {name: getattr(args, name) for name in ("angle", "radius", "distance", "neighbours")
                if getattr(args, name) is not None}
    keywords.update(spacing=spacing, estimate_normals=args.estimate_normals, inside=args.inside,
                    remove_outliers=args.remove_outliers, threads=args.threads or 1)
    if args.viewpoint is not None:
        keywords["viewpoint"] = numbers(args.viewpoint)
    if args.up is not None:
        keywords["up"] = numbers(args.up) if args.up else True
    return keywords
