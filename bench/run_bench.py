#!/usr/bin/python3
"""Benchmarks surfrecon beside Open3D's screened Poisson reconstruction.

    bench/run_bench.py [BUILD_DIR] [--quick --results PATH] [--surfrecon PROGRAM]

For each size of the cat model it times three runs of each tool (median wall
time, peak resident memory of the child), measures the mesh against the
analytic model with build/bench/mesh_accuracy, and writes bench/results.md
and bench/scaling.png. Open3D runs single-threaded, at the octree depth whose
accuracy comes closest to surfrecon's on that input. Then, at 200,000 and
1,000,000 points, it times surfrecon against bare_pipeline (the library's
pipeline without surfrecon's checks, built from bench/bare_pipeline.cpp),
runs interleaved, and reads surfrecon's own stage times from its --verbose
`seconds:` line. It also runs open terrain patches beside the closed cat of
as many points, and a sphere with 1% of its points scattered, with
--remove-outliers, measuring with build/tests/support/mesh_coverage how much of each
mesh lies on the points. Uses Debian's python3-open3d, python3-numpy and
python3-matplotlib.

--quick runs 10,000 and 20,000 points only and writes to --results PATH
(its picture beside it), never over bench/results.md.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import tempfile
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

SIZES = [10_000, 20_000, 50_000, 100_000, 200_000, 1_000_000]
QUICK_SIZES = [10_000, 20_000]
SAMPLE_SIZE = 25_000  # the size of data/kitten.xyz, reported apart
RUNS = 3
DEPTHS = [4, 5, 6, 7]
# At a million points the shallow depths are far too coarse and each trial
# costs a minute: try only the ones that can come close.
LARGE_SIZE = 1_000_000
LARGE_DEPTHS = [6, 7, 8]
# surfrecon against the bare pipeline, alternating so that both see the same
# machine load. At a million points one pair takes over three minutes: lower
# OVERHEAD_RUNS_LARGE to 2 for a shorter bench.
OVERHEAD_SIZES = [200_000, 1_000_000]
OVERHEAD_RUNS = 3
OVERHEAD_RUNS_LARGE = 3
# What surfrecon may cost beyond the library's fit and mesher.
OUTSIDE_GOAL = 3.0  # per cent of surfrecon's own total
RATIO_GOAL = 0.85  # surfrecon / bare wall time, at RATIO_GOAL_SIZE
RATIO_GOAL_SIZE = 1_000_000
STAGES = ["read", "check", "fit", "mesh", "write", "total"]
ESTIMATED_SIZES = [20_000, 200_000]  # rows from positions only, with --estimate-normals
ESTIMATION_GOAL = 50.0  # per cent of the run, at the largest of ESTIMATED_SIZES
OPEN_SIZES = [20_000, 100_000]  # terrain patches, beside the closed cat of the same size
OPEN_TIME_GOAL = 3.0  # times the closed cat's, above 20,000 points
OPEN_MEMORY_GOAL = 2.0
SCATTER_SIZE = 20_000  # a sphere with 1% of its points scattered in its box
SCATTER_SHARE = 0.01
# Dense scans: surfrecon thinning by its default rule, fitting every point
# (up to DENSE_ALL_LARGEST: beyond it a run takes many minutes), and Open3D
# at the closest of DENSE_DEPTHS, one run each. Above EVEN_LARGEST points the
# cat is drawn uniformly at random (uniform_points): the even sampler takes
# most of an hour at a million points.
DENSE_SIZES = [25_000, 100_000, 250_000, 1_000_000, 4_000_000, 10_000_000]
DENSE_ALL_LARGEST = 1_000_000
DENSE_DEPTHS = [6, 7, 8, 9]
EVEN_LARGEST = 1_000_000
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUTPUT = "kitten_poisson-20-30-0.375.off"


def arguments():
    parser = argparse.ArgumentParser(description="Benchmarks surfrecon beside Open3D and the bare pipeline.")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"),
                        help="the CMake build directory (default: build)")
    parser.add_argument("--quick", action="store_true",
                        help="10,000 and 20,000 points only; needs --results")
    parser.add_argument("--results", help="the results file to write (default: bench/results.md); "
                        "scaling.png goes beside it")
    parser.add_argument("--surfrecon", help="the program to time (default: BUILD/surfrecon)")
    parser.add_argument("--dense-only", action="store_true",
                        help="the dense rows only (25,000 to 10,000,000 points); needs --results")
    options = parser.parse_args()
    if options.quick or options.dense_only:
        if not options.results:
            parser.error("--quick and --dense-only need --results PATH")
        if os.path.dirname(os.path.abspath(options.results)) == HERE:
            parser.error("--quick writes outside bench/, to keep its results and picture")
    return options


OPTIONS = arguments()
BUILD = os.path.abspath(OPTIONS.build)
CACHE = os.path.join(BUILD, "bench")
SURFRECON = os.path.abspath(OPTIONS.surfrecon or os.path.join(BUILD, "surfrecon"))
BARE = os.path.join(BUILD, "bench", "bare_pipeline")
RESULTS = os.path.abspath(OPTIONS.results or os.path.join(HERE, "results.md"))
PICTURE = os.path.join(os.path.dirname(RESULTS), "scaling.png")
if OPTIONS.quick:
    SIZES = QUICK_SIZES
    OVERHEAD_SIZES = QUICK_SIZES
    ESTIMATED_SIZES = QUICK_SIZES[-1:]

# Open3D's side: read the points, reconstruct on one thread, write OFF.
OPEN3D_RUN = """
import sys, numpy as np, open3d as o3d
data = np.loadtxt(sys.argv[1])
cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(data[:, :3]))
cloud.normals = o3d.utility.Vector3dVector(data[:, 3:6])
mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(
    cloud, depth=int(sys.argv[2]), n_threads=1)
