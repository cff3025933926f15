"""The module's and the tiling driver's arguments, drawn by Hypothesis: any
value, of any type, for every argument and keyword. A refusal is
surfrecon.Error (a ValueError) with one line, or ValueError; a value of
the wrong type (a string for a number, an array of strings for points) may
be TypeError. Nothing else escapes: no RuntimeError from a failed cast, no
OverflowError, no crash. The driver ends with status 0 or 1, or argparse's
usage line and status 2, never a traceback.

A few examples an entry point in the suite, drawn the same on every run;
`make fuzz` draws SURFRECON_HYPOTHESIS_EXAMPLES of them, anew each time.
"""

import math
import os
import signal
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, event, given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import surfrecon
from surfrecon import tiles

EXAMPLES = int(os.environ.get("SURFRECON_HYPOTHESIS_EXAMPLES", "0"))
drawn = settings(
    max_examples=EXAMPLES or 30,
    derandomize=not EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)

# ------------------------------------------------------------------ values

EDGES = [0, -0.0, 1, -1, 0.5, 5e-324, 1e-300, 1e300, 1.7976931348623157e308, 2**31, 2**32, 2**63, 2**64,
         -2**63, 10**400, -10**400, math.nan, math.inf, -math.inf]
reals = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-2**80, max_value=2**80),
    st.sampled_from(EDGES),
    st.sampled_from([np.float32(1.5), np.float16(3), np.int8(-7), np.uint64(2**64 - 1), np.float64("nan")]),
)
words = st.text(max_size=12) | st.sampled_from(["", "all", "ALL", "0", "-1", "1e3", "nan", "inf", "1,2,3",
                                                  "7 ", "\u0663", "\x00", "1025", "18446744073709551617"])
anything = st.recursive(
    st.none() | st.booleans() | reals | words | st.binary(max_size=6) | st.complex_numbers(),
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner, inner)
    | st.dictionaries(words, inner, max_size=2),
    max_leaves=6,
)
triples = st.tuples(reals, reals, reals) | st.lists(reals, min_size=0, max_size=5)

ARRAY_DTYPES = st.sampled_from([np.float64, np.float32, np.float16, np.int8, np.int16, np.int32, np.int64,
                                np.uint8, np.uint16, np.uint32, np.uint64, np.bool_, np.complex128,
                                np.object_, ">f8", "<i4", "U3", "S2"])


def real_number(value):
    """Whether `value` is a number, the type a numeric keyword takes (the
    module may refuse its value, but not as TypeError)."""
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


def real_kind(value):
    """Whether `value` is an array, or a nest of lists, of real numbers."""
    try:
        return np.asarray(value).dtype.kind in "fiu"
    except Exception:
        return False


@st.composite
def arrays(draw, rows=None):
    """Point-like arrays: mostly (n, 3) of reals, with NaN, infinities and
    huge values, of any dtype and memory order; sometimes another shape,
    or a list."""
    n = rows if rows is not None and draw(st.booleans()) else draw(st.integers(0, 14))
    shape = draw(st.sampled_from([(n, 3)] * 6 + [(n,), (n, 2), (n, 4), (3, n), (n, 3, 1), (), (0, 0)]))
    dtype = draw(st.sampled_from([np.float64] * 4 + [None]))
    if dtype is None:
        dtype = draw(ARRAY_DTYPES)
    if np.dtype(dtype).kind in "fc":
        width = {2: 16, 4: 32}.get(np.dtype(dtype).itemsize, 64)
        elements = st.floats(-10, 10, width=width) if draw(st.booleans()) else \
            st.floats(allow_nan=True, allow_infinity=True, width=width)
        value = draw(hnp.arrays(dtype, shape, elements=elements))
    elif np.dtype(dtype).kind in "iub":
        value = draw(hnp.arrays(dtype, shape))
    elif np.dtype(dtype).kind == "O":
        value = np.empty(shape, dtype=object)
        for index in np.ndindex(shape):
            value[index] = draw(reals | words)
    else:
        value = draw(hnp.arrays(dtype, shape))
    order = draw(st.sampled_from(["C", "F", "strided", "list"]))
    if order == "F":
        value = np.asfortranarray(value)
    elif order == "strided" and value.ndim >= 1:
        value = np.repeat(value, 2, axis=0)[::2]
    elif order == "list":
        value = value.tolist()
    return value


