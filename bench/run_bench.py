#!/usr/bin/python3
"""Benchmarks surfrecon beside Open3D's screened Poisson reconstruction.

    bench/run_bench.py [BUILD_DIR]

For each size of the cat model it times three runs of each tool (median wall
time, peak resident memory of the child), measures the mesh against the
analytic model with build/tools/mesh_accuracy, and writes bench/results.md
and bench/scaling.png. Open3D runs single-threaded, at the octree depth whose
accuracy comes closest to surfrecon's on that input. Uses Debian's
python3-open3d, python3-numpy and python3-matplotlib.
"""
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

SIZES = [10_000, 20_000, 50_000, 100_000, 200_000]
SAMPLE_SIZE = 25_000  # the size of data/kitten.xyz, reported apart
RUNS = 3
DEPTHS = [4, 5, 6, 7]
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
CACHE = os.path.join(BUILD, "bench")
OUTPUT = "kitten_poisson-20-30-0.375.off"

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
    """Runs a command; returns wall seconds and the child's peak RSS in MB."""
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    error = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if status != 0:
        raise SystemExit(f"{command[0]} failed ({status}): {error}")
    return seconds, usage.ru_maxrss / 1024


def points_file(count):
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, f"kitten-{count}.xyz")
    if not os.path.exists(path):
        progress(f"sampling the cat at {count} points")
        with open(path + ".part", "w") as out:
            subprocess.run([os.path.join(BUILD, "tools", "sample_points"), "kitten", str(count)],
                           stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def accuracy(mesh):
    result = subprocess.run([os.path.join(BUILD, "tools", "mesh_accuracy"), mesh, "kitten"],
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def run_surfrecon(points):
    times, memories = [], []
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "data"))
        shutil.copy(points, os.path.join(work, "data", "kitten.xyz"))
        for _ in range(RUNS):
            seconds, megabytes = timed([os.path.join(BUILD, "surfrecon")], work)
            times.append(seconds)
            memories.append(megabytes)
        measured = accuracy(os.path.join(work, OUTPUT))
    return dict(measured, tool="surfrecon", depth="", seconds=statistics.median(times),
                megabytes=statistics.median(memories))


def run_open3d(points, depth, runs, measured=None):
    times, memories = [], []
    with tempfile.TemporaryDirectory() as work:
        mesh = os.path.join(work, "mesh.off")
        for _ in range(runs):
            seconds, megabytes = timed(["/usr/bin/python3", "-c", OPEN3D_RUN, points, str(depth), mesh],
                                       work)
            times.append(seconds)
            memories.append(megabytes)
        measured = measured or accuracy(mesh)
    return dict(measured, tool="Open3D", depth=depth, seconds=statistics.median(times),
                megabytes=statistics.median(memories))


def error_of(row):
    return 0.5 * (row["mesh_to_shape_mean"] + row["shape_to_mesh_mean"])


def closest_open3d(points, ours):
    """Open3D at the depth whose mean error is closest to surfrecon's, timed RUNS times."""
    trials = {}
    for depth in DEPTHS:
        progress(f"  Open3D at depth {depth}: accuracy trial")
        trials[depth] = run_open3d(points, depth, 1)
    best = min(DEPTHS, key=lambda d: abs(np.log(error_of(trials[d]) / error_of(ours))))
    progress(f"  Open3D at depth {best}: {RUNS} timed runs")
    # The mesh does not change between runs: the trial's measures stand.
    return run_open3d(points, best, RUNS, trials[best])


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


def main():
    rows = []
    for index, count in enumerate(sorted(set(SIZES + [SAMPLE_SIZE]))):
        points = points_file(count)
        progress(f"{count} points: surfrecon, {RUNS} runs")
        ours = dict(run_surfrecon(points), points=count)
        theirs = dict(closest_open3d(points, ours), points=count)
        rows += [ours, theirs]
        progress(f"{count} points: surfrecon {ours['seconds']:.2f} s, {ours['megabytes']:.0f} MB; "
                 f"Open3D depth {theirs['depth']} {theirs['seconds']:.2f} s, {theirs['megabytes']:.0f} MB")

    scaled = {tool: [r for r in rows if r["tool"] == tool and r["points"] in SIZES]
              for tool in ("surfrecon", "Open3D")}
    exponents = {tool: (growth(r, "seconds"), growth(r, "megabytes")) for tool, r in scaled.items()}

    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    for tool, marker in (("surfrecon", "o-"), ("Open3D", "s--")):
        counts = [r["points"] for r in scaled[tool]]
        left.loglog(counts, [r["seconds"] for r in scaled[tool]], marker,
                    label=f"{tool} (∝ n^{exponents[tool][0]:.2f})")
        right.loglog(counts, [r["megabytes"] for r in scaled[tool]], marker,
                     label=f"{tool} (∝ n^{exponents[tool][1]:.2f})")
    left.set(xlabel="points", ylabel="wall time (s, median of 3)", title="Time")
    right.set(xlabel="points", ylabel="peak resident memory (MB)", title="Memory")
    for axes in (left, right):
        axes.grid(True, which="both", alpha=0.3)
        axes.legend()
    figure.tight_layout()
    figure.savefig(os.path.join(HERE, "scaling.png"), dpi=100)

    sample_rows = [r for r in rows if r["points"] == SAMPLE_SIZE]
    with open(os.path.join(HERE, "results.md"), "w") as out:
        out.write(f"# Benchmark results\n\n"
                  f"{datetime.date.today().isoformat()}, {processor()}, {len(os.sched_getaffinity(0))} cores visible; "
                  f"Open3D {subprocess.run(['/usr/bin/python3', '-c', 'import open3d; print(open3d.__version__)'], capture_output=True, text=True).stdout.strip()}, "
                  f"single-threaded. Made by `make bench`.\n\n"
                  "Inputs: the cat model sampled by `sample_points kitten N`. Time is the median "
                  f"wall time of {RUNS} runs; memory is the child's peak resident set (Open3D's "
                  "includes the Python interpreter and its import). Distances are in thousandths "
                  "of the model's bounding-box diagonal, sampled densely both ways. Open3D runs at "
                  f"the octree depth (of {DEPTHS}) whose mean distance is closest to surfrecon's.\n\n"
                  "## The sample size (data/kitten.xyz)\n\n" + table(sample_rows) + "\n\n"
                  "## Scaling\n\n" + table([r for r in rows if r["points"] in SIZES]) + "\n\n"
                  "Growth with the number of points n (slope of a log-log fit over "
                  f"{SIZES[0]:,} to {SIZES[-1]:,}):\n\n"
                  "| tool | time | memory |\n|---|---|---|\n" +
                  "".join(f"| {tool} | n^{t:.2f} | n^{m:.2f} |\n" for tool, (t, m) in exponents.items()) +
                  "\n![time and memory against points](scaling.png)\n")
    progress("wrote bench/results.md and bench/scaling.png")


if __name__ == "__main__":
    main()
