"""The viewer as its users meet it: `surfrecon view MESH` and `--view` run
in a fresh folder (status, standard error, the files left), the page loaded
in headless chromium (what it complains of, its panel), and `--png`'s
picture read back pixel by pixel.

The mesher is seeded from the clock: every check holds for any mesh of the
sphere, and compares the page with the mesh file it was made from.
"""

import base64
import json
import os
import re
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

SURFRECON = os.environ.get(
    "SURFRECON_BINARY", str(Path(__file__).resolve().parents[2] / "build" / "surfrecon")
)
VIEWER = Path(SURFRECON).resolve().parent / "viewer"
PROBE = Path(__file__).resolve().parent / "page_probe.js"
CHROMIUM = shutil.which("chromium")

# The page's colours: its background, and the warning colour of back faces
# (sRGB 0.9, 0.05, 0.1, shaded darker where a facet turns away).
BACKGROUND = (0x20, 0x24, 0x2A)
# Left of this the panel stands, with a key in the warning colour.
PANEL_WIDTH = 300


def run(args, cwd, env=None):
    return subprocess.run([SURFRECON, *args], cwd=cwd, capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, timeout=300)


def sphere_xyz(path, count=2000, colour=None):
    rng = np.random.default_rng()
    points = rng.normal(size=(count, 3))
    points /= np.linalg.norm(points, axis=1)[:, None]
    columns = [points, points]
    formats = ["%.9f"] * 6
    if colour is not None:
        columns.append(np.tile(colour, (count, 1)))
        formats += ["%d"] * 3
    np.savetxt(path, np.hstack(columns), fmt=" ".join(formats))


def read_ply(path):
    """surfrecon's binary PLY: vertex properties of scalars, one face list."""
    data = Path(path).read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().splitlines()
    types = {"double": "<f8", "float": "<f4", "uchar": "u1", "int": "<i4"}
    counts, vertex_props = {}, []
    element = None
    for line in header:
        words = line.split()
        if words[0] == "element":
            element = words[1]
            counts[element] = int(words[2])
        elif words[0] == "property" and element == "vertex":
            vertex_props.append((words[2], types[words[1]]))
    vertices = np.frombuffer(data, dtype=vertex_props, count=counts["vertex"], offset=end)
    faces = np.frombuffer(data, dtype=[("n", "u1"), ("v", "<i4", 3)], count=counts["face"],
                          offset=end + vertices.nbytes)
    assert (faces["n"] == 3).all()
    return vertices, faces["v"]


