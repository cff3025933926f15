#!/usr/bin/python3
"""Times two builds of surfrecon side by side, beside Open3D on one thread.

    bench/run_fit_speed.py BEFORE AFTER [--build DIR] [--scans DIR] [--cpus LIST] [--runs N]
                           [--results PATH]

BEFORE and AFTER are two surfrecon programs (the landed build and a
branch's). Each input is reconstructed by both, pinned with `taskset -c` to
the first 2 and the first 8 of --cpus (default: this process's affinity
mask), and by Open3D 0.16 (`create_from_point_cloud_poisson`, n_threads=1,
pinned to the first core). The runs are interleaved, round after round, so
that all see the same load; each cell lists its runs' wall times and the
peak resident memory of its last run (ru_maxrss from wait4).

Inputs: the 1,000,000-point cat (`sample_points kitten 1000000 1 25`, a
random sample whose density jumps 25-fold, cached by bench/run_cores.py in
BUILD/bench-inputs), the Autzen airborne tile and the mobile mapping strip
(`--up --remove-outliers`), and the room of one laser station
(`--viewpoint 0,0,0 --remove-outliers`), from --scans (default
../shared/scans). Open3D meets the cat at depth 8 (the depth whose accuracy
matches surfrecon's on it: ../shared/notes/peers.md), the scans at depth 9
with its own normals (30 neighbours, oriented up, or towards the station),
the vertices of the lowest 5% density trimmed.

The last mesh of each cell is measured: the cat's against the analytic cat
(build/bench/mesh_accuracy: thousandths of the bounding-box diagonal, mesh to
cat and cat to mesh, mean/p99), the scans' against their points
(build/tests/support/mesh_coverage, facing up for the airborne and mobile scans,
towards the station for the room). Writes bench/results_fit_speed.md.
Uses Debian's python3-open3d and python3-numpy.
"""
import argparse
import datetime
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

OPEN3D = """
import sys, numpy as np, open3d as o3d
cloud = o3d.io.read_point_cloud(sys.argv[1])
depth, facing, out = int(sys.argv[2]), sys.argv[3], sys.argv[4]
if facing != "normals":
    cloud.estimate_normals()
    if facing == "up":
        cloud.orient_normals_to_align_with_direction([0, 0, 1])
    else:
        cloud.orient_normals_towards_camera_location([0, 0, 0])
mesh, density = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(
    cloud, depth=depth, n_threads=1)
if facing != "normals":
    density = np.asarray(density)
    mesh.remove_vertices_by_mask(density < np.quantile(density, 0.05))
o3d.io.write_triangle_mesh(out, mesh, write_ascii=True, write_vertex_normals=False)
"""

# name, file, surfrecon's options, Open3D's depth and facing, how its meshes are measured
INPUTS = [
    ("cat 1M", "CAT", [], 8, "normals", ["kitten"]),
    ("Autzen tile", "autzen_trim.ply", ["--up", "--remove-outliers"], 9, "up",
     ["--towards-direction", "0,0,1"]),
    ("mobile strip", "mobile_lidar_1M.ply", ["--up", "--remove-outliers"], 9, "up",
     ["--towards-direction", "0,0,1"]),
    ("room", "room_laser_scan.ply", ["--viewpoint", "0,0,0", "--remove-outliers"], 9, "station",
     ["--towards-point", "0,0,0"]),
]


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += [c for c in range(int(first), int(last or first) + 1) if c not in cpus]
    return cpus


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--scans", default=os.path.join(ROOT, "..", "shared", "scans"))
    parser.add_argument("--cpus", type=cpu_list, default=sorted(os.sched_getaffinity(0)))
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--results", default=os.path.join(HERE, "results_fit_speed.md"))
    options = parser.parse_args()
    if len(options.cpus) < 8:
        parser.error("--cpus needs at least 8 cores")
    return options


def progress(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def timed(command, cpus, work):
    """Wall seconds, peak RSS in MB and standard error of `command` pinned to `cpus`."""
    with tempfile.TemporaryFile(dir=work) as errors:
        start = time.monotonic()
        child = subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), *command], cwd=work,
                                 stdout=subprocess.DEVNULL, stderr=errors,
                                 env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE"))
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
        errors.seek(0)
        text = errors.read().decode(errors="replace")
    if status != 0:
        raise SystemExit(f"failed ({status}): {shlex.join(command)}\n{text[-3000:]}")
    return seconds, usage.ru_maxrss / 1024, text


