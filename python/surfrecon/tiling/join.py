"""Joining the tiles' meshes: each is cut on its tile's seam planes (in its
worker), and along each seam the two cuts, which lie on the same plane, are
welded where they coincide and zipped together by a strip of triangles in
the plane elsewhere."""

import math

import numpy as np

# Cut vertices this close to a seam plane (in spacings) are moved onto it, so
# that the cut leaves no sliver whose short side is rounding noise.
SNAP = 1e-4

# Cut ends closer than this (in spacings) are one vertex.
WELD = 1e-3

# Where one tile's mesh runs across the seam and the other's has a hole
# beside it, the cut is zipped to the hole's edge up to this far from the
# plane (in spacings): both sides then end alike.
HOLE_REACH = 4.0


def clip(vertices, faces, colors, axis, plane, side, snap):
    """The part of the mesh on `side` (+1: coordinate >= plane, -1: <=) of
    the plane, triangles split exactly at it: new vertices lie on the plane
    to the bit, one for each edge cut, so that neighbours share it; their
    colours (where `colors` is not None) are those of the edge's ends,
    mixed as their positions are."""
    vertices = vertices.copy()
    d = side * (vertices[:, axis] - plane)
    near = np.abs(d) < snap
    vertices[near, axis] = plane
    d[near] = 0
    out = d < 0
    outside = out[faces].sum(axis=1)
    kept = [faces[outside == 0]]
    new_points, extra, extra_colors = {}, [], []

    def cut(inner, outer):
        # Where edge inner-outer meets the plane; the inner end itself when it
        # lies on it.
        if d[inner] == 0:
            return inner
        key = (inner, outer)
        if key not in new_points:
            t = d[inner] / (d[inner] - d[outer])
            p = vertices[inner] + t * (vertices[outer] - vertices[inner])
            p[axis] = plane
            new_points[key] = len(vertices) + len(extra)
            extra.append(p)
            if colors is not None:
                mixed = colors[inner] + t * (colors[outer].astype(np.float64) - colors[inner])
                extra_colors.append(np.clip(np.rint(mixed), 0, 255))
        return new_points[key]

    result = []
    crossing = (outside == 1) | (outside == 2)
    for face, n in zip(faces[crossing], outside[crossing]):
        a, b, c = (int(v) for v in face)
        # Rotate so that the lone vertex (outside for one, inside for two) comes first.
        lone = [out[a], out[b], out[c]].index(n == 1)
        a, b, c = [(a, b, c), (b, c, a), (c, a, b)][lone]
        if n == 1:
            ab, ac = cut(b, a), cut(c, a)
            result += [(ab, b, c), (ab, c, ac)]
        else:
            result.append((a, cut(a, b), cut(a, c)))
    if result:
        kept.append(np.array(result, dtype=np.int64))
    faces = np.concatenate(kept)
    faces = faces[(faces[:, 0] != faces[:, 1]) & (faces[:, 1] != faces[:, 2]) & (faces[:, 0] != faces[:, 2])]
    if extra:
        vertices = np.concatenate([vertices, np.array(extra)])
        if colors is not None:
            colors = np.concatenate([colors, np.array(extra_colors, dtype=np.uint8)])
    used = np.unique(faces)
    renumber = np.full(len(vertices), -1, dtype=np.int64)
    renumber[used] = np.arange(len(used))
    return vertices[used], renumber[faces], (None if colors is None else colors[used])


def cut_to_tile(vertices, faces, colors, bounds, spacing):
    """A tile's mesh cut to its own rectangle (x0, x1, y0, y1; infinite
    sides are not cut): what it contributes to the joined mesh."""
    lo_x, hi_x, lo_y, hi_y = bounds
    for axis, plane, side in ((0, lo_x, 1), (0, hi_x, -1), (1, lo_y, 1), (1, hi_y, -1)):
        if math.isfinite(plane) and len(faces):
            vertices, faces, colors = clip(vertices, faces, colors, axis, plane, side, SNAP * spacing)
    return vertices, faces, colors


def boundary_half_edges(faces):
    """The directed edges of the faces whose reverse no face has."""
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    if not len(edges):
        return edges
    n = int(edges.max()) + 1
    forward = edges[:, 0] * n + edges[:, 1]
    backward = edges[:, 1] * n + edges[:, 0]
    return edges[~np.isin(forward, backward)]


def seam_chains(vertices, half_edges, axis, plane, reach):
    """The boundary by one plane as chains of vertex indices, each in the
    direction of its mesh's boundary half-edges: the cut on the plane, and
    on from it where the boundary runs within `reach` of the plane (a hole
    of this tile's mesh beside the seam, where the other's runs on)."""
    near = np.abs(vertices[:, axis] - plane) <= reach
    edges = half_edges[near[half_edges[:, 0]] & near[half_edges[:, 1]]]
    following = {}
    for a, b in edges:
        following.setdefault(int(a), int(b))
    ends = set(following.values())
    chains, seen = [], set()
    starts = [a for a in following if a not in ends] + sorted(following)
    for start in starts:
        if start in seen:
            continue
        chain = [start]
        seen.add(start)
        while chain[-1] in following and following[chain[-1]] not in seen:
            chain.append(following[chain[-1]])
            seen.add(chain[-1])
        if chain[-1] in following and following[chain[-1]] == start:
            chain.append(start)  # a loop: closed on its first vertex
        if len(chain) > 1:
            chains.append(chain)
    return chains


