"""The tiling driver as a user runs it: python3 -m surfrecon.tiles, from
the installed package, in a fresh folder, on terrain made here, checked by
its exit status, its stderr and the mesh it writes."""

import os
import re
import shlex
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


def tiles(folder, *args):
    return subprocess.run([sys.executable, "-m", "surfrecon.tiles", *map(str, args)],
                          cwd=folder, capture_output=True, text=True, timeout=300)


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
        import surfrecon
        surfrecon.write_mesh(str(tmp_path / "as.ply"), surfrecon.Mesh(vertices, faces))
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


def test_a_buffer_short_of_the_neighbours_is_widened(tmp_path):
    # No buffer at all: the points at a tile's edge have their neighbours in
    # the next tile, and the buffer is widened until it holds them.
    write_ply(tmp_path / "ground.ply", terrain(12000))
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", TILE, "--buffer", 0, "--workers", 2, "-v")
    assert run.returncode == 0, run.stderr
    [said] = [line for line in run.stderr.splitlines() if line.startswith("spacing ")]
    assert "(widened from 0, for the neighbours of the tiles' points)" in said, said
    assert float(re.search(r"buffer ([0-9.]+) spacings", said).group(1)) > 0, said


@pytest.mark.parametrize("rate, repeats, side, fitted", [
    (0.5, 4, 100, 5000),    # four points a cell: fitted to the cells it covers, not its count
    (None, 4, 100, "all"),  # a scan the whole run fits whole
    (0.5, 1, 40, 1000),     # never below the fewest the program fits
    (2.0, 1, 100, "all"),   # more wanted than the tile holds
])
def test_a_tile_is_fitted_to_its_share_of_the_whole_scans_fit(rate, repeats, side, fitted):
    # The whole run thins on one grid, a point a cell: a tile's share is
    # the cells its points meet, however densely it was scanned.
    from types import SimpleNamespace
    from surfrecon.tiles import tile_fit_points
    grid = np.stack(np.meshgrid(np.arange(side) + 0.5, np.arange(side) + 0.5), -1).reshape(-1, 2)
    points = np.repeat(np.column_stack([grid, np.zeros(len(grid))]), repeats, axis=0)
    tiles = SimpleNamespace(lo=np.zeros(3), hi=np.array([100.0, 100.0, 1.0]))
    assert tile_fit_points(rate, 1.0, tiles, points) == fitted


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



REAL = os.environ.get("SURFRECON_BINARY", os.path.join(ROOT, "build", "surfrecon"))
LAZ_DECODER = os.path.join(ROOT, "build", "laz", "laz_decode.js")
SCANS = os.path.join(ROOT, "..", "shared", "scans")


def tile_processes(session):
    """The tiles' processes (python -m surfrecon.tiling.mesh) in `session`."""
    found = []
    for pid in living(3, session):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"surfrecon.tiling.mesh" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def module_refusal(points, **keywords):
    import surfrecon
    with pytest.raises(surfrecon.Error) as refused:
        surfrecon.reconstruct(points[:, :3], points[:, 3:], **keywords)
    return str(refused.value)


def test_a_tiles_refusal_names_the_tile(tmp_path):
    # Tile 1,0 is flat, z = 0 exactly: with no buffer, its run has only its
    # own points, which lie in one plane, and the module refuses them.
    points = terrain(8000)
    flat = (points[:, 0] >= TILE - 1) & (points[:, 1] < TILE + 1)
    points[flat, 2], points[flat, 3:] = 0.0, (0.0, 0.0, 1.0)
    lo = points[:, :2].min(axis=0)
    own = (points[:, 0] >= lo[0] + TILE) & (points[:, 1] < lo[1] + TILE)
    write_ply(tmp_path / "ground.ply", points)
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", TILE, "--buffer", 0, "--spacing", 0.7,
                "--workers", 2)
    assert run.returncode == 1, run.stderr
    said = module_refusal(points[own], spacing=0.7, threads=1, fit_points="all")
    assert error_lines(run) == ["Error: tile 1,0 of ground.ply: " + said]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ground.ply"]