class Cell:
    def __init__(self, tool, entry, path, cpus, command):
        self.tool, self.entry, self.path, self.cpus, self.command = tool, entry, path, cpus, command
        self.times, self.megabytes, self.stages, self.measures = [], 0, "", None

    def run(self, work):
        mesh = os.path.join(work, f"{id(self)}.off")
        command = [mesh if part == "MESH" else part for part in self.command]
        seconds, self.megabytes, errors = timed(command, self.cpus, work)
        self.times.append(seconds)
        self.stages = next((line[len("seconds: "):] for line in errors.splitlines()
                            if line.startswith("seconds: ")), "")
        self.mesh = mesh
        progress(f"  {self.entry[0]}, {self.tool}, {len(self.cpus)} cores: {seconds:.2f} s, "
                 f"{self.megabytes:.0f} MB")

    def measure(self, build):
        measure = self.entry[5]
        tool = "mesh_accuracy" if measure == ["kitten"] else "mesh_coverage"
        arguments = measure if tool == "mesh_accuracy" else [self.path, *measure]
        folder = ("bench",) if tool == "mesh_accuracy" else ("tests", "support")
        result = subprocess.run([os.path.join(build, *folder, tool), self.mesh, *arguments],
                                capture_output=True, text=True, check=True)
        self.measures = json.loads(result.stdout)


def cells_of(options):
    cells = []
    for entry in INPUTS:
        name, file, flags, depth, facing, _ = entry
        path = (os.path.join(options.build, "bench-inputs", "kitten-1000000-density25.ply")
                if file == "CAT" else os.path.join(options.scans, file))
        if not os.path.exists(path):
            progress(f"skipping {name}: no {path}")
            continue
        for cores in (2, 8):
            for tool, program in (("before", options.before), ("after", options.after)):
                cells.append(Cell(tool, entry, path, options.cpus[:cores],
                                  [os.path.abspath(program), path, *flags, "-o", "MESH", "-v"]))
        cells.append(Cell("Open3D", entry, path, options.cpus[:1],
                          ["/usr/bin/python3", "-c", OPEN3D, path, str(depth), facing, "MESH"]))
    return cells


def measures_text(cell):
    m = cell.measures
    if "mesh_to_shape_mean" in m:
        return (f"{m['vertices']:,} | {1000 * m['mesh_to_shape_mean']:.3f}/{1000 * m['mesh_to_shape_p99']:.2f} "
                f"| {1000 * m['shape_to_mesh_mean']:.3f}/{1000 * m['shape_to_mesh_p99']:.2f} "
                f"| {m['smallest_angle']:.2f}")
    return (f"{m['vertices']:,} | {100 * m['points_near_mesh']:.1f}% near, "
            f"{100 * m['area_near_points']:.1f}% of area near | {100 * m['area_facing_wrong']:.1f}% facing wrong "
            f"| {m['smallest_angle']:.2f}")


def table(cells, options, started):
    lines = [
        "# The fit, the outliers and the searches on every core: before and after",
        "",
        f"`bench/run_fit_speed.py` ({started:%Y-%m-%d %H:%M} UTC, load average at the start "
        f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores shared with other work: absolute times run "
        "high, the interleaved ratios hold). `before` is the landed build, `after` this branch; "
        f"{options.runs} interleaved runs each, pinned to cores {options.cpus[0]}-{options.cpus[1]} (2) "
        f"and {options.cpus[0]}-{options.cpus[7]} (8); Open3D 0.16 on one thread, one core. MB: peak "
        "resident memory. The cat is measured against the analytic cat (thousandths of the diagonal, "
        "mean/p99); the scans against their points (mesh_coverage).",
        "",
        "| input | tool | cores | runs (s) | after ÷ before | MB | vertices | mesh→cat or points near | "
        "cat→mesh or facing | min angle | stages (s, last run) |",
        "|---|---|---:|---|---:|---:|---:|---|---|---:|---|",
    ]
    for cell in cells:
        ratio = ""
        if cell.tool == "after":
            before = next(c for c in cells if c.tool == "before" and c.entry is cell.entry
                          and len(c.cpus) == len(cell.cpus))
            ratio = f"{min(cell.times) / min(before.times):.2f}"
        lines.append(f"| {cell.entry[0]} | {cell.tool} | {len(cell.cpus)} | "
                     f"{', '.join(f'{t:.1f}' for t in cell.times)} | {ratio} | {cell.megabytes:.0f} | "
                     f"{measures_text(cell)} | {cell.stages} |")
    return "\n".join(lines) + "\n"


def main():
    options = arguments()
    started = datetime.datetime.utcnow()
    cells = cells_of(options)
    with tempfile.TemporaryDirectory() as work:
        for round_number in range(options.runs):
            progress(f"round {round_number + 1} of {options.runs}")
            for cell in cells:
                cell.run(work)
        for cell in cells:
            cell.measure(options.build)
    with open(options.results, "w") as out:
        out.write(table(cells, options, started))
    progress(f"wrote {options.results}")


if __name__ == "__main__":
    sys.exit(main())
