"""The Python module as its users meet it: installed, imported from outside
the source tree, fed numpy arrays. Where the command line has an answer for
the same points (a refusal's line, a mesh's size), the built program is run
on them, written to a file, and the two are compared.

Nothing here depends on the value of the mesher's seed, but that the same
one gives the same mesh.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import surfrecon
from surfrecon._surfrecon import _options

SURFRECON = os.environ.get(
    "SURFRECON_BINARY", str(Path(__file__).resolve().parents[2] / "build" / "surfrecon")
)


def sphere(count, rng=None):
    rng = rng or np.random.default_rng()
    points = rng.normal(size=(count, 3))
    points /= np.linalg.norm(points, axis=1)[:, None]
    return points


def write_xyz(path, points, normals=None, colors=None):
    columns = [points] + [a for a in (normals, colors) if a is not None]
    rows = np.hstack(columns)
    formats = ["%.17g"] * (3 * (1 + (normals is not None))) + ["%d"] * (3 * (colors is not None))
    np.savetxt(path, rows, fmt=" ".join(formats))


def command_line(*arguments):
    """The program's status and its line on standard error."""
    assert os.access(SURFRECON, os.X_OK), f"the command line is not built at {SURFRECON}"
    run = subprocess.run([SURFRECON, *map(str, arguments), "-q"], capture_output=True, text=True)
    return run.returncode, run.stderr.strip()


def off_vertex_count(path):
    with open(path) as lines:
        header = [line for line in lines if line.strip() and not line.startswith("#")][:2]
    return int(header[1].split()[0])


def edges_each_shared_by_two_faces(faces):
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    return bool(np.all(counts == 2))


def smallest_angle(vertices, faces):
    corners = vertices[faces]
    smallest = 180.0
    for i in range(3):
        a = corners[:, (i + 1) % 3] - corners[:, i]
        b = corners[:, (i + 2) % 3] - corners[:, i]
        cosine = np.einsum("ij,ij->i", a, b) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))
        smallest = min(smallest, float(np.degrees(np.arccos(np.clip(cosine, -1, 1))).min()))
    return smallest


def check_mesh(mesh):
    assert mesh.vertices.dtype == np.float64 and mesh.vertices.ndim == 2 and mesh.vertices.shape[1] == 3
    assert mesh.faces.dtype.kind == "i" and mesh.faces.ndim == 2 and mesh.faces.shape[1] == 3
    assert len(mesh.faces) > 0
    assert mesh.faces.min() >= 0 and mesh.faces.max() < len(mesh.vertices)


def test_the_module_is_the_installed_one():
    assert Path(surfrecon.__file__).resolve().is_relative_to(Path(sys.prefix).resolve())
    assert issubclass(surfrecon.Error, ValueError)


def test_sphere_is_closed_with_the_angle_bound_and_the_command_lines_size(tmp_path):
    points = sphere(3000)
    mesh = surfrecon.reconstruct(points, points)
    check_mesh(mesh)
    assert mesh.colors is None
    assert edges_each_shared_by_two_faces(mesh.faces)
    assert smallest_angle(mesh.vertices, mesh.faces) >= 19.9
    assert np.allclose(np.linalg.norm(mesh.vertices, axis=1), 1, atol=0.05)

    write_xyz(tmp_path / "sphere.xyz", points, points)
    status, line = command_line(tmp_path / "sphere.xyz", "-o", tmp_path / "sphere.off")
    assert (status, line) == (0, "")
    expected = off_vertex_count(tmp_path / "sphere.off")
    assert abs(len(mesh.vertices) - expected) <= 0.15 * expected


@pytest.mark.parametrize(
    "keywords",
    [{"estimate_normals": True}, {"viewpoint": (0, 0, 0), "radius": 20}, {"up": True}, {"inside": True}],
    ids=["estimate_normals", "viewpoint", "up", "inside"],
)
def test_positions_alone_with_a_way_to_estimate_normals_give_a_mesh(keywords):
    points = sphere(3000)
    if "up" in keywords:
        points = points[points[:, 2] > 0.2]  # a dome, seen from above
    mesh = surfrecon.reconstruct(points, **keywords)
    check_mesh(mesh)
    assert smallest_angle(mesh.vertices, mesh.faces) >= 19.9


