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
