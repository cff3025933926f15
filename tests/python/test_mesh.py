"""What a reconstructed Mesh tells of its vertices (normals, densities,
distances, the spacing and the summary), its int32 faces, Open3D in and
out, trimming, and the lines that refuse arguments, on the installed module.

The samples are Poisson processes on spheres: a count drawn from a Poisson
law, each point uniform on its sphere, from an unseeded generator; the
mesher is seeded from the clock. Every check holds whatever the draw.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import open3d
import pytest
from scipy.spatial import cKDTree

import surfrecon



def poisson_sphere(rate, centre=(0, 0, 0), radius=1.0, rng=None):
    """Points of a Poisson process of `rate` points on the sphere, and their
    outward normals."""
    rng = rng or np.random.default_rng()
    normals = rng.normal(size=(rng.poisson(rate), 3))
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    return normals * radius + np.asarray(centre, float), normals


def area_density(count, radius=1.0):
    return count / (4 * np.pi * radius**2)


def without_near_pairs(points, normals):
    """The sample less one point of each pair nearer than a tenth of their
    usual distance: the run merges points within a hundredth of the spacing
    into one, and its measures are of the points merged."""
    nearest, _ = cKDTree(points).query(points, 2)
    kept = nearest[:, 1] > 0.1 * np.median(nearest[:, 1])
    return points[kept], normals[kept]


@pytest.fixture(scope="module")
def sphere_mesh():
    points, normals = without_near_pairs(*poisson_sphere(3000))
    return points, surfrecon.reconstruct(points, normals)


@pytest.fixture(scope="module")
def two_objects():
    """A dense sphere (8,000 points) beside one four times sparser, apart."""
    dense, dense_normals = poisson_sphere(8000)
    sparse, sparse_normals = poisson_sphere(2000, centre=(4, 0, 0))
    mesh = surfrecon.reconstruct(np.vstack([dense, sparse]), np.vstack([dense_normals, sparse_normals]))
    return (len(dense), len(sparse)), mesh


@pytest.fixture(scope="module")
def capped_sphere():
    """A sphere without its cap above z = 0.8: the fit closes the hole,
    and its vertices there lie far from any point."""
    points, normals = poisson_sphere(3000)
    kept = points[:, 2] < 0.8
    return surfrecon.reconstruct(points[kept], normals[kept])


def boundary_edge_count(faces):
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    return int(np.sum(counts == 1))


def test_the_measures_are_arrays_of_one_row_a_vertex(sphere_mesh):
    _, mesh = sphere_mesh
    n = len(mesh.vertices)
    assert mesh.faces.dtype == np.int32
    assert mesh.normals.dtype == np.float64 and mesh.normals.shape == (n, 3)
    assert mesh.densities.dtype == np.float64 and mesh.densities.shape == (n,)
    assert mesh.distances.dtype == np.float64 and mesh.distances.shape == (n,)
    assert np.allclose(np.linalg.norm(mesh.normals, axis=1), 1, atol=1e-12)


def test_normals_face_out_of_each_part(sphere_mesh, two_objects):
    _, mesh = sphere_mesh
    assert np.all(np.einsum("ij,ij->i", mesh.normals, mesh.vertices) > 0)
    _, mesh = two_objects
    centres = np.where(mesh.vertices[:, :1] < 2, [0, 0, 0], [4, 0, 0])
    assert np.all(np.einsum("ij,ij->i", mesh.normals, mesh.vertices - centres) > 0)


def test_normals_face_inward_where_the_points_do():
    points, normals = poisson_sphere(3000)
    mesh = surfrecon.reconstruct(points, -normals)
    assert np.all(np.einsum("ij,ij->i", mesh.normals, mesh.vertices) < 0)


def test_distances_are_small_on_a_clean_sample(sphere_mesh):
    points, mesh = sphere_mesh
    # Each vertex lies within about one spacing of the points (1.5 to 1.75
    # at most, measured), and the distance is to the nearest of them.
    assert mesh.distances.max() < 2.5 * mesh.spacing
    nearest, _ = cKDTree(points).query(mesh.vertices)
    assert np.allclose(mesh.distances, nearest, rtol=1e-9, atol=0)


def test_distances_are_large_where_points_were_removed(capped_sphere):
    mesh = capped_sphere
    over_the_hole, on_the_points = mesh.vertices[:, 2] > 0.9, mesh.vertices[:, 2] < 0.6
    assert over_the_hole.any()
    # Measured: 5 to 7 spacings over the hole, at most 1.3 to 1.8 elsewhere.
    assert np.median(mesh.distances[over_the_hole]) > 3 * mesh.spacing
    assert np.median(mesh.distances[over_the_hole]) > 2 * mesh.distances[on_the_points].max()


def test_densities_are_points_per_unit_area_and_higher_on_the_denser_object(two_objects):
    (dense_count, sparse_count), mesh = two_objects
    on_dense = mesh.vertices[:, 0] < 2
    dense, sparse = mesh.densities[on_dense], mesh.densities[~on_dense]
    # Means within 4% of the true densities, measured; each vertex's own
    # spreads by a quarter.
    assert np.mean(dense) == pytest.approx(area_density(dense_count), rel=0.1)
    assert np.mean(sparse) == pytest.approx(area_density(sparse_count), rel=0.1)
    assert np.median(dense) > 3 * np.median(sparse)


def test_densities_are_from_the_16th_nearest_point(sphere_mesh):
    points, mesh = sphere_mesh
    # (k - 1) / (pi r^2), r the distance to the k-th nearest point, k = 16:
    # the points per unit area that a random sample holds on average.
    distances, _ = cKDTree(points).query(mesh.vertices, 16)
    assert np.allclose(mesh.densities, 15 / (np.pi * distances[:, -1] ** 2), rtol=1e-9, atol=0)


def test_spacing_is_the_average_spacing_of_the_points_or_the_one_given(sphere_mesh):
    points, mesh = sphere_mesh
    # The mean distance to the 6 nearest neighbours, the point itself
    # counted as a seventh at 0, as the library measures it.
    distances, _ = cKDTree(points).query(points, 7)
    assert mesh.spacing == pytest.approx(distances.sum(axis=1).mean() / 7, rel=1e-9)
    given = surfrecon.reconstruct(points, points, spacing=0.07)
    assert given.spacing == 0.07
    assert given.summary()["spacing"] == 0.07


def test_summary_is_the_verbose_lines_figures():
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import json, numpy as np, surfrecon
        rng = np.random.default_rng()
        points = []
        for centre, rate in (((0, 0, 0), 4000), ((4, 0, 0), 1500)):
            p = rng.normal(size=(rng.poisson(rate), 3))
            p /= np.linalg.norm(p, axis=1)[:, None]
            points.append(p + centre)
        normals = np.vstack(points) - np.repeat([[0, 0, 0], [4, 0, 0]], [len(p) for p in points], axis=0)
        mesh = surfrecon.reconstruct(np.vstack(points), normals, verbose=True)
        print(json.dumps(mesh.summary()))
    """)], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    summary = json.loads(child.stdout)
    line = next(l for l in child.stderr.splitlines() if l.startswith("summary: "))
    said = line.removeprefix("summary: ").split(", ")
    assert said[0] == f"{summary['vertices']} vertices" and said[1] == f"{summary['faces']} faces"
    assert abs(float(said[2].removeprefix("smallest angle ")) - summary["smallest_angle"]) <= 0.05 + 1e-9
    assert said[3] == f"{summary['boundary_edges']} boundary edges"
    assert said[4] == f"{summary['parts']} parts" and summary["parts"] == 2
    assert summary["smallest_angle"] >= 20 - 1e-9
    seconds = next(l for l in child.stderr.splitlines() if l.startswith("seconds: "))
    assert [s.split()[0] for s in seconds.removeprefix("seconds: ").split(", ")] == list(summary["seconds"])