@pytest.mark.parametrize(
    "red, blue",
    [
        (np.array([255, 0, 0], np.uint8), np.array([0, 0, 255], np.uint8)),
        (np.array([1.0, 0, 0]), np.array([0, 0, 1.0])),
        (np.array([255, 0, 0], np.int64), np.array([0, 0, 255], np.int64)),
        (np.array([65535, 0, 0], np.uint16), np.array([0, 0, 65535], np.uint16)),
    ],
    ids=["uint8", "reals from 0 to 1", "int64", "uint16 from 0 to 65535"],
)
def test_colours_in_give_colours_out(red, blue):
    points = sphere(4000)
    colors = np.where(points[:, 2:] > 0, red, blue)
    mesh = surfrecon.reconstruct(points, colors=colors, estimate_normals=True)
    check_mesh(mesh)
    assert mesh.colors.dtype == np.uint8 and mesh.colors.shape == mesh.vertices.shape
    top, bottom = mesh.vertices[:, 2] > 0.3, mesh.vertices[:, 2] < -0.3
    assert (mesh.colors[top] == [255, 0, 0]).all()
    assert (mesh.colors[bottom] == [0, 0, 255]).all()


def test_sixteen_bit_colours_are_refused_outside_their_range():
    colors = np.zeros((len(POINTS), 3), np.int16)
    colors[3, 1] = -1
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.reconstruct(POINTS, POINTS, colors)
    assert str(raised.value) == "cannot read the colors: row 3 holds a value outside 0 to 65535"


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float32),
        np.asfortranarray,
        lambda a: np.asfortranarray(a.astype(np.float32)),
        lambda a: np.repeat(a, 2, axis=0)[::2],  # strided
        lambda a: a.tolist(),
    ],
    ids=["float32", "fortran", "fortran float32", "strided", "list"],
)
def test_arrays_of_any_real_type_and_order(convert):
    points = sphere(2000)
    mesh = surfrecon.reconstruct(convert(points), convert(points))
    check_mesh(mesh)
    assert edges_each_shared_by_two_faces(mesh.faces)


POINTS = sphere(500, np.random.default_rng(7))


@pytest.mark.parametrize(
    "arguments",
    [
        (POINTS[:, :2], POINTS),
        (POINTS[:, :, None], POINTS),
        (POINTS.ravel(), POINTS),
        (POINTS, POINTS[:-1]),
        (POINTS, POINTS[:, :2]),
        (POINTS, POINTS, np.zeros((499, 3), np.uint8)),
        (POINTS, POINTS, np.zeros((500, 4), np.uint8)),
    ],
    ids=["points (n, 2)", "points (n, 3, 1)", "points flat", "normals fewer", "normals (n, 2)",
         "colours fewer", "colours (n, 4)"],
)
def test_wrong_shapes_raise_value_error(arguments):
    with pytest.raises(ValueError, match="must be an array of shape") as raised:
        surfrecon.reconstruct(*arguments)
    assert type(raised.value) is ValueError


def plane(points):
    flat = points.copy()
    flat[:, 2] = 0
    return flat


def with_strays(points):
    strays = points.copy()
    strays[:5] *= 4  # five points far off the sphere, each alone
    return strays


def with_nan(points):
    broken = points.copy()
    broken[123, 1] = np.nan
    return broken


