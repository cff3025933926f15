#!/usr/bin/python3
"""Times builds of surfrecon side by side on the open scans and the 1M cat, beside Open3D.

    bench/run_mesher.py --program LABEL=PATH [--program LABEL=PATH ...] --cat CAT.ply
                        [--scans DIR] [--runs N] [--results PATH]

Each program (a build of surfrecon: before and after a change to the
mesher) runs on the 1,000,000-point cat (`sample_points kitten 1000000 1 25`
made binary PLY, as bench/run_cores.py makes it), the Autzen tile (`--up
--remove-outliers`), the room (`--viewpoint 0,0,0 --remove-outliers`) and the
mobile strip (`--up --remove-outliers`), pinned with taskset to CPUs 0-1 and
to 0-7; Open3D on one thread beside it on the cat (depth 8) and the tile (its
whole pipeline, as run_cores.py runs it, at depths 8 and 9). The runs of every cell of one core
count are interleaved, --runs of each (the strip on 2 cores once: a run takes
minutes). Meshes are measured by build/tests/support/mesh_coverage (scans) and
build/bench/mesh_accuracy (the cat). Writes bench/results_mesher.md.
"""
import argparse
import datetime
import json
import os
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build")
CORES = {2: "0,1", 8: "0-7"}
SCANS = [("Autzen tile", "autzen_trim.ply", ["--up", "--remove-outliers"], ["--towards-direction", "0,0,1"]),
         ("room", "room_laser_scan.ply", ["--viewpoint", "0,0,0", "--remove-outliers"],
          ["--towards-point", "0,0,0"]),
         ("mobile strip", "mobile_lidar_1M.ply", ["--up", "--remove-outliers"], ["--towards-direction", "0,0,1"])]
OPEN3D_CAT = """
import sys, open3d as o3d
cloud = o3d.io.read_point_cloud(sys.argv[1])
mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=8, n_threads=1)
o3d.io.write_triangle_mesh(sys.argv[2], mesh, write_ascii=True, write_vertex_normals=False)
"""
OPEN3D_SCAN = """
import sys, numpy as np, open3d as o3d
cloud = o3d.io.read_point_cloud(sys.argv[1])
cloud.estimate_normals()
cloud.orient_normals_to_align_with_direction([0, 0, 1])
mesh, density = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(
    cloud, depth=int(sys.argv[3]), n_threads=1)
density = np.asarray(density)
mesh.remove_vertices_by_mask(density < np.quantile(density, 0.05))
o3d.io.write_triangle_mesh(sys.argv[2], mesh, write_ascii=True, write_vertex_normals=False)
"""


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", action="append", required=True, help="LABEL=PATH of a surfrecon build")
    parser.add_argument("--cat", required=True, help="the 1M cat as binary PLY")
    parser.add_argument("--scans", default=os.path.join(ROOT, "..", "shared", "scans"))
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--results", default=os.path.join(HERE, "results_mesher.md"))
    return parser.parse_args()


def load():
    return ", ".join(f"{x:.1f}" for x in os.getloadavg())


