"""The tiling driver as a user runs it: python3 -m surfrecon.tiles, from
the installed package, in a fresh folder, on terrain made here, checked by
its exit status, its stderr and the mesh it writes."""

import os
import re
import socket
import struct
import subprocess
import sys

import numpy as np
import pytest
from scipy.spatial import cKDTree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from seam_figures import figures  # noqa: E402
from surfrecon.tiles import read_mesh  # noqa: E402

SIDE = 100.0
TILE = 50.0  # 2 x 2 tiles of the terrain


def terrain(count, seed=7):
    """Rolling ground over SIDE x SIDE with its normals: x y z nx ny nz."""
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0, SIDE, count), rng.uniform(0, SIDE, count)
    k1, k2 = 2 * np.pi * 1.5 / SIDE, 2 * np.pi / SIDE
    k3 = 2 * np.pi * 2.5 / SIDE
    z = 3 * np.sin(k1 * x) * np.cos(k2 * y) + 2 * np.sin(k3 * (x + 2 * y))
    gx = 3 * k1 * np.cos(k1 * x) * np.cos(k2 * y) + 2 * k3 * np.cos(k3 * (x + 2 * y))
    gy = -3 * k2 * np.sin(k1 * x) * np.sin(k2 * y) + 4 * k3 * np.cos(k3 * (x + 2 * y))
    normal = np.stack([-gx, -gy, np.ones(count)], axis=1)
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    return np.c_[x, y, z, normal]


def write_ply(path, points):
    names = ["x", "y", "z", "nx", "ny", "nz"][:points.shape[1]]
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\n"
                 f"element vertex {len(points)}\n"
                 + "".join(f"property double {n}\n" for n in names)
                 + "end_header\n").encode())
        f.write(points.astype("<f8").tobytes())


def write_xyz(path, points):
    np.savetxt(path, points, fmt="%.9f")


def write_las(path, points):
    # LAS 1.2, point records of format 0, millimetre steps.
    scale, count = 0.001, len(points)
    header = bytearray(227)
    header[0:4] = b"LASF"
    header[24:26] = bytes([1, 2])
    struct.pack_into("<H", header, 94, 227)
    struct.pack_into("<I", header, 96, 227)
    struct.pack_into("<BHI", header, 104, 0, 20, count)
    struct.pack_into("<3d", header, 131, scale, scale, scale)
    struct.pack_into("<3d", header, 155, 0.0, 0.0, 0.0)
    lo, hi = points[:, :3].min(axis=0), points[:, :3].max(axis=0)
    struct.pack_into("<6d", header, 179, hi[0], lo[0], hi[1], lo[1], hi[2], lo[2])
    records = np.zeros(count, dtype=[("xyz", "<i4", (3,)), ("rest", "u1", 8)])
    records["xyz"] = np.round(points[:, :3] / scale)
    with open(path, "wb") as f:
        f.write(bytes(header))
        f.write(records.tobytes())
    return records["xyz"] * scale


def spacing_of(points):
    distances, _ = cKDTree(points[:, :3]).query(points[:, :3], k=7)
    return distances.mean(axis=1).mean()


def tiles(folder, *args, binary=None):
    env = dict(os.environ)
    if binary:
        env["SURFRECON_BINARY"] = binary
    return subprocess.run([sys.executable, "-m", "surfrecon.tiles", *map(str, args)],
                          cwd=folder, env=env, capture_output=True, text=True, timeout=300)


def error_lines(run):
    return [line for line in run.stderr.splitlines() if line.strip()]


