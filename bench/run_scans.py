#!/usr/bin/python3
"""Runs surfrecon on the shared real scans as a user would, beside Open3D.

    bench/run_scans.py [--surfrecon PROGRAM] [--coverage TOOL] [--scans DIR]
                       [--results PATH] [--pictures DIR]

For each scan in DIR (default ../shared/scans from the project root) it runs
surfrecon plainly, then again with the option its error line names, up to
three runs, each option named once; Open3D runs its own pipeline on the same
file (estimate normals, orient them, screened Poisson, trim by density).
surfrecon runs on processors 0 and 1, Open3D on 2 and 3, side by side, so
that the whole bench stays within minutes. Each mesh is measured by
tests/support/mesh_coverage (points covered, area facing wrong, largest piece,
smallest angle), the table goes to bench/results_scans.md, and a picture of
the two meshes side by side to docs/scan-NAME.png (tests/support/render_mesh.py).
Uses Debian's python3-open3d, python3-numpy and python3-matplotlib.
"""
import argparse
import concurrent.futures
import datetime
import json
import os
import platform
import re
import subprocess
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SURFRECON_CORES = "0,1"
OPEN3D_CORES = "2,3"
RUNS = 3  # a user tries the plain run and then what the messages name
TIMEOUT = 900  # seconds for one run of either tool; beyond it the run counts as hung
# Open3D as its tutorials use it: depth 9, and the vertices whose density is
# in the lowest 5% dropped, which trims the sheets Poisson spans past the data.
OPEN3D_DEPTH = 9
OPEN3D_TRIM_QUANTILE = 0.05

# Which way each scan's surface should face, as mesh_coverage takes it, how
# an Open3D user orients its normals, the view of its picture, and, where
# the error line names several options, the one a scan of its kind takes.
# The bunny's range image was taken from +z: projected along z its points
# never hide one another (along x or y hundreds do), and its middle bulges
# towards +z.
SCANS = [
    dict(file="bunny_bun000.ply", what="laser range scan, one view",
         facing=["--towards-direction", "0,0,1"], facing_text="away from the scanner (+z)",
         kind_option="--estimate-normals", orient="tangent-plane", view=(-90, 80)),
    dict(file="kinect_milk.ply", what="depth-camera frame (cut)",
         facing=["--towards-point", "0,0,0"], facing_text="away from the camera at the origin",
         kind_option="--estimate-normals", orient="camera", view=(-90, -75)),
    dict(file="autzen_trim.ply", what="airborne LiDAR",
         facing=["--towards-direction", "0,0,1"], facing_text="down", kind_option="--up",
         orient="up", view=(-60, 40)),
    dict(file="lion_photogrammetry_normals.ply", what="photogrammetry, with normals",
         facing=["--along-normals"], facing_text="against the file's normals",
         orient="file", view=(-30, 25)),
    dict(file="room_laser_scan.ply", what="terrestrial laser scanner, one station at the origin",
         facing=["--towards-point", "0,0,0"], facing_text="away from the scanner at the origin",
         kind_option="--viewpoint", orient="camera", view=(-90, 80)),
    dict(file="sun3d_home_fragment.ply", what="depth frames fused into a room corner",
         facing=["--towards-point", "0,0,0"], facing_text="away from the first camera at the origin",
         kind_option="--inside", orient="camera", view=(-90, -75)),
    dict(file="mobile_lidar_1M.ply", what="mobile LiDAR, a street",
         facing=["--towards-direction", "0,0,1"], facing_text="down", kind_option="--up",
         orient="up", view=(-60, 40)),
]
ORIENTATION_TEXT = {
    "tangent-plane": "`orient_normals_consistent_tangent_plane(30)`",
    "camera": "`orient_normals_towards_camera_location([0, 0, 0])`",
    "up": "`orient_normals_to_align_with_direction([0, 0, 1])`",
    "file": "the file's own normals",
}

