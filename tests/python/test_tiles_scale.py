"""The tiling driver on scans that strain its seams and its memory, run as
a user runs it (python3 -m surfrecon.tiles in a fresh folder)."""

import numpy as np
import pytest

from test_tiles import error_lines, spacing_of, terrain, tiles, write_ply  # puts bench/ on the path

from seam_figures import figures  # noqa: E402

TILE = 50.0


def uneven_terrain(count, seed=2):
    """The rolling ground in four quarters of different density, drawn at
    random: the two sides of a seam are meshed from different points."""
    points = terrain(count, seed=seed)
    x, y = points[:, 0], points[:, 1]
    kept = np.where(x < TILE, np.where(y < TILE, 0.45, 1.0), np.where(y < TILE, 0.6, 0.5))
    return points[np.random.default_rng(1).uniform(size=len(points)) < kept]


# The narrow buffer leaves each tile's mesh short of its neighbour's by the
# seam: their cuts differ, and where one tile's mesh stops short of the
# plane beside a stretch the other covers, the two must still meet.
@pytest.mark.parametrize("seed", [0, 3])
def test_uneven_ground_leaves_no_open_edge_by_a_seam(tmp_path, seed):
    points = uneven_terrain(30000)
    write_ply(tmp_path / "ground.ply", points)
    made = {}
    for workers in (1, 2):
        output = f"mesh{workers}.ply"
        run = tiles(tmp_path, "ground.ply", "-o", output, "--tile", TILE, "--buffer", 20, "--seed", seed,
                    "--workers", workers)
        assert run.returncode == 0, run.stderr
        assert error_lines(run) == []
        made[workers] = (tmp_path / output).read_bytes()
    assert made[1] == made[2]
    spacing = spacing_of(points)
    lo, hi = points[:, :2].min(axis=0), points[:, :2].max(axis=0)
    seen = figures(str(tmp_path / "mesh1.ply"), [lo[0] + TILE], [lo[1] + TILE], spacing,
                   away_from=(lo, hi, 6 * spacing))
    assert seen["inner_seam_boundary_edges"] == 0, seen
    assert seen["edges_over_two_faces"] == 0 and seen["edges_one_way_twice"] == 0, seen


def ground(count, side, seed=3):
    """Gently rolling ground `side` across with its normals, its four
    quarters of different density, about `count` points in all."""
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0, side, 2 * count), rng.uniform(0, side, 2 * count)
    kept = np.where(x < side / 2, np.where(y < side / 2, 0.3, 0.6), np.where(y < side / 2, 0.45, 0.65))
    chosen = rng.uniform(size=len(x)) < kept
    x, y = x[chosen][:count], y[chosen][:count]
    z = 2 * np.sin(x / 17) * np.cos(y / 23)
    gx, gy = 2 / 17 * np.cos(x / 17) * np.cos(y / 23), -2 / 23 * np.sin(x / 17) * np.sin(y / 23)
    normal = np.stack([-gx, -gy, np.ones(len(x))], axis=1)
    return np.c_[x, y, z, normal / np.linalg.norm(normal, axis=1, keepdims=True)]


# The driver run in this Python, its peak memory (VmHWM, the process's own:
# the workers are processes of their own) said on its last line.
MEASURED = ("import runpy, sys\nsys.argv = ['surfrecon.tiles'] + sys.argv[1:]\ntry:\n"
            "    runpy.run_module('surfrecon.tiles', run_name='__main__')\nfinally:\n"
            "    print('peak', *[l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')],\n"
            "          file=sys.stderr)\n")

# Holding the scan, the driver grows by some 110 bytes a point (the reader's
# arrays, each tile's copy as it is sent); read in blocks, by what the tiles'
# meshes take, some 25. Allowed: 40.
GROWTH_PER_POINT = 40


def test_the_drivers_memory_does_not_follow_the_scan(tmp_path):
    import subprocess
    import sys
    peaks = {}
    for count, side in ((200_000, 100.0), (800_000, 200.0)):
        write_ply(tmp_path / f"ground{count}.ply", ground(count, side))
        run = subprocess.run([sys.executable, "-c", MEASURED, f"ground{count}.ply", "-o", f"mesh{count}.ply",
                              "--tile", "25", "--workers", "4"], cwd=tmp_path, capture_output=True, text=True,
                             timeout=600)
        assert run.returncode == 0, run.stderr
        said = run.stderr.splitlines()
        assert said[-1].startswith("peak "), run.stderr
        peaks[count] = int(said[-1].split()[1]) * 1024
        assert (tmp_path / f"mesh{count}.ply").stat().st_size > 0
    # Four times the points over four times the ground, the same tiles.
    assert peaks[800_000] - peaks[200_000] < GROWTH_PER_POINT * 600_000, peaks


# A notch in the right tile's mesh by the seam, its edge `depth` from the
# plane, where the left tile's mesh runs on to it: within the reach the
# cut is zipped to the notch's edge, past it the notch is the data's.
@pytest.mark.parametrize("depth, closed", [(3.5, True), (4.5, False)])
def test_a_notch_by_a_seam_is_zipped_within_its_reach(depth, closed):
    from surfrecon.tiling.join import cut_to_tile, join_tiles
    from surfrecon.tiling.split import Grid
    from seam_figures import edges_of
    from test_tiles import grid_mesh
    grid = Grid(0.0, 0.0, 10.0, 2, 1)
    meshes = {(0, 0): grid_mesh(0, 12, 0, 20, 1.0),
              (1, 0): grid_mesh(8, 20, 0, 20, 0.5, hole=(8, 10 + depth, 6, 14))}
    cut = {tile: cut_to_tile(*meshes[tile], None, grid.bounds(*tile), 1.0) for tile in meshes}
    vertices, faces, _ = join_tiles(grid, cut, 1.0, 30.0)
    _, keys, per, crowded, twice = edges_of(faces)
    middles = vertices[keys[per == 1]].mean(axis=1)
    open_by_seam = (np.abs(middles[:, 0] - 10) < 0.25) & (middles[:, 1] > 6.5) & (middles[:, 1] < 13.5)
    assert (open_by_seam.sum() == 0) == closed, open_by_seam.sum()
    assert crowded == 0 and twice == 0
