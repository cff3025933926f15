#!/usr/bin/python3
"""Times surfrecon against cores and against points, beside Open3D.

    bench/run_cores.py [BUILD_DIR] [--surfrecon PROGRAM] [--cpus LIST] [--runs N]
                       [--scans DIR] [--quick --results PATH]

Against cores: the 1,000,000-point cat (`sample_points kitten 1000000 1 25`,
a random sample whose density jumps 25-fold from top to bottom) is
reconstructed by surfrecon pinned with `taskset -c` to 1, 2, 4 and 8 cores,
beside Open3D's `create_from_point_cloud_poisson` at depth 8 (the depth whose
accuracy matches surfrecon's on this input) on one thread (`n_threads=1`),
pinned to the same cores. Where the shared scans are (DIR, default
../shared/scans from the project root), the Autzen airborne tile is run the
same way: surfrecon with `--up --remove-outliers`, beside Open3D's whole
pipeline (estimate normals, orient them up, Poisson at depth 9, trim the
vertices of the lowest 5% density).

Against points: the cat at 100,000, 1,000,000, 4,000,000 and 10,000,000
points (the same sampler, the same density jumps), surfrecon on 8 cores (or
as many as --cpus holds), with and without `--remove-outliers` at the
largest size, beside Open3D on one thread at the depth that matches its
accuracy (8 at 1M, 9 at 4M and 10M; at other sizes the depth of 5 to 8 whose
mean error comes closest to surfrecon's, tried once).

"n cores" are the first n of --cpus (default: this process's affinity mask,
lowest first); counts above its length are skipped, and the table says so.
Each cell is the median wall time of --runs runs (default 2), the tools' runs
interleaved so that all see the same load, with the child's peak resident
memory (ru_maxrss from wait4: taskset execs the program, so it is the
program's own). Cat meshes are measured against the analytic cat by
build/bench/mesh_accuracy, the scan's by build/tests/support/mesh_coverage. Both
tools read the same binary PLY of each input (positions and normals as
doubles), converted once from the sampler's text; inputs are cached under
BUILD_DIR/bench-inputs, so reruns skip generating them.

Writes bench/results_cores.md and bench/cores.png. --quick runs the cat at
20,000 and 100,000 points, 1 and 2 cores (the scan too), into --results PATH
(its picture beside it), never over the committed table. Uses Debian's
python3-open3d, python3-numpy and python3-matplotlib.
"""
import argparse
import datetime
import json
import os
import platform
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import matplotlib
import matplotlib.ticker

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CORE_COUNTS = [1, 2, 4, 8]
CORES_CAT = 1_000_000
SIZES = [100_000, 1_000_000, 4_000_000, 10_000_000]
POINTS_CORES = 8  # surfrecon's cores against points (or as many as --cpus holds)
QUICK_CORE_COUNTS = [1, 2]
QUICK_CORES_CAT = 100_000
QUICK_SIZES = [20_000, 100_000]
DENSITY_RATIO = 25  # the sampler's density jump, bottom to top
SEED = 1
# Open3D's depth at which its accuracy matches surfrecon's on these inputs
# (measured beside it: ../shared/notes/peers.md); other sizes try DEPTH_TRIALS.
OPEN3D_DEPTHS = {1_000_000: 8, 4_000_000: 9, 10_000_000: 9}
DEPTH_TRIALS = [5, 6, 7, 8]
SCAN = "autzen_trim.ply"
SCAN_OPTIONS = ["--up", "--remove-outliers"]
SCAN_DEPTH = 9
SCAN_TRIM_QUANTILE = 0.05
TIMEOUT = 3600  # seconds for one run; past it the bench stops

# Open3D on an oriented cat: read, reconstruct on one thread, write OFF.
OPEN3D_CAT = """
import sys, open3d as o3d
cloud = o3d.io.read_point_cloud(sys.argv[1])
assert cloud.has_normals() and len(cloud.points) > 0, "no oriented points read"
mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(
    cloud, depth=int(sys.argv[2]), n_threads=1)
o3d.io.write_triangle_mesh(sys.argv[3], mesh, write_ascii=True, write_vertex_normals=False)
"""