# Open3D's side, as one program: read, estimate and orient normals, Poisson,
# trim by density, write OFF.
OPEN3D_RUN = """
import sys, numpy as np, open3d as o3d
path, orient, depth, quantile, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
cloud = o3d.io.read_point_cloud(path)
if orient != "file":
    cloud.estimate_normals()
    if orient == "tangent-plane":
        cloud.orient_normals_consistent_tangent_plane(30)
    elif orient == "up":
        cloud.orient_normals_to_align_with_direction([0, 0, 1])
    elif orient == "camera":
        cloud.orient_normals_towards_camera_location([0, 0, 0])
mesh, density = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=depth)
density = np.asarray(density)
mesh.remove_vertices_by_mask(density < np.quantile(density, quantile))
o3d.io.write_triangle_mesh(out, mesh, write_ascii=True, write_vertex_normals=False,
                          write_vertex_colors=False)
"""

# The option an error line advises: "run with --X" or "try --X", with the
# value it gives, if any ("--viewpoint 0,0,0").
ADVICE = re.compile(r"(--[a-z][a-z-]*)(?:[ =]([-+0-9.eE,]*[0-9]))?")


def arguments():
    parser = argparse.ArgumentParser(description="surfrecon beside Open3D on the shared real scans.")
    parser.add_argument("--surfrecon", default=os.path.join(ROOT, "build", "surfrecon"),
                        help="the program to run (default: build/surfrecon)")
    parser.add_argument("--coverage", default=os.path.join(ROOT, "build", "tests", "support", "mesh_coverage"),
                        help="the measuring tool (default: build/tests/support/mesh_coverage)")
    parser.add_argument("--scans", default=os.path.join(ROOT, "..", "shared", "scans"),
                        help="the folder of scans (default: ../shared/scans)")
    parser.add_argument("--results", default=os.path.join(HERE, "results_scans.md"))
    parser.add_argument("--pictures", default=os.path.join(ROOT, "docs"),
                        help="where scan-NAME.png go (default: docs)")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "scans"),
                        help="where the meshes are kept, a folder per scan (default: build/scans)")
    return parser.parse_args()


OPTIONS = arguments()
OPTIONS.scans = os.path.normpath(os.path.abspath(OPTIONS.scans))