# Each refusal: what is given to the module, the command line's arguments
# for the same points (the file stands first), and how the command line's
# line reads from Python: the file named as the points given, options as keywords.
REFUSALS = [
    ("plane", lambda p: (plane(p), p), {}, [], None),
    ("nan", lambda p: (with_nan(p), p), {}, [], "cannot read the points: row 123"),
    ("no normals", lambda p: (p,), {}, [], None),
    ("strays", lambda p: (with_strays(p), p), {}, [], None),
    ("angle", lambda p: (p, p), {"angle": 40}, ["--angle", "40"], None),
    ("radius", lambda p: (p, p), {"radius": 0.1}, ["--radius", "0.1"], None),
    ("distance", lambda p: (p, p), {"distance": 2e6}, ["--distance", "2e6"], None),
    ("neighbours", lambda p: (p,), {"neighbours": 3, "estimate_normals": True},
     ["--neighbours", "3", "--estimate-normals"], None),
    ("neighbours alone", lambda p: (p, p), {"neighbours": 30}, ["--neighbours", "30"], None),
    ("fit_points", lambda p: (p, p), {"fit_points": 10}, ["--fit-points", "10"], None),
    ("fit_points text", lambda p: (p, p), {"fit_points": "some"}, ["--fit-points", "some"], None),
    ("up zero", lambda p: (p,), {"up": (0, 0, 0)}, ["--up", "0,0,0"], None),
    ("spacing", lambda p: (p, p), {"spacing": -1}, ["--spacing=-1"], None),
    ("spacing too large", lambda p: (p, p), {"spacing": 1e31}, ["--spacing", "1e31"], None),
    ("threads zero", lambda p: (p, p), {"threads": 0}, ["--threads", "0"], None),
    ("threads past most", lambda p: (p, p), {"threads": 1025}, ["--threads", "1025"], None),
    ("threads negative", lambda p: (p, p), {"threads": -1}, ["--threads", "-1"], None),
    ("threads fraction", lambda p: (p, p), {"threads": 1.5}, ["--threads", "1.5"], None),
    ("threads text", lambda p: (p, p), {"threads": "abc"}, ["--threads", "abc"], None),
    ("threads past 32 bits", lambda p: (p, p), {"threads": 1099511627776}, ["--threads", "1099511627776"], None),
]

# The command line's options as the keywords that mean the same, from the
# program's table: the two phrases that name a value's form first, then the
# longer names before those they begin.
KEYWORDS = {"--viewpoint X,Y,Z": "viewpoint=(x, y, z)", "--up (airborne": "up=True (airborne"}
KEYWORDS.update(sorted(((f"--{option['name']}", option["keyword"] + ("=True" if option["kind"] == "flag" else ""))
                        for option in _options() if option["keyword"]), key=lambda pair: -len(pair[0])))


def as_python_says_it(line, path):
    """The command line's line as surfrecon.Error's text: the exception's
    name stands where the line says "Error: "."""
    line = line.removeprefix("Error: ").replace(str(path), "the points given")
    for option, keyword in KEYWORDS.items():
        line = line.replace(option, keyword)
    return line