# Open3D's whole pipeline on an airborne scan, as its tutorials use it:
# estimate normals (30 neighbours), orient them up, Poisson on one thread,
# drop the vertices of the lowest density, write OFF.
OPEN3D_SCAN = """
import sys, numpy as np, open3d as o3d
cloud = o3d.io.read_point_cloud(sys.argv[1])
cloud.estimate_normals()
cloud.orient_normals_to_align_with_direction([0, 0, 1])
mesh, density = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(
    cloud, depth=int(sys.argv[2]), n_threads=1)
density = np.asarray(density)
mesh.remove_vertices_by_mask(density < np.quantile(density, float(sys.argv[3])))
o3d.io.write_triangle_mesh(sys.argv[4], mesh, write_ascii=True, write_vertex_normals=False)
"""
OPEN3D_ENV = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")


def cpu_list(text):
    """'8-14,7' -> [8, ..., 14, 7], in the order given, each once."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        for cpu in range(int(first), int(last or first) + 1):
            if cpu not in cpus:
                cpus.append(cpu)
    return cpus


def arguments():
    parser = argparse.ArgumentParser(description="Times surfrecon against cores and points, beside Open3D.")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"),
                        help="the CMake build directory: its surfrecon, tools and input cache (default: build)")
    parser.add_argument("--surfrecon", help="the program to time (default: BUILD/surfrecon)")
    parser.add_argument("--cpus", type=cpu_list,
                        help="the cores to pin to, in the order they are taken: n cores are the first n "
                        "(e.g. 8-14,7; default: the affinity mask, lowest first)")
    parser.add_argument("--runs", type=int, default=2, help="timed runs of each cell (default 2)")
    parser.add_argument("--scans", default=os.path.join(ROOT, "..", "shared", "scans"),
                        help=f"where {SCAN} is (default ../shared/scans); without it the scan rows are skipped")
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK_SIZES} points and {QUICK_CORE_COUNTS} cores only; needs --results")
    parser.add_argument("--results", help="the table to write (default bench/results_cores.md); "
                        "cores.png goes beside it")
    options = parser.parse_args()
    if options.quick:
        if not options.results:
            parser.error("--quick needs --results PATH")
        if os.path.dirname(os.path.abspath(options.results)) == HERE:
            parser.error("--quick writes outside bench/, to keep the committed table and picture")
    if options.runs < 1:
        parser.error("--runs must be at least 1")
    allowed = os.sched_getaffinity(0)
    if options.cpus is None:
        options.cpus = sorted(allowed)
    outside = [cpu for cpu in options.cpus if cpu not in allowed]
    if outside:
        parser.error(f"--cpus names {outside}, outside this process's affinity mask {sorted(allowed)}")
    return options


OPTIONS = arguments()
BUILD = os.path.abspath(OPTIONS.build)
INPUTS = os.path.join(BUILD, "bench-inputs")
SURFRECON = os.path.abspath(OPTIONS.surfrecon or os.path.join(BUILD, "surfrecon"))
SAMPLER = os.path.join(BUILD, "tests", "support", "sample_points")
ACCURACY = os.path.join(BUILD, "bench", "mesh_accuracy")
COVERAGE = os.path.join(BUILD, "tests", "support", "mesh_coverage")
RESULTS = os.path.abspath(OPTIONS.results or os.path.join(HERE, "results_cores.md"))
PICTURE = os.path.join(os.path.dirname(RESULTS), "cores.png")
CPUS = OPTIONS.cpus
RUNS = OPTIONS.runs
SCAN_PATH = os.path.join(OPTIONS.scans, SCAN)
if OPTIONS.quick:
    CORE_COUNTS, CORES_CAT, SIZES = QUICK_CORE_COUNTS, QUICK_CORES_CAT, QUICK_SIZES


def progress(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def cpu_text(cpus):
    """[8, 9, 10, 7] -> '7-10'; [8, 9, 11] -> '8,9,11'."""
    cpus, parts = sorted(cpus), []
    for cpu in cpus:
        if parts and cpu == parts[-1][1] + 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in parts)


def timed(command, cpus, work, env=None):
    """Runs `command` pinned to `cpus`; returns wall seconds and the child's peak RSS in MB."""
    with tempfile.TemporaryFile(dir=work) as errors:
        start = time.monotonic()
        child = subprocess.Popen(["taskset", "-c", cpu_text(cpus), *command], cwd=work, env=env,
                                 stdout=subprocess.DEVNULL, stderr=errors)
        timer = threading.Timer(TIMEOUT, lambda: os.kill(child.pid, signal.SIGKILL))
        timer.start()
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
        timer.cancel()
        child.returncode = status
        if status != 0:
            errors.seek(0)
            raise SystemExit(f"failed ({status}): {shlex.join(command[:4])} ...\n"
                             f"{errors.read().decode(errors='replace')[-3000:]}")
    return seconds, usage.ru_maxrss / 1024


