#!/usr/bin/python3
"""Renders an OFF triangle mesh to a PNG, flat-shaded, for the README.

    tools/render_mesh.py MESH.off PICTURE.png [AZIMUTH ELEVATION] [--points POINTS.xyz]
                         [--title TEXT] [--beside OTHER.off [--beside-title TEXT]]

With --points, the points are drawn on the left and the mesh on the right,
in the same view. With --beside, a second mesh (another tool's, of the same
scan) is drawn on the right, in the same view and frame, both at their true
proportions; MESH may then be "-" for a tool that made none (its panel holds
only its title). Facets turned away from the viewer are drawn dark.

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
    # Outlines help on a few thousand facets; on more they turn the picture black.
    triangles = vertices[faces]
    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    normals /= np.linalg.norm(normals, axis=1, keepdims=True) + 1e-300
    a, e = np.radians(azimuth), np.radians(elevation)
    eye = np.array([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)])
    light = eye + np.array([0.3, -0.3, 0.6])
    light /= np.linalg.norm(light)
    shade = 0.25 + 0.75 * np.clip(normals @ light, 0, 1)
    return Poly3DCollection(triangles, facecolors=np.outer(shade, [0.93, 0.62, 0.32]),
                            edgecolors=(0, 0, 0, 0.15), linewidths=0.2 if len(faces) < 20_000 else 0)


def framed(axes, vertices, azimuth, elevation, zoom):
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    framed_on(axes, low, high, azimuth, elevation, zoom)


def framed_on(axes, low, high, azimuth, elevation, zoom, true_proportions=False):
    centre, half = (low + high) / 2, (high - low).max() / 2
    if true_proportions:
        # A flat scan (a tile of terrain) in a cube would fill a sliver of it.
        half = np.maximum((high - low) / 2, half / 20)
    else:
        half = np.full(3, half)
    for set_limits, c, h in zip((axes.set_xlim, axes.set_ylim, axes.set_zlim), centre, half):
        set_limits(c - h, c + h)
    axes.set_box_aspect(tuple(half / half.max()), zoom=zoom)
    axes.view_init(elev=elevation, azim=azimuth)
    axes.set_axis_off()


def saved_small(figure, picture):
    """Saves the figure as a PNG of 256 colours: a third of the bytes, for a README."""
    from io import BytesIO

    from PIL import Image

    rendered = BytesIO()
    figure.savefig(rendered, facecolor="white")
    Image.open(rendered).convert("RGB").quantize(256).save(picture, optimize=True)


def option(arguments, name, read=str):
    """Removes `name VALUE` from the arguments; returns the value, or None."""
    if name not in arguments:
        return None
    at = arguments.index(name)
    value = read(arguments[at + 1])
    del arguments[at:at + 2]
    return value


def main():
    arguments = sys.argv[1:]
    points = option(arguments, "--points", lambda path: np.loadtxt(path, usecols=(0, 1, 2)))
    title = option(arguments, "--title")
    beside = option(arguments, "--beside", read_off)
    beside_title = option(arguments, "--beside-title")
    mesh, picture = arguments[0], arguments[1]
    azimuth, elevation = (float(a) for a in arguments[2:4]) if len(arguments) > 3 else (-60, 20)
    vertices, faces = read_off(mesh) if mesh != "-" else (np.empty((0, 3)), np.empty((0, 3), int))

    if beside is not None:
        # Both meshes in one frame, so that what one tool adds beyond the data shows.
        corners = np.vstack([vertices, beside[0]])
        low, high = corners.min(axis=0), corners.max(axis=0)
        figure = plt.figure(figsize=(9, 4), dpi=80)
        for at, (shape, text) in enumerate((((vertices, faces), title), (beside, beside_title))):
            axes = figure.add_subplot(1, 2, at + 1, projection="3d")
            if len(shape[1]):
                axes.add_collection3d(shaded(shape[0], shape[1], azimuth, elevation))
            framed_on(axes, low, high, azimuth, elevation, 1.15, true_proportions=True)
            if text:
                axes.set_title(text, y=0.95, fontsize=10, wrap=True)
        figure.subplots_adjust(0, 0, 1, 1, wspace=0)
        saved_small(figure, picture)
        return

    figure = plt.figure(figsize=(12 if points is not None else 6, 4.5), dpi=100)
    if points is not None:
        left = figure.add_subplot(1, 2, 1, projection="3d")
        left.scatter(points[:, 0], points[:, 1], points[:, 2], s=0.3, c="0.3", depthshade=False)
        framed(left, vertices, azimuth, elevation, 1.25)
    axes = figure.add_subplot(1, 2 if points is not None else 1, 2 if points is not None else 1,
                              projection="3d")
    axes.add_collection3d(shaded(vertices, faces, azimuth, elevation))
    framed(axes, vertices, azimuth, elevation, 1.25 if points is not None else 1.6)
    if title:
        axes.set_title(title)
    figure.subplots_adjust(0, 0, 1, 1)
    figure.savefig(picture, facecolor="white")


if __name__ == "__main__":
    main()