def write_ascii_ply(path, vertices, triangles):
    names = vertices.dtype.names
    coloured = "red" in names
    with open(path, "w") as f:
        f.write("ply\nformat ascii 1.0\nelement vertex %d\nproperty double x\nproperty double y\n"
                "property double z\n" % len(vertices))
        if coloured:
            f.write("property uchar red\nproperty uchar green\nproperty uchar blue\n")
        f.write("element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(triangles))
        for v in vertices:
            f.write(" ".join(repr(float(v[k])) for k in "xyz"))
            f.write(" %d %d %d\n" % (v["red"], v["green"], v["blue"]) if coloured else "\n")
        for t in triangles:
            f.write("3 %d %d %d\n" % tuple(t))


def write_off(path, points, triangles):
    with open(path, "w") as f:
        f.write("OFF\n%d %d 0\n" % (len(points), len(triangles)))
        for p in points:
            f.write("%r %r %r\n" % tuple(float(c) for c in p))
        for t in triangles:
            f.write("3 %d %d %d\n" % tuple(t))


def page_data(page):
    """The summary and the mesh a page holds, as it holds them."""
    text = Path(page).read_text()
    blocks = dict(re.findall(r'<script type="[^"]+" id="mesh-([a-z]+)">(.*?)</script>', text, re.S))
    summary = json.loads(blocks["summary"])
    positions = np.frombuffer(base64.b64decode(blocks["positions"]), dtype="<f4").reshape(-1, 3)
    triangles = np.frombuffer(base64.b64decode(blocks["triangles"]), dtype="<u4").reshape(-1, 3)
    colours = np.frombuffer(base64.b64decode(blocks["colours"]), dtype="u1").reshape(-1, 3)
    return summary, positions, triangles, colours


def summary_line(stderr):
    found = re.search(r"summary: (\d+) vertices, (\d+) faces, smallest angle ([\d.]+), (\d+) boundary edges, "
                      r"(\d+) parts?", stderr)
    assert found, stderr
    return [float(g) for g in found.groups()]


@pytest.fixture(scope="module")
def coloured_sphere(tmp_path_factory):
    """A mesh of a sphere the program made, in binary PLY with colours, and its summary line."""
    folder = tmp_path_factory.mktemp("sphere")
    sphere_xyz(folder / "sphere.xyz", colour=(30, 200, 40))
    made = run(["sphere.xyz", "-o", "sphere.ply", "-v"], folder)
    assert made.returncode == 0, made.stderr
    return folder / "sphere.ply", summary_line(made.stderr)


FORMATS = [
    # extension of the mesh file, whether it holds colours
    ("ply", True),
    ("ascii.ply", True),
    ("off", True),   # COFF
    ("PLY", True),   # extensions in any case
    ("obj", False),  # its vertex colours are not read
    ("stl", False),
]


@pytest.mark.parametrize("extension,coloured", FORMATS)
def test_the_page_holds_the_mesh_of_each_format(tmp_path, extension, coloured):
    sphere_xyz(tmp_path / "sphere.xyz", colour=(30, 200, 40))
    if extension == "ascii.ply":
        made = run(["sphere.xyz", "-o", "binary.ply", "-v"], tmp_path)
        vertices, triangles = read_ply(tmp_path / "binary.ply")
        write_ascii_ply(tmp_path / "sphere.ascii.ply", vertices, triangles)
        (tmp_path / "binary.ply").unlink()
    else:
        made = run(["sphere.xyz", "-o", "sphere." + extension, "-v"], tmp_path)
    assert made.returncode == 0, made.stderr
    vertices, faces, angle, boundary, parts = summary_line(made.stderr)

    viewed = run(["view", "sphere." + extension], tmp_path)
    assert (viewed.returncode, viewed.stderr, viewed.stdout) == (0, "", "")
    page = tmp_path / ("sphere.ascii.html" if extension == "ascii.ply" else "sphere.html")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["sphere.xyz", "sphere." + extension, page.name])
    summary, positions, triangles, colours = page_data(page)
    assert (summary["vertices"], summary["faces"], summary["parts"], summary["boundary_edges"]) == \
        (vertices, faces, parts, boundary)
    # STL holds single precision: its angles move in the last digits.
    assert abs(summary["smallest_angle"] - angle) <= (0.1 if extension == "stl" else 0.05)
    assert len(positions) == vertices and len(triangles) == faces
    assert triangles.max() < vertices
    # About the middle of the box, the unit sphere's points lie near radius 1.
    centre = np.array(summary["centre"])
    radii = np.linalg.norm(positions + centre, axis=1)
    assert np.all(np.abs(radii - 1) < 0.05)
    assert abs(summary["area"] - 4 * np.pi) < 0.05 * 4 * np.pi
    assert summary["coloured"] is coloured
    if coloured:
        assert len(colours) == vertices
        assert np.all(np.abs(colours.astype(int) - (30, 200, 40)) <= 2)
    else:
        assert len(colours) == 0


