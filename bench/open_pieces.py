#!/usr/bin/python3
"""Where an open street scan parts into pieces: a ground and a facade swept by
a spinning LiDAR from a car, ring after ring, drawn at random.

    bench/open_pieces.py [--program build/surfrecon] [--length 10] [--cores 4-9]

Writes the points (rings every 0.15 m along the street, each a Poisson draw
of angles; the far half of the street kept at half density), meshes them
with --up, and prints mesh_coverage's line and the spacing of the ground's
strip next to the facade beside the whole scan's average spacing.
Uses Debian's python3-numpy and python3-scipy.
"""
import argparse
import json
import os
import subprocess
import tempfile

import numpy as np
from scipy.spatial import cKDTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def street(length, seed=3):
    random = np.random.default_rng(seed)
    rings = []
    for x0 in np.arange(0, length, 0.15):
        angle = random.uniform(0, 2 * np.pi, 1400)
        dy, dz = np.cos(angle), np.sin(angle)
        to_ground = np.where(dz < 0, -2.0 / np.where(dz < 0, dz, -1), np.inf)
        to_facade = np.where(dy > 0, 8.0 / np.where(dy > 0, dy, 1), np.inf)
        t = np.minimum(to_ground, to_facade)
        y, z = 2 + t * dy, 2 + t * dz
        kept = np.isfinite(t) & (t < 25) & (z <= 8) & (y >= -6)
        kept &= random.uniform(0, 1, len(t)) < np.where(y > 5, 0.5, 1.0)
        n = kept.sum()
        rings.append(np.c_[np.full(n, x0 + random.normal(0, 0.01)), y[kept] + random.normal(0, 0.005, n),
                           z[kept] + random.normal(0, 0.005, n)])
    return np.vstack(rings)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "surfrecon"))
    parser.add_argument("--coverage", default=os.path.join(ROOT, "build", "tests", "support", "mesh_coverage"))
    parser.add_argument("--length", type=float, default=10)
    parser.add_argument("--cores", default="4-9")
    options = parser.parse_args()
    points = street(options.length)
    with tempfile.TemporaryDirectory() as work:
        scan, mesh = os.path.join(work, "street.xyz"), os.path.join(work, "street.ply")
        np.savetxt(scan, points, fmt="%.5f")
        subprocess.run(["taskset", "-c", options.cores, options.program, scan, "-o", mesh, "--up"], check=True)
        measured = json.loads(subprocess.run([options.coverage, mesh, scan, "--towards-direction", "0,0,1"],
                                             capture_output=True, text=True, check=True).stdout)
    distances, _ = cKDTree(points).query(points, 7)
    spacing = distances[:, 1:].mean(axis=1)
    strip = (points[:, 2] < 0.05) & (points[:, 1] > 9.5) & (points[:, 1] < 9.95)
    print(f"{len(points)} points; average spacing {spacing.mean():.4f}; the ground's strip next to the facade "
          f"{spacing[strip].mean():.4f}; largest piece {100 * measured['largest_piece_area']:.1f}% of the area, "
          f"{measured['components']} pieces, {100 * measured['points_near_mesh']:.1f}% of the points covered")


if __name__ == "__main__":
    main()