def expect_refusal_only(call, wrong_type):
    """Runs `call`; a refusal must be Error or ValueError of one line, or
    TypeError where some argument is of the wrong type."""
    try:
        call()
        event("done")
    except ValueError as error:
        text = str(error)
        event(f"{type(error).__name__}: {text[:40]}")
        assert "\n" not in text.strip(), text
        assert "data/kitten.xyz" not in text, text  # the command line's default input, not the caller's
    except TypeError as error:
        event(f"TypeError: {str(error)[:30]}")
        assert wrong_type, f"TypeError for arguments of the right type: {error}"


# ------------------------------------------------------------------ the module

KEYWORDS = {
    "angle": reals | st.floats(1, 30), "radius": reals | st.floats(0.5, 100), "distance": reals | st.floats(0.05, 5),
    "spacing": st.none() | reals | st.floats(0.01, 2),
    "estimate_normals": st.booleans(), "inside": st.booleans(), "remove_outliers": st.booleans(),
    "verbose": st.just(False),
    "viewpoint": st.none() | triples, "up": st.none() | st.booleans() | triples,
    "neighbours": st.integers(-2**40, 2**40) | st.sampled_from([0, 5, 6, 18, 1000, 1001, 2**32, -1]) | st.integers(6, 11),
    "fit_points": st.none() | words | st.integers(-2**70, 2**70) | reals | st.integers(1, 20),
    "threads": st.none() | words | st.integers(-2**70, 2**70) | reals | st.integers(1, 4),
}
# What each keyword takes without TypeError: None where it is optional.
RIGHT_TYPE = {
    "angle": real_number, "radius": real_number, "distance": real_number,
    "spacing": lambda v: v is None or real_number(v),
    "estimate_normals": lambda v: isinstance(v, bool), "inside": lambda v: isinstance(v, bool),
    "remove_outliers": lambda v: isinstance(v, bool), "verbose": lambda v: isinstance(v, bool),
    "viewpoint": lambda v: True, "up": lambda v: True,
    "neighbours": lambda v: isinstance(v, (int, np.integer)) and not isinstance(v, bool),
    "fit_points": lambda v: True, "threads": lambda v: True,
}


@st.composite
def keywords(draw):
    chosen = {}
    for name in draw(st.lists(st.sampled_from(sorted(KEYWORDS)), unique=True, max_size=4)):
        # Mostly values of the keyword's own kind, sometimes anything at all.
        chosen[name] = draw(KEYWORDS[name] if draw(st.integers(0, 4)) else anything)
    return chosen


def arrays_right_type(*values):
    return all(v is None or real_kind(v) for v in values)


# Points the run goes far with: a dozen on a sphere, their normals and
# colours, so that the keywords' values reach the reconstruction itself.
GOLDEN = (1 + 5 ** 0.5) / 2
ICOSAHEDRON = np.array([[a, b * GOLDEN, 0] for a in (-1, 1) for b in (-1, 1)]
                       + [[0, a, b * GOLDEN] for a in (-1, 1) for b in (-1, 1)]
                       + [[b * GOLDEN, 0, a] for a in (-1, 1) for b in (-1, 1)], float)


# Points the run goes far with: a shaken icosahedron's corners, their
# normals and colours, so that the keywords' values reach the
# reconstruction itself.
@st.composite
def scans(draw):
    shake = draw(hnp.arrays(np.float64, (12, 3), elements=st.floats(-0.2, 0.2, width=64)))
    points = ICOSAHEDRON + shake
    scale = draw(st.sampled_from([1, 1, 1, 1e-12, 1e-6, 1e6, 1e29, 1e31]))
    normals = points / np.linalg.norm(points, axis=1)[:, None]
    if draw(st.integers(0, 3)) == 0:
        normals = draw(hnp.arrays(np.float64, (12, 3), elements=st.floats(-1, 1, width=64)))
    colors = draw(st.none() | hnp.arrays(np.uint8, (12, 3)) | hnp.arrays(np.float64, (12, 3), elements=st.floats(0, 1)))
    return points * scale, normals if draw(st.integers(0, 3)) else None, colors


@drawn
@given(st.data())
def test_reconstruct_takes_any_arguments(data):
    if data.draw(st.booleans(), label="a scan"):
        points, normals, colors = data.draw(scans(), label="scan")
    else:
        points = data.draw(arrays() | anything, label="points")
        rows = len(points) if isinstance(points, list) or (isinstance(points, np.ndarray) and points.ndim) else None
        normals = data.draw(st.none() | arrays(rows), label="normals")
        colors = data.draw(st.none() | st.none() | arrays(rows), label="colors")
    chosen = data.draw(keywords(), label="keywords")
    wrong = not real_kind(points) or not arrays_right_type(normals, colors) or not all(
        RIGHT_TYPE[name](value) for name, value in chosen.items())
    note(f"wrong type: {wrong}")
    expect_refusal_only(lambda: surfrecon.reconstruct(points, normals, colors, **chosen), wrong)