BAD_FILES = [
    # file, its contents (None: none there), the line's reason
    ("missing.ply", None, "No such file or directory"),
    ("folder.off", "folder", "Is a directory"),
    ("points.xyz", "0 0 0\n", "unknown format; view a .ply, .off, .obj or .stl mesh"),
    ("mesh.glb", "glTF", "unknown format; view a .ply, .off, .obj or .stl mesh"),
    ("garbage.off", "not a mesh at all\n", "it is not a mesh the library's OFF reader can use"),
    ("cut.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty double x\nproperty double y\n"
     "property double z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n",
     "it is not a mesh the library's PLY reader can use"),
    ("cut.off", "OFF\n4 2 0\n0 0 0\n1 0 0\n0 1 0\n", "it is not a mesh the library's OFF reader can use"),
    ("empty.off", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n", "it holds no faces"),
    ("outside.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty double x\nproperty double y\n"
     "property double z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n"
     "0 1 0\n3 0 1 3\n", "face 0 names vertex 3 of 3"),
    ("outside.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "face 0 names vertex 3 of 3"),
    ("edge.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2\n", "face 1 has fewer than 3 vertices"),
    ("nan.ply", "nan", "a vertex holds a value that is not a finite number"),
]


@pytest.mark.parametrize("name,contents,reason", BAD_FILES)
def test_a_bad_or_missing_mesh_is_one_line_naming_it(tmp_path, name, contents, reason):
    if contents == "folder":
        (tmp_path / name).mkdir()
    elif contents == "nan":  # binary: the library's reader takes the doubles as they are
        write_binary_ply(tmp_path / name, np.array([[0, 0, 0], [1, 0, np.nan], [0, 1, 0.0]]),
                         np.array([[0, 1, 2]]))
    elif contents is not None:
        (tmp_path / name).write_text(contents)
    before = sorted(p.name for p in tmp_path.iterdir())
    viewed = run(["view", name, "--png", "picture.png"], tmp_path)
    assert viewed.returncode == 1
    assert viewed.stderr == f"Error: cannot read file {name}: {reason}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == before


UNUSABLE = [
    (["view"], "Error: MESH is required; see surfrecon view --help\n"),
    (["view", "m.off", "-o", "m.htm"], "Error: --output m.htm is not a page; name a .html file\n"),
    (["view", "m.off", "--png", "m.jpg"], "Error: --png m.jpg is not a PNG file's name; name a .png file\n"),
    (["view", "m.off", "--png", ".png"], "Error: --png .png is not a PNG file's name; name a .png file\n"),
    (["view", "m.off", "--colour"], "Error: The following argument was not expected: --colour; "
                                    "see surfrecon view --help\n"),
]


@pytest.mark.parametrize("args,line", UNUSABLE)
def test_an_unusable_view_command_line_is_status_2(tmp_path, args, line):
    viewed = run(args, tmp_path)
    assert (viewed.returncode, viewed.stderr) == (2, line)
    assert list(tmp_path.iterdir()) == []


SOUPS = [
    # name, faces that make no mesh as they stand, the parts and boundary edges measured
    ("turned.off", [[0, 1, 2], [0, 1, 3]], 1, 4),           # two faces turned against each other
    ("fin.off", [[0, 1, 2], [1, 0, 3], [0, 1, 4]], 3, 9),  # an edge of three faces, cut apart
]


@pytest.mark.parametrize("name,faces,parts,boundary", SOUPS)
def test_faces_that_make_no_mesh_are_shown_as_the_file_turns_them(tmp_path, name, faces, parts, boundary):
    points = [[0, 0, 0], [1, 0, 0], [0.5, 1, 0], [0.5, -1, 0], [0.5, 0, 1]]
    write_off(tmp_path / name, points, faces)
    viewed = run(["view", name], tmp_path)
    assert (viewed.returncode, viewed.stderr) == (0, "")
    summary, positions, triangles, _ = page_data(tmp_path / name.replace(".off", ".html"))
    assert (summary["vertices"], summary["faces"]) == (5, len(faces))
    assert (summary["parts"], summary["boundary_edges"]) == (parts, boundary)
    assert triangles.tolist() == faces


def test_view_on_a_run_writes_the_page_beside_the_mesh_and_says_where(tmp_path):
    sphere_xyz(tmp_path / "sphere.xyz")
    (tmp_path / "out").mkdir()
    made = run(["sphere.xyz", "-o", "out/mesh.ply", "--view", "-v"], tmp_path)
    assert made.returncode == 0, made.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["mesh.html", "mesh.ply"]
    assert re.search(r"^writing the page out/mesh.html \.\. done \(took [\d.]+ s\)$", made.stderr, re.M), made.stderr
    summary, positions, triangles, _ = page_data(tmp_path / "out" / "mesh.html")
    assert summary["name"] == "out/mesh.ply"
    vertices, faces, angle, boundary, parts = summary_line(made.stderr)
    assert (summary["vertices"], summary["faces"], summary["boundary_edges"], summary["parts"]) == \
        (vertices, faces, boundary, parts)
    assert abs(summary["smallest_angle"] - angle) <= 0.05
    mesh_vertices, mesh_triangles = read_ply(tmp_path / "out" / "mesh.ply")
    assert np.array_equal(triangles, mesh_triangles)


def test_view_on_a_run_refuses_an_unwritable_page_before_any_work(tmp_path):
    sphere_xyz(tmp_path / "sphere.xyz")
    (tmp_path / "mesh.html").mkdir()
    made = run(["sphere.xyz", "-o", "mesh.off", "--view"], tmp_path)
    assert (made.returncode, made.stderr) == (1, "Error: cannot write file mesh.html: Is a directory\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mesh.html", "sphere.xyz"]


def probe(page):
    shown = subprocess.run(["node", str(PROBE), str(VIEWER / "render.js"), CHROMIUM, str(page)],
                           capture_output=True, text=True, timeout=300,
                           env={**os.environ, "NODE_PATH": str(VIEWER / "node_modules")})
    assert shown.returncode == 0, shown.stderr
    return json.loads(shown.stdout)


def test_chromium_loads_the_page_without_a_complaint(coloured_sphere, tmp_path):
    mesh, (vertices, faces, angle, boundary, parts) = coloured_sphere
    viewed = run(["view", str(mesh), "-o", "page.html"], tmp_path)
    assert (viewed.returncode, viewed.stderr) == (0, "")
    # Nothing to fetch: it opens offline.
    assert not re.search(r"<(script|link|img)[^>]* (src|href)=", (tmp_path / "page.html").read_text())
    shown = probe(tmp_path / "page.html")
    assert shown["complaints"] == []
    assert shown["ready"] and shown["frames"] >= 1 and shown["canvases"] == 1
    panel = shown["panel"]
    for name, value in [("vertices", f"{int(vertices):,}"), ("faces", f"{int(faces):,}"),
                        ("parts", str(int(parts))), ("boundary edges", str(int(boundary)))]:
        assert re.search(rf"^{name}\s+{value}$", panel, re.M), panel
    assert "while moving" not in panel and not shown["coarse"]


def torus(around, across):
    """A closed torus of 2 * around * across triangles."""
    u, v = np.meshgrid(np.linspace(0, 2 * np.pi, around, endpoint=False),
                       np.linspace(0, 2 * np.pi, across, endpoint=False), indexing="ij")
    points = np.stack([(1 + 0.35 * np.cos(v)) * np.cos(u), (1 + 0.35 * np.cos(v)) * np.sin(u),
                       0.35 * np.sin(v)], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(around), np.arange(across), indexing="ij")
    a, b = i * across + j, ((i + 1) % around) * across + j
    c, d = ((i + 1) % around) * across + (j + 1) % across, i * across + (j + 1) % across
    return points, np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])


