#!/usr/bin/python3
"""Renders a triangle mesh (OFF, COFF or PLY, as surfrecon writes them) to a
PNG, flat-shaded, for the bench's pictures of two meshes side by side and a
scan beside its mesh. One mesh alone is better drawn by `surfrecon view MESH
--png PICTURE.png`, as the page shows it.

    tests/support/render_mesh.py MESH PICTURE.png [AZIMUTH ELEVATION] [--points POINTS.xyz]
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


def read_off(text, path):
    """OFF, COFF or NOFF: the values after a vertex's x y z (colours, normals) are skipped."""
    lines = [line.split("#", 1)[0].split() for line in text.splitlines()]
    words = [w for w in lines if w]
    if not words or words[0][0] not in ("OFF", "COFF", "NOFF", "CNOFF"):
        raise SystemExit(f"{path}: not an OFF file")
    counts = words[0][1:] or words[1]
    rest = words[1:] if words[0][1:] else words[2:]
    nv, nf = int(counts[0]), int(counts[1])
    vertices = np.array([w[:3] for w in rest[:nv]], dtype=float).reshape(nv, 3)
    faces = [[int(i) for i in w[1:1 + int(w[0])]] for w in rest[nv:nv + nf]]
    return vertices, np.array(faces)


PLY_TYPES = {"char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2",
             "ushort": "u2", "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
             "float": "f4", "float32": "f4", "double": "f8", "float64": "f8"}


def read_ply(data, path):
    """PLY, ascii or binary of either byte order, with triangle faces."""
    end = data.find(b"end_header")
    if end < 0:
        raise SystemExit(f"{path}: not a PLY file")
    body = data.index(b"\n", end) + 1
    header = data[:body].decode("ascii", "replace").splitlines()
    form = next(line.split()[1] for line in header if line.startswith("format"))
    elements = []  # name, count, [(property, type)] or the face list's (count type, index type)
    for words in (line.split() for line in header):
        if words and words[0] == "element":
            elements.append((words[1], int(words[2]), []))
        elif words and words[0] == "property":
            elements[-1][2].append((words[-1], words[1:-1]))
    if form == "ascii":
        rows = iter(data[body:].decode("ascii").split("\n"))
        values = {}
        for name, count, properties in elements:
            values[name] = [next(rows).split() for _ in range(count)]
        vertices = np.array([row[:3] for row in values["vertex"]], dtype=float)
        return vertices, np.array([[int(i) for i in row[1:1 + int(row[0])]] for row in values["face"]])
    order = "<" if form == "binary_little_endian" else ">"
    at, vertices, faces = body, None, None
    for name, count, properties in elements:
        if properties and properties[0][1][0] == "list":
            counted, index = (PLY_TYPES[t] for t in properties[0][1][1:])
            dtype = np.dtype([("n", order + counted), ("v", order + index, 3)])
        else:
            dtype = np.dtype([(prop, order + PLY_TYPES[types[0]]) for prop, types in properties])
        table = np.frombuffer(data, dtype=dtype, count=count, offset=at)
        at += dtype.itemsize * count
        if name == "vertex":
            vertices = np.stack([table["x"], table["y"], table["z"]], axis=1).astype(float)
        elif name == "face":
            if not (table["n"] == 3).all():
                raise SystemExit(f"{path}: faces of other than three corners")
            faces = table["v"].astype(int)
    return vertices, faces


def read_mesh(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"ply"):
        return read_ply(data, path)
    return read_off(data.decode("utf-8", "replace"), path)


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
    beside = option(arguments, "--beside", read_mesh)
    beside_title = option(arguments, "--beside-title")
    mesh, picture = arguments[0], arguments[1]
    azimuth, elevation = (float(a) for a in arguments[2:4]) if len(arguments) > 3 else (-60, 20)
    vertices, faces = read_mesh(mesh) if mesh != "-" else (np.empty((0, 3)), np.empty((0, 3), int))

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