def off_other_cuts(points, half_edges, bounds, axis, plane, reach):
    """The half-edges that lie on none of the tile's cuts across the other
    axis (those are zipped on their own seams), and that lie on this seam's
    plane wherever they come within `reach` of those cuts: by a corner, a
    hole's edge is left to the corner's weld."""
    keep = np.ones(len(half_edges), dtype=bool)
    other = 1 - axis
    on = points[:, axis] == plane
    on_this = on[half_edges[:, 0]] & on[half_edges[:, 1]]
    for cut in bounds[2 * other:2 * other + 2]:
        if math.isfinite(cut):
            by = np.abs(points[:, other] - cut) <= reach
            keep &= ~(by[half_edges[:, 0]] | by[half_edges[:, 1]]) | on_this
            on_cut = points[:, other] == cut
            keep &= ~(on_cut[half_edges[:, 0]] & on_cut[half_edges[:, 1]])
    return half_edges[keep]


def shared_stretch(points, p, q):
    """The stretch chains p and q (walked the same way along the seam) have
    in common: p[i..m] beside q[j..n]. Where one chain runs on past the
    other's end (a hole in one tile's mesh, or the data's edge), that
    stretch is left as it is rather than fanned over."""
    def nearest(chain, point):
        distances = np.linalg.norm(points[chain] - points[point], axis=1)
        return int(np.argmin(distances)), float(distances.min())

    # The chain whose end lies farther from the other runs on past it.
    (jq, from_p), (ip, from_q) = nearest(q, p[0]), nearest(p, q[0])
    i, j = (0, jq) if from_p <= from_q else (ip, 0)
    (je, from_p), (ie, from_q) = nearest(q, p[-1]), nearest(p, q[-1])
    m, n = (len(p) - 1, max(je, j)) if from_p <= from_q else (max(ie, i), len(q) - 1)
    return i, m, j, n


def zipper(points, p, q, weld):
    """Triangles of the strip between chains p and q, walked together: p in
    its mesh's boundary direction, q against its own, both the same way
    along the seam. Pairs closer than `weld` are returned to be merged."""
    i, m, j, n = shared_stretch(points, p, q)
    triangles, welds = [], []

    def length(a, b):
        return float(np.linalg.norm(points[a] - points[b]))

    while True:
        if length(p[i], q[j]) < weld:
            welds.append((p[i], q[j]))
        if i == m and j == n:
            break
        if j == n or (i < m and length(p[i + 1], q[j]) <= length(p[i], q[j + 1])):
            triangles.append((p[i + 1], p[i], q[j]))
            i += 1
        else:
            triangles.append((q[j], q[j + 1], p[i]))
            j += 1
    return triangles, welds


def pair_chains(points, low, high, limit, on):
    """Stretches of chains of the two sides of a seam that are the same cut,
    matched by the ends of the stretch they share: each chain of `high` is
    taken against its direction. A hole that one tile's mesh has on the seam
    breaks its cut in two while the other's runs on past it: each piece is
    zipped to its own stretch of the other's, so that the hole is left open
    and not the whole seam. No stretch of a chain is zipped twice. A stretch
    mostly off the plane (`on` marks the vertices on it) is zipped only to
    the other side's cut, the two running the same way: two holes beside the
    seam are the data's, and stay open."""
    costs = []
    for a, p in enumerate(low):
        for b, q in enumerate(high):
            q = q[::-1]
            i, m, j, n = shared_stretch(points, p, q)
            if i == m and j == n or max(on[p[i:m + 1]].mean(), on[q[j:n + 1]].mean()) < 0.5:
                continue
            if np.dot(points[p[m]] - points[p[i]], points[q[n]] - points[q[j]]) <= 0:
                continue
            cost = (np.linalg.norm(points[p[i]] - points[q[j]]) +
                    np.linalg.norm(points[p[m]] - points[q[n]]))
            if cost < limit:
                costs.append((cost, a, b, i, m, j, n))
    pairs, taken_a, taken_b = [], {}, {}

    def free(taken, chain, first, last):
        return all(last <= f or first >= l for f, l in taken.get(chain, ()))

    for cost, a, b, i, m, j, n in sorted(costs):
        if free(taken_a, a, i, m) and free(taken_b, b, j, n):
            taken_a.setdefault(a, []).append((i, m))
            taken_b.setdefault(b, []).append((j, n))
            pairs.append((low[a], high[b][::-1]))
    return pairs