@pytest.mark.parametrize("name, given, keywords, options, nan_row", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_carry_the_command_lines_line(tmp_path, name, given, keywords, options, nan_row):
    points = sphere(2000)
    arrays = given(points)
    path = tmp_path / "points.xyz"
    write_xyz(path, *arrays)
    status, line = command_line(path, *options, "-o", tmp_path / "mesh.off")
    assert status != 0 and line.startswith("Error: ")
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.reconstruct(*arrays, **keywords)
    if nan_row:
        # The file names the line, the array its row.
        assert line.startswith(f"Error: cannot read file {path}: line 124 ")
        assert str(raised.value) == nan_row + line.split("line 124", 1)[1]
    else:
        assert str(raised.value) == as_python_says_it(line, path)
    # The interpreter goes on: the next call works.
    check_mesh(surfrecon.reconstruct(points, points))


@pytest.mark.parametrize(
    "keywords, check",
    [
        ({"angle": 28}, lambda mesh: smallest_angle(mesh.vertices, mesh.faces) >= 27.9),
        ({"fit_points": 1000}, lambda mesh: edges_each_shared_by_two_faces(mesh.faces)),
        ({"fit_points": "all"}, lambda mesh: edges_each_shared_by_two_faces(mesh.faces)),
        ({"remove_outliers": True}, lambda mesh: np.allclose(np.linalg.norm(mesh.vertices, axis=1), 1, atol=0.05)),
        ({"distance": 0.2, "radius": 2}, lambda mesh: len(mesh.vertices) > 500),  # about 300 by default
        ({"spacing": 0.01}, lambda mesh: len(mesh.vertices) > 1000),  # a sixth of the measured one
        ({"threads": 1}, lambda mesh: edges_each_shared_by_two_faces(mesh.faces)),
        ({"threads": 1024}, lambda mesh: edges_each_shared_by_two_faces(mesh.faces)),
    ],
    ids=["angle", "fit_points", "fit_points all", "remove_outliers", "finer", "spacing", "one thread",
         "most threads"],
)
def test_keywords_shape_the_mesh(keywords, check):
    points = sphere(3000)
    given = with_strays(points) if keywords.get("remove_outliers") else points
    mesh = surfrecon.reconstruct(given, points, **keywords)
    check_mesh(mesh)
    assert check(mesh)


@pytest.mark.parametrize(
    "keywords, line",
    [
        ({"viewpoint": (0, 0, 0), "up": True}, "viewpoint excludes up"),
        ({"viewpoint": (0, 0, 0), "inside": True}, "inside excludes viewpoint"),
        ({"up": (0, 1, 0), "inside": True}, "inside excludes up"),
        ({"viewpoint": (0, 0)}, "viewpoint takes the scanner's position as (x, y, z), three numbers (got (0, 0))"),
        ({"up": "z"}, "up takes a direction as (x, y, z), three numbers, or True for (0, 0, 1) (got 'z')"),
        ({"fit_points": True}, "fit_points must be all or a whole number of at least 1000 (got True)"),
        ({"threads": True}, "threads must be a whole number from 1 to 1024 (got True)"),
        ({"seed": -1}, "seed must be a whole number from 0 to 4294967295 (got -1)"),
        ({"seed": 2**32}, "seed must be a whole number from 0 to 4294967295 (got 4294967296)"),
        ({"seed": 7.0}, "seed must be a whole number from 0 to 4294967295 (got 7.0)"),
        ({"seed": True}, "seed must be a whole number from 0 to 4294967295 (got True)"),
    ],
)
def test_keyword_refusals(keywords, line):
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.reconstruct(POINTS, **keywords)
    assert str(raised.value) == line


@pytest.mark.parametrize("seed", [0, 2**32 - 1, np.uint32(7)])
def test_a_seed_gives_the_command_lines_mesh_every_time(tmp_path, seed):
    points = sphere(2000, np.random.default_rng(5))
    first = surfrecon.reconstruct(points, points, seed=seed)
    again = surfrecon.reconstruct(points, points, seed=seed, threads=1)
    check_mesh(first)
    assert np.array_equal(first.vertices, again.vertices) and np.array_equal(first.faces, again.faces)

    write_xyz(tmp_path / "sphere.xyz", points, points)
    status, line = command_line(tmp_path / "sphere.xyz", "--seed", int(seed), "-o", tmp_path / "sphere.ply")
    assert (status, line) == (0, "")
    vertices, _, _ = surfrecon.read_points(tmp_path / "sphere.ply")
    assert np.array_equal(vertices, first.vertices)


def test_the_default_seed_is_zero_and_other_seeds_draw_other_starts():
    points = sphere(2000, np.random.default_rng(5))
    assert np.array_equal(surfrecon.reconstruct(points, points).vertices,
                          surfrecon.reconstruct(points, points, seed=0).vertices)
    assert not np.array_equal(surfrecon.reconstruct(points, points, seed=1).vertices,
                              surfrecon.reconstruct(points, points, seed=0).vertices) or \
        not np.array_equal(surfrecon.reconstruct(points, points, seed=2).vertices,
                           surfrecon.reconstruct(points, points, seed=0).vertices)


def test_no_points():
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.reconstruct(np.zeros((0, 3)), np.zeros((0, 3)))
    assert str(raised.value) == "no points in the points given"


# Points the mesh stage refuses: normals that point anywhere tear the mesh,
# twenty points at a far finer spacing than theirs leave it empty. Its
# lines name the points by what the run was given, never by a file.
@pytest.mark.parametrize("make", [
    lambda rng: (sphere(2000, rng), sphere(2000, rng)),
    lambda rng: (sphere(20, rng), sphere(20, rng), {"spacing": 1e-3}),
], ids=["normals anywhere", "spacing far finer"])
def test_the_mesh_stages_lines_name_the_points_given(make):
    points, normals, *keywords = make(np.random.default_rng(3))
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.reconstruct(points, normals, **(keywords[0] if keywords else {}))
    assert str(raised.value).startswith(("the normals of the points given ",
                                         "the mesh of the points given ")), str(raised.value)


def test_read_points_gives_the_files_arrays(tmp_path):
    points = sphere(1000)
    colors = np.random.default_rng().integers(0, 256, size=(1000, 3))
    write_xyz(tmp_path / "scan.xyz", points, points, colors)
    read, normals, read_colors = surfrecon.read_points(tmp_path / "scan.xyz")
    assert read.dtype == np.float64 and np.array_equal(read, points)
    assert np.array_equal(normals, points)
    assert read_colors.dtype == np.uint8 and np.array_equal(read_colors, colors)
    write_xyz(tmp_path / "bare.xyz", points)
    read, normals, read_colors = surfrecon.read_points(str(tmp_path / "bare.xyz"))
    assert np.array_equal(read, points) and normals is None and read_colors is None


@pytest.mark.parametrize("name, content", [
    ("missing.xyz", None),
    ("scan.abc", "0 0 0\n"),
    ("empty.xyz", ""),
    ("broken.xyz", "0 0 0 0 0 1\n1 2 nan 0 0 1\n"),
])
def test_read_points_refuses_as_the_command_line(tmp_path, name, content):
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    status, line = command_line(path, "-o", tmp_path / "mesh.off")
    assert status == 1
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.read_points(path)
    assert str(raised.value) == line.removeprefix("Error: ")


def test_read_points_by_the_columns_named(tmp_path):
    """A text file of x y z i r g b, whose columns the values cannot tell
    apart, is read as columns= names them, as --columns does."""
    points = sphere(1000)
    colors = np.random.default_rng().integers(0, 256, size=(1000, 3))
    path = tmp_path / "scan.xyz"
    np.savetxt(path, np.hstack([points, np.full((1000, 1), 77), colors]), fmt=["%.17g"] * 3 + ["%d"] * 4)
    for columns in ("x,y,z,i,r,g,b", ["x", "y", "z", "i", "r", "g", "b"]):
        read, normals, read_colors = surfrecon.read_points(path, columns=columns)
        assert np.array_equal(read, points) and normals is None
        assert np.array_equal(read_colors, colors)
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.read_points(path)
    assert str(raised.value) == (f"cannot read file {path}: line 1 holds 7 values, and no header line "
                                 "names its columns; name them with columns, as columns x,y,z,i,r,g,b")


@pytest.mark.parametrize("name, columns, line", [
    ("scan.xyz", "x,y", "columns must name x, y and z (got x,y)"),
    ("scan.xyz", ["x", "y", "z", "w"], 'columns takes x, y, z, nx, ny, nz, r, g, b, and i, a or _ for a '
                                       'column to skip, separated by commas (got "w" in x,y,z,w)'),
    ("scan.ply", "x,y,z", "columns names the columns of a text file (.xyz or .pwn); {path} is not one"),
], ids=["no z", "unknown name", "not text"])
def test_read_points_refuses_columns_it_cannot_use(tmp_path, name, columns, line):
    path = tmp_path / name
    path.write_text("0 0 0\n")
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.read_points(path, columns=columns)
    assert str(raised.value) == line.format(path=path)


@pytest.fixture(scope="module")
def coloured_mesh():
    points = sphere(3000)
    colors = np.where(points[:, 2:] > 0, [200, 10, 10], [10, 10, 200]).astype(np.uint8)
    return surfrecon.reconstruct(points, points, colors)


@pytest.mark.parametrize("extension", [".off", ".ply", ".obj", ".stl"])
def test_write_mesh_by_the_extension_and_nothing_beside(tmp_path, coloured_mesh, extension):
    path = tmp_path / ("mesh" + extension)
    path.write_text("an earlier file")
    surfrecon.write_mesh(path, coloured_mesh)
    assert [p.name for p in tmp_path.iterdir()] == [path.name]
    data = path.read_bytes()
    if extension == ".off":
        assert data.startswith(b"COFF")
        assert off_vertex_count(path) == len(coloured_mesh.vertices)
    if extension == ".ply":
        assert b"property uchar red" in data
    if extension == ".obj":
        vertex_lines = [l for l in data.decode().splitlines() if l.startswith("v ")]
        assert len(vertex_lines) == len(coloured_mesh.vertices) and len(vertex_lines[0].split()) == 7
    if extension == ".stl":
        assert int.from_bytes(data[80:84], "little") == len(coloured_mesh.faces)
    if extension == ".ply":
        vertices, _, colors = surfrecon.read_points(path)
        assert np.allclose(vertices, coloured_mesh.vertices, rtol=0, atol=1e-12)
        assert np.array_equal(colors, coloured_mesh.colors)


def test_write_mesh_takes_any_mesh_with_vertices_and_faces(tmp_path):
    class Other:  # as trimesh's, say
        vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
        faces = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.int32)

    surfrecon.write_mesh(tmp_path / "tetrahedron.off", Other())
    assert off_vertex_count(tmp_path / "tetrahedron.off") == 4
    surfrecon.write_mesh(tmp_path / "made.off", surfrecon.Mesh(Other.vertices, Other.faces))
    assert (tmp_path / "made.off").read_bytes() == (tmp_path / "tetrahedron.off").read_bytes()


