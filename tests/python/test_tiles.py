"""The tiling driver as a user runs it: python3 -m surfrecon.tiles, from
the installed package, in a fresh folder, on terrain made here, checked by
its exit status, its stderr and the mesh it writes."""

import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy.spatial import cKDTree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from seam_figures import figures  # noqa: E402
from seam_figures import read_mesh  # noqa: E402
from surfrecon.tiling.cluster import MOST_WORKERS_PER_PROCESSOR  # noqa: E402
from surfrecon.tiling.split import FEWEST_TILE_POINTS, MOST_BUFFER  # noqa: E402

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


def tiles(folder, *args, binary=None, open_files=None):
    env = dict(os.environ)
    if binary:
        env["SURFRECON_BINARY"] = binary
    limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))) if open_files else None
    return subprocess.run([sys.executable, "-m", "surfrecon.tiles", *map(str, args)],
                          cwd=folder, env=env, capture_output=True, text=True, timeout=300, preexec_fn=limit)


def processes_naming(folder):
    """The processes whose command line names `folder`: tile runs left going."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if str(folder).encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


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


def test_the_mesh_is_the_same_wherever_the_scan_lies(tmp_path):
    # The same scan in folders whose paths differ in length: the work
    # folders' paths differ with them, and the tiles' meshes must not.
    meshes = []
    for folder in ("a", "a_folder_whose_name_runs_on_for_many_more_letters"):
        (tmp_path / folder).mkdir()
        write_ply(tmp_path / folder / "ground.ply", terrain(16000))
        run = tiles(tmp_path / folder, "ground.ply", "-o", "mesh.ply", "--tile", TILE, "--workers", 1)
        assert run.returncode == 0, run.stderr
        meshes.append((tmp_path / folder / "mesh.ply").read_bytes())
    assert meshes[0] == meshes[1]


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
    # Whatever the end, the tiles' folder is gone and no tile's run is left.
    assert not (tmp_path / "mesh.ply.tiles").exists()
    assert processes_naming(tmp_path) == []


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


REFUSE_EVERY_TILE = 'echo "Error: refused here" >&2; exit 1\n'
PROCESSORS = len(os.sched_getaffinity(0))
MOST_WORKERS = MOST_WORKERS_PER_PROCESSOR * PROCESSORS


# Each value is refused in one line, status 2, before the scan is read (the
# scan is not there); a value just inside a bound gets as far as the scan.
@pytest.mark.parametrize("option, value, refused", [
    ("--spacing", "-1", True),
    ("--spacing", "nan", True),
    ("--spacing", "inf", True),
    ("--spacing", "1.0001e+30", True),
    ("--spacing", "1e30", False),
    ("--buffer", "inf", True),
    ("--buffer", "nan", True),
    ("--buffer", "-0.5", True),
    ("--buffer", f"{MOST_BUFFER + 0.5:g}", True),
    ("--buffer", f"{MOST_BUFFER:g}", False),
    ("--buffer", "0", False),
    ("--tile", "inf", True),
    ("--tile", "nan", True),
    ("--workers", "1099511627776", True),
    ("--workers", str(MOST_WORKERS + 1), True),
    ("--workers", str(MOST_WORKERS), False),
    ("--workers", "0", True),
    ("--angle", "45", True),
])
def test_options_are_checked_before_any_work(tmp_path, option, value, refused):
    run = tiles(tmp_path, "missing.ply", "-o", "mesh.ply", f"{option}={value}")
    if refused:
        assert run.returncode == 2, run.stderr
        [line] = error_lines(run)
        assert line.startswith(f"python3 -m surfrecon.tiles: error: {option} ") and f"(got {value})" in line, line
    else:
        assert run.returncode == 1, run.stderr
        assert error_lines(run) == ["Error: cannot read file missing.ply: no such file; give the path of a scan"]
    assert list(tmp_path.iterdir()) == []


# A 3 x 3 grid of --tile 34 over the terrain: its tiles hold at least
# FEWEST_TILE_POINTS on average, or the grid is refused before the cut.
@pytest.mark.parametrize("count, refused", [
    (9 * FEWEST_TILE_POINTS, False),
    (9 * FEWEST_TILE_POINTS - 1, True),
])
def test_a_grid_finer_than_its_points_is_refused(tmp_path, count, refused):
    write_ply(tmp_path / "ground.ply", terrain(count))
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", 34, "--workers", 1,
                binary=fake_binary(tmp_path, REFUSE_EVERY_TILE))
    assert run.returncode == 1, run.stderr
    [line] = error_lines(run)
    if refused:
        assert line == (f"Error: cannot tile ground.ply: --tile 34 cuts its {count} points into 9 tiles, fewer than "
                        f"{FEWEST_TILE_POINTS} points each on average; give a larger --tile")
    else:
        assert line.startswith("Error: tile 0,0 of ground.ply (") and line.endswith("): refused here"), line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fake_surfrecon", "ground.ply"]


# The count of tiles said is the grid's whole count, however fine.
@pytest.mark.parametrize("tile, said", [(1, "10000"), (1e-300, "more than a trillion")])
def test_a_far_finer_grid_says_its_count(tmp_path, tile, said):
    write_ply(tmp_path / "ground.ply", terrain(400))
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", tile, "--workers", 1)
    assert run.returncode == 1, run.stderr
    assert error_lines(run) == [f"Error: cannot tile ground.ply: --tile {tile:g} cuts its 400 points into {said} tiles, "
                                f"fewer than {FEWEST_TILE_POINTS} points each on average; give a larger --tile"]


def test_a_scan_with_no_extent_across_is_cut_along_its_length(tmp_path):
    # An upright wall, x = 0: its extent across is nothing, and a tile for
    # its length alone holds all its points. Cut finer than its points, it
    # would run out of files at a limit of 256.
    rng = np.random.default_rng(5)
    count = 2000
    wall = np.c_[np.zeros(count), rng.uniform(0, 100, count), rng.uniform(0, 20, count),
                 np.ones(count), np.zeros(count), np.zeros(count)]
    write_ply(tmp_path / "wall.ply", wall)
    run = tiles(tmp_path, "wall.ply", "-o", "mesh.ply", "--workers", 1, "-v", open_files=256)
    assert run.returncode == 1, run.stderr
    said = re.search(r"^read wall.ply: 2000 points, (\d+) x (\d+) tiles", run.stderr, re.M)
    assert said and int(said.group(1)) * int(said.group(2)) <= count // FEWEST_TILE_POINTS, run.stderr
    line = error_lines(run)[-1]
    assert line.startswith("Error: tile 0,0 of wall.ply (") and "lie in one plane" in line, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["wall.ply"]


def test_more_tiles_than_open_files_are_cut(tmp_path):
    # 15 x 15 tiles under a limit of 160 open files: the cut holds a share
    # of them at once, not a file for every tile.
    rng = np.random.default_rng(6)
    count = 225 * 2 * FEWEST_TILE_POINTS
    ground = np.c_[rng.uniform(0, SIDE, count), rng.uniform(0, SIDE, count), np.zeros(count)]
    write_ply(tmp_path / "ground.ply", ground)
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", SIDE / 15 + 1e-9, "--buffer", 1,
                "--spacing", 0.5, "--workers", 1, "-v", open_files=160,
                binary=fake_binary(tmp_path, REFUSE_EVERY_TILE))
    assert run.returncode == 1, run.stderr
    assert "cut 225 tiles" in run.stderr, run.stderr
    line = error_lines(run)[-1]
    assert line.startswith("Error: tile 0,0 of ground.ply (") and line.endswith("): refused here"), run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fake_surfrecon", "ground.ply"]


def write_las_1_4(path, points, legacy_count, count):
    """LAS 1.4, point format 0, its counts as given: the legacy 32-bit one
    and the 64-bit one."""
    scale, header_size = 0.001, 375
    header = bytearray(header_size)
    header[0:4] = b"LASF"
    header[24:26] = bytes([1, 4])
    struct.pack_into("<HI", header, 94, header_size, header_size)
    struct.pack_into("<BHI", header, 104, 0, 20, legacy_count)
    struct.pack_into("<3d", header, 131, scale, scale, scale)
    lo, hi = points[:, :3].min(axis=0), points[:, :3].max(axis=0)
    struct.pack_into("<6d", header, 179, hi[0], lo[0], hi[1], lo[1], hi[2], lo[2])
    struct.pack_into("<Q", header, 247, count)
    records = np.zeros(len(points), dtype=[("xyz", "<i4", (3,)), ("rest", "u1", 8)])
    records["xyz"] = np.round(points[:, :3] / scale)
    with open(path, "wb") as f:
        f.write(bytes(header))
        f.write(records.tobytes())


# The 64-bit count is the count; a legacy one that differs (stale, or past
# the records) is not. surfrecon's reader reads as many.
@pytest.mark.parametrize("legacy", [1000, 12001, 0])
def test_las_1_4_is_read_by_its_64_bit_count(tmp_path, legacy):
    points = terrain(12000)
    write_las_1_4(tmp_path / "ground.las", points, legacy, len(points))
    run = tiles(tmp_path, "ground.las", "-o", "mesh.ply", "--tile", TILE, "--spacing", 1, "--up",
                "--workers", 1, "-v", binary=fake_binary(tmp_path, REFUSE_EVERY_TILE))
    assert run.returncode == 1, run.stderr
    said = re.search(r"^read ground.las: (\d+) points", run.stderr, re.M)
    assert said and int(said.group(1)) == len(points), run.stderr
    import surfrecon
    assert len(surfrecon.read_points(tmp_path / "ground.las")[0]) == len(points)


def living(field, value):
    """The processes, not yet ended (a zombie has), whose process group
    (field 2 of /proc/PID/stat past the name) or session (3) is `value`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[field]) == value and fields[0] != b"Z":
            found.append(int(entry))
    return found