@drawn
@given(count=st.integers(-2**70, 2**70) | anything, radius=reals | anything, distance=reals | anything,
       fit_points=st.none() | words | reals | anything)
def test_fitted_point_count_takes_any_arguments(count, radius, distance, fit_points):
    wrong = not (isinstance(count, int) and not isinstance(count, bool)) or not real_number(radius) \
        or not real_number(distance)
    expect_refusal_only(
        lambda: surfrecon.fitted_point_count(count, radius=radius, distance=distance, fit_points=fit_points),
        wrong)


@pytest.fixture(scope="module")
def sphere_mesh():
    points = np.random.default_rng(5).normal(size=(1000, 3))
    points /= np.linalg.norm(points, axis=1)[:, None]
    return surfrecon.reconstruct(points, points)


@drawn
@given(min_density=st.none() | reals | anything, max_distance=st.none() | reals | anything)
def test_trimmed_takes_any_bounds(sphere_mesh, min_density, max_distance):
    wrong = not all(bound is None or real_number(bound) for bound in (min_density, max_distance))

    def trim():
        trimmed = sphere_mesh.trimmed(min_density=min_density, max_distance=max_distance)
        assert trimmed.faces.dtype == np.int32
        assert len(trimmed.faces) == 0 or 0 <= trimmed.faces.min() <= trimmed.faces.max() < len(trimmed.vertices)
        trimmed.summary()

    expect_refusal_only(trim, wrong)


TETRAHEDRON = (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], float),
               np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]))
meshes = st.builds(lambda v, f, order: (v, f[list(order)]),
                   hnp.arrays(np.float64, (4, 3), elements=st.floats(allow_nan=True, allow_infinity=True)) |
                   st.just(TETRAHEDRON[0]),
                   hnp.arrays(np.int64, (4, 3), elements=st.integers(-2, 5)) | st.just(TETRAHEDRON[1]),
                   st.permutations(range(4)))


@drawn
@given(mesh=meshes | st.tuples(arrays() | anything, arrays() | anything), colors=st.none() | arrays(),
       name=st.sampled_from(["mesh.ply", "mesh.off", "mesh.obj", "mesh.stl", "mesh.xyz", "mesh", "",
                             "no/such/folder/mesh.ply", ".ply", "mesh.PLY"]))
def test_write_mesh_takes_any_arguments(tmp_path_factory, mesh, colors, name):
    vertices, faces = mesh
    folder = tmp_path_factory.mktemp("write")
    faces_right = real_kind(faces) and np.asarray(faces).dtype.kind in "iu"
    wrong = not real_kind(vertices) or not arrays_right_type(colors) or not faces_right
    expect_refusal_only(lambda: surfrecon.write_mesh(str(folder / name), surfrecon.Mesh(vertices, faces, colors)),
                        wrong)


SMALL_FILES = [
    b"0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 1 1\n",
    b"0 0 0 0 0 1 255 0 0\n1 0 0 0 0 1 0 255 0\n",
    b"OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n",
    b"ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
    b"end_header\n0 0 0\n1 1 1\n",
    b"LASF" + bytes(20) + bytes([1, 2]) + bytes(68) + (227).to_bytes(2, "little") + (227).to_bytes(4, "little")
    + bytes(4) + bytes([0]) + (20).to_bytes(2, "little") + bytes(120),
]


@st.composite
def damaged(draw):
    """One of the small files above, a few of its bytes changed, cut or repeated."""
    content = bytearray(draw(st.sampled_from(SMALL_FILES)))
    for _ in range(draw(st.integers(0, 4))):
        at = draw(st.integers(0, len(content)))
        what = draw(st.sampled_from(["set", "cut", "insert"]))
        if what == "set" and at < len(content):
            content[at] = draw(st.integers(0, 255))
        elif what == "cut":
            del content[at:at + draw(st.integers(1, 8))]
        else:
            content[at:at] = draw(st.binary(min_size=1, max_size=8))
    return bytes(content)


@drawn
@given(content=damaged() | st.binary(max_size=300) | st.text(max_size=200).map(str.encode),
       name=st.sampled_from(["p.xyz", "p.pwn", "p.off", "p.ply", "p.las", "p.laz", "p.txt", "p", "missing.xyz"]))
def test_read_points_takes_any_file(tmp_path_factory, content, name):
    folder = tmp_path_factory.mktemp("read")
    if name != "missing.xyz":
        (folder / name).write_bytes(content)
    expect_refusal_only(lambda: surfrecon.read_points(str(folder / name)), False)