@pytest.mark.parametrize("name, faces, line", [
    ("mesh.xyz", [[0, 2, 1]], "cannot write file {path}: unknown format; use .ply, .off, .obj, .stl, .gltf or .glb"),
    ("missing/mesh.off", [[0, 2, 1]], "cannot write file {path}: No such file or directory"),
    ("mesh.off", [[0, 2, 7]], "cannot write file {path}: face 0 names vertex 7 of 3"),
    ("mesh.off", [[0, 2, 1], [0, 2, 1]], "cannot write file {path}: face 1 does not join the faces "
     "before it into a surface (an edge of a third face, a vertex repeated, or a turn against its neighbours')"),
])
def test_write_mesh_refusals(tmp_path, name, faces, line):
    path = tmp_path / name
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.write_mesh(path, surfrecon.Mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], faces))
    assert str(raised.value) == line.format(path=path)
    assert not path.exists()


def run_python(script, **kwargs):
    # A suite started in the background (a CI job, `make test &`) inherits
    # SIGINT ignored, and Python then raises no KeyboardInterrupt: the child
    # takes Python's own handling back, as an interactive session has it.
    prologue = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
    return subprocess.Popen([sys.executable, "-c", prologue + textwrap.dedent(script)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def test_one_thread_starts_no_thread(tmp_path):
    # Every clone call of the child's threads, traced between marks (chdir,
    # which nothing else here calls): threads=1, then the default, which
    # starts the neighbour searches' threads where there are processors for
    # them. numpy's own start before the first mark.
    trace = tmp_path / "trace"
    script = textwrap.dedent("""
        import os, numpy as np, surfrecon
        p = np.random.default_rng().normal(size=(20000, 3)); p /= np.linalg.norm(p, axis=1)[:, None]
        for threads in (1, None):
            os.chdir(".")
            surfrecon.reconstruct(p, p, threads=threads)
        os.chdir(".")
    """)
    subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=clone,clone3,chdir",
                    sys.executable, "-c", script], check=True, timeout=300)
    calls = trace.read_text().splitlines()
    marks = [i for i, call in enumerate(calls) if "chdir(" in call]
    assert len(marks) == 3, calls
    assert [call for call in calls[marks[0]:marks[1]] if "clone" in call] == []
    if len(os.sched_getaffinity(0)) > 1:
        assert any("CLONE_THREAD" in call for call in calls[marks[1]:marks[2]])


