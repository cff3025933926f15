#!/usr/bin/python3
"""Renders an OFF triangle mesh to a PNG, flat-shaded, for the README.

    tools/render_mesh.py MESH.off PICTURE.png [AZIMUTH ELEVATION] [--points POINTS.xyz]

With --points, the points are drawn on the left and the mesh on the right,
in the same view.

Uses Debian's python3-matplotlib and python3-numpy.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # noqa: E402


def read_off(path):
    with open(path) as f:
        words = [w for line in f for w in line.split("#", 1)[0].split()]
    if words[0] != "OFF":
        raise SystemExit(f"{path}: not an OFF file")
    nv, nf = int(words[1]), int(words[2])
    at = 4
    vertices = np.array(words[at:at + 3 * nv], dtype=float).reshape(nv, 3)
    at += 3 * nv
    faces = []
    for _ in range(nf):
        n = int(words[at])
        faces.append([int(w) for w in words[at + 1:at + 1 + n]])
        at += 1 + n
    return vertices, np.array(faces)


def shaded(vertices, faces, azimuth, elevation):
    triangles = vertices[faces]
    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    normals /= np.linalg.norm(normals, axis=1, keepdims=True) + 1e-300
    a, e = np.radians(azimuth), np.radians(elevation)
    eye = np.array([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)])
    light = eye + np.array([0.3, -0.3, 0.6])
    light /= np.linalg.norm(light)
    shade = 0.25 + 0.75 * np.clip(normals @ light, 0, 1)
    return Poly3DCollection(triangles, facecolors=np.outer(shade, [0.93, 0.62, 0.32]),
                            edgecolors=(0, 0, 0, 0.15), linewidths=0.2)


def framed(axes, vertices, azimuth, elevation, zoom):
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    centre, half = (low + high) / 2, (high - low).max() / 2
    for set_limits, c in zip((axes.set_xlim, axes.set_ylim, axes.set_zlim), centre):
        set_limits(c - half, c + half)
    axes.set_box_aspect((1, 1, 1), zoom=zoom)
    axes.view_init(elev=elevation, azim=azimuth)
    axes.set_axis_off()


def main():
    arguments = sys.argv[1:]
    points = None
    if "--points" in arguments:
        at = arguments.index("--points")
        points = np.loadtxt(arguments[at + 1], usecols=(0, 1, 2))
        del arguments[at:at + 2]
    mesh, picture = arguments[0], arguments[1]
    azimuth, elevation = (float(a) for a in arguments[2:4]) if len(arguments) > 3 else (-60, 20)
    vertices, faces = read_off(mesh)

    figure = plt.figure(figsize=(12 if points is not None else 6, 4.5), dpi=100)
    if points is not None:
        left = figure.add_subplot(1, 2, 1, projection="3d")
        left.scatter(points[:, 0], points[:, 1], points[:, 2], s=0.3, c="0.3", depthshade=False)
        framed(left, vertices, azimuth, elevation, 1.25)
    axes = figure.add_subplot(1, 2 if points is not None else 1, 2 if points is not None else 1,
                              projection="3d")
    axes.add_collection3d(shaded(vertices, faces, azimuth, elevation))
    framed(axes, vertices, azimuth, elevation, 1.25 if points is not None else 1.6)
    figure.subplots_adjust(0, 0, 1, 1)
    figure.savefig(picture, facecolor="white")


if __name__ == "__main__":
    main()