# What the drawing found, kept: values of the right type that pybind11's own
# conversions refused as TypeError of an unmatched signature, or as a
# RuntimeError of a failed cast, and a line naming the command line's
# sample for the points given.
@pytest.mark.parametrize("call, refusal, line", [
    (lambda p: surfrecon.reconstruct(p, p, neighbours=-1), surfrecon.Error,
     "neighbours must be between 6 and 1000 (got -1)"),
    (lambda p: surfrecon.reconstruct(p, p, neighbours=2**64), surfrecon.Error,
     "neighbours must be between 6 and 1000 (got 18446744073709551616)"),
    (lambda p: surfrecon.reconstruct(p, p, angle=10**400), surfrecon.Error,
     "angle must be above 0 and at most 30 degrees (got inf); above 30 the refinement may never end"),
    (lambda p: surfrecon.reconstruct(p, p, spacing=10**400), surfrecon.Error,
     "spacing must be a length above 0 and at most 1e+30 (got inf)"),
    (lambda p: surfrecon.reconstruct(p, p, spacing="0.1"), TypeError, "spacing must be a number, not str"),
    (lambda p: surfrecon.reconstruct(p, p, neighbours=12.0), TypeError,
     "neighbours must be a whole number, not float"),
    (lambda p: surfrecon.fitted_point_count(-1), ValueError, "count must be a number of points, 0 or more (got -1)"),
    (lambda p: surfrecon.fitted_point_count(1000, radius=-10**400), surfrecon.Error,
     "radius must be between 0.5 and 1e+06 average spacings (got -inf); outside that range the mesher "
     "never settles or ignores it"),
])
def test_found_values_refused_with_their_line(call, refusal, line):
    with pytest.raises(refusal) as raised:
        call(ICOSAHEDRON)
    assert str(raised.value) == line
    assert type(raised.value) is refusal


def test_torn_mesh_names_the_points_given():
    rng = np.random.default_rng(5)
    points = rng.normal(size=(400, 3))
    points /= np.linalg.norm(points, axis=1)[:, None]
    normals = points.copy()
    normals[points[:, 2] > 0] *= -1
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.reconstruct(points, normals)
    assert str(raised.value).startswith("the normals of the points given contradict the surface"), raised.value


# ------------------------------------------------------------------ the driver

number_words = reals.map(repr) | st.sampled_from(["1", "0", "-1", "1e400", "nan", "-inf", "0x10", "1_000", "٣",
                                                   "2.5", "10000000000000000000000", ""]) | words
OPTIONS = {
    "--angle": number_words, "--radius": number_words, "--distance": number_words, "--spacing": number_words,
    "--neighbours": number_words, "--viewpoint": number_words | st.just("1,2,3") | words,
    "--up": st.just(None) | st.just("0,0,1") | st.just("0,0,0") | words, "--fit-points": number_words,
    "--tile": number_words, "--buffer": number_words, "--threads": number_words, "--workers": number_words,
    "--scheduler": words, "--work": words, "--columns": words | st.just("x,y,z"), "--seed": number_words,
    "-q": st.just(None),
    "--estimate-normals": st.just(None), "--inside": st.just(None), "--remove-outliers": st.just(None),
    "-v": st.just(None), "--help": st.just(None), "-o": words | st.sampled_from(["m.ply", "m.OFF", "m.xyz"]),
}
# Inputs that the driver refuses in its first pass over the scan, before it
# starts a cluster: what is drawn here is the options' handling.
INPUTS = {"missing.ply": None, "three.xyz": b"0 0 0\n1 0 0\n0 1 0\n", "junk.ply": b"ply\nformat what\n",
          "junk.las": b"LASF" + bytes(300), "scan.laz": b"LASF", "scan.dat": b"1 2 3\n", "empty.xyz": b""}


@st.composite
def command_lines(draw):
    argv = [draw(st.sampled_from(sorted(INPUTS)))]
    if draw(st.integers(0, 5)):
        argv += ["-o", draw(st.sampled_from(["mesh.ply", "mesh.off", "mesh.obj", "mesh.stl"]))]
    for option in draw(st.lists(st.sampled_from(sorted(OPTIONS)), max_size=6)):
        value = draw(OPTIONS[option])
        argv += [option] if value is None else [option, value]
    if draw(st.integers(0, 9)) == 0:
        argv = draw(st.permutations(argv))
    return argv


@pytest.fixture(scope="module")
def driver_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("driver")
    for name, content in INPUTS.items():
        if content is not None:
            (folder / name).write_bytes(content)
    return folder