o3d.io.write_triangle_mesh(sys.argv[3], mesh, write_ascii=True)
"""


def progress(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def timed(command, cwd):
    """Runs a command; returns wall seconds, the child's peak RSS in MB and its stderr."""
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    error = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if status != 0:
        raise SystemExit(f"{command[0]} failed ({status}): {error}")
    return seconds, usage.ru_maxrss / 1024, error


def points_file(count):
    os.makedirs(CACHE, exist_ok=True)
    even = count <= EVEN_LARGEST
    path = os.path.join(CACHE, f"kitten-{count}.xyz" if even else f"kitten-{count}-uniform.xyz")
    if not os.path.exists(path):
        progress(f"sampling the cat at {count} points")
        sampler = (os.path.join(BUILD, "tests", "support", "sample_points") if even
                   else os.path.join(BUILD, "bench", "uniform_points"))
        with open(path + ".part", "w") as out:
            subprocess.run([sampler, "kitten", str(count)], stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def accuracy(mesh):
    result = subprocess.run([os.path.join(BUILD, "bench", "mesh_accuracy"), mesh, "kitten"],
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def stage_seconds(error):
    """surfrecon's own stage times, from the `seconds:` line --verbose ends with."""
    lines = [line for line in error.splitlines() if line.startswith("seconds:")]
    stages = {name: float(value) for name, value in
              re.findall(r"(\w+) ([0-9]+(?:\.[0-9]*)?)", lines[-1] if lines else "")}
    missing = [name for name in STAGES if name not in stages]
    if missing:
        raise SystemExit(f"{SURFRECON} --verbose printed no time for {', '.join(missing)}:\n{error}")
    return stages


def positions_file(count):
    """The cat's points without their normals."""
    path = os.path.join(CACHE, f"kitten-{count}-positions.xyz")
    if not os.path.exists(path):
        with open(points_file(count)) as source, open(path + ".part", "w") as out:
            for line in source:
                out.write(" ".join(line.split()[:3]) + "\n")
        os.rename(path + ".part", path)
    return path


def shape_file(shape, count):
    path = os.path.join(CACHE, f"{shape}-{count}.xyz")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        with open(path + ".part", "w") as out:
            subprocess.run([os.path.join(BUILD, "tests", "support", "sample_points"), shape, str(count)],
                           stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def scattered_file(count, share):
    """A unit sphere with `share` of its points scattered uniformly in its box."""
    path = os.path.join(CACHE, f"sphere-{count}-scattered-{share:g}.xyz")
    if not os.path.exists(path):
        random = np.random.default_rng(5)
        scatter = int(count * share)
        positions = random.uniform(-1.1, 1.1, (scatter, 3))
        normals = random.normal(size=(scatter, 3))
        normals /= np.linalg.norm(normals, axis=1, keepdims=True)
        with open(shape_file("sphere", count)) as source, open(path + ".part", "w") as out:
            out.write(source.read())
            for p, n in zip(positions, normals):
                out.write(" ".join(f"{v:.9g}" for v in (*p, *n)) + "\n")
        os.rename(path + ".part", path)
    return path


def coverage(mesh, points):
    result = subprocess.run([os.path.join(BUILD, "tests", "support", "mesh_coverage"), mesh, points],
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def run_measured(points, options=(), against=None):
    """surfrecon's median time and memory on a file, with the coverage of its last mesh."""
    times, memories, errors = [], [], []
    with tempfile.TemporaryDirectory() as work:
        mesh = os.path.join(work, "mesh.off")
        for _ in range(RUNS):
            seconds, megabytes, error = timed([SURFRECON, points, "-o", mesh, "--verbose", *options],
                                              work)
            times.append(seconds)
            memories.append(megabytes)
            errors.append(error)
        summary = re.search(r"summary: ([0-9]+) vertices", errors[-1])
        removed = re.search(r"([0-9]+) points off the surface removed", errors[-1])
        return dict(coverage(mesh, against or points), seconds=statistics.median(times),
                    megabytes=statistics.median(memories), vertices=int(summary.group(1)),
                    removed=int(removed.group(1)) if removed else 0)


def open_tables(patches, scattered, rows):
    lines = ["| points | scan | time (s) | × closed cat | peak memory (MB) | × closed cat | vertices "
             "| boundary edges | components | mesh area within 3 spacings of the points "
             "| points within 3 spacings of the mesh |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in patches:
        cat = next((c for c in rows if c["tool"] == "surfrecon" and c["points"] == r["points"]), None)
        time_ratio = r["seconds"] / cat["seconds"] if cat else float("nan")
        memory_ratio = r["megabytes"] / cat["megabytes"] if cat else float("nan")
        goal = (f" ({verdict(time_ratio <= OPEN_TIME_GOAL)})" if r["points"] > 20_000 else "")
        lines.append(f"| {r['points']:,} | terrain | {r['seconds']:.2f} | {time_ratio:.2f}{goal} "
                     f"| {r['megabytes']:.0f} | {memory_ratio:.2f} | {r['vertices']:,} "
                     f"| {r['boundary_edges']:,} | {r['components']} | {100 * r['area_near_points']:.1f}% "
                     f"| {100 * r['points_near_mesh']:.1f}% |")
    lines += ["", "| points | scan | option | time (s) | points removed | vertices | components "
              "| mesh area within 3 spacings of the sphere's points | sphere's points within 3 spacings of the mesh |",
              "|---:|---|---|---:|---:|---:|---:|---:|---:|",
              f"| {SCATTER_SIZE:,} + {scattered['removed_expected']:,} | sphere, {100 * SCATTER_SHARE:g}% scattered "
              f"| `--remove-outliers` | {scattered['seconds']:.2f} | {scattered['removed']:,} "
              f"| {scattered['vertices']:,} | {scattered['components']} | {100 * scattered['area_near_points']:.1f}% "
              f"| {100 * scattered['points_near_mesh']:.1f}% |"]
    return "\n".join(lines)


def surfrecon_once(points, mesh, work, options=()):
    seconds, megabytes, error = timed([SURFRECON, points, "-o", mesh, "--verbose", *options], work)
    return seconds, megabytes, stage_seconds(error)


def run_surfrecon(points, options=(), runs=RUNS):
    times, memories, stages = [], [], []
    with tempfile.TemporaryDirectory() as work:
        mesh = os.path.join(work, "mesh.off")
        for _ in range(runs):
            seconds, megabytes, stage = surfrecon_once(points, mesh, work, options)
            times.append(seconds)
            memories.append(megabytes)
            stages.append(stage)
        measured = accuracy(mesh)
    return dict(measured, tool="surfrecon", depth="", seconds=statistics.median(times),
                megabytes=statistics.median(memories), stages=stages)


def run_open3d(points, depth, runs, measured=None):
    times, memories = [], []
    with tempfile.TemporaryDirectory() as work:
        mesh = os.path.join(work, "mesh.off")
        for _ in range(runs):
            seconds, megabytes, _ = timed(["/usr/bin/python3", "-c", OPEN3D_RUN, points, str(depth), mesh],
                                          work)
            times.append(seconds)
            memories.append(megabytes)
        measured = measured or accuracy(mesh)
    return dict(measured, tool="Open3D", depth=depth, seconds=statistics.median(times),
                megabytes=statistics.median(memories))


def error_of(row):
    return 0.5 * (row["mesh_to_shape_mean"] + row["shape_to_mesh_mean"])


def closest_open3d(points, ours, depths, runs=RUNS):
    """Open3D at the depth whose mean error is closest to surfrecon's, timed `runs` times."""
    trials = {}
    for depth in depths:
        progress(f"  Open3D at depth {depth}: accuracy trial")
        trials[depth] = run_open3d(points, depth, 1)
    best = min(depths, key=lambda d: abs(np.log(error_of(trials[d]) / error_of(ours))))
    if runs == 1:
        return trials[best]
    progress(f"  Open3D at depth {best}: {runs} timed runs")
    # The mesh does not change between runs: the trial's measures stand.
    return run_open3d(points, best, runs, trials[best])


def overhead(count):
    """surfrecon and the bare pipeline on one input, alternating, with surfrecon's stage shares."""
    runs = OVERHEAD_RUNS_LARGE if count >= LARGE_SIZE else OVERHEAD_RUNS
    ours, bare, stages = [], [], []
    with tempfile.TemporaryDirectory() as work:
        # The bare pipeline reads data/kitten.xyz; surfrecon is handed the same file.
        os.mkdir(os.path.join(work, "data"))
        points = os.path.join(work, "data", "kitten.xyz")
        shutil.copy(points_file(count), points)
        for run in range(runs):
            progress(f"  surfrecon, run {run + 1} of {runs}")
            seconds, megabytes, stage = surfrecon_once(points, os.path.join(work, "surfrecon.off"), work)
            ours.append((seconds, megabytes))
            stages.append(stage)
            progress(f"  bare_pipeline, run {run + 1} of {runs}")
            seconds, megabytes, _ = timed([BARE], work)
            bare.append((seconds, megabytes))
    median = statistics.median
    row = dict(points=count, runs=runs,
               seconds=median(s for s, _ in ours), megabytes=median(m for _, m in ours),
               bare_seconds=median(s for s, _ in bare), bare_megabytes=median(m for _, m in bare),
               outside=median(100 * (s["total"] - s["fit"] - s["mesh"]) / s["total"] for s in stages),
               check=median(100 * s["check"] / s["total"] for s in stages),
               reading=median(100 * s["read"] / s["total"] for s in stages),
               stages={name: median(s[name] for s in stages) for name in STAGES})
    row["ratio"] = row["seconds"] / row["bare_seconds"]
    return row


def estimated_table(rows, exact_rows):
    lines = ["| points | normals | time (s) | estimating (s) | share of the run | vertices "
             "| smallest angle (°) | mesh→model mean / p99 | model→mesh mean / p99 | mean error / exact |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        exact = next(e for e in exact_rows if e["points"] == r["points"])
        for row, normals in ((exact, "exact"), (r, "estimated")):
            estimating = statistics.median(s.get("normals", 0) for s in row["stages"])
            share = statistics.median(100 * s.get("normals", 0) / s["total"] for s in row["stages"])
            lines.append(
                f"| {row['points']:,} | {normals} | {row['seconds']:.2f} | {estimating:.2f} | {share:.0f}% "
                f"| {row['vertices']:,} | {row['smallest_angle']:.1f} "
                f"| {1e3 * row['mesh_to_shape_mean']:.2f} / {1e3 * row['mesh_to_shape_p99']:.2f} "
                f"| {1e3 * row['shape_to_mesh_mean']:.2f} / {1e3 * row['shape_to_mesh_p99']:.2f} "
                f"| {error_of(row) / error_of(exact):.2f} |")
    return "\n".join(lines)


def verdict(met):
    return "met" if met else "**not met**"


def overhead_tables(rows):
    lines = ["| points | runs each | surfrecon (s) | bare pipeline (s) | surfrecon / bare | goal "
             "| outside fit and mesh | goal | of which reading | of which checking "
             "| surfrecon / bare memory (MB) |",
             "|---:|---:|---:|---:|---:|---|---:|---|---:|---:|---:|"]
    for r in rows:
        ratio_goal = (f"≤ {RATIO_GOAL}: {verdict(r['ratio'] <= RATIO_GOAL)}"
                      if r["points"] == RATIO_GOAL_SIZE else "")
        lines.append(
            f"| {r['points']:,} | {r['runs']} | {r['seconds']:.2f} | {r['bare_seconds']:.2f} "
            f"| {r['ratio']:.2f} | {ratio_goal} | {r['outside']:.1f}% "
            f"| ≤ {OUTSIDE_GOAL:g}%: {verdict(r['outside'] <= OUTSIDE_GOAL)} | {r['reading']:.1f}% "
            f"| {r['check']:.1f}% "
            f"| {r['megabytes']:.0f} / {r['bare_megabytes']:.0f} |")
    lines += ["", "surfrecon's own stage times (s, medians of its `seconds:` lines):", "",
              "| points | " + " | ".join(STAGES) + " |", "|---:|" + "---:|" * len(STAGES)]
    for r in rows:
        lines.append(f"| {r['points']:,} | " + " | ".join(f"{r['stages'][n]:.2f}" for n in STAGES) + " |")
    return "\n".join(lines)


def growth(rows, key):
    counts = [r["points"] for r in rows]
    return np.polyfit(np.log(counts), np.log([r[key] for r in rows]), 1)[0]


def processor():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def table(rows):
    lines = ["| points | tool | depth | time (s) | peak memory (MB) | vertices | faces "
             "| smallest angle (°) | mesh→model mean / p99 | model→mesh mean / p99 |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(
            f"| {r['points']:,} | {r['tool']} | {r['depth']} | {r['seconds']:.2f} | {r['megabytes']:.0f} "
            f"| {r['vertices']:,} | {r['faces']:,} | {r['smallest_angle']:.1f} "
            f"| {1e3 * r['mesh_to_shape_mean']:.2f} / {1e3 * r['mesh_to_shape_p99']:.2f} "
            f"| {1e3 * r['shape_to_mesh_mean']:.2f} / {1e3 * r['shape_to_mesh_p99']:.2f} |")
    return "\n".join(lines)


def plot_time_and_memory(by_tool, markers, exponents, time_label, path, legend_size=None):
    """Plots each tool's time and memory against points, log-log, with its growth exponents."""
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    for tool, marker in markers.items():
        counts = [r["points"] for r in by_tool[tool]]
        left.loglog(counts, [r["seconds"] for r in by_tool[tool]], marker,
                    label=f"{tool} (∝ n^{exponents[tool][0]:.2f})")
        right.loglog(counts, [r["megabytes"] for r in by_tool[tool]], marker,
                     label=f"{tool} (∝ n^{exponents[tool][1]:.2f})")
    left.set(xlabel="points", ylabel=time_label, title="Time")
    right.set(xlabel="points", ylabel="peak resident memory (MB)", title="Memory")
    for axes in (left, right):
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize=legend_size)
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def dense_section():
    """The dense rows, their plot (dense.png beside the results) and growth exponents, as markdown."""
    rows = []
    for count in DENSE_SIZES:
        points = points_file(count)
        progress(f"{count} points: surfrecon, thinned by its rule")
        ours = dict(run_surfrecon(points, runs=1), points=count, tool="surfrecon")
        rows.append(ours)
        if count <= DENSE_ALL_LARGEST:
            progress(f"{count} points: surfrecon --fit-points all")
            rows.append(dict(run_surfrecon(points, ["--fit-points", "all"], runs=1), points=count,
                             tool="surfrecon, every point fitted"))
        rows.append(dict(closest_open3d(points, ours, DENSE_DEPTHS, runs=1), points=count))
    tools = ("surfrecon", "surfrecon, every point fitted", "Open3D")
    by_tool = {tool: [r for r in rows if r["tool"] == tool] for tool in tools}
    exponents = {tool: (growth(r, "seconds"), growth(r, "megabytes")) for tool, r in by_tool.items()}
    plot_time_and_memory(by_tool, dict(zip(tools, ("o-", "^:", "s--"))), exponents, "wall time (s)",
                         os.path.join(os.path.dirname(RESULTS), "dense.png"), legend_size=8)
    return ("## Dense scans\n\n"
            f"The cat from {DENSE_SIZES[0]:,} to {DENSE_SIZES[-1]:,} points (above {EVEN_LARGEST:,} "
            "drawn uniformly at random by `uniform_points`), one run each: surfrecon as it runs by "
            "default (a scan denser than its mesh can show is thinned), surfrecon fitting every "
            f"point (up to {DENSE_ALL_LARGEST:,}), and Open3D at the depth (of {DENSE_DEPTHS}) "
            "closest to surfrecon's accuracy.\n\n" + table(rows) + "\n\n"
            "| tool | time | memory |\n|---|---|---|\n" +
            "".join(f"| {tool} | n^{t:.2f} | n^{m:.2f} |\n" for tool, (t, m) in exponents.items()) +
            "\n![time and memory against points, dense scans](dense.png)\n")


def main():
    if OPTIONS.dense_only:
        section = dense_section()
        with open(RESULTS, "w") as out:
            out.write(f"# Benchmark results\n\n{datetime.date.today().isoformat()}, {processor()}, "
                      f"{len(os.sched_getaffinity(0))} cores visible.\n\n" + section)
        progress(f"wrote {RESULTS}")
        return
    rows = []
    for count in sorted(set(SIZES + ([] if OPTIONS.quick else [SAMPLE_SIZE]))):
        points = points_file(count)
        progress(f"{count} points: surfrecon, {RUNS} runs")
        ours = dict(run_surfrecon(points), points=count)
        theirs = dict(closest_open3d(points, ours, LARGE_DEPTHS if count >= LARGE_SIZE else DEPTHS),
                      points=count)
        rows += [ours, theirs]
        progress(f"{count} points: surfrecon {ours['seconds']:.2f} s, {ours['megabytes']:.0f} MB; "
                 f"Open3D depth {theirs['depth']} {theirs['seconds']:.2f} s, {theirs['megabytes']:.0f} MB")

    estimated = []
    for count in ESTIMATED_SIZES:
        progress(f"{count} points, positions only: surfrecon --estimate-normals, {RUNS} runs")
        estimated.append(dict(run_surfrecon(positions_file(count), ["--estimate-normals"]), points=count))

    patches = []
    for count in ([] if OPTIONS.quick else OPEN_SIZES):
        progress(f"terrain, {count} points: surfrecon, {RUNS} runs")
        patches.append(dict(run_measured(shape_file("terrain", count)), points=count))
    progress(f"sphere of {SCATTER_SIZE} points, {100 * SCATTER_SHARE:g}% scattered: --remove-outliers")
    scattered = dict(run_measured(scattered_file(SCATTER_SIZE, SCATTER_SHARE), ["--remove-outliers"],
                                  against=shape_file("sphere", SCATTER_SIZE)),
                     removed_expected=int(SCATTER_SIZE * SCATTER_SHARE))

    overheads = []
    for count in OVERHEAD_SIZES:
        progress(f"{count} points: surfrecon and bare_pipeline, alternating")
        overheads.append(overhead(count))
        progress(f"{count} points: surfrecon / bare {overheads[-1]['ratio']:.2f}, "
                 f"outside fit and mesh {overheads[-1]['outside']:.1f}%")

    scaled = {tool: [r for r in rows if r["tool"] == tool and r["points"] in SIZES]
              for tool in ("surfrecon", "Open3D")}
    exponents = {tool: (growth(r, "seconds"), growth(r, "megabytes")) for tool, r in scaled.items()}

    plot_time_and_memory(scaled, {"surfrecon": "o-", "Open3D": "s--"}, exponents,
                         "wall time (s, median of 3)", PICTURE)

    sample_rows = [r for r in rows if r["points"] == SAMPLE_SIZE]
    sample_section = ("## The sample size (data/kitten.xyz)\n\n" + table(sample_rows) + "\n\n"
                      if sample_rows else "")
    with open(RESULTS, "w") as out:
        out.write(f"# Benchmark results\n\n"
                  f"{datetime.date.today().isoformat()}, {processor()}, {len(os.sched_getaffinity(0))} cores visible; "
                  f"Open3D {subprocess.run(['/usr/bin/python3', '-c', 'import open3d; print(open3d.__version__)'], capture_output=True, text=True).stdout.strip()}, "
                  f"single-threaded. Made by {'`bench/run_bench.py --quick`' if OPTIONS.quick else '`make bench`'}.\n\n"
                  "Inputs: the cat model sampled by `sample_points kitten N`. Time is the median "
                  f"wall time of {RUNS} runs; memory is the child's peak resident set (Open3D's "
                  "includes the Python interpreter and its import). Distances are in thousandths "
                  "of the model's bounding-box diagonal, sampled densely both ways. Open3D runs at "
                  f"the octree depth (of {DEPTHS}; at {LARGE_SIZE:,} points of {LARGE_DEPTHS}) whose "
                  "mean distance is closest to surfrecon's.\n\n" + sample_section +
                  "## Scaling\n\n" + table([r for r in rows if r["points"] in SIZES]) + "\n\n"
                  "Growth with the number of points n (slope of a log-log fit over "
                  f"{SIZES[0]:,} to {SIZES[-1]:,}):\n\n"
                  "| tool | time | memory |\n|---|---|---|\n" +
                  "".join(f"| {tool} | n^{t:.2f} | n^{m:.2f} |\n" for tool, (t, m) in exponents.items()) +
                  "\n![time and memory against points](scaling.png)\n\n"
                  "## Estimated normals\n\n"
                  "The same cat with its normals removed, run with `--estimate-normals` "
                  "(18 neighbours), beside the run with exact normals. Goal: estimating takes at "
                  f"most {ESTIMATION_GOAL:g}% of the run at {ESTIMATED_SIZES[-1]:,} points.\n\n" +
                  estimated_table(estimated, rows) + "\n\n"
                  "## Open and scattered scans\n\n"
                  "A terrain patch (`sample_points terrain N`, open on all four sides) beside the "
                  "closed cat of as many points, and a unit sphere with 1% of its points scattered "
                  "in its box, run with `--remove-outliers` and measured against the sphere's own "
                  f"points. Goals: above 20,000 points an open patch takes at most {OPEN_TIME_GOAL:g}× "
                  f"the time and {OPEN_MEMORY_GOAL:g}× the memory of the closed cat; at least 90% of "
                  "its mesh lies within 3 spacings of the points, and 95% of the points within 3 "
                  "spacings of the mesh.\n\n" + open_tables(patches, scattered, rows) + "\n\n"
                  "## Driver overhead and the bare pipeline\n\n"
                  "surfrecon beside `bench/bare_pipeline.cpp`, the library's pipeline with the "
                  "same parameters and none of surfrecon's checks, on the same file in the same "
                  "sitting, the two runs alternating. Times are medians of wall time; the shares "
                  "are medians over surfrecon's runs of its own `seconds:` line: the time outside "
                  "the library's fit and mesher, (total - fit - mesh) / total, and the check "
                  f"stage's own share of the total. Goals: outside fit and mesh ≤ {OUTSIDE_GOAL:g}%; "
                  f"surfrecon / bare ≤ {RATIO_GOAL} at {RATIO_GOAL_SIZE:,}.\n\n" +
                  overhead_tables(overheads) + "\n\n" + dense_section())
    progress(f"wrote {RESULTS} and {PICTURE}")


if __name__ == "__main__":
    main()