def progress(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def timed(command, cwd, cores):
    """Runs a command on `cores`; returns its status, wall seconds, peak RSS in MB, stderr and
    processor seconds (which other work on the same processors disturbs less than wall time)."""
    start = time.monotonic()
    child = subprocess.Popen(["taskset", "-c", cores, *command], cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    timer = threading.Timer(TIMEOUT, child.kill)
    timer.start()
    error = child.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(child.pid, 0)
    timer.cancel()
    child.stderr.close()
    seconds = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if seconds >= TIMEOUT:
        error += f"\n(killed after {TIMEOUT} s)"
    return code, seconds, usage.ru_maxrss / 1024, error, usage.ru_utime + usage.ru_stime


def advice(error, options, preferred=None):
    """The option the error line names for the scan's kind (`preferred`), or else the first it
    names, that the run does not have yet."""
    lines = [line for line in error.splitlines() if line.startswith("Error:")]
    named = [(option, value) for option, value in ADVICE.findall(lines[-1] if lines else "")
             if option not in options]
    named.sort(key=lambda advised: advised[0] != preferred)
    for option, value in named:
        return [option, value] if value else [option]
    return None


def measure(mesh, scan):
    result = subprocess.run([OPTIONS.coverage, mesh, os.path.join(OPTIONS.scans, scan["file"]),
                             *scan["facing"]], capture_output=True, text=True)
    return json.loads(result.stdout) if result.returncode == 0 else None


def surfrecon_as_a_user(scan, work):
    mesh = os.path.join(work, "surfrecon.off")
    options, runs = [], []
    while True:
        code, seconds, megabytes, error, processor = timed(
            [os.path.abspath(OPTIONS.surfrecon), os.path.join(OPTIONS.scans, scan["file"]),
             "-o", mesh, *options], work, SURFRECON_CORES)
        last = ([line for line in error.splitlines() if line.strip()] or [""])[-1]
        runs.append(dict(options=list(options), status=code, seconds=seconds, megabytes=megabytes,
                         message=last, processor=processor))
        progress(f"  surfrecon {' '.join(options) or '(plain)'}: status {code}, {seconds:.1f} s")
        if code == 0 or len(runs) == RUNS:
            break
        advised = advice(error, options, scan.get("kind_option"))
        if not advised:
            break
        options += advised
    return dict(runs=runs, mesh=mesh if runs[-1]["status"] == 0 else None)


def open3d_pipeline(scan, work):
    mesh = os.path.join(work, "open3d.off")
    code, seconds, megabytes, error, processor = timed(
        ["/usr/bin/python3", "-c", OPEN3D_RUN, os.path.join(OPTIONS.scans, scan["file"]),
         scan["orient"], str(OPEN3D_DEPTH), str(OPEN3D_TRIM_QUANTILE), mesh], work, OPEN3D_CORES)
    progress(f"  Open3D: status {code}, {seconds:.1f} s")
    last = ([line for line in error.splitlines() if line.strip()] or [""])[-1]
    return dict(runs=[dict(options=[], status=code, seconds=seconds, megabytes=megabytes,
                           message=last, processor=processor)],
                mesh=mesh if code == 0 else None)


def picture(scan, ours, theirs):
    """surfrecon's mesh beside Open3D's; a refusal leaves its panel with the refusal's line."""
    name = os.path.splitext(scan["file"])[0]
    path = os.path.join(OPTIONS.pictures, f"scan-{name}.png")
    if not theirs["mesh"]:
        return None
    title = "surfrecon"
    if not ours["mesh"]:
        title = textwrap.fill(title + ": " + shown(ours["runs"][-1]["message"], scan), 48)
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "render_mesh.py"),
                    ours["mesh"] or "-", path, *(str(v) for v in scan["view"]), "--title", title,
                    "--beside", theirs["mesh"], "--beside-title", "Open3D"], check=True)
    return path


def shown(message, scan):
    """A message with the scan's path cut to its file name."""
    return message.replace(os.path.join(OPTIONS.scans, scan["file"]), scan["file"])


def one_scan(scan):
    progress(scan["file"])
    work = os.path.join(OPTIONS.work, os.path.splitext(scan["file"])[0])
    os.makedirs(work, exist_ok=True)
    for stale in ("surfrecon.off", "open3d.off"):
        if os.path.exists(os.path.join(work, stale)):
            os.remove(os.path.join(work, stale))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        ours = pool.submit(surfrecon_as_a_user, scan, work)
        theirs = pool.submit(open3d_pipeline, scan, work)
        ours, theirs = ours.result(), theirs.result()
    for side in (ours, theirs):
        side["measures"] = measure(side["mesh"], scan) if side["mesh"] else None
    scan_picture = picture(scan, ours, theirs)
    return dict(scan=scan, surfrecon=ours, open3d=theirs, picture=scan_picture)


def percent(value):
    return f"{100 * value:.1f}%"


def row(scan, tool, side):
    last = side["runs"][-1]
    options = " ".join(last["options"])
    runs = f"{len(side['runs'])} run{'s' if len(side['runs']) > 1 else ''}"
    if last["status"] == 0:
        status = "meshed" + (f" at run {len(side['runs'])}" if tool == "surfrecon" else "")
        needed = f"`{options}`" if options else "none"
    else:
        status = f"refused (status {last['status']}) after {runs}"
        needed = "— (its line names no option the run lacks)" if len(side["runs"]) < RUNS else "—"
    if tool != "surfrecon":
        needed = "—"
    cells = [scan["file"], tool, status, needed, f"{last['seconds']:.1f}", f"{last['processor']:.1f}",
             f"{last['megabytes']:.0f}"]
    m = side["measures"]
    if m:
        angle = m["smallest_angle"]
        cells += [f"{m['vertices']:,}", f"{angle:.2f}" if angle >= 1 else f"{angle:.1g}",
                  percent(m["points_near_mesh"]),
                  percent(m["area_facing_wrong"]), percent(m["largest_piece_area"]),
                  f"{m['components']:,}", percent(m["area_near_points"])]
    else:
        cells += ["—"] * 7
    return "| " + " | ".join(cells) + " |"