@pytest.mark.parametrize("input_name, line", [
    ("missing.ply", "Error: cannot read file missing.ply: No such file or directory"),
    ("ground.laz", "Error: cannot read file ground.laz: the LAZ decoder failed: "),
])
def test_a_scan_the_reader_refuses_is_refused_with_its_line(tmp_path, monkeypatch, input_name, line):
    monkeypatch.setenv("SURFRECON_LAZ_DECODER", LAZ_DECODER)
    (tmp_path / "ground.laz").write_bytes(b"LASF" + bytes(400))
    run = tiles(tmp_path, input_name, "-o", "mesh.ply", "--workers", 1)
    assert run.returncode == 1, run.stderr
    [said] = error_lines(run)
    assert said.startswith(line), said
    import surfrecon
    with pytest.raises(surfrecon.Error) as refused:
        surfrecon.read_points(tmp_path / input_name)
    assert said == "Error: " + str(refused.value).replace(str(tmp_path / input_name), input_name)


@pytest.mark.parametrize("kills", [1, "every"])
def test_a_tile_whose_process_is_killed_is_tried_again(tmp_path, kills):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    whole = tiles(tmp_path, "ground.ply", "-o", "whole.ply", "--tile", TILE, "--workers", 2)
    assert whole.returncode == 0, whole.stderr
    driver = subprocess.Popen([sys.executable, "-m", "surfrecon.tiles", "ground.ply", "-o", "mesh.ply",
                               "--tile", str(TILE), "--workers", "2"], cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    killed = set()
    try:
        waited = time.monotonic()
        while driver.poll() is None and time.monotonic() - waited < 240:
            for pid in tile_processes(driver.pid):
                if pid not in killed and (kills == "every" or not killed):
                    os.kill(pid, signal.SIGKILL)
                    killed.add(pid)
            time.sleep(0.02)
        _, stderr = driver.communicate(timeout=60)
    finally:
        if driver.poll() is None:
            os.killpg(driver.pid, signal.SIGKILL)
            driver.wait()
    assert killed
    if kills == 1:
        assert driver.returncode == 0, stderr
        assert (tmp_path / "mesh.ply").read_bytes() == (tmp_path / "whole.ply").read_bytes()
    else:
        assert driver.returncode == 1, stderr
        assert [l for l in stderr.splitlines() if l.strip()] == [
            "Error: a tile of ground.ply died three times: its process ended with status -9; "
            "see whether the workers run out of memory, or use a smaller --tile"]
        assert not (tmp_path / "mesh.ply").exists()
    assert living(3, driver.pid) == []


def coloured_terrain(count):
    """The terrain, its red channel a ramp along x and its green one along y."""
    points = terrain(count)
    red = np.round(points[:, 0] / SIDE * 255)
    green = np.round(points[:, 1] / SIDE * 255)
    return points, np.c_[red, green, np.full(count, 128.0)].astype(np.uint8)


def write_coloured_ply(path, points, colours):
    record = np.zeros(len(points), dtype=[(n, "<f8") for n in ("x", "y", "z", "nx", "ny", "nz")]
                      + [(n, "u1") for n in ("red", "green", "blue")])
    for k, n in enumerate(("x", "y", "z", "nx", "ny", "nz")):
        record[n] = points[:, k]
    for k, n in enumerate(("red", "green", "blue")):
        record[n] = colours[:, k]
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\n"
                 f"element vertex {len(points)}\n"
                 + "".join(f"property double {n}\n" for n in ("x", "y", "z", "nx", "ny", "nz"))
                 + "".join(f"property uchar {n}\n" for n in ("red", "green", "blue"))
                 + "end_header\n").encode())
        f.write(record.tobytes())