@pytest.mark.parametrize("verbose", [False, True])
def test_says_nothing_unless_verbose(verbose):
    child = run_python(f"""
        import numpy as np, surfrecon
        p = np.random.default_rng().normal(size=(2000, 3)); p /= np.linalg.norm(p, axis=1)[:, None]
        surfrecon.reconstruct(p, p, verbose={verbose})
        try:
            surfrecon.reconstruct(p[:, :2] * [1, 0], p[:, :2])
        except ValueError:
            pass
        print("done")
    """)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0 and out == "done\n"
    if verbose:
        assert "fitting the implicit function" in err and "\nsummary: " in err
    else:
        assert err == ""


def test_ctrl_c_raises_keyboard_interrupt_within_a_second_or_two():
    # A mesh far finer than the points' spacing: the mesher runs for many
    # seconds, long past the signal.
    child = run_python("""
        import numpy as np, surfrecon
        p = np.random.default_rng().normal(size=(20000, 3)); p /= np.linalg.norm(p, axis=1)[:, None]
        try:
            surfrecon.reconstruct(p, p, distance=0.05, radius=0.5, verbose=True)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        mesh = surfrecon.reconstruct(p[:2000], p[:2000])
        print("then", len(mesh.vertices) > 0, flush=True)
    """)
    try:
        for line in child.stderr:  # the fit's closing line: the mesher has begun
            if line.startswith("fitting the implicit function"):
                break
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "KeyboardInterrupt\n"
        assert time.monotonic() - sent < 2
        assert child.stdout.readline() == "then True\n"
        child.wait(timeout=60)
        assert child.returncode == 0
    finally:
        child.kill()
        child.wait()