class Cell:
    def __init__(self, tool, input_label, command, cpus, measure, runs):
        self.tool, self.input, self.command, self.cpus = tool, input_label, command, cpus
        self.measure_command, self.runs = measure, runs
        self.times, self.loads, self.mesh, self.measures = [], [], None, {}

    def run(self, work):
        self.mesh = os.path.join(work, f"{id(self)}.off")
        command = [self.mesh if part == "MESH" else part for part in self.command]
        self.loads.append(os.getloadavg()[0])
        start = time.monotonic()
        subprocess.run(["taskset", "-c", self.cpus, *command], cwd=work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE"))
        self.times.append(time.monotonic() - start)
        print(f"[{time.strftime('%H:%M:%S')}] {self.tool}, {self.input}, CPUs {self.cpus}: "
              f"{self.times[-1]:.2f} s", flush=True)

    def measure(self):
        command = [self.mesh if part == "MESH" else part for part in self.measure_command]
        self.measures = json.loads(subprocess.run(command, capture_output=True, text=True, check=True).stdout)


def cells_for(options, cores):
    cpus = CORES[cores]
    accuracy = [os.path.join(BUILD, "bench", "mesh_accuracy"), "MESH", "kitten"]
    cells = []
    for label, program in options.programs:
        cells.append(Cell(label, "cat 1,000,000", [program, options.cat, "-o", "MESH"], cpus, accuracy,
                          options.runs))
    cells.append(Cell("Open3D depth 8", "cat 1,000,000", ["/usr/bin/python3", "-c", OPEN3D_CAT, options.cat, "MESH"],
                      cpus, accuracy, options.runs))
    for name, scan, scan_options, towards in SCANS:
        path = os.path.join(options.scans, scan)
        coverage = [os.path.join(BUILD, "tests", "support", "mesh_coverage"), "MESH", path, *towards]
        runs = 1 if cores == 2 and scan.startswith("mobile") else options.runs
        for label, program in options.programs:
            cells.append(Cell(label, name, [program, path, *scan_options, "-o", "MESH"], cpus, coverage, runs))
        if scan.startswith("autzen"):
            for depth in (8, 9):
                cells.append(Cell(f"Open3D pipeline, depth {depth}", name,
                                  ["/usr/bin/python3", "-c", OPEN3D_SCAN, path, "MESH", str(depth)], cpus, coverage,
                                  options.runs))
    return cells


def row(cores, cell, first):
    m = cell.measures
    median = statistics.median(cell.times)
    ratio = f"{median / statistics.median(first.times):.2f}" if first is not None else ""
    if "points_near_mesh" in m:
        quality = (f"{100 * m['points_near_mesh']:.2f}% | {100 * m['area_facing_wrong']:.2f}% |  | ")
    else:
        quality = (f" |  | {1000 * m['mesh_to_shape_mean']:.3f} / {1000 * m['mesh_to_shape_p99']:.3f} | "
                   f"{1000 * m['shape_to_mesh_mean']:.3f} / {1000 * m['shape_to_mesh_p99']:.3f}")
    runs = ", ".join(f"{t:.1f}" for t in cell.times)
    loads = ", ".join(f"{x:.0f}" for x in cell.loads)
    return (f"| {cores} | {cell.input} | {cell.tool} | {runs} | {median:.2f} | {ratio} | {loads} | "
            f"{m.get('vertices', m.get('mesh_vertices', ''))} | {m.get('smallest_angle', 0):.2f} | {quality} |")


def main():
    options = arguments()
    options.programs = [tuple(p.split("=", 1)) for p in options.program]
    started, start_load = time.monotonic(), load()
    lines = []
    with tempfile.TemporaryDirectory(prefix="run_mesher-") as work:
        for cores in CORES:
            cells = cells_for(options, cores)
            for run in range(max(c.runs for c in cells)):
                for cell in cells:
                    if run < cell.runs:
                        cell.run(work)
            first_of = {}
            for cell in cells:
                cell.measure()
                first = first_of.setdefault(cell.input, cell)
                lines.append(row(cores, cell, first if cell.tool != first.tool else None))
    minutes = (time.monotonic() - started) / 60
    with open(options.results, "w") as out:
        out.write(f"# The mesher, build beside build, beside Open3D\n\n{datetime.date.today().isoformat()}. "
                  f"Made by `bench/run_mesher.py` with {', '.join(f'`{l}`' for l, _ in options.programs)}; "
                  f"{minutes:.0f} minutes; load average {start_load} at the start, {load()} at the end "
                  "(15 cores shared with other work: absolute times run high, ratios within a row group "
                  "hold better).\n\n")
        out.write("| cores | input | tool | runs (s) | median (s) | × the first build | load at each run | "
                  "vertices | smallest angle | points within 3 spacings | area facing wrong | "
                  "mesh→cat mean / p99 (‰ of the diagonal) | cat→mesh mean / p99 (‰) |\n"
                  "|---:|---|---|---|---:|---:|---|---:|---:|---:|---:|---|---|\n")
        out.write("\n".join(lines) + "\n")
    print(f"wrote {options.results}")


if __name__ == "__main__":
    main()