# Every format, from a coloured scan, in 2 x 2 tiles: the same bytes on 1,
# 2 and 4 workers (1 and 4 past PLY), and a PLY whose vertices carry the colour of the ground
# they lie on (the ramps, within a few steps of the points' own).
@pytest.mark.parametrize("output", ["mesh.ply", "mesh.off", "mesh.obj", "mesh.stl"])
def test_every_format_is_the_same_on_any_number_of_workers_with_its_colours(tmp_path, output):
    points, colours = coloured_terrain(8000)
    write_coloured_ply(tmp_path / "ground.ply", points, colours)
    made = []
    for workers in (1, 2, 4) if output == "mesh.ply" else (1, 4):
        run = tiles(tmp_path, "ground.ply", "-o", f"{workers}{output}", "--tile", TILE, "--workers", workers)
        assert run.returncode == 0, run.stderr
        assert error_lines(run) == []
        made.append((tmp_path / f"{workers}{output}").read_bytes())
    assert all(m == made[0] for m in made[1:])
    if output == "mesh.ply":
        vertices, _, rgb = read_mesh(str(tmp_path / f"1{output}"), colours=True)
        assert rgb is not None
        expected = np.c_[vertices[:, 0] / SIDE * 255, vertices[:, 1] / SIDE * 255]
        assert np.percentile(np.abs(rgb[:, :2] - expected), 95) < 12
        assert (rgb[:, 2] == 128).all()
    if output in ("mesh.off", "mesh.obj"):
        text = made[0].decode()
        assert text.startswith("COFF") if output == "mesh.off" else len(text.split("\n", 1)[0].split()) == 7


def test_a_laz_scan_is_meshed_with_its_colours(tmp_path, monkeypatch):
    scan = os.path.join(SCANS, "autzen_trim.laz")
    if not os.path.exists(scan):
        pytest.skip("the shared scans are not beside this clone")
    monkeypatch.setenv("SURFRECON_LAZ_DECODER", LAZ_DECODER)
    run = tiles(tmp_path, scan, "-o", "mesh.ply", "--up", "--remove-outliers", "--workers", 4, "-v")
    assert run.returncode == 0, run.stderr
    # The default tile for 4 workers: at least two tiles each.
    said = re.search(r"^(\d+) x (\d+) tiles of [0-9.]+, (\d+) with points", run.stderr, re.M)
    assert said and int(said.group(3)) >= 8, run.stderr
    import surfrecon
    points, _, scan_colours = surfrecon.read_points(scan)
    vertices, _, rgb = read_mesh(str(tmp_path / "mesh.ply"), colours=True)
    assert rgb is not None and scan_colours is not None
    # Each vertex has about the colour of the scan's points nearest it.
    _, nearest = cKDTree(points).query(vertices, k=8)
    near = scan_colours[nearest].astype(float)
    inside = (rgb >= near.min(axis=1) - 2) & (rgb <= near.max(axis=1) + 2)
    assert inside.all(axis=1).mean() > 0.95


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_workers_with_no_shared_folder_make_the_local_clusters_mesh(tmp_path):
    # The scheduler and each worker start in folders of their own; over the
    # test's folder, where the scan and the driver's files lie, each worker
    # sees a new empty one, so that it sees none of them. (Not over all of
    # /tmp: the clone, and the Python the workers run, may lie there.)
    if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
        pytest.skip("a worker with a /tmp of its own needs root and unshare")
    write_ply(tmp_path / "ground.ply", terrain(8000))
    local = tiles(tmp_path, "ground.ply", "-o", "local.ply", "--tile", TILE, "--workers", 2)
    assert local.returncode == 0, local.stderr
    address = f"tcp://127.0.0.1:{free_port()}"
    (tmp_path / "scheduler").mkdir()
    started = [subprocess.Popen([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port",
                                 address.rsplit(":", 1)[1], "--no-dashboard"], cwd=tmp_path / "scheduler",
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)]
    folder = shlex.quote(str(tmp_path))
    hidden = f'mount -t tmpfs tmpfs {folder} && mkdir {folder}/worker && cd {folder}/worker && exec "$@"'
    try:
        for _ in range(2):
            started.append(subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", hidden, "sh", sys.executable,
                 "-m", "dask", "worker", address, "--nthreads", "1", "--no-dashboard", "--local-directory", "."],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        from dask.distributed import Client
        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
        run = tiles(tmp_path, "ground.ply", "-o", "cluster.ply", "--tile", TILE, "--scheduler", address)
    finally:
        for process in started:
            os.killpg(process.pid, signal.SIGTERM)
        for process in started:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    assert run.returncode == 0, run.stderr
    assert error_lines(run) == []
    assert (tmp_path / "cluster.ply").read_bytes() == (tmp_path / "local.ply").read_bytes()
    assert sorted(p.name for p in (tmp_path / "scheduler").iterdir()) == []