def write_ply(xyz, ply):
    """The sampler's text (x y z nx ny nz a line) as binary little-endian PLY of doubles."""
    data = np.fromfile(xyz, sep=" ")
    if data.size == 0 or data.size % 6:
        raise SystemExit(f"{xyz}: expected six numbers a line")
    data = data.reshape(-1, 6).astype("<f8")
    with open(ply + ".part", "wb") as out:
        out.write(("ply\nformat binary_little_endian 1.0\n"
                   f"element vertex {len(data)}\n" +
                   "".join(f"property double {name}\n" for name in ("x", "y", "z", "nx", "ny", "nz")) +
                   "end_header\n").encode())
        data.tofile(out)
    os.rename(ply + ".part", ply)


def generator(count):
    return f"`sample_points kitten {count} {SEED} {DENSITY_RATIO}`"


def cat_points(count):
    """The cat's cached input at `count` points, as binary PLY."""
    os.makedirs(INPUTS, exist_ok=True)
    stem = os.path.join(INPUTS, f"kitten-{count}-density{DENSITY_RATIO}")
    if not os.path.exists(stem + ".xyz"):
        progress(f"sampling the cat at {count:,} points: {generator(count)}")
        with open(stem + ".xyz.part", "w") as out:
            subprocess.run(["taskset", "-c", cpu_text(CPUS[:1]), SAMPLER, "kitten", str(count), str(SEED),
                            str(DENSITY_RATIO)], stdout=out, check=True)
        os.rename(stem + ".xyz.part", stem + ".xyz")
    if not os.path.exists(stem + ".ply"):
        progress(f"converting {os.path.basename(stem)}.xyz to binary PLY")
        write_ply(stem + ".xyz", stem + ".ply")
    return stem + ".ply"


