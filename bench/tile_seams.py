"""Tiled against whole: meshes a synthetic terrain (2 x 2 tiles) and, where
../shared/scans is, the Autzen airborne tile (2 x 2), whole with surfrecon
and in tiles with python3 -m surfrecon.tiles at several buffers and worker
counts, and writes the seam figures to bench/results_tiles.md.

    build/venv/bin/python bench/tile_seams.py [TERRAIN_POINTS [TOWN_POINTS]]

With TOWN_POINTS, also a synthetic town of that many points (bench/town.py:
ground, box buildings, quarters of different density) in tiles of 200.

(after `make test` has installed the package in build/venv: the driver's
workers mesh through the installed module).
"""

import hashlib
import os
import subprocess
import sys
import time

import numpy as np
from scipy.spatial import cKDTree

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path[:0] = [BENCH]

from seam_figures import figures  # noqa: E402
from town import town, write_ply  # noqa: E402
import surfrecon  # noqa: E402

BINARY = os.environ.get("SURFRECON_BINARY", os.path.join(ROOT, "build", "surfrecon"))
WORK = os.path.join(ROOT, "build", "tile_bench")


def terrain(path, count, side=400.0, seed=3):
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0, side, count), rng.uniform(0, side, count)
    k1, k2, k3 = 2 * np.pi * 3 / side, 2 * np.pi * 2 / side, 2 * np.pi * 5 / side
    z = 6 * np.sin(k1 * x) * np.cos(k2 * y) + 3 * np.sin(k3 * (x + 2 * y))
    gx = 6 * k1 * np.cos(k1 * x) * np.cos(k2 * y) + 3 * k3 * np.cos(k3 * (x + 2 * y))
    gy = -6 * k2 * np.sin(k1 * x) * np.sin(k2 * y) + 6 * k3 * np.cos(k3 * (x + 2 * y))
    normal = np.stack([-gx, -gy, np.ones(count)], axis=1)
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\n"
                 f"element vertex {count}\n"
                 + "".join(f"property double {n}\n" for n in ("x", "y", "z", "nx", "ny", "nz"))
                 + "end_header\n").encode())
        f.write(np.c_[x, y, z, normal].astype("<f8").tobytes())


def coverage(mesh, scan):
    """The share of the scan's points within 3 spacings of the mesh, in
    percent, by build/tests/support/mesh_coverage."""
    import json
    said = subprocess.run([os.path.join(ROOT, "build", "tests", "support", "mesh_coverage"), mesh, scan],
                          capture_output=True, text=True, check=True).stdout
    return 100 * json.loads(said)["points_near_mesh"]


def timed(command, env=None):
    started = time.monotonic()
    run = subprocess.run(command, capture_output=True, text=True, env=env)
    if run.returncode:
        sys.exit(f"{' '.join(command)} failed: {run.stderr}")
    return time.monotonic() - started, run.stderr


def case(name, scan, tile, options, lines, buffers=(8, 30, 60), workers=(1, 2, 4), default_buffer=60):
    points = surfrecon.read_points(scan)[0]
    lo, hi = points[:, :2].min(axis=0), points[:, :2].max(axis=0)
    spacing = cKDTree(points).query(points, k=7)[0].mean(axis=1).mean()
    seams_x = [lo[0] + k * tile for k in range(1, 8) if lo[0] + k * tile < hi[0]]
    seams_y = [lo[1] + k * tile for k in range(1, 8) if lo[1] + k * tile < hi[1]]
    whole = os.path.join(WORK, f"{name}_whole.ply")
    seconds, _ = timed([BINARY, scan, "-o", whole, "-q", *options])
    env = dict(os.environ)
    rows = [("whole", "—", "—", seconds, dict(figures(whole, seams_x, seams_y, spacing, None, (lo, hi, 6 * spacing)),
                                              coverage=coverage(whole, scan)), "")]
    runs = [(b, default_buffer == b and 4 or 4) for b in buffers] + [(default_buffer, w) for w in workers if w != 4]
    digests = {}
    for buffer, count in runs:
        out = os.path.join(WORK, f"{name}_b{buffer}_w{count}.ply")
        seconds, said = timed([sys.executable, "-m", "surfrecon.tiles", scan, "-o", out, "--tile", repr(tile),
                               "--buffer", str(buffer), "--workers", str(count), "-v", *options], env)
        measured = dict(figures(out, seams_x, seams_y, spacing, whole, (lo, hi, 6 * spacing)),
                        coverage=coverage(out, scan))
        with open(out, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:12]
        if buffer == default_buffer:
            digests[count] = digest
        rows.append(("tiles", buffer, count, seconds, measured, digest))
    lines.append(f"\n### {name}: {len(points)} points, spacing {spacing:.4g}, "
                 f"{len(seams_x) + 1} x {len(seams_y) + 1} tiles of {tile:g}, options `{' '.join(options) or 'none'}`\n")
    lines.append("| run | buffer (spacings) | workers | seconds | vertices | faces | area | points covered (%) | boundary edges | "
                 "within 1 spacing of a seam | of those, 6+ spacings inside the data's edge | "
                 "edges with 3+ faces | distance to whole near seams, mean / p99 / max (spacings) | sha256 |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for run, buffer, count, seconds, m, digest in rows:
        distance = (f"{m['seam_distance_mean']:.3f} / {m['seam_distance_p99']:.3f} / {m['seam_distance_max']:.3f}"
                    if "seam_distance_mean" in m else "—")
        lines.append(f"| {run} | {buffer} | {count} | {seconds:.1f} | {m['vertices']} | {m['faces']} | {m['area']:.6g} | {m['coverage']:.2f} | "
                     f"{m['boundary_edges']} | {m['seam_boundary_edges']} | {m['inner_seam_boundary_edges']} | "
                     f"{m['edges_over_two_faces']} | {distance} | {digest} |")
    same = len(set(digests.values())) == 1
    lines.append(f"\nSame file for {', '.join(str(w) for w in sorted(digests))} workers: {'yes' if same else 'no'}.")
    print("\n".join(lines[-len(rows) - 4:]), flush=True)


def main():
    os.makedirs(WORK, exist_ok=True)
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
    lines = ["# Tiled against whole", "",
             f"bench/tile_seams.py on {len(os.sched_getaffinity(0))} processors; each tile on one processor."]
    scan = os.path.join(WORK, "terrain.ply")
    terrain(scan, count)
    case("terrain", scan, 200.0 + 1e-9, [], lines)
    if len(sys.argv) > 2:
        scan = os.path.join(WORK, "town.ply")
        write_ply(scan, town(int(sys.argv[2])))
        case("town", scan, 200.0, [], lines, buffers=(60,), workers=(1, 2, 4))
    autzen = os.path.join(ROOT, "..", "shared", "scans", "autzen_trim.ply")
    if os.path.exists(autzen):
        points = surfrecon.read_points(autzen)[0]
        extent = points[:, :2].max(axis=0) - points[:, :2].min(axis=0)
        case("autzen_trim", autzen, float(extent.max()) / 3 + 1e-6, ["--up", "--remove-outliers"], lines)
    with open(os.path.join(BENCH, "results_tiles.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