@pytest.mark.parametrize("threads", ["0", "1025", "-1", "1.5", "abc", "1099511627776"])
def test_a_thread_count_out_of_range_is_refused_before_any_work(tmp_path, threads):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--threads", threads)
    assert run.returncode == 2, run.stderr
    said = [line for line in error_lines(run) if "error:" in line]
    assert said == [f"python3 -m surfrecon.tiles: error: --threads must be a whole number from 1 to 1024 (got {threads})"]
    assert error_lines(run)[-1] == said[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ground.ply"]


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
    from surfrecon.tiling.join import cut_to_tile, join_tiles
    from surfrecon.tiling.split import Grid
    from seam_figures import edges_of
    grid = Grid(0.0, 0.0, 10.0, 2, 1)
    meshes = {(0, 0): grid_mesh(0, 13, 0, 20, 1.0, hole=(8, 11, 9, 12)), (1, 0): grid_mesh(7.3, 20, 0.2, 19.8, 0.9)}
    cut = {tile: cut_to_tile(*meshes[tile], None, grid.bounds(*tile), 1.0) for tile in meshes}
    vertices, faces, _ = join_tiles(grid, cut, 1.0, 30.0)
    _, keys, per, crowded, twice = edges_of(faces)
    middles = vertices[keys[per == 1]].mean(axis=1)
    on_seam = np.abs(middles[:, 0] - 10) < 0.5
    inside = (middles[:, 1] > 1) & (middles[:, 1] < 19)
    # The hole's sides: left of the seam from y = 9 to 12 and its two ends.
    assert on_seam[inside].sum() <= 6 and (middles[on_seam & inside, 1] > 8.5).all() \
        and (middles[on_seam & inside, 1] < 12.5).all()
    assert crowded == 0 and twice == 0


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
    ("--seed", "4294967296", True),
    ("--seed", "-1", True),
    ("--seed", "4294967295", False),
    ("--seed", "0", False),
])
def test_options_are_checked_before_any_work(tmp_path, option, value, refused):
    run = tiles(tmp_path, "missing.ply", "-o", "mesh.ply", f"{option}={value}")
    if refused:
        assert run.returncode == 2, run.stderr
        [line] = error_lines(run)
        assert line.startswith(f"python3 -m surfrecon.tiles: error: {option} ") and f"(got {value})" in line, line
    else:
        assert run.returncode == 1, run.stderr
        assert error_lines(run) == ["Error: cannot read file missing.ply: No such file or directory"]
    assert list(tmp_path.iterdir()) == []