def test_ctrl_c_while_writing_leaves_pythons_handling_in_place(tmp_path):
    # A flat grid of a million vertices: the write takes a second or two.
    # The signal comes during it, or just before; either way Python raises
    # KeyboardInterrupt, the process goes on, and no temporary file is left.
    child = run_python(f"""
        import numpy as np, surfrecon
        k = 1000
        y, x = np.mgrid[0:k, 0:k]
        vertices = np.stack([x.ravel(), y.ravel(), np.zeros(k * k)], 1).astype(float)
        corner = (y[:-1, :-1] * k + x[:-1, :-1]).ravel()
        faces = np.concatenate([np.stack([corner, corner + 1, corner + k], 1),
                                np.stack([corner + 1, corner + k + 1, corner + k], 1)])
        mesh = surfrecon.Mesh(vertices, faces)
        print("writing", flush=True)
        try:
            surfrecon.write_mesh({str(tmp_path / "grid.ply")!r}, mesh)
            import time; time.sleep(5)
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
    """)
    try:
        assert child.stdout.readline() == "writing\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        assert (child.returncode, out) == (0, "KeyboardInterrupt\n")
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".surfrecon-")] == []
    finally:
        child.kill()
        child.wait()


def test_memory_is_returned_when_the_call_ends():
    child = run_python("""
        import os, numpy as np, surfrecon
        def resident():
            return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6
        p = np.random.default_rng().normal(size=(20000, 3)); p /= np.linalg.norm(p, axis=1)[:, None]
        before = resident()
        surfrecon.reconstruct(p, p)
        first = resident()
        for _ in range(3):
            surfrecon.reconstruct(p, p)
        warm = resident()
        for _ in range(3):
            surfrecon.reconstruct(p, p)
        print(first - before, resident() - warm)
    """)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    after_one, after_three_more = map(float, out.split())
    # The run holds about a hundred megabytes at its peak, and a function or
    # mesh kept would hold tens of them a call. What stays is the
    # interpreter's, and what the allocator keeps of the threads' arenas
    # (on many processors a few megabytes a call at first, settling after).
    assert after_one < 40 and after_three_more < 8


