#!/usr/bin/python3
"""Each shared real scan meshed with its kind's option and with none, by two builds side by side.

    bench/scans_both_ways.py --before OLD_PROGRAM [--after PROGRAM] [--cores 4,5]
                             [--scans DIR] [--results bench/results_scans.md]

A user of each kind of sensor runs the option the README's table names for
it, or no option at all (orientation picked from the data); either way,
where the refusal names --remove-outliers, the run is made again with it.
Each mesh is measured by tools/mesh_coverage against where that sensor
stood, and the table of both builds replaces the section "Each kind of
sensor, with its option and with none" of the results file (run_scans.py
writes the rest of it). The meshes are kept under build/scans-both/.
"""
import argparse
import datetime
import json
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEADING = "## Each kind of sensor, with its option and with none"

# The scan, its sensor as the README's table names it, the option for that
# row, and where the sensor stood, as mesh_coverage takes it. The bunny's
# range image was taken from +z, the kinect frame's and the room's sensor at
# the origin, the fragment's first camera at the origin (it moved a little
# over its frames); the street and the tile are seen from the sky; the
# lion's own normals are its reference. One surface was seen in each, so
# that the largest piece should hold most of the area.
SCANS = [
    ("bunny_bun000.ply", "turntable or handheld object scan, one view", ["--estimate-normals"],
     ["--towards-direction", "0,0,1"]),
    ("kinect_milk.ply", "depth camera, one frame", ["--viewpoint", "0,0,0"],
     ["--towards-point", "0,0,0"]),
    ("autzen_trim.ply", "airborne LiDAR", ["--up"], ["--towards-direction", "0,0,1"]),
    ("lion_photogrammetry_normals.ply", "photogrammetry (normals in the file)", [],
     ["--along-normals"]),
    ("room_laser_scan.ply", "terrestrial station", ["--viewpoint", "0,0,0"],
     ["--towards-point", "0,0,0"]),
    ("sun3d_home_fragment.ply", "fused indoor walk-through", ["--inside"],
     ["--towards-point", "0,0,0"]),
    ("mobile_lidar_1M.ply", "mobile LiDAR (a street from a car)", ["--up"],
     ["--towards-direction", "0,0,1"]),
]


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the program before the change")
    parser.add_argument("--after", default=os.path.join(ROOT, "build", "surfrecon"))
    parser.add_argument("--coverage", default=os.path.join(ROOT, "build", "tests", "support", "mesh_coverage"))
    parser.add_argument("--scans", default=os.path.join(ROOT, "..", "shared", "scans"))
    parser.add_argument("--results", default=os.path.join(HERE, "results_scans.md"))
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "scans-both"))
    parser.add_argument("--cores", default="4,5")
    parser.add_argument("--only", help="one scan's file name, for a quick look")
    parser.add_argument("--builds", default="before,after",
                        help="the builds to run now; the others' outcomes are read from the work folder")
    return parser.parse_args()


def run(program, scan, options, mesh, cores):
    """The run as a user makes it: once, then with --remove-outliers if the refusal names it."""
    tried = list(options)
    while True:
        start = time.monotonic()
        result = subprocess.run(["taskset", "-c", cores, program, scan, "-o", mesh, "--verbose", *tried],
                                capture_output=True, text=True)
        seconds = time.monotonic() - start
        errors = [line for line in result.stderr.splitlines() if line.startswith("Error:")]
        if result.returncode != 0 and "--remove-outliers" not in tried and errors and \
                "--remove-outliers" in errors[-1]:
            tried.append("--remove-outliers")
            continue
        rule = [line for line in result.stderr.splitlines() if "estimating normals" in line]
        return dict(status=result.returncode, options=tried, seconds=seconds,
                    message=(errors or [""])[-1], rule=(rule or [""])[-1].strip())


def measure(coverage, mesh, scan, facing):
    result = subprocess.run([coverage, mesh, scan, *facing], capture_output=True, text=True)
    return json.loads(result.stdout) if result.returncode == 0 else None


def cells(outcome):
    if outcome["status"] != 0:
        return ["refused", "—", "—", "—"]
    m = outcome["measures"]
    return [f"{100 * m['points_near_mesh']:.1f}%", f"{100 * m['area_facing_wrong']:.1f}%",
            f"{100 * m['largest_piece_area']:.1f}%", f"{m['components']:,}"]


def table(results):
    lines = ["| scan | sensor | way | options run | build | status | points covered | area facing wrong"
             " | largest piece | pieces | time (s) |",
             "|---|---|---|---|---|---|---:|---:|---:|---:|---:|"]
    for r in results:
        for build in ("before", "after"):
            o = r[build]
            lines.append("| " + " | ".join([r["file"], r["sensor"], r["way"], "`" + " ".join(o["options"]) + "`"
                                            if o["options"] else "none", build,
                                            str(o["status"]), *cells(o), f"{o['seconds']:.1f}"]) + " |")
    return "\n".join(lines)


def write(path, results, options, load, seconds):
    text = open(path).read() if os.path.exists(path) else ""
    if HEADING in text:
        text = text[:text.index(HEADING)].rstrip() + "\n\n"
    rules = "\n".join(f"- `{r['file']}` {r['way']}, after: {r['after']['rule'] or r['after']['message']}"
                      for r in results)
    text += f"""{HEADING}

Written by `bench/scans_both_ways.py` on {datetime.date.today()}, on processors {options.cores}, the
machine's load average {load:.1f} at the start, in {seconds / 60:.1f} minutes. Before: `{options.before}`;
after: `{options.after}`. Each scan is run with the option the README's table of sensors names
for it, and with none (orientation picked from the data); `--remove-outliers` is added where the
refusal names it. Measured by `tools/mesh_coverage` as above, facing against where the sensor
stood: the bunny's scanner along +z, the milk frame's, the room's and the fragment's first camera
at the origin, the sky for the tile and the street, the file's normals for the lion.

{table(results)}

What `--verbose` said of the orientation (after):

{rules}
"""
    with open(path, "w") as out:
        out.write(text)


def main():
    options = arguments()
    load, start = os.getloadavg()[0], time.monotonic()
    os.makedirs(options.work, exist_ok=True)
    results = []
    for name, sensor, kind_option, facing in SCANS:
        if options.only and name != options.only:
            continue
        scan = os.path.join(options.scans, name)
        if not os.path.exists(scan):
            continue
        for way, given in (("its option", kind_option), ("no option", [])):
            if way == "no option" and not kind_option:
                continue
            r = dict(file=name, sensor=sensor, way=way)
            for build, program in (("before", options.before), ("after", options.after)):
                mesh = os.path.join(options.work, f"{os.path.splitext(name)[0]}-{way[:2]}-{build}.ply")
                kept = mesh + ".json"
                if build not in options.builds.split(","):
                    if os.path.exists(kept):
                        r[build] = json.load(open(kept))
                    continue
                outcome = run(program, scan, given, mesh, options.cores)
                outcome["measures"] = measure(options.coverage, mesh, scan, facing) \
                    if outcome["status"] == 0 else None
                if outcome["status"] == 0 and outcome["measures"] is None:
                    outcome["status"] = "unmeasured"
                json.dump(outcome, open(kept, "w"))
                r[build] = outcome
                print(name, way, build, outcome["status"], cells(outcome), f"{outcome['seconds']:.1f}s",
                      flush=True)
            if "before" in r and "after" in r:
                results.append(r)
    with open(os.path.join(options.work, "results.json"), "w") as out:
        json.dump(results, out, indent=1)
    if results and not options.only:
        write(options.results, results, options, load, time.monotonic() - start)


if __name__ == "__main__":
    main()
