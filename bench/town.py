"""A synthetic town for the tiling bench and tests: sloping ground, box
buildings standing on it (roofs and walls, no floor), points drawn at random
(a Poisson process), denser in some quarters than others, with normals.

    build/venv/bin/python bench/town.py POINTS OUT.ply [SEED]
"""

import sys

import numpy as np

# Quarters of the town and how many times the sparsest one's density each holds.
DENSITIES = ((0.0, 0.5, 0.0, 0.5, 1.0), (0.5, 1.0, 0.0, 0.5, 2.5), (0.0, 0.5, 0.5, 1.0, 1.6),
             (0.5, 1.0, 0.5, 1.0, 4.0))


def ground_height(x, y, side):
    return 0.02 * x + 0.01 * y + 1.5 * np.sin(2 * np.pi * x / side) * np.cos(2 * np.pi * y / side)


def buildings(rng, side, count):
    """Footprints (x0, x1, y0, y1) and heights of `count` boxes, apart."""
    boxes = []
    while len(boxes) < count:
        w, d = rng.uniform(0.025, 0.07, 2) * side
        x0, y0 = rng.uniform(0.03 * side, 0.97 * side - w), rng.uniform(0.03 * side, 0.97 * side - d)
        box = (x0, x0 + w, y0, y0 + d)
        if all(box[1] + 0.02 * side < b[0] or b[1] + 0.02 * side < box[0] or box[3] + 0.02 * side < b[2]
               or b[3] + 0.02 * side < box[2] for b, _ in boxes):
            boxes.append((box, rng.uniform(0.015, 0.06) * side))
    return boxes


def density_at(x, y, side):
    u, v = x / side, y / side
    result = np.zeros_like(x)
    for x0, x1, y0, y1, weight in DENSITIES:
        result[(u >= x0) & (u < x1) & (v >= y0) & (v < y1)] = weight
    return result


def thinned(rng, points, side):
    """Points kept by the quarter's density (the densest keeps all)."""
    keep = rng.uniform(0, DENSITIES[-1][-1], len(points)) < density_at(points[:, 0], points[:, 1], side)
    return points[keep]


def town(count, seed=5, side=600.0, houses=40):
    """About `count` points x y z nx ny nz of a town `side` across."""
    rng = np.random.default_rng(seed)
    boxes = buildings(rng, side, houses)
    walls = sum(2 * ((b[1] - b[0]) + (b[3] - b[2])) * h for b, h in boxes)
    mean_weight = np.mean([w for *_, w in DENSITIES]) / DENSITIES[-1][-1]
    # Drawn at the densest quarter's rate over ground and walls, then thinned.
    rate = count / ((side * side + walls) * mean_weight)
    x, y = rng.uniform(0, side, rng.poisson(rate * side * side)), rng.uniform(0, side, rng.poisson(rate * side * side))
    n = min(len(x), len(y))
    x, y = x[:n], y[:n]
    z = ground_height(x, y, side)
    normal = np.tile([0.0, 0.0, 1.0], (n, 1))
    parts = []
    for (x0, x1, y0, y1), height in boxes:
        inside = (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)
        top = ground_height((x0 + x1) / 2, (y0 + y1) / 2, side) + height
        z[inside] = top
        for axis, at, sign, lo, hi in ((0, x0, -1, y0, y1), (0, x1, 1, y0, y1), (1, y0, -1, x0, x1),
                                       (1, y1, 1, x0, x1)):
            m = rng.poisson(rate * (hi - lo) * height)
            along, up = rng.uniform(lo, hi, m), rng.uniform(0, 1, m)
            wx, wy = (np.full(m, at), along) if axis == 0 else (along, np.full(m, at))
            base = ground_height(wx, wy, side)
            wz = base + up * (top - base)
            wn = np.zeros((m, 3))
            wn[:, axis] = sign
            parts.append(np.c_[wx, wy, wz, wn])
    parts.insert(0, np.c_[x, y, z, normal])
    points = thinned(rng, np.concatenate(parts), side)
    return points[rng.permutation(len(points))]


def write_ply(path, points):
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\n"
                 f"element vertex {len(points)}\n"
                 + "".join(f"property double {n}\n" for n in ("x", "y", "z", "nx", "ny", "nz"))
                 + "end_header\n").encode())
        f.write(np.ascontiguousarray(points, dtype="<f8").tobytes())


if __name__ == "__main__":
    write_ply(sys.argv[2], town(int(sys.argv[1]), int(sys.argv[3]) if len(sys.argv) > 3 else 5))