# --- glTF and GLB, read back by Open3D --------------------------------------

GLTF_VALIDATOR = Path(SURFRECON).parent / "gltf" / "validate.js"


def validator_errors(path):
    """The Khronos validator's count of errors in a file, and its report."""
    run = subprocess.run(["node", str(GLTF_VALIDATOR), str(path)], capture_output=True, text=True)
    assert run.returncode in (0, 1), run.stdout + run.stderr
    return int(run.stdout.split()[1]), run.stdout


def node_translation(path):
    """The translation of the file's one node, which places its vertices."""
    import json
    data = path.read_bytes()
    if data[:4] == b"glTF":
        length = int.from_bytes(data[12:16], "little")
        data = data[20:20 + length]
    return np.array(json.loads(data)["nodes"][0].get("translation", [0, 0, 0]))


@pytest.mark.parametrize("extension", [".gltf", ".glb"])
def test_write_mesh_gltf_is_read_back_by_open3d(tmp_path, coloured_mesh, extension):
    import open3d as o3d
    path = tmp_path / ("mesh" + extension)
    surfrecon.write_mesh(path, coloured_mesh)
    assert [p.name for p in tmp_path.iterdir()] == [path.name]
    assert validator_errors(path)[0] == 0
    read = o3d.io.read_triangle_mesh(str(path))
    assert len(read.vertices) == len(coloured_mesh.vertices)
    assert len(read.triangles) == len(coloured_mesh.faces)
    # Open3D leaves the node's translation to its reader.
    assert np.allclose(np.asarray(read.vertices) + node_translation(path), coloured_mesh.vertices, atol=1e-5)
    assert np.array_equal(np.asarray(read.triangles), coloured_mesh.faces)
    assert read.has_vertex_normals() and read.has_vertex_colors()
    linear = np.asarray(read.vertex_colors)
    srgb = np.where(linear <= 0.0031308, 12.92 * linear, 1.055 * linear ** (1 / 2.4) - 0.055)
    assert np.allclose(srgb * 255, coloured_mesh.colors, atol=0.5)


@pytest.mark.parametrize("extension", [".gltf", ".glb"])
def test_command_line_gltf_is_read_back_by_open3d_with_the_summarys_counts(tmp_path, extension):
    import open3d as o3d
    points = sphere(2000, np.random.default_rng(3)) * 10 + [450000, 5400000, 300]
    write_xyz(tmp_path / "sphere.xyz", points, points - [450000, 5400000, 300])
    path = tmp_path / ("mesh" + extension)
    run = subprocess.run([SURFRECON, str(tmp_path / "sphere.xyz"), "-o", str(path), "-v", "--seed", "3"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    summary = [line for line in run.stderr.splitlines() if line.startswith("summary: ")][0].split()
    assert validator_errors(path)[0] == 0
    read = o3d.io.read_triangle_mesh(str(path))
    assert (len(read.vertices), len(read.triangles)) == (int(summary[1]), int(summary[3]))
    status, _ = command_line(tmp_path / "sphere.xyz", "--seed", 3, "-o", tmp_path / "mesh.ply")
    assert status == 0
    vertices, _, _ = surfrecon.read_points(tmp_path / "mesh.ply")
    assert np.allclose(np.asarray(read.vertices) + node_translation(path), vertices, rtol=0, atol=1e-4)
