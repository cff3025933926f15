"""Measures a mesh near the seams of a tile grid: the figures the tile
bench and the tile tests read (boundary edges near a seam, edges with more
than two faces or one direction twice, distance to another mesh)."""

import numpy as np
from scipy.spatial import cKDTree

PLY_TYPES = {"char": "i1", "uchar": "u1", "short": "i2", "ushort": "u2", "int": "i4", "uint": "u4",
             "float": "f4", "double": "f8", "int8": "i1", "uint8": "u1", "int16": "i2", "uint16": "u2",
             "int32": "i4", "uint32": "u4", "float32": "f4", "float64": "f8"}


def read_mesh(path, colours=False):
    """Vertices and triangles (and colours, or None, where asked) of a
    binary little-endian PLY mesh, as surfrecon writes it."""
    with open(path, "rb") as f:
        data = f.read()
    head, body = data.split(b"end_header\n", 1)
    elements = []
    for line in head.decode("ascii").splitlines():
        words = line.split()
        if words[:1] == ["element"]:
            elements.append((words[1], int(words[2]), []))
        elif words[:1] == ["property"]:
            elements[-1][2].append(words[1:])
    assert b"binary_little_endian" in head, path
    named = {name: (count, properties) for name, count, properties in elements}
    count, properties = named["vertex"]
    dtype = np.dtype([(p[1], "<" + PLY_TYPES[p[0]]) for p in properties])
    records = np.frombuffer(body, dtype=dtype, count=count)
    vertices = np.stack([records[c].astype(np.float64) for c in "xyz"], axis=1)
    face_count, face_properties = named.get("face", (0, [["list", "uchar", "int", "vertex_indices"]]))
    _, count_type, item_type, _ = face_properties[0]
    face_dtype = np.dtype([("n", "<" + PLY_TYPES[count_type]), ("v", "<" + PLY_TYPES[item_type], (3,))])
    faces = np.frombuffer(body, dtype=face_dtype, count=face_count, offset=count * dtype.itemsize)
    assert (faces["n"] == 3).all(), path
    faces = faces["v"].astype(np.int64)
    if not colours:
        return vertices, faces
    rgb = np.stack([records[c] for c in ("red", "green", "blue")], axis=1) if "red" in dtype.names else None
    return vertices, faces, rgb


def edges_of(faces):
    directed = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    undirected = np.sort(directed, axis=1)
    _, counts = np.unique(undirected, axis=0, return_counts=True)
    _, directed_counts = np.unique(directed, axis=0, return_counts=True)
    keys, inverse, per = np.unique(undirected, axis=0, return_inverse=True, return_counts=True)
    return directed, keys, per, int((counts > 2).sum()), int((directed_counts > 1).sum())


def near_seams(points, seams_x, seams_y, reach):
    near = np.zeros(len(points), dtype=bool)
    for x in seams_x:
        near |= np.abs(points[:, 0] - x) <= reach
    for y in seams_y:
        near |= np.abs(points[:, 1] - y) <= reach
    return near


def point_triangle_distance(p, a, b, c):
    # Ericson's closest point on a triangle, vectorised over rows.
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = (ab * ap).sum(1), (ac * ap).sum(1)
    bp = p - b
    d3, d4 = (ab * bp).sum(1), (ac * bp).sum(1)
    cp = p - c
    d5, d6 = (ab * cp).sum(1), (ac * cp).sum(1)
    va = d3 * d6 - d5 * d4
    vb = d5 * d2 - d1 * d6
    vc = d1 * d4 - d3 * d2
    denom = va + vb + vc
    with np.errstate(divide="ignore", invalid="ignore"):
        v = vb / denom
        w = vc / denom
        closest = a + ab * v[:, None] + ac * w[:, None]
        t_ab = d1 / (d1 - d3)
        t_ac = d2 / (d2 - d6)
        t_bc = (d4 - d3) / ((d4 - d3) + (d5 - d6))
    cases = [
        ((d1 <= 0) & (d2 <= 0), a),
        ((d3 >= 0) & (d4 <= d3), b),
        ((d6 >= 0) & (d5 <= d6), c),
        ((vc <= 0) & (d1 >= 0) & (d3 <= 0), a + ab * t_ab[:, None]),
        ((vb <= 0) & (d2 >= 0) & (d6 <= 0), a + ac * t_ac[:, None]),
        ((va <= 0) & ((d4 - d3) >= 0) & ((d5 - d6) >= 0), b + (c - b) * t_bc[:, None]),
    ]
    result = closest
    for mask, point in reversed(cases):
        result = np.where(mask[:, None], point, result)
    return np.linalg.norm(p - result, axis=1)


def distance_to_mesh(points, vertices, faces, candidates=24):
    """Each point's distance to the mesh, over the faces whose centres are
    nearest it (exact where the nearest face is among them)."""
    centres = vertices[faces].mean(axis=1)
    k = min(candidates, len(faces))
    _, near = cKDTree(centres).query(points, k=k)
    near = near.reshape(len(points), k)
    best = np.full(len(points), np.inf)
    for column in range(k):
        f = faces[near[:, column]]
        best = np.minimum(best, point_triangle_distance(points, vertices[f[:, 0]], vertices[f[:, 1]], vertices[f[:, 2]]))
    return best


def figures(path, seams_x, seams_y, spacing, other=None, away_from=None):
    """Figures of the mesh at `path` near the seams; `other` a mesh to
    measure the distance to; `away_from` (lo, hi) the data's extent in x
    and y, whose edge's boundary is left out of `inner_boundary`."""
    vertices, faces = read_mesh(path)
    directed, keys, per, crowded, twice = edges_of(faces)
    boundary = keys[per == 1]
    middles = vertices[boundary].mean(axis=1)
    near = near_seams(middles, seams_x, seams_y, spacing)
    corners = vertices[faces]
    result = {
        "area": float(np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]),
                                     axis=1).sum() / 2),
        "vertices": len(vertices),
        "faces": len(faces),
        "boundary_edges": int(len(boundary)),
        "seam_boundary_edges": int(near.sum()),
        "edges_over_two_faces": crowded,
        "edges_one_way_twice": twice,
    }
    if away_from is not None:
        lo, hi, margin = away_from
        inside = ((middles[:, 0] > lo[0] + margin) & (middles[:, 0] < hi[0] - margin) &
                  (middles[:, 1] > lo[1] + margin) & (middles[:, 1] < hi[1] - margin))
        result["inner_seam_boundary_edges"] = int((near & inside).sum())
    if other is not None:
        ov, of = read_mesh(other)
        band = near_seams(vertices, seams_x, seams_y, 3 * spacing)
        d = distance_to_mesh(vertices[band], ov, of) / spacing
        result["seam_distance_mean"] = float(d.mean()) if len(d) else 0.0
        result["seam_distance_max"] = float(d.max()) if len(d) else 0.0
        result["seam_distance_p99"] = float(np.percentile(d, 99)) if len(d) else 0.0
    return result