def measured(command):
    result = subprocess.run(["taskset", "-c", cpu_text(CPUS), *command],
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


class Cell:
    """One tool on one input on some cores: its runs and the measures of its last mesh."""

    def __init__(self, tool, label, command, cpus, env=None, points=None, depth=None, scan=False):
        self.tool, self.label, self.command, self.cpus, self.env = tool, label, command, cpus, env
        self.points, self.depth, self.scan = points, depth, scan
        self.times, self.megabytes, self.measures = [], [], None
        self.mesh = None

    def run(self, work):
        self.mesh = os.path.join(work, f"{id(self)}.off")
        command = [self.mesh if part == "MESH" else part for part in self.command]
        seconds, megabytes = timed(command, self.cpus, work, self.env)
        self.times.append(seconds)
        self.megabytes.append(megabytes)
        progress(f"  {self.label}, CPUs {cpu_text(self.cpus)}: {seconds:.2f} s, {megabytes:.0f} MB")

    def measure(self):
        self.measures = (measured([COVERAGE, self.mesh, SCAN_PATH, "--towards-direction", "0,0,1"])
                         if self.scan else measured([ACCURACY, self.mesh, "kitten"]))

    @property
    def seconds(self):
        return statistics.median(self.times)

    @property
    def memory(self):
        return statistics.median(self.megabytes)


def surfrecon_cell(points, cpus, options=(), label=None, count=None):
    return Cell("surfrecon", label or "surfrecon" + "".join(f" `{o}`" for o in options),
                [SURFRECON, points, *options, "-o", "MESH"], cpus, points=count)


def open3d_cell(points, cpus, depth, count=None):
    return Cell("Open3D", f"Open3D depth {depth}", ["/usr/bin/python3", "-c", OPEN3D_CAT, points, str(depth), "MESH"],
                cpus, env=OPEN3D_ENV, points=count, depth=depth)


def depth_text(sizes):
    fixed = [f"{OPEN3D_DEPTHS[s]} at {s:,}" for s in sizes if s in OPEN3D_DEPTHS]
    tried = [f"{s:,}" for s in sizes if s not in OPEN3D_DEPTHS]
    return "; ".join(
        ([", ".join(fixed) + " (as measured before beside it, shared/notes/peers.md)"] if fixed else []) +
        ([f"at {', '.join(tried)} the closest in mean error of depths {DEPTH_TRIALS}, each tried once "
          "on that input beside one surfrecon run"] if tried else []))


def interleaved(cells, work):
    """Each cell's runs, in turns: run 1 of every cell, then run 2, ..."""
    for run in range(RUNS):
        progress(f"run {run + 1} of {RUNS}")
        for cell in cells:
            cell.run(work)
    for cell in cells:
        cell.measure()


def error_of(measures):
    return 0.5 * (measures["mesh_to_shape_mean"] + measures["shape_to_mesh_mean"])


def matching_depth(points, count, cpus, work):
    """Open3D's depth (of DEPTH_TRIALS) whose mean error is closest to surfrecon's, one untimed try each."""
    if count in OPEN3D_DEPTHS:
        return OPEN3D_DEPTHS[count]
    progress(f"{count:,} points: surfrecon and Open3D at depths {DEPTH_TRIALS}, to match accuracy")
    ours = surfrecon_cell(points, cpus)
    ours.run(work)
    ours.measure()
    errors = {}
    for depth in DEPTH_TRIALS:
        theirs = open3d_cell(points, cpus, depth)
        theirs.run(work)
        theirs.measure()
        errors[depth] = error_of(theirs.measures)
    best = min(DEPTH_TRIALS, key=lambda d: abs(np.log(errors[d] / error_of(ours.measures))))
    progress(f"  depth {best}: mean error {1e3 * errors[best]:.3f} beside surfrecon's "
             f"{1e3 * error_of(ours.measures):.3f} (thousandths of the diagonal)")
    return best


def commit_measured():
    """The commit of the tree SURFRECON was built from, and whether its sources differ from it."""
    where = os.path.dirname(os.path.realpath(SURFRECON))
    top = subprocess.run(["git", "-C", where, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    if top.returncode != 0:
        return "unknown (not in a git tree)"
    top = top.stdout.strip()
    head = subprocess.run(["git", "-C", top, "log", "-1", "--format=%h, %ad", "--date=short"],
                          capture_output=True, text=True).stdout.strip().split(", ")
    # What the program and the measuring tools are built from.
    changed = subprocess.run(["git", "-C", top, "status", "--porcelain", "--untracked-files=no", "--",
                              "src", "tests/support", "bench", "CMakeLists.txt"], capture_output=True, text=True).stdout.strip()
    sources = subprocess.run(["git", "-C", top, "log", "-1", "--format=%h", "--", "src", "tests/support", "bench", "CMakeLists.txt"],
                             capture_output=True, text=True).stdout.strip()
    return (f"`{head[0]}` (of {head[1]}" + (f"; its sources as of `{sources}`" if sources != head[0] else "") + ")" +
            (", with uncommitted changes to its sources" if changed else ""))


def processor():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def load():
    return ", ".join(f"{v:.1f}" for v in os.getloadavg())


def thousandths(measures, key):
    return f"{1e3 * measures[key + '_mean']:.3f} / {1e3 * measures[key + '_p99']:.3f}"


def runs_text(cell):
    return ", ".join(f"{t:.1f}" for t in cell.times)


def cores_table(rows, skipped):
    """rows: per core count, its cells (surfrecon and Open3D on the cat, then on the scan)."""
    lines = ["| cores | CPUs | input | tool | runs (s) | median (s) | × own 2-core time | surfrecon / Open3D "
             "time | peak MB | surfrecon / Open3D MB | vertices | smallest angle (°) | mesh→cat mean / p99 "
             "| cat→mesh mean / p99 | points within 3 spacings of the mesh | area facing down |",
             "|---:|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|---:|---:|"]
    two = {(c.label, c.scan): c for n, cells in rows if n == 2 for c in cells}
    for n, cells in rows:
        for cell in cells:
            pair = next((c for c in cells if c.scan == cell.scan and c.tool != cell.tool), None)
            base = two.get((cell.label, cell.scan))
            m = cell.measures
            ours = cell.tool == "surfrecon" and pair
            near = f"{100 * m['points_near_mesh']:.1f}%" if cell.scan else ""
            down = f"{100 * m['area_facing_wrong']:.1f}%" if cell.scan else ""
            lines.append(
                f"| {n} | {cpu_text(cell.cpus)} | {'Autzen tile' if cell.scan else f'cat {CORES_CAT:,}'} "
                f"| {cell.label} | {runs_text(cell)} | {cell.seconds:.2f} "
                f"| {f'{cell.seconds / base.seconds:.2f}' if base else ''} "
                f"| {f'{cell.seconds / pair.seconds:.2f}' if ours else ''} | {cell.memory:.0f} "
                f"| {f'{cell.memory / pair.memory:.2f}' if ours else ''} | {m['vertices']:,} "
                f"| {m['smallest_angle']:.2f} "
                f"| {'' if cell.scan else thousandths(m, 'mesh_to_shape')} "
                f"| {'' if cell.scan else thousandths(m, 'shape_to_mesh')} | {near} | {down} |")
    for n in skipped:
        lines.append(f"| {n} | — | | skipped: --cpus holds {len(CPUS)} cores ({cpu_text(CPUS)}) "
                     "| | | | | | | | | | | | |")
    return "\n".join(lines)


def points_table(rows):
    lines = ["| points | generator | cores (CPUs) | tool | runs (s) | median (s) | surfrecon / Open3D time "
             "| peak MB | surfrecon / Open3D MB | vertices | smallest angle (°) | mesh→cat mean / p99 "
             "| cat→mesh mean / p99 |",
             "|---:|---|---|---|---|---:|---:|---:|---:|---:|---:|---|---|"]
    for count, cells in rows:
        theirs = next(c for c in cells if c.tool == "Open3D")
        for cell in cells:
            ours = cell.tool == "surfrecon"
            m = cell.measures
            lines.append(
                f"| {count:,} | {generator(count)} | {len(cell.cpus)} ({cpu_text(cell.cpus)}) | {cell.label} "
                f"| {runs_text(cell)} | {cell.seconds:.2f} | {f'{cell.seconds / theirs.seconds:.2f}' if ours else ''} "
                f"| {cell.memory:.0f} | {f'{cell.memory / theirs.memory:.2f}' if ours else ''} "
                f"| {m['vertices']:,} | {m['smallest_angle']:.2f} | {thousandths(m, 'mesh_to_shape')} "
                f"| {thousandths(m, 'shape_to_mesh')} |")
    return "\n".join(lines)


def slope(cells, value):
    counts = [c.points for c in cells]
    if len(counts) < 2:
        return float("nan")
    return np.polyfit(np.log(counts), np.log([value(c) for c in cells]), 1)[0]


def power(exponent):
    return "—" if np.isnan(exponent) else f"n^{exponent:.2f}"


def growth(rows):
    series = {"surfrecon": [], "Open3D": []}
    for _, cells in rows:
        for cell in cells:
            if cell.label in ("surfrecon", ) or cell.tool == "Open3D":
                series[cell.tool].append(cell)
    lines = ["| tool | time, all sizes | time, 1M and up | memory, all sizes | memory, 1M and up |",
             "|---|---:|---:|---:|---:|"]
    for tool, cells in series.items():
        large = [c for c in cells if c.points >= 1_000_000]
        lines.append(f"| {tool} | {power(slope(cells, lambda c: c.seconds))} "
                     f"| {power(slope(large, lambda c: c.seconds))} | {power(slope(cells, lambda c: c.memory))} "
                     f"| {power(slope(large, lambda c: c.memory))} |")
    return series, "\n".join(lines)


def plot(core_rows, series):
    figure, (by_cores, by_points, memory) = plt.subplots(1, 3, figsize=(15, 4.4))
    styles = {("surfrecon", False): ("o-", f"surfrecon, cat {CORES_CAT:,}"),
              ("Open3D", False): ("s--", f"Open3D (1 thread), cat {CORES_CAT:,}"),
              ("surfrecon", True): ("o-", "surfrecon, Autzen tile"),
              ("Open3D", True): ("s--", "Open3D pipeline (1 thread), Autzen")}
    for (tool, scan), (style, label) in styles.items():
        points = [(n, c.seconds) for n, cells in core_rows for c in cells if c.tool == tool and c.scan == scan]
        if points:
            by_cores.plot(*zip(*points), style, label=label, alpha=0.6 if scan else 1.0)
    by_cores.set(xscale="log", yscale="log", xlabel="cores (taskset)", ylabel="wall time (s, median)",
                 title="Against cores")
    by_cores.set_xticks([n for n, _ in core_rows], [str(n) for n, _ in core_rows])
    by_cores.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    for tool, style in (("surfrecon", "o-"), ("Open3D", "s--")):
        cells = series[tool]
        if not cells:
            continue
        counts = [c.points for c in cells]
        label = (f"{tool}, {len(cells[0].cpus)} cores" if tool == "surfrecon"
                 else "Open3D, 1 thread, depth " + "/".join(str(c.depth) for c in cells))
        by_points.loglog(counts, [c.seconds for c in cells], style,
                         label=f"{label} (∝ n^{slope(cells, lambda c: c.seconds):.2f})")
        memory.loglog(counts, [c.memory for c in cells], style,
                      label=f"{tool} (∝ n^{slope(cells, lambda c: c.memory):.2f})")
    by_points.set(xlabel="points (cat)", ylabel="wall time (s, median)", title="Against points")
    memory.set(xlabel="points (cat)", ylabel="peak resident memory (MB)", title="Memory against points")
    for axes in (by_cores, by_points, memory):
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(PICTURE, dpi=100)


def main():
    started = time.monotonic()
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    start_load = load()
    today = datetime.date.today().isoformat()
    open3d_version = subprocess.run(["/usr/bin/python3", "-c", "import open3d; print(open3d.__version__)"],
                                    capture_output=True, text=True, check=True).stdout.strip()
    counts = [n for n in CORE_COUNTS if n <= len(CPUS)]
    skipped = [n for n in CORE_COUNTS if n > len(CPUS)]
    if skipped:
        progress(f"skipping {skipped} cores: --cpus holds {len(CPUS)}")
    scans = os.path.exists(SCAN_PATH)
    if not scans:
        progress(f"no {SCAN_PATH}: skipping the scan rows")
    with tempfile.TemporaryDirectory(prefix="run_cores-") as work:
        cat = cat_points(CORES_CAT)
        cat_depth = matching_depth(cat, CORES_CAT, CPUS[:min(POINTS_CORES, len(CPUS))], work)
        core_rows = []
        for n in counts:
            cpus = CPUS[:n]
            cells = [surfrecon_cell(cat, cpus, count=CORES_CAT), open3d_cell(cat, cpus, cat_depth, CORES_CAT)]
            if scans:
                cells += [Cell("surfrecon", "surfrecon" + "".join(f" `{o}`" for o in SCAN_OPTIONS),
                               [SURFRECON, SCAN_PATH, *SCAN_OPTIONS, "-o", "MESH"], cpus, scan=True),
                          Cell("Open3D", f"Open3D pipeline, depth {SCAN_DEPTH}",
                               ["/usr/bin/python3", "-c", OPEN3D_SCAN, SCAN_PATH, str(SCAN_DEPTH),
                                str(SCAN_TRIM_QUANTILE), "MESH"], cpus, env=OPEN3D_ENV, scan=True)]
            core_rows.append((n, cells))
        progress(f"against cores: {counts}, the cat at {CORES_CAT:,} points" + (" and the Autzen tile" if scans else ""))
        interleaved([c for _, cells in core_rows for c in cells], work)

        points_cpus = CPUS[:min(POINTS_CORES, len(CPUS))]
        point_rows = []
        for count in SIZES:
            reuse = next((cells for n, cells in core_rows if count == CORES_CAT and n == len(points_cpus)), None)
            if reuse:
                progress(f"{count:,} points: the rows of {len(points_cpus)} cores above")
                point_rows.append((count, reuse[:2]))
                continue
            points = cat_points(count)
            depth = cat_depth if count == CORES_CAT else matching_depth(points, count, points_cpus, work)
            cells = [surfrecon_cell(points, points_cpus, count=count)]
            if count == SIZES[-1]:
                cells.append(surfrecon_cell(points, points_cpus, ["--remove-outliers"], count=count))
            cells.append(open3d_cell(points, points_cpus, depth, count))
            progress(f"against points: {count:,}")
            interleaved(cells, work)
            point_rows.append((count, cells))
    series, growth_table = growth(point_rows)
    plot(core_rows, series)
    minutes = (time.monotonic() - started) / 60
    command = f"`{shlex.join(['bench/run_cores.py', *sys.argv[1:]])}`"
    if not OPTIONS.quick and OPTIONS.results is None:
        given = [a.split("=", 1)[1] if "=" in a else sys.argv[i + 2]
                 for i, a in enumerate(sys.argv[1:]) if a.startswith("--cpus")]
        command += f" (what `make bench-cores{''.join(f' BENCH_CPUS={g}' for g in given)}` runs)"
    header = f"""# surfrecon against cores and against points, beside Open3D

{today}. Measured: surfrecon at commit {commit_measured()}, `{os.path.relpath(SURFRECON, ROOT)}`.
Made by {command}; the whole run took {minutes:.0f} minutes.
{processor()}, {os.cpu_count()} cores, {len(os.sched_getaffinity(0))} in this run's affinity mask; the runs were
pinned with `taskset -c` to the first n of CPUs {",".join(map(str, CPUS))} (the CPUs column names them). A shared
machine with other work running (load average {start_load} at the start, {load()} at the end): absolute
times run high and wander, ratios within a sitting hold better. Open3D {open3d_version}, on one thread
(`n_threads=1`, `OMP_WAIT_POLICY=PASSIVE`), pinned to the same cores as surfrecon in each row.

Each cell: the median wall time of {RUNS} runs (all of them listed), the tools' runs interleaved so that
all see the same load; peak resident memory of the child (ru_maxrss; Open3D's includes the Python
interpreter and its import), the median of the runs. Both tools read the same binary PLY (doubles,
positions and normals) and write OFF. Cat meshes are measured against the analytic cat by
`bench/mesh_accuracy` on the last run's mesh: mean and 99th percentile distance both ways, in thousandths
of the cat's bounding-box diagonal; the smallest angle is the mesh's smallest facet angle. The cat is a
random sample whose density jumps {DENSITY_RATIO}-fold from bottom to top ({generator(CORES_CAT)}).
"""
    scan_note = (f"""
The Autzen tile ({SCAN}, 110,000 points of airborne LiDAR, no normals): surfrecon with
`{" ".join(SCAN_OPTIONS)}`; Open3D's whole pipeline: `estimate_normals()`,
`orient_normals_to_align_with_direction([0, 0, 1])`, Poisson at depth {SCAN_DEPTH}, the vertices of the lowest
{100 * SCAN_TRIM_QUANTILE:g}% density removed. Its meshes are measured by `tests/support/mesh_coverage` against the
points: the share of points within 3 average spacings of the mesh, and of the area facing down.
""" if scans else f"\nNo scan rows: {SCAN_PATH} was not there.\n")
    with open(RESULTS, "w") as out:
        out.write(header + "\n## Against cores\n" + scan_note + "\n"
                  f"Open3D at depth {cat_depth} on the cat, the depth whose accuracy " +
                  ("matched surfrecon's on this input when measured before beside it (shared/notes/peers.md)"
                   if CORES_CAT in OPEN3D_DEPTHS else
                   f"comes closest to surfrecon's on this input (of {DEPTH_TRIALS}, each tried once)") + ". "
                  "“× own 2-core time” is each tool's median over its own median on 2 cores.\n\n" +
                  cores_table(core_rows, skipped) + "\n\n## Against points\n\n"
                  f"surfrecon on {len(points_cpus)} cores (CPUs {cpu_text(points_cpus)}), with "
                  f"`--remove-outliers` too at {SIZES[-1]:,}; Open3D on one thread pinned to the same cores, at "
                  "the depth whose accuracy matches surfrecon's: " + depth_text(SIZES) + "." +
                  (f" The {CORES_CAT:,} rows are those of {len(points_cpus)} cores above." if any(
                      c == CORES_CAT for c in SIZES) and len(points_cpus) in counts else "") + "\n\n" +
                  points_table(point_rows) + "\n\n"
                  "Growth of time and memory with the number of points n: the slope of a log-log fit "
                  "(surfrecon without `--remove-outliers`; Open3D at its matched depths, so its slope "
                  "includes the deeper octree the larger inputs need).\n\n" + growth_table + "\n\n"
                  f"![time against cores and points, memory against points]({os.path.basename(PICTURE)})\n")
    progress(f"wrote {RESULTS} and {PICTURE} in {minutes:.1f} minutes")


if __name__ == "__main__":
    main()