# Buffers narrower than the default keep each tile well short of the whole
# scan, so that the two sides of a seam are meshed from different points and
# their cuts differ: the zipper, not only the weld, closes them.
@pytest.mark.parametrize("layout, tile, buffer, output", [
    ("2 x 2", TILE, 20, "mesh.ply"),
    ("3 x 3", SIDE / 3 + 1e-9, 15, "mesh.off"),
    ("3 x 1", SIDE / 3 + 1e-9, 30, "mesh.ply"),
])
def test_the_seams_close_into_one_surface(tmp_path, layout, tile, buffer, output):
    points = terrain(24000 if layout != "3 x 1" else 12000)
    if layout == "3 x 1":
        points = points[points[:, 1] < TILE - 1]
    write_ply(tmp_path / "ground.ply", points)
    run = tiles(tmp_path, "ground.ply", "-o", output, "--tile", tile, "--buffer", buffer, "--workers", 2)
    assert run.returncode == 0, run.stderr
    assert error_lines(run) == []
    vertices, faces = read_mesh(str(tmp_path / output)) if output.endswith(".ply") else read_off(tmp_path / output)
    if output.endswith(".off"):
        from surfrecon.tiles import write_mesh
        write_mesh(str(tmp_path / "as.ply"), vertices, faces)
        output = "as.ply"
    spacing = spacing_of(points)
    lo, hi = points[:, :2].min(axis=0), points[:, :2].max(axis=0)
    cuts = [lo[0] + k * tile for k in range(1, 3) if lo[0] + k * tile < hi[0]]
    cuts_y = [lo[1] + k * tile for k in range(1, 3) if lo[1] + k * tile < hi[1]]
    seen = figures(str(tmp_path / output), cuts, cuts_y, spacing, away_from=(lo, hi, 6 * spacing))
    # No crack: along a seam, away from the data's own edge, no edge is
    # left open; no fold or doubled sheet: every edge has at most two
    # faces, which agree on its direction.
    assert seen["inner_seam_boundary_edges"] == 0, seen
    assert seen["edges_over_two_faces"] == 0, seen
    assert seen["edges_one_way_twice"] == 0, seen
    # The strips are as fine as the cuts they join: no edge is longer than
    # the largest facet's Delaunay ball (30 spacings of radius) spans.
    lengths = np.linalg.norm(vertices[faces] - vertices[np.roll(faces, 1, axis=1)], axis=2)
    assert lengths.max() <= 2 * 30 * spacing
    # No overlap: the ground is covered once. Buffers left in place would
    # cover the bands by the seams twice; a piece lost, not at all.
    a, b, c = (vertices[faces[:, k], :2] for k in range(3))
    signed = ((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])) / 2
    covered = np.prod(hi - lo)
    assert 0.9 * covered < np.abs(signed).sum() < 1.001 * covered
    assert abs(signed.sum()) > 0.999 * np.abs(signed).sum()


def read_off(path):
    with open(path) as f:
        assert f.readline().strip() == "OFF"
        nv, nf, _ = map(int, f.readline().split())
        vertices = np.loadtxt(f, max_rows=nv)
        faces = np.loadtxt(f, max_rows=nf, dtype=np.int64)[:, 1:]
    return vertices, faces


@pytest.mark.parametrize("name, write", [
    ("ground.ply", write_ply),
    ("ground.xyz", write_xyz),
    ("ground.las", write_las),
])
def test_the_spacing_is_the_whole_scans(tmp_path, name, write):
    points = terrain(12000)
    written = write(tmp_path / name, points)
    if written is not None:
        points = written
    options = ["--estimate-normals", "--up"] if name.endswith(".las") else []
    # A buffer short of the whole scan: the tiles' own points and their
    # neighbours are then different sets.
    run = tiles(tmp_path, name, "-o", "mesh.ply", "--tile", TILE, "--buffer", 10, "--workers", 2, "-v", *options)
    assert run.returncode == 0, run.stderr
    said = [line for line in run.stderr.splitlines() if line.startswith("spacing ")]
    assert len(said) == 1, run.stderr
    measured = float(said[0].split()[1].rstrip(","))
    assert measured == pytest.approx(spacing_of(points), rel=1e-12)
    # The buffer said is the one asked for, or says it was widened.
    buffer = float(re.search(r"buffer ([0-9.]+) spacings", said[0]).group(1))
    assert buffer >= 10 - 0.05, said[0]
    assert (buffer > 10.05) == ("(widened from 10, " in said[0]), said[0]
    assert os.path.getsize(tmp_path / "mesh.ply") > 0