def test_summary_of_a_mesh_from_arrays():
    # A tetrahedron, and the same less one face: open, with three edges on
    # one face only.
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [5, 5, 5]]
    faces = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.int64)
    closed = surfrecon.Mesh(vertices, faces).summary()
    assert closed == {"vertices": 5, "faces": 4, "smallest_angle": pytest.approx(45), "boundary_edges": 0,
                      "parts": 1, "spacing": None, "seconds": None}
    assert surfrecon.Mesh(vertices, faces[1:]).summary()["boundary_edges"] == 3
    # Two triangles that meet at a vertex alone, as trimming can leave them:
    # two parts, and the vertex counted once.
    bow_tie = surfrecon.Mesh([[0, 0, 0], [1, 0, 0], [1, 1, 0], [-1, 0, 0], [-1, -1, 0]], [[0, 1, 2], [0, 3, 4]])
    assert {k: bow_tie.summary()[k] for k in ("vertices", "faces", "boundary_edges", "parts")} == {
        "vertices": 5, "faces": 2, "boundary_edges": 6, "parts": 2}
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.Mesh(vertices, [[0, 1, 7]]).summary()
    assert str(raised.value) == "cannot summarise the mesh: face 0 names vertex 7 of 5"


@pytest.mark.parametrize("faces, dtype", [
    ([[0, 1, 2]], np.int64), ([[0, 1, 2]], np.uint64), ([[0, 1, 2]], np.int16), ([[0, 1, 2]], np.uint32),
    ([[0, 1, 2**31 - 1]], np.int64),
])
def test_faces_are_int32(faces, dtype):
    mesh = surfrecon.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.array(faces, dtype))
    assert mesh.faces.dtype == np.int32 and mesh.faces.tolist() == faces