def run_driver(argv):
    """The driver's status in this process, as `python3 -m surfrecon.tiles`
    would end. The driver, a process of its own, holds and handles the
    stopping signals as it goes; here this process gets its own back, or the
    later tests' drivers would start with the signals held, deaf to them."""
    stopping = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
    handlers = {number: signal.getsignal(number) for number in stopping}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    try:
        return tiles.main(argv)
    except SystemExit as end:
        return end.code if isinstance(end.code, int) else 1
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for number, handler in handlers.items():
            signal.signal(number, handler)


@drawn
@given(argv=command_lines())
def test_driver_takes_any_options(driver_folder, monkeypatch, capsys, argv):
    monkeypatch.chdir(driver_folder)
    # Found, never run: every input here is refused before any tile is meshed.
    monkeypatch.setenv("SURFRECON_BINARY", sys.executable)
    note(f"argv: {argv}")
    status = run_driver(argv)
    error = capsys.readouterr().err
    event(f"status {status}: {error.splitlines()[-1][:50] if error.strip() else ''}")
    assert "Traceback" not in error
    assert status in (0, 1, 2), (status, error)
    if status == 2:
        # A command line it cannot use: one line that names the program.
        assert len(error.strip().splitlines()) == 1 and error.startswith("python3 -m surfrecon.tiles: "), error
    elif status == 1:
        assert len(error.strip().splitlines()) == 1 and error.startswith("Error: "), error
    # Past the parse, the options' own checks: the points one run would fit,
    # and the options each tile's run is given.
    if status != 2 and "--help" not in argv:
        try:
            args = tiles.parse(argv)
        except SystemExit:
            return
        capsys.readouterr()
        from surfrecon.tiling.options import tile_keywords
        for count in (10, 10**6):
            try:
                surfrecon.fitted_point_count(count, **{k: getattr(args, k) for k in ("radius", "distance", "fit_points")
                                                       if getattr(args, k) is not None})
            except surfrecon.Error:
                pass
        # Each tile's keywords are ones the module takes: a run on no
        # points gets as far as refusing them.
        for spacing in (1e-3, 1.0):
            with pytest.raises(surfrecon.Error) as refused:
                surfrecon.reconstruct(np.zeros((0, 3)), **tile_keywords(args, spacing))
            assert str(refused.value) == "no points in the points given", refused.value


# The driver run whole, as a user runs it, on a small scan it meshes: the
# options' values reach the cutting, the meshing and the joining. A cluster
# a run makes this seconds an example: drawn under `make fuzz` alone, and a
# run past the bound below (a dozen times this scan's whole run) is taken
# for one that never ends; such a failure is reported as found, not shrunk.
WHOLE_RUNS = min(EXAMPLES, 40)
BOUND = 60


@pytest.fixture(scope="module")
def ground_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ground")
    rng = np.random.default_rng(3)
    x, y = rng.uniform(0, 10, 400), rng.uniform(0, 10, 400)
    normals = np.c_[np.zeros(400), np.zeros(400), np.ones(400)]
    np.savetxt(folder / "ground.xyz", np.c_[x, y, 0.3 * np.sin(x), normals], fmt="%.6f")
    return folder


whole_run_values = st.sampled_from(["1e-300", "1e-6", "0.5", "2", "3.3", "5", "20", "1e300", "inf", "nan", "-1",
                                    "0", "1e-12", "100000"]) | number_words


@pytest.mark.skipif(not WHOLE_RUNS, reason="runs whole only under make fuzz (SURFRECON_HYPOTHESIS_EXAMPLES)")
@settings(drawn, max_examples=max(WHOLE_RUNS, 1), phases=[Phase.explicit, Phase.generate])
@given(options=st.lists(st.sampled_from(["--tile", "--buffer", "--spacing", "--radius", "--distance", "--angle",
                                         "--fit-points", "--threads"]), unique=True, min_size=1, max_size=3),
       data=st.data())
def test_driver_runs_whole_under_any_options(ground_folder, options, data):
    import subprocess
    argv = ["ground.xyz", "-o", "mesh.ply", "--workers", "1"]
    for option in options:
        argv += [option, data.draw(whole_run_values, label=option)]
    note(f"argv: {argv}")
    try:
        run = subprocess.run([sys.executable, "-m", "surfrecon.tiles", *argv], cwd=ground_folder,
                             capture_output=True, text=True, timeout=BOUND)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"no end within {BOUND} s: {argv}")
    event(f"status {run.returncode}")
    assert "Traceback" not in run.stderr, run.stderr[-2000:]
    assert run.returncode in (0, 1, 2), run.stderr[-2000:]