def test_the_mesh_is_the_same_for_any_number_of_workers(tmp_path):
    write_ply(tmp_path / "ground.ply", terrain(16000))
    meshes = []
    for workers in (1, 2):
        run = tiles(tmp_path, "ground.ply", "-o", f"mesh{workers}.ply", "--tile", TILE, "--workers", workers)
        assert run.returncode == 0, run.stderr
        meshes.append((tmp_path / f"mesh{workers}.ply").read_bytes())
    assert meshes[0] == meshes[1]


def test_a_cluster_already_running_here_leaves_stderr_quiet(tmp_path):
    # Another run's scheduler holds the port a cluster's HTTP server takes
    # by default (if something else holds it already, so much the better).
    holder = socket.socket()
    try:
        holder.bind(("", 8787))
        holder.listen()
    except OSError:
        pass
    try:
        write_ply(tmp_path / "ground.ply", terrain(8000))
        run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", TILE, "--workers", 1)
    finally:
        holder.close()
    assert run.returncode == 0, run.stderr
    assert error_lines(run) == []
    assert (tmp_path / "mesh.ply").exists()


def fake_binary(folder, body):
    path = folder / "fake_surfrecon"
    path.write_text("#!/bin/bash\n" + body)
    path.chmod(0o755)
    return str(path)


REAL = os.environ.get("SURFRECON_BINARY", os.path.join(ROOT, "build", "surfrecon"))


@pytest.mark.parametrize("case, input_name, body, status, line", [
    ("no such input", "missing.ply", None, 1,
     "Error: cannot read file missing.ply: no such file; give the path of a scan"),
    ("compressed input", "ground.laz", None, 1,
     "Error: cannot tile ground.laz: LAZ is compressed and cannot be streamed in tiles; "
     "decompress it to .las first, or mesh it whole with surfrecon"),
    ("a tile's error", "ground.ply",
     'case "$1" in *tile_1_0.ply) echo "Error: the mesh of $1 reaches only 3% of its points" >&2; exit 1;; esac\n'
     'exec "$REAL" "$@"\n', 1,
     "Error: tile 1,0 of ground.ply ({work}/points/tile_1_0.ply): "
     "the mesh of {work}/points/tile_1_0.ply reaches only 3% of its points"),
    ("a tile that dies once", "ground.ply",
     'mark="$(dirname "$0")/died_$(basename "$1")"\n'
     'if [ ! -e "$mark" ]; then touch "$mark"; kill -9 $$; fi\n'
     'exec "$REAL" "$@"\n', 0, None),
    ("a tile that always dies", "ground.ply",
     'case "$1" in *tile_0_1.ply) kill -9 $$;; esac\nexec "$REAL" "$@"\n', 1,
     "Error: tile 0,1 of ground.ply died three times: surfrecon ended with status -9 on "
     "{work}/points/tile_0_1.ply; see whether the workers run out of memory, or use a smaller --tile"),
])
def test_failures(tmp_path, monkeypatch, case, input_name, body, status, line):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    if input_name.endswith(".laz"):
        (tmp_path / input_name).write_bytes(b"LASF" + bytes(400))
    binary = None
    if body is not None:
        monkeypatch.setenv("REAL", os.path.abspath(REAL))
        binary = fake_binary(tmp_path, body)
    run = tiles(tmp_path, input_name, "-o", "mesh.ply", "--tile", TILE, "--workers", 2, binary=binary)
    assert run.returncode == status, run.stderr
    if line is None:
        assert error_lines(run) == []
        assert (tmp_path / "mesh.ply").exists()
    else:
        assert error_lines(run) == [line.format(work=tmp_path / "mesh.ply.tiles")]
        assert not (tmp_path / "mesh.ply").exists()