@pytest.mark.parametrize("index, dtype", [(2**31, np.int64), (2**31, np.uint32), (2**63, np.uint64),
                                          (-2**31 - 1, np.int64)])
def test_faces_past_int32_are_refused(index, dtype):
    with pytest.raises(ValueError) as raised:
        surfrecon.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.array([[0, 1, 2], [0, 2, index]], dtype))
    assert type(raised.value) is ValueError
    assert str(raised.value) == (f"faces are int32, and face 1 names vertex {index}, past int32's "
                                 "2147483647; split the mesh")


def coloured_cloud(points, normals):
    colors = np.where(points[:, 2:] > 0, [1.0, 0, 0], [0, 0, 1.0])
    cloud = open3d.geometry.PointCloud(open3d.utility.Vector3dVector(points))
    cloud.normals = open3d.utility.Vector3dVector(normals)
    cloud.colors = open3d.utility.Vector3dVector(colors)
    return cloud, colors


def test_to_open3d_keeps_counts_normals_and_colours():
    points, normals = poisson_sphere(3000)
    cloud, _ = coloured_cloud(points, normals)
    mesh = surfrecon.reconstruct(cloud)
    made = mesh.to_open3d()
    assert isinstance(made, open3d.geometry.TriangleMesh)
    assert np.array_equal(np.asarray(made.vertices), mesh.vertices)
    assert np.array_equal(np.asarray(made.triangles), mesh.faces)
    assert np.array_equal(np.asarray(made.vertex_normals), mesh.normals)
    assert np.array_equal(np.rint(np.asarray(made.vertex_colors) * 255).astype(np.uint8), mesh.colors)
    # And back: the arrays Open3D holds make the same mesh.
    back = surfrecon.Mesh(np.asarray(made.vertices), np.asarray(made.triangles), np.asarray(made.vertex_colors))
    assert np.array_equal(back.faces, mesh.faces) and np.array_equal(back.colors, mesh.colors)
    bare = surfrecon.Mesh(mesh.vertices, mesh.faces).to_open3d()
    assert not bare.has_vertex_normals() and not bare.has_vertex_colors()
    assert len(bare.triangles) == len(mesh.faces)