class Welds:
    def __init__(self, n):
        self.parent = np.arange(n)

    def find(self, a):
        root = a
        while self.parent[root] != root:
            root = self.parent[root]
        while self.parent[a] != root:
            self.parent[a], a = root, self.parent[a]
        return root

    def join(self, a, b):
        a, b = self.find(a), self.find(b)
        if a != b:
            self.parent[max(a, b)] = min(a, b)



    def roots(self):
        """Each vertex's weld, as one array: pointer jumping, not a walk a vertex."""
        root = self.parent.copy()
        while True:
            jumped = root[root]
            if (jumped == root).all():
                return root
            root = jumped


def join_tiles(grid, cut, spacing, radius):
    """One mesh (vertices, faces, colours or None) from the tiles' meshes
    cut to their tiles ({tile: (vertices, faces, colors)}), the sides of
    each seam joined."""
    weld = WELD * spacing
    offsets, all_vertices, all_faces, all_colors, start = {}, [], [], [], 0
    coloured = all(cut[t][2] is not None for t in cut) and bool(cut)
    for tile in sorted(cut):
        offsets[tile] = start
        all_vertices.append(cut[tile][0])
        all_faces.append(cut[tile][1] + start)
        if coloured:
            all_colors.append(cut[tile][2])
        start += len(cut[tile][0])
    points = np.concatenate(all_vertices) if all_vertices else np.zeros((0, 3))
    welds = Welds(len(points))
    strips = []
    half_edges = {t: boundary_half_edges(cut[t][1]) + offsets[t] for t in cut}

    for tile in sorted(cut):
        i, j = tile
        for neighbour, axis in (((i + 1, j), 0), ((i, j + 1), 1)):
            if neighbour not in cut:
                continue
            plane = grid.bounds(*tile)[1] if axis == 0 else grid.bounds(*tile)[3]
            reach = HOLE_REACH * spacing
            low, high = (seam_chains(points, off_other_cuts(points, half_edges[t], grid.bounds(*t), axis, plane,
                                                            reach), axis, plane, reach) for t in (tile, neighbour))
            on = points[:, axis] == plane
            for p, q in pair_chains(points, low, high, 4 * radius * spacing, on):
                triangles, pairs = zipper(points, p, q, weld)
                strips += triangles
                for a, b in pairs:
                    welds.join(a, b)
    weld_corners(grid, points, welds, radius * spacing)

    roots = welds.roots()
    faces = roots[np.concatenate(all_faces)] if all_faces else np.zeros((0, 3), dtype=np.int64)
    if strips:
        faces = np.concatenate([faces, fitting_strips(faces, roots[np.array(strips, dtype=np.int64)])])
    faces = faces[(faces[:, 0] != faces[:, 1]) & (faces[:, 1] != faces[:, 2]) & (faces[:, 0] != faces[:, 2])]
    used = np.unique(faces)
    renumber = np.full(len(points), -1, dtype=np.int64)
    renumber[used] = np.arange(len(used))
    colors = np.concatenate(all_colors)[used] if coloured else None
    return points[used], renumber[faces], colors


def fitting_strips(faces, strips):
    """The strips' triangles that keep the mesh a surface, in order: none
    gives an edge a third face or runs an edge the way a face already does
    (a zip that met a fold of a tile's mesh leaves that stretch open)."""
    strips = strips[(strips[:, 0] != strips[:, 1]) & (strips[:, 1] != strips[:, 2]) & (strips[:, 0] != strips[:, 2])]
    near = np.zeros(int(max(faces.max(initial=0), strips.max(initial=0))) + 1, dtype=bool)
    near[strips.ravel()] = True
    directed, undirected = set(), {}
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    for a, b in edges[near[edges[:, 0]] & near[edges[:, 1]]].tolist():
        directed.add((a, b))
        undirected[min(a, b), max(a, b)] = undirected.get((min(a, b), max(a, b)), 0) + 1
    kept = []
    for triangle in strips.tolist():
        edges = [(triangle[k], triangle[(k + 1) % 3]) for k in range(3)]
        if any(e in directed or undirected.get((min(e), max(e)), 0) >= 2 for e in edges):
            continue
        kept.append(triangle)
        for e in edges:
            directed.add(e)
            undirected[min(e), max(e)] = undirected.get((min(e), max(e)), 0) + 1
    return np.array(kept, dtype=np.int64).reshape(-1, 3)


def weld_corners(grid, points, welds, reach):
    """Where four tiles meet, each cut ends on the corner line; the four
    ends become one vertex, closing the hole the four strips leave there."""
    for ci in range(1, grid.nx):
        for cj in range(1, grid.ny):
            xc, yc = grid.x0 + ci * grid.size, grid.y0 + cj * grid.size
            at = np.flatnonzero((points[:, 0] == xc) & (points[:, 1] == yc))
            if 1 < len(at) <= 4 and np.ptp(points[at, 2]) < reach:
                points[at[0], 2] = points[at, 2].mean()
                for v in at[1:]:
                    welds.join(at[0], v)