# A 3 x 3 grid of --tile 34 over the terrain: its tiles hold at least
# FEWEST_TILE_POINTS on average, or the grid is refused before the cut.
@pytest.mark.parametrize("count, refused", [
    (9 * FEWEST_TILE_POINTS, False),
    (9 * FEWEST_TILE_POINTS - 1, True),
])
def test_a_grid_finer_than_its_points_is_refused(tmp_path, count, refused):
    write_ply(tmp_path / "ground.ply", terrain(count))
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", 34, "--workers", 2)
    if refused:
        assert run.returncode == 1, run.stderr
        assert error_lines(run) == [
            f"Error: cannot tile ground.ply: --tile 34 cuts its {count} points into 9 tiles, fewer than "
            f"{FEWEST_TILE_POINTS} points each on average; give a larger --tile"]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["ground.ply"]
    else:
        assert run.returncode == 0, run.stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == ["ground.ply", "mesh.ply"]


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
    # its length alone holds all its points, not one a tile.
    rng = np.random.default_rng(5)
    count = 2000
    wall = np.c_[np.zeros(count), rng.uniform(0, 100, count), rng.uniform(0, 20, count),
                 np.ones(count), np.zeros(count), np.zeros(count)]
    write_ply(tmp_path / "wall.ply", wall)
    run = tiles(tmp_path, "wall.ply", "-o", "mesh.ply", "--workers", 1, "-v")
    assert run.returncode == 1, run.stderr
    said = re.search(r"^(\d+) x (\d+) tiles of ", run.stderr, re.M)
    assert said and int(said.group(1)) * int(said.group(2)) <= count // FEWEST_TILE_POINTS, run.stderr
    line = error_lines(run)[-1]
    assert re.match(r"Error: tile \d+,\d+ of wall.ply: ", line) and "lie in one plane" in line, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["wall.ply"]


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
                "--workers", 2, "-v")
    assert run.returncode == 0, run.stderr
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