def write_binary_ply(path, points, triangles):
    faces = np.zeros(len(triangles), dtype=[("n", "u1"), ("v", "<i4", 3)])
    faces["n"], faces["v"] = 3, triangles
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty double x\nproperty double y\n"
                 "property double z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n"
                 % (len(points), len(faces))).encode())
        f.write(points.astype("<f8").tobytes())
        f.write(faces.tobytes())


@pytest.mark.parametrize("facets,coarse", [(999_999, False), (1_000_000, True)])
def test_a_coarse_copy_moves_from_a_million_facets_on(tmp_path, facets, coarse):
    points, triangles = torus(1000, 500)
    write_binary_ply(tmp_path / "torus.ply", points, triangles[:facets])
    viewed = run(["view", "torus.ply"], tmp_path)
    assert (viewed.returncode, viewed.stderr) == (0, "")
    # The page holds float32 positions and uint32 indices, in base64: about
    # the binary PLY's double coordinates and int lists.
    assert (tmp_path / "torus.html").stat().st_size <= 1.2 * (tmp_path / "torus.ply").stat().st_size
    shown = probe(tmp_path / "torus.html")
    assert shown["complaints"] == [] and shown["ready"]
    assert shown["coarse"] is coarse
    assert ("while moving" in shown["panel"]) is coarse
    assert (0 < shown["coarseFacets"] <= 50_000) if coarse else shown["coarseFacets"] == 0


def test_a_georeferenced_mesh_keeps_its_shape_in_the_page(plain_sphere, tmp_path):
    # Single precision about the origin would resolve half a unit at 5e6.
    vertices, triangles = read_ply(plain_sphere / "sphere.ply")
    points = np.stack([vertices["x"], vertices["y"], vertices["z"]], -1) + (5e5, 5e6, 100)
    write_binary_ply(tmp_path / "far.ply", points, triangles)
    viewed = run(["view", "far.ply"], tmp_path)
    assert (viewed.returncode, viewed.stderr) == (0, "")
    summary, positions, _, _ = page_data(tmp_path / "far.html")
    assert np.abs(positions.astype(float) + summary["centre"] - points).max() < 1e-6
    assert abs(summary["area"] - 4 * np.pi) < 0.05 * 4 * np.pi


def pixels(picture):
    image = np.asarray(Image.open(picture).convert("RGB")).astype(int)
    return image


def kinds_of_pixels(image):
    """Of the pixels right of the panel: the share that show the mesh, and of
    those the shares in the warning colour and in green."""
    right = image[:, PANEL_WIDTH:].reshape(-1, 3)
    mesh = np.abs(right - BACKGROUND).max(axis=1) > 12
    shown = right[mesh]
    r, g, b = shown[:, 0], shown[:, 1], shown[:, 2]
    warning = (r > 60) & (r > 3 * g) & (r > 3 * b)
    green = (g > 60) & (g > 2 * r) & (g > 2 * b)
    return mesh.mean(), warning.mean() if len(shown) else 0, green.mean() if len(shown) else 0


