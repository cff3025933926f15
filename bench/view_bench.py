#!/usr/bin/python3
"""Measures the viewer's page on a mesh of a million facets: its size against
the binary PLY's, the time headless chromium takes from opening it to its
first frame, and the frames a second it draws while the view orbits, by the
page's own counter, in the browser surfrecon view --png runs. Writes
bench/results_view.md.

    /usr/bin/python3 bench/view_bench.py [BUILD]     (after make build)

The mesh is a torus of 1000 by 500 quads, each cut in two, with a colour on
each vertex, written as surfrecon writes binary PLY (double coordinates,
uchar colours, int lists): the mesher would take minutes to make one.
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

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 5
ORBIT_SECONDS = 5


def torus_ply(path, around=1000, across=500):
    u = np.linspace(0, 2 * np.pi, around, endpoint=False)
    v = np.linspace(0, 2 * np.pi, across, endpoint=False)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    big, small = 1.0, 0.35
    x = (big + small * np.cos(vv)) * np.cos(uu)
    y = (big + small * np.cos(vv)) * np.sin(uu)
    z = small * np.sin(vv)
    vertices = np.zeros(around * across, dtype=[("x", "<f8"), ("y", "<f8"), ("z", "<f8"),
                                                ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    vertices["x"], vertices["y"], vertices["z"] = x.ravel(), y.ravel(), z.ravel()
    vertices["red"] = (127 + 127 * np.cos(uu)).ravel()
    vertices["green"] = (127 + 127 * np.sin(vv)).ravel()
    vertices["blue"] = 160
    i, j = np.meshgrid(np.arange(around), np.arange(across), indexing="ij")
    a = i * across + j
    b = ((i + 1) % around) * across + j
    c = ((i + 1) % around) * across + (j + 1) % across
    d = i * across + (j + 1) % across
    triangles = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    faces = np.zeros(len(triangles), dtype=[("n", "u1"), ("v", "<i4", 3)])
    faces["n"] = 3
    faces["v"] = triangles
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty double x\n"
                 "property double y\nproperty double z\nproperty uchar red\nproperty uchar green\n"
                 "property uchar blue\nelement face %d\nproperty list uchar int vertex_indices\n"
                 "end_header\n" % (len(vertices), len(faces))).encode())
        f.write(vertices.tobytes())
        f.write(faces.tobytes())
    return len(faces)


def main():
    load = os.getloadavg()[0]
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    surfrecon = os.path.join(build, "surfrecon")
    chromium = shutil.which("chromium")
    work = tempfile.mkdtemp(prefix="surfrecon-view-bench-")
    try:
        mesh = os.path.join(work, "torus.ply")
        facets = torus_ply(mesh)
        page = os.path.join(work, "torus.html")
        subprocess.run([surfrecon, "view", mesh, "-o", page], check=True)
        ply_size, page_size = os.path.getsize(mesh), os.path.getsize(page)
        runs = []
        for _ in range(RUNS):
            out = subprocess.run(["node", os.path.join(build, "viewer", "render.js"), chromium, page,
                                  os.path.join(work, "torus.png"), "1200", "800", "--measure", str(ORBIT_SECONDS)],
                                 check=True, capture_output=True, text=True).stdout
            runs.append(json.loads(out))
            print(runs[-1], flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    version = subprocess.run([chromium, "--version"], capture_output=True, text=True).stdout.strip()
    opened = [r["first_frame_ms"] / 1000 for r in runs]
    fps = [r["orbit_fps"] for r in runs]
    lines = [
        "# The viewer's page on a million facets",
        "",
        f"Measured by `bench/view_bench.py` on {datetime.date.today()}, {os.cpu_count()} processors "
        f"({platform.processor() or platform.machine()}, load average {load:.0f} at the start), no GPU: {version}, headless, WebGL through "
        "SwiftShader, as `surfrecon view --png` runs it; a 1200 by 800 view. The mesh: a torus of "
        f"{facets:,} facets and {facets // 2:,} vertices with colours, as binary PLY.",
        "",
        "| measure | value |",
        "|---|---:|",
        f"| binary PLY | {ply_size / 1e6:.1f} MB |",
        f"| page | {page_size / 1e6:.1f} MB ({page_size / ply_size:.2f} of the PLY) |",
        f"| opening to the first frame, {RUNS} runs | {min(opened):.2f}–{max(opened):.2f} s "
        f"(median {statistics.median(opened):.2f}) |",
        f"| frames a second while orbiting (on the coarse copy), {ORBIT_SECONDS} s each, {RUNS} runs | "
        f"{min(fps):.0f}–{max(fps):.0f} (median {statistics.median(fps):.0f}) |",
        "",
    ]
    with open(os.path.join(ROOT, "bench", "results_view.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