# Stopped while its tiles run, or as its cluster starts (just after it has
# read the scan), the driver says so in one line, status 1, and leaves no
# file and no process: not its workers, not a tile's process. Ctrl-C
# reaches the whole group, kill the driver alone.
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
    driver = subprocess.Popen([sys.executable, "-m", "surfrecon.tiles", "ground.ply", "-o", "mesh.ply",
                               "--tile", str(TILE), "--workers", "2", "-v"], cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        read = driver.stderr.readline()
        assert read.startswith("read ground.ply: 8000 points"), read
        if moment == "tiles run":
            waited = time.monotonic()
            while len(tile_processes(driver.pid)) < 2 and driver.poll() is None and time.monotonic() - waited < 120:
                time.sleep(0.02)
            assert len(tile_processes(driver.pid)) == 2, driver.stderr.read() if driver.poll() is not None else ""
        (os.killpg if whole_group else os.kill)(driver.pid, number)
        _, stderr = driver.communicate(timeout=60)
    finally:
        if driver.poll() is None:
            os.killpg(driver.pid, signal.SIGKILL)
            driver.wait()
    assert driver.returncode == 1, stderr
    name = signal.Signals(number).name
    assert [l for l in stderr.splitlines() if l.strip() and not re.match(r"(\d+ x \d+ tiles|spacing) ", l)] == [
        f"Error: the tiling of ground.ply was stopped by {name}; nothing was written; run it again to mesh it"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ground.ply"]
    assert living(3, driver.pid) == []


def test_a_full_disk_leaves_nothing_on_it(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk takes root")
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode())
    try:
        # The mesh of the terrain takes some 60 kB.
        write_ply(tmp_path / "ground.ply", terrain(8000))
        run = tiles(tmp_path, "ground.ply", "-o", disk / "mesh.ply", "--tile", TILE, "--workers", 1)
        left = sorted(p.name for p in disk.iterdir())
    finally:
        subprocess.run(["umount", str(disk)], check=True)
    assert run.returncode == 1, run.stderr
    assert error_lines(run) == [f"Error: cannot write file {disk}/mesh.ply: No space left on device"]
    assert left == []


def on_a_terminal(folder, *args):
    """The driver's run with its stderr on a terminal (a pty): its status
    and all it wrote there."""
    import pty
    leader, follower = pty.openpty()
    driver = subprocess.Popen([sys.executable, "-m", "surfrecon.tiles", *map(str, args)], cwd=folder,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    said = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        said += chunk
    os.close(leader)
    return driver.wait(timeout=300), said.decode("utf-8", "replace")


# On a terminal the driver shows a bar of the tiles meshed, their points
# and the time left, and leaves the line clear; -q shows nothing.
@pytest.mark.parametrize("quiet", [False, True])
def test_progress_on_a_terminal(tmp_path, quiet):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    status, said = on_a_terminal(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", TILE, "--workers", 2,
                                 *(["-q"] if quiet else []))
    assert status == 0, said
    if quiet:
        assert said == ""
        return
    bars = [part for part in said.split("\r") if part.strip()]
    meshed = [b for b in bars if b.startswith("meshed [")]
    assert meshed, said
    last = re.match(r"meshed \[(#*)(\.*)\] (\d+)/(\d+) tiles, ([\d,]+) of ([\d,]+) points, ETA (\d+:\d\d:\d\d)",
                    meshed[-1])
    assert last, meshed[-1]
    assert last.group(3) == last.group(4) == "4" and last.group(2) == ""
    assert last.group(5) == last.group(6) == "8,000" and last.group(7) == "0:00:00"
    # Each bar counts one more tile, and the terminal's line is left clear.
    counts = [int(re.search(r"(\d+)/4 tiles", b).group(1)) for b in meshed]
    assert counts == list(range(1, 5)), meshed
    assert said.endswith("\r\x1b[K"), repr(said[-40:])


def test_without_a_terminal_nothing_is_said(tmp_path):
    write_ply(tmp_path / "ground.ply", terrain(8000))
    run = tiles(tmp_path, "ground.ply", "-o", "mesh.ply", "--tile", TILE, "--workers", 1)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""


# Every option of the driver's, with its default; and how the buffer is
# chosen.
def test_help_lists_every_option_with_its_default(tmp_path):
    run = tiles(tmp_path, "--help")
    assert run.returncode == 0, run.stderr
    # Each option's entry: its line, and the lines indented under it.
    entries = {}
    for line in run.stdout.split("options:", 1)[1].splitlines():
        if re.match(r"  -", line):
            names = re.findall(r"(?:^|, )(-{1,2}[a-z-]+)", line.strip())
            entry = [line]
            for name in names:
                entries[name] = entry
        elif line.startswith("    ") and entries:
            entry.append(line)
    for option in ("--angle", "--radius", "--distance", "--spacing", "--columns", "--estimate-normals",
                   "--neighbours", "--viewpoint", "--up", "--inside", "--remove-outliers", "--fit-points",
                   "--tile", "--buffer", "--threads", "--seed", "--workers", "--scheduler", "-q", "-v"):
        assert option in entries, option
        described = " ".join(" ".join(entries[option]).split())
        assert "(default" in described, described
    text = " ".join(run.stdout.split())
    assert "widened where a tile's points need their neighbours from farther" in text
    assert list(tmp_path.iterdir()) == []


# By default two tiles for each worker, where the points allow, and no tile
# narrower than its buffer: a buffer wider than the scan leaves it whole.
# The terrain's extent in y is a hair over two tiles for two workers: two
# rows, not a third of slivers.
# The terrain has no normals, so that every tile is refused at once.
@pytest.mark.parametrize("workers, buffer, fewest, most", [
    (1, 10, 2, 4), (2, 10, 4, 4), (4, 10, 8, 9), (4, 40, 8, 9),
    # The buffer binds: 42 and 70 long over the 100 of the terrain.
    (4, 60, 4, 4), (4, 100, 1, 1),
    # The points bind: tiles of 1,000 at least, 8 of them.
    (16, 10, 8, 9),
])
def test_the_default_tiles_follow_the_workers_and_the_buffer(tmp_path, workers, buffer, fewest, most):
    write_xyz(tmp_path / "ground.xyz", terrain(8000)[:, :3])
    run = tiles(tmp_path, "ground.xyz", "-o", "mesh.ply", "--workers", workers, "--buffer", buffer,
                "--spacing", 0.7, "-v")
    said = re.search(r"^(\d+) x (\d+) tiles of ([0-9.e+]+), (\d+) with points", run.stderr, re.M)
    assert said, run.stderr
    assert fewest <= int(said.group(4)) <= most, said.group(0)
    assert float(said.group(3)) >= buffer * 0.7 or int(said.group(4)) == 1, said.group(0)
    assert run.returncode == 1 and "no normals" in error_lines(run)[-1], run.stderr