@pytest.fixture(scope="module")
def plain_sphere(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plain")
    sphere_xyz(folder / "sphere.xyz")
    made = run(["sphere.xyz", "-o", "sphere.ply"], folder)
    assert made.returncode == 0, made.stderr
    vertices, triangles = read_ply(folder / "sphere.ply")
    points = np.stack([vertices["x"], vertices["y"], vertices["z"]], -1)
    write_off(folder / "outward.off", points, triangles)
    write_off(folder / "inside_out.off", points, triangles[:, ::-1])
    return folder


@pytest.mark.parametrize("mesh,warning,green", [
    ("outward.off", False, False),
    ("inside_out.off", True, False),
    ("coloured", False, True),
])
def test_the_picture_shows_the_mesh_and_its_back_faces_in_the_warning_colour(
        plain_sphere, coloured_sphere, tmp_path, mesh, warning, green):
    source = coloured_sphere[0] if mesh == "coloured" else plain_sphere / mesh
    viewed = run(["view", str(source), "--png", "picture.png"], tmp_path)
    assert (viewed.returncode, viewed.stderr, viewed.stdout) == (0, "", "")
    # With --png alone, no page is left.
    assert [p.name for p in tmp_path.iterdir()] == ["picture.png"]
    image = pixels(tmp_path / "picture.png")
    assert image.shape == (800, 1200, 3)
    shown, warned, greened = kinds_of_pixels(image)
    assert shown > 0.05
    # Where back faces turn edge on, at the outline, they fade to grey.
    assert (warned > 0.75) if warning else (warned < 0.01)
    assert (greened > 0.9) if green else (greened < 0.01)


def test_a_missing_chromium_is_one_line_saying_how_to_install_it(plain_sphere, tmp_path):
    viewed = run(["view", str(plain_sphere / "outward.off"), "--png", "picture.png"], tmp_path,
                 env={"SURFRECON_CHROMIUM": str(tmp_path / "no-chromium")})
    assert viewed.returncode == 1
    assert viewed.stderr == ("Error: cannot render picture.png: chromium is not installed; "
                             "install it with apt-get install chromium\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("script", [
    'throw new Error("no WebGL here");',  # uncaught
    'console.error("no WebGL here");',    # as the page reports what it catches
])
def test_a_page_that_fails_in_the_browser_is_one_line_and_no_picture(plain_sphere, tmp_path, script):
    # The viewer as built, but for a page script that fails.
    broken = tmp_path / "viewer"
    broken.mkdir()
    for name in ("render.js", "node_modules"):
        (broken / name).symlink_to(VIEWER / name)
    (broken / "page.bundle.js").write_text(script + "\n")
    out = tmp_path / "out"
    out.mkdir()
    viewed = run(["view", str(plain_sphere / "outward.off"), "--png", "picture.png"], out,
                 env={"SURFRECON_VIEWER_DIR": str(broken)})
    assert viewed.returncode == 1
    assert viewed.stderr == ("Error: cannot render picture.png: headless chromium failed: "
                             "the page says: no WebGL here\n")
    assert list(out.iterdir()) == []


RENDER_MESH = Path(__file__).resolve().parents[2] / "tests" / "support" / "render_mesh.py"


@pytest.mark.parametrize("extension", ["ply", "ascii.ply", "off"])
def test_the_bench_renderer_draws_what_the_program_writes(tmp_path, extension):
    # Binary PLY and COFF, with colours: what the program writes of a coloured scan.
    sphere_xyz(tmp_path / "sphere.xyz", colour=(30, 200, 40))
    made = run(["sphere.xyz", "-o", "sphere." + ("ply" if extension == "ascii.ply" else extension)], tmp_path)
    assert made.returncode == 0, made.stderr
    if extension == "ascii.ply":
        write_ascii_ply(tmp_path / "sphere.ascii.ply", *read_ply(tmp_path / "sphere.ply"))
    drawn = subprocess.run(["/usr/bin/python3", str(RENDER_MESH), "sphere." + extension, "picture.png"],
                           cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert (drawn.returncode, drawn.stderr) == (0, "")
    image = pixels(tmp_path / "picture.png")
    # Flat-shaded orange facets on white.
    drawn_share = (np.abs(image - 255).max(axis=2) > 30).mean()
    assert drawn_share > 0.05
