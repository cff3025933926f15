"""The driver's command line: surfrecon's options, checked as the program
checks them before the scan is read, and its own."""

import argparse
import math
import os

from .._surfrecon import _nearest_name, _options

from .cluster import MOST_WORKERS_PER_PROCESSOR, usable_processors
from .mesh import DEFAULT_SEED
from .split import DEFAULT_BUFFER, MOST_BUFFER, TILE_POINTS, TILES_PER_WORKER

OUTPUT_FORMATS = (".ply", ".off", ".obj", ".stl")

# The program's options, from its one table: names, kinds, defaults,
# ranges and help.
OPTIONS = {option["name"]: option for option in _options()}
RADIUS = float(OPTIONS["radius"]["default"])
# The driver's own --threads and --seed are the program's, with its ranges.
MOST_THREADS, MOST_SEED = (int(OPTIONS[name]["highest"]) for name in ("threads", "seed"))

# Where the driver's default is not the program's: one spacing and one
# share of fitted points for the whole scan, each tile's run given its own.
DRIVER_DEFAULTS = {
    "spacing": "the whole scan's, measured",
    "fit-points": "surfrecon's rule on the whole scan, shared among the tiles",
}


def printable_line(line):
    """The line with its control characters and bytes that are not UTF-8
    shown as \\xHH, as the program shows them: a file's name is printed as
    given, and a carriage return or an escape in it must not move the
    terminal, nor break the one line."""
    from .._surfrecon import printable
    return printable(os.fsencode(line))


def error_line(message):
    """The line the program prints for a failure: "Error: " and the
    message, shown as printable_line shows it."""
    from .._surfrecon import error_line as program_error_line
    return program_error_line(os.fsencode(message))


class OneLineParser(argparse.ArgumentParser):
    """Refuses a command line in one line, as the surfrecon program does."""

    def error(self, message):
        self.exit(2, printable_line(f"{self.prog}: error: {message}{self.nearest_flag(message)}") + "\n")

    def nearest_flag(self, message):
        """For a flag it does not have, the one meant, as the program and
        the module name it."""
        if not message.startswith("unrecognized arguments: "):
            return ""
        for given in message.split(": ", 1)[1].split():
            if given.startswith("--"):
                meant = _nearest_name(given.split("=", 1)[0], sorted(self._option_string_actions))
                if meant:
                    return f"; did you mean {meant}?"
        return ""


def default_workers(threads):
    return max(1, usable_processors() // (2 * (threads or 1)))


def add_surfrecon_options(parser):
    """The program's options the driver hands to each tile's run, as the
    table states them; those that exclude one another in one group."""
    facing = parser.add_mutually_exclusive_group()
    for name, option in OPTIONS.items():
        if not option["driver"]:
            continue
        described = option["help"] + (f"; {option['range']}" if option["range"] else "") + \
            f" (default: {DRIVER_DEFAULTS.get(name, option['default'])})"
        target = facing if option["excludes"] else parser
        if option["kind"] == "flag":
            target.add_argument("--" + name, action="store_true", help=described)
        elif option["kind"] == "direction":
            target.add_argument("--" + name, nargs="?", const="", metavar=option["value_name"].strip("[]"),
                                help=described)
        else:
            target.add_argument("--" + name, type={"real": float, "whole": int}.get(option["kind"], str),
                                metavar=option["value_name"], help=described)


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
                        help=f"seed of each tile's mesher, 0 to {MOST_SEED} (default {DEFAULT_SEED})")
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
    from .._surfrecon import command_line_problem
    most_workers = MOST_WORKERS_PER_PROCESSOR * usable_processors()
    # No abbreviations: the program takes none, and a misspelt flag is
    # named with the one meant rather than taken for it.
    parser = OneLineParser(
        prog="python3 -m surfrecon.tiles", allow_abbrev=False,
        description="Meshes a scan too large for one run: in tiles on a Dask cluster, joined into one surface.")
    parser.add_argument("input", metavar="INPUT", help="the scan: .xyz, .pwn, .ply, .las or .laz")
    parser.add_argument("-o", "--output", required=True, metavar="MESH", help="the mesh: .ply, .off, .obj or .stl")
    add_surfrecon_options(parser)
    add_tiling_options(parser, MOST_THREADS, most_workers)
    args = parser.parse_args(argv)
    if args.tile is not None and not (math.isfinite(args.tile) and args.tile > 0):
        parser.error(f"--tile must be a length above 0 (got {args.tile:g})")
    if not 0 <= args.buffer <= MOST_BUFFER:
        parser.error(f"--buffer must be from 0 to {MOST_BUFFER:g} spacings (got {args.buffer:g})")
    if args.threads is not None:
        if not (args.threads.isascii() and args.threads.isdigit() and 1 <= int(args.threads) <= MOST_THREADS):
            parser.error(f"--threads must be a whole number from 1 to {MOST_THREADS} (got {args.threads})")
        args.threads = int(args.threads)
    if not 0 <= args.seed <= MOST_SEED:
        parser.error(f"--seed must be a whole number from 0 to {MOST_SEED} (got {args.seed})")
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
    """The surfrecon options the driver's stand for: the table's it hands
    on, and its own --threads, which each tile's run takes."""
    options = []
    for name, option in OPTIONS.items():
        if not option["driver"] and name != "threads":
            continue
        value = getattr(args, name.replace("-", "_"))
        if option["kind"] == "flag":
            options += ["--" + name] if value else []
        elif option["kind"] == "direction":
            options += ["--" + name] + ([value] if value else []) if value is not None else []
        elif value is not None:
            options += ["--" + name, value if isinstance(value, str) else repr(value)]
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