def tile_run_marks(folder):
    path = folder / "runs"
    return path.read_text().split() if path.exists() else []


# Stopped while its tiles run, or as its cluster starts (just after it has
# read the scan), the driver says so in one line, status 1, and leaves no
# file and no process: not its workers, not a tile's run nor what that
# started. Ctrl-C reaches the whole group, kill the driver alone.
@pytest.mark.parametrize("number, whole_group, moment", [
    (signal.SIGINT, True, "tiles run"),
    (signal.SIGINT, False, "tiles run"),
    (signal.SIGTERM, False, "tiles run"),
    (signal.SIGHUP, True, "tiles run"),
    (signal.SIGINT, True, "cluster starts"),
    (signal.SIGTERM, False, "cluster starts"),
], ids=["Ctrl-C", "SIGINT", "SIGTERM", "hang-up", "Ctrl-C as the cluster starts", "SIGTERM as the cluster starts"])
def test_a_stopped_run_leaves_nothing(tmp_path, number, whole_group, moment):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    binary = fake_binary(tmp_path, 'echo $$ >> "$(dirname "$0")/runs"\nsleep 600\n')
    env = dict(os.environ, SURFRECON_BINARY=binary)
    driver = subprocess.Popen([sys.executable, "-m", "surfrecon.tiles", "ground.ply", "-o", "mesh.ply",
                               "--tile", str(TILE), "--workers", "2", "-v"], cwd=tmp_path, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        read = driver.stderr.readline()
        assert read.startswith("read ground.ply: 8000 points"), read
        if moment == "tiles run":
            waited = time.monotonic()
            while len(tile_run_marks(tmp_path)) < 2 and driver.poll() is None and time.monotonic() - waited < 120:
                time.sleep(0.05)
            assert len(tile_run_marks(tmp_path)) == 2, driver.stderr.read() if driver.poll() is not None else ""
        (os.killpg if whole_group else os.kill)(driver.pid, number)
        _, stderr = driver.communicate(timeout=60)
    finally:
        if driver.poll() is None:
            os.killpg(driver.pid, signal.SIGKILL)
            driver.wait()
    assert driver.returncode == 1, stderr
    name = signal.Signals(number).name
    assert [l for l in stderr.splitlines() if l.strip() and not l.startswith(("cut ", "spacing "))] == [
        f"Error: the tiling of ground.ply was stopped by {name}; nothing was written, "
        "and the tiles were removed; run it again to mesh it"]
    assert set(p.name for p in tmp_path.iterdir()) - {"runs"} == {"fake_surfrecon", "ground.ply"}
    for leader in tile_run_marks(tmp_path):
        assert living(2, int(leader)) == []
    assert living(3, driver.pid) == []


def test_a_full_disk_leaves_nothing_on_it(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk takes root")
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode())
    try:
        # Each tile's points with its buffer take some 400 kB: four overfill it.
        write_ply(tmp_path / "ground.ply", terrain(8000))
        run = tiles(tmp_path, "ground.ply", "-o", disk / "mesh.ply", "--tile", TILE, "--workers", 1)
        left = sorted(p.name for p in disk.iterdir())
    finally:
        subprocess.run(["umount", str(disk)], check=True)
    assert run.returncode == 1, run.stderr
    assert error_lines(run) == [
        f"Error: cannot write {disk}/mesh.ply.tiles/points: its disk is full; free space there, or give -o "
        "(and --work, the tiles' points and meshes) on a disk with room"]
    assert left == []