def test_to_open3d_without_open3d_says_what_to_do():
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        sys.modules["open3d"] = None  # as where it is not installed
        import surfrecon
        mesh = surfrecon.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
        try:
            mesh.to_open3d()
        except ImportError as error:
            print(error)
    """)], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == ("Mesh.to_open3d() needs Open3D, which this Python cannot import; install it "
                            "(Debian: apt install python3-open3d), or use the mesh's arrays\n")


def test_an_open3d_cloud_in_is_its_arrays_in():
    points, normals = poisson_sphere(4000)
    cloud, colors = coloured_cloud(points, normals)
    from_cloud = surfrecon.reconstruct(cloud)
    from_arrays = surfrecon.reconstruct(points, normals, colors)
    # The spacing is the points' alone; the rest is the mesher's, seeded
    # from the clock: the same but for a few vertices.
    assert from_cloud.spacing == from_arrays.spacing
    cloud_figures, array_figures = from_cloud.summary(), from_arrays.summary()
    for figures in (cloud_figures, array_figures):
        assert (figures["boundary_edges"], figures["parts"]) == (0, 1)
        assert figures["smallest_angle"] >= 20 - 1e-9
    assert abs(cloud_figures["vertices"] - array_figures["vertices"]) <= 0.15 * array_figures["vertices"]
    # Its normals and colours are taken: out of the sphere, red on top.
    for mesh in (from_cloud, from_arrays):
        assert np.all(np.einsum("ij,ij->i", mesh.normals, mesh.vertices) > 0)
        assert (mesh.colors[mesh.vertices[:, 2] > 0.3] == [255, 0, 0]).all()
        assert (mesh.colors[mesh.vertices[:, 2] < -0.3] == [0, 0, 255]).all()
    # Arrays given beside the cloud are taken in place of its own.
    flipped = surfrecon.reconstruct(cloud, -normals)
    assert np.all(np.einsum("ij,ij->i", flipped.normals, flipped.vertices) < 0)


def test_an_open3d_cloud_without_normals_is_refused_as_its_arrays_are():
    points, _ = poisson_sphere(2000)
    cloud = open3d.geometry.PointCloud(open3d.utility.Vector3dVector(points))
    lines = []
    for given in (cloud, points):
        with pytest.raises(surfrecon.Error) as raised:
            surfrecon.reconstruct(given)
        lines.append(str(raised.value))
    assert lines[0] == lines[1] and lines[0].startswith("no normals in the points given; ")
    mesh = surfrecon.reconstruct(cloud, estimate_normals=True)
    assert mesh.colors is None and len(mesh.faces) > 0


def test_trimmed_drops_the_vertices_past_its_bounds_and_their_faces(capped_sphere):
    mesh = capped_sphere
    least = np.sort(mesh.densities)[len(mesh.densities) // 10]
    farthest = 2 * mesh.spacing
    trimmed = mesh.trimmed(min_density=least, max_distance=farthest)
    passes = (mesh.densities >= least) & (mesh.distances <= farthest)
    kept_faces = mesh.faces[passes[mesh.faces].all(axis=1)]
    assert len(trimmed.faces) == len(kept_faces) > 0
    # The same triangles, corner for corner, with each vertex's rows.
    assert np.array_equal(trimmed.vertices[trimmed.faces], mesh.vertices[kept_faces])
    for name in ("normals", "densities", "distances"):
        assert np.array_equal(getattr(trimmed, name)[trimmed.faces], getattr(mesh, name)[kept_faces])
    # No vertex left on no face.
    assert len(trimmed.vertices) == len(np.unique(kept_faces))
    assert trimmed.densities.min() >= least and trimmed.distances.max() <= farthest
    # Bounds that the extreme vertices meet keep them.
    whole = mesh.trimmed(min_density=mesh.densities.min(), max_distance=mesh.distances.max())
    assert np.array_equal(whole.faces, mesh.faces) and np.array_equal(whole.vertices, mesh.vertices)
    # The hole over the removed cap is open again.
    assert trimmed.vertices[:, 2].max() < 0.9
    summary = trimmed.summary()
    assert summary["boundary_edges"] == boundary_edge_count(trimmed.faces) > 0
    assert (summary["vertices"], summary["faces"]) == (len(trimmed.vertices), len(trimmed.faces))
    assert trimmed.spacing == mesh.spacing


def test_trimmed_needs_the_measures():
    mesh = surfrecon.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    with pytest.raises(surfrecon.Error) as raised:
        mesh.trimmed(min_density=1)
    assert str(raised.value) == ("min_density bounds what reconstruct() measured of its mesh, and this mesh "
                                 "was made from arrays")


POINTS, NORMALS = poisson_sphere(500, rng=np.random.default_rng(11))
TRIANGLE = surfrecon.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])

# A call with arguments it cannot take, and its TypeError's line: the
# keyword misspelt and the one meant, never the values given.
ARGUMENT_LINES = [
    ("radius", lambda: surfrecon.reconstruct(POINTS, NORMALS, raduis=3),
     "reconstruct() got an unexpected keyword 'raduis'; did you mean 'radius'?"),
    ("colors", lambda: surfrecon.reconstruct(POINTS, NORMALS, colours=POINTS),
     "reconstruct() got an unexpected keyword 'colours'; did you mean 'colors'?"),
    ("normals", lambda: surfrecon.reconstruct(POINTS, normal=NORMALS),
     "reconstruct() got an unexpected keyword 'normal'; did you mean 'normals'?"),
    ("estimate_normals", lambda: surfrecon.reconstruct(POINTS, estimate_normal=True),
     "reconstruct() got an unexpected keyword 'estimate_normal'; did you mean 'estimate_normals'?"),
    ("colour", lambda: surfrecon.reconstruct(POINTS, NORMALS, colour=POINTS),
     "reconstruct() got an unexpected keyword 'colour'; did you mean 'colors'?"),
    ("angle", lambda: surfrecon.reconstruct(POINTS, NORMALS, angels=25),
     "reconstruct() got an unexpected keyword 'angels'; did you mean 'angle'?"),
    ("none near", lambda: surfrecon.reconstruct(POINTS, NORMALS, fit=2),
     "reconstruct() got an unexpected keyword 'fit'; it takes points, normals, colors, angle, radius, "
     "distance, spacing, estimate_normals, viewpoint, up, inside, neighbours, remove_outliers, fit_points, "
     "threads, seed, verbose"),
    ("positional", lambda: surfrecon.reconstruct(POINTS, NORMALS, None, 25),
     "reconstruct() takes at most 3 positional arguments (points, normals, colors), not 4; give the others "
     "by keyword"),
    ("twice", lambda: surfrecon.reconstruct(POINTS, points=POINTS),
     "reconstruct() got points twice, by position and by keyword"),
    ("missing", lambda: surfrecon.reconstruct(normals=NORMALS), "reconstruct() needs points"),
    ("type", lambda: surfrecon.reconstruct(POINTS, NORMALS, estimate_normals="yes"),
     "reconstruct() cannot take arguments of the types (ndarray, ndarray, estimate_normals=str); "
     "estimate_normals, inside, remove_outliers and verbose take a bool"),
    ("Mesh", lambda: surfrecon.Mesh(POINTS, [[0, 1, 2]], colours=POINTS),
     "Mesh() got an unexpected keyword 'colours'; did you mean 'colors'?"),
    ("trimmed", lambda: TRIANGLE.trimmed(min_densty=1),
     "trimmed() got an unexpected keyword 'min_densty'; did you mean 'min_density'?"),
    ("trimmed positional", lambda: TRIANGLE.trimmed(1),
     "trimmed() takes keywords only (min_density, max_distance), not 1 positional argument"),
    ("summary", lambda: TRIANGLE.summary(True), "summary() takes no arguments"),
    ("to_open3d", lambda: TRIANGLE.to_open3d(colors=True), "to_open3d() takes no arguments"),
    ("read_points", lambda: surfrecon.read_points("scan.xyz", colums="x,y,z"),
     "read_points() got an unexpected keyword 'colums'; did you mean 'columns'?"),
    ("write_mesh", lambda: surfrecon.write_mesh("mesh.ply", TRIANGLE, POINTS),
     "write_mesh() takes at most 2 positional arguments (path, mesh), not 3"),
    ("fitted_point_count", lambda: surfrecon.fitted_point_count(10**6, fit_point=2000),
     "fitted_point_count() got an unexpected keyword 'fit_point'; did you mean 'fit_points'?"),
]


@pytest.mark.parametrize("call, line", [c[1:] for c in ARGUMENT_LINES], ids=[c[0] for c in ARGUMENT_LINES])
def test_arguments_it_cannot_take_are_named_not_dumped(call, line):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == line


# Refusals as Python shows them uncaught: the exception's name, then the
# line once, without a second "Error: ".
REFUSED = [
    ("no points", "surfrecon.reconstruct(np.zeros((0, 3)))", "no points in the points given"),
    ("angle", "surfrecon.reconstruct(p, p, angle=40)",
     "angle must be above 0 and at most 30 degrees (got 40); above 30 the refinement may never end"),
    ("viewpoint and up", "surfrecon.reconstruct(p, viewpoint=(0, 0, 0), up=True)", "viewpoint excludes up"),
    ("no file", "surfrecon.read_points('missing.xyz')",
     "cannot read file missing.xyz: No such file or directory"),
    ("format", "surfrecon.write_mesh('mesh.xyz', surfrecon.Mesh(p[:3], [[0, 1, 2]]))",
     "cannot write file mesh.xyz: unknown format; use .ply, .off, .obj, .stl, .gltf or .glb"),
    ("colours", "surfrecon.reconstruct(p, p, np.full((len(p), 3), 300))",
     "cannot read the colors: row 0 holds a value outside 0 to 255"),
]


@pytest.mark.parametrize("call, line", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refusals_say_their_line_once(tmp_path, call, line):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import numpy as np, surfrecon
        p = np.random.default_rng().normal(size=(500, 3))
        p /= np.linalg.norm(p, axis=1)[:, None]
        try:
            {call}
        except surfrecon.Error as error:
            print(error)
        {call}
    """)], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert child.returncode == 1
    assert child.stdout == line + "\n"
    assert child.stderr.splitlines()[-1] == "surfrecon.Error: " + line
    assert child.stderr.count(line) == 1 and "Error: Error" not in child.stderr


def test_the_open3d_example_opens_the_hole_it_trims(tmp_path):
    example = Path(__file__).resolve().parents[2] / "docs" / "open3d_trim.py"
    child = subprocess.run([sys.executable, str(example), "", str(tmp_path / "trimmed.ply")],
                           capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    written = open3d.io.read_triangle_mesh(str(tmp_path / "trimmed.ply"))
    assert written.has_vertex_normals() and written.has_vertex_colors() and len(written.triangles) > 0
    faces = np.asarray(written.triangles)
    assert boundary_edge_count(faces) > 0