@pytest.mark.parametrize("threads", ["0", "1025", "-1", "1.5", "abc", "1099511627776"])
def test_a_thread_count_out_of_range_is_refused_before_any_work(tmp_path, threads):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--threads", threads)
    assert run.returncode == 2, run.stderr
    said = [line for line in error_lines(run) if "error:" in line]
    assert said == [f"python3 -m surfrecon.tiles: error: --threads must be a whole number from 1 to 1024 (got {threads})"]
    assert error_lines(run)[-1] == said[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ground.ply"]


# Each tile's run says on how many processors it ran, and with which
# options, before it runs the program.
@pytest.mark.parametrize("threads", [None, "1", "2", "1024"])
def test_each_tiles_run_takes_the_threads_and_as_many_processors(tmp_path, monkeypatch, threads):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    monkeypatch.setenv("REAL", os.path.abspath(REAL))
    binary = fake_binary(tmp_path, 'echo "$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc) $*" >> "$(dirname "$0")/runs"\n'
                                   'exec "$REAL" "$@"\n')
    given = ["--threads", threads] if threads else []
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", TILE, "--workers", 2, *given, binary=binary)
    assert run.returncode == 0, run.stderr
    assert error_lines(run) == []
    assert (tmp_path / "mesh.ply").exists()
    runs = (tmp_path / "runs").read_text().splitlines()
    assert len(runs) == 4
    processors = min(int(threads or 1), len(os.sched_getaffinity(0)))
    for line in runs:
        count, *arguments = line.split()
        assert int(count) == processors, line
        assert ("--threads" in arguments) == bool(threads), line
        if threads:
            assert arguments[arguments.index("--threads") + 1] == threads, line


def grid_mesh(x0, x1, y0, y1, step, hole=None):
    """A flat square grid of triangles over [x0, x1] x [y0, y1], less the
    squares whose centres lie in `hole` (x0, x1, y0, y1)."""
    xs, ys = np.arange(x0, x1 + step / 2, step), np.arange(y0, y1 + step / 2, step)
    gx, gy = np.meshgrid(xs, ys, indexing="ij")
    vertices = np.c_[gx.ravel(), gy.ravel(), np.zeros(gx.size)]
    faces = []
    for a in range(len(xs) - 1):
        for b in range(len(ys) - 1):
            cx, cy = (xs[a] + xs[a + 1]) / 2, (ys[b] + ys[b + 1]) / 2
            if hole and hole[0] < cx < hole[1] and hole[2] < cy < hole[3]:
                continue
            v00, v10 = a * len(ys) + b, (a + 1) * len(ys) + b
            faces += [(v00, v10, v10 + 1), (v00, v10 + 1, v00 + 1)]
    return vertices, np.array(faces, dtype=np.int64)


def test_a_hole_on_a_seam_in_one_tile_leaves_only_the_hole_open():
    # The left tile's mesh has a hole across the seam, the right one's none:
    # the left's cut is in two pieces beside the right's one. Each piece is
    # zipped to its own stretch, and only the hole stays open.
    from surfrecon.tiles import Grid, join_tiles
    from seam_figures import edges_of
    grid = Grid(0.0, 0.0, 10.0, 2, 1)
    left = grid_mesh(0, 13, 0, 20, 1.0, hole=(8, 11, 9, 12))
    right = grid_mesh(7.3, 20, 0.2, 19.8, 0.9)
    vertices, faces = join_tiles(grid, {(0, 0): left, (1, 0): right}, 1.0, 30.0)
    _, keys, per, crowded, twice = edges_of(faces)
    middles = vertices[keys[per == 1]].mean(axis=1)
    on_seam = np.abs(middles[:, 0] - 10) < 0.5
    inside = (middles[:, 1] > 1) & (middles[:, 1] < 19)
    # The hole's sides: left of the seam from y = 9 to 12 and its two ends.
    assert on_seam[inside].sum() <= 6 and (middles[on_seam & inside, 1] > 8.5).all() \
        and (middles[on_seam & inside, 1] < 12.5).all()
    assert crowded == 0 and twice == 0