def messages(results):
    lines = []
    for r in results:
        for run in r["surfrecon"]["runs"]:
            if run["status"] != 0:
                options = " ".join(run["options"]) or "(plain)"
                lines.append(f"- `{r['scan']['file']}` {options}: `{shown(run['message'], r['scan'])}` "
                             f"({run['seconds']:.1f} s)")
    return "\n".join(lines)


def write_results(results, seconds, load):
    scans = "\n".join(f"- `{s['file']}`, {s['what']}: wrong facing is {s['facing_text']}; Open3D's "
                      f"normals: {ORIENTATION_TEXT[s['orient']]}" for s in SCANS)
    text = f"""# surfrecon beside Open3D on the shared real scans

Written by `bench/run_scans.py` on {datetime.date.today()}, {platform.node()}, {os.cpu_count()} processors,
in {seconds / 60:.1f} minutes, with the machine's load average at {load[0]:.1f} when it began and
{os.getloadavg()[0]:.1f} when it ended (other work on processors 0 to 3 slows the wall times). surfrecon ({OPTIONS.surfrecon}) runs on processors {SURFRECON_CORES},
Open3D on {OPEN3D_CORES}, both at once. surfrecon is run as a user would: plainly, then with the
option its error line names added, up to {RUNS} runs; time and memory are of the last run.
Time is wall-clock; processor time is user and system time over both processors, which
other work sharing them disturbs less.
Open3D: `estimate_normals()` (30 neighbours), oriented as below,
`create_from_point_cloud_poisson(depth={OPEN3D_DEPTH})`, then the vertices below the
{OPEN3D_TRIM_QUANTILE:g} density quantile removed.

{scans}

Measured by `tests/support/mesh_coverage`: points covered is the share of the scan's points within 3 average
spacings (6 neighbours) of the mesh; area facing wrong is the share of the mesh's area whose facets face
the wrong way (above); largest piece is the share of the area in the largest edge-connected piece;
mesh on the data is the share of the area within 3 spacings of a point (the rest is surface the tool
made up).

| scan | tool | status | options needed | time (s) | processor time (s) | peak memory (MB) | vertices | smallest angle (°) | points covered | area facing wrong | largest piece | pieces | mesh on the data |
|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|
"""
    text += "\n".join(row(r["scan"], tool, r[key]) for r in results
                      for tool, key in (("surfrecon", "surfrecon"), ("Open3D", "open3d")))
    text += "\n\nsurfrecon's refusals on the way:\n\n" + (messages(results) or "none") + "\n"
    # The table of each sensor with its option and with none is
    # bench/scans_both_ways.py's, kept below.
    if os.path.exists(OPTIONS.results):
        kept = open(OPTIONS.results).read()
        heading = "## Each kind of sensor, with its option and with none"
        if heading in kept:
            text += "\n" + kept[kept.index(heading):]
    with open(OPTIONS.results, "w") as out:
        out.write(text)


def main():
    start, load = time.monotonic(), os.getloadavg()
    os.makedirs(OPTIONS.pictures, exist_ok=True)
    results = [one_scan(scan) for scan in SCANS
               if os.path.exists(os.path.join(OPTIONS.scans, scan["file"]))]
    write_results(results, time.monotonic() - start, load)
    progress(f"wrote {OPTIONS.results}")


if __name__ == "__main__":
    main()
