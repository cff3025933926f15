"""The options as users meet them on every surface: the command line, the
Python module and the tiling driver take the same names and ranges, refuse
a value just outside a range with the same line, and name the option meant
for one misspelt; the README states the program's own table."""

import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import surfrecon
from surfrecon._surfrecon import _options

SOURCE = Path(__file__).resolve().parents[2]
BINARY = os.environ.get("SURFRECON_BINARY", str(SOURCE / "build" / "surfrecon"))
OPTIONS = {option["name"]: option for option in _options()}

# Each end of every range, met just inside (taken) and just outside
# (refused), as a user types the value.
BOUNDS = [
    ("angle", "1e-06", True), ("angle", "0", False), ("angle", "30", True), ("angle", "30.000001", False),
    ("radius", "0.5", True), ("radius", "0.49", False), ("radius", "1e+06", True), ("radius", "1000001", False),
    ("distance", "0.05", True), ("distance", "0.049", False), ("distance", "1e+06", True),
    ("distance", "1000001", False),
    ("spacing", "1e-300", True), ("spacing", "0", False), ("spacing", "1e+30", True),
    ("spacing", "1.000001e+30", False),
    ("neighbours", "6", True), ("neighbours", "5", False), ("neighbours", "1000", True),
    ("neighbours", "1001", False),
    ("fit-points", "1000", True), ("fit-points", "999", False),
    ("threads", "1", True), ("threads", "0", False), ("threads", "1024", True), ("threads", "1025", False),
    ("seed", "0", True), ("seed", "-1", False), ("seed", "4294967295", True), ("seed", "4294967296", False),
]


def run_binary(folder, *arguments):
    return subprocess.run([BINARY, "missing.xyz", "-o", "mesh.ply", *arguments], cwd=folder,
                          capture_output=True, text=True, timeout=60)


def needed_with(name):
    """Neighbours count only for normals estimated."""
    return ["--estimate-normals"] if name == "neighbours" else []


def keyword_value(option, value):
    return float(value) if option["kind"] == "real" else int(value)


@pytest.mark.parametrize("name, value, taken", BOUNDS, ids=[f"{b[0]} {b[1]}" for b in BOUNDS])
def test_each_end_of_a_range_through_the_binary_and_the_module(tmp_path, name, value, taken):
    option = OPTIONS[name]
    run = run_binary(tmp_path, f"--{name}", value, *needed_with(name))
    keywords = {option["keyword"]: keyword_value(option, value)}
    if name == "neighbours":
        keywords["estimate_normals"] = True
    with pytest.raises(surfrecon.Error) as raised:
        surfrecon.reconstruct(np.zeros((0, 3)), **keywords)
    if taken:
        # Past the options, to the points: there are none.
        assert run.returncode == 1, run.stderr
        assert run.stderr == "Error: cannot read file missing.xyz: No such file or directory\n"
        assert str(raised.value) == "no points in the points given"
    else:
        assert run.returncode == 2, run.stderr
        [line] = run.stderr.splitlines()
        assert line.startswith(f"Error: --{name} must be ") and f" (got {value})" in line, line
        assert str(raised.value) == line.removeprefix("Error: ").replace(f"--{name}", option["keyword"])
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_every_range_the_table_states_has_its_cases():
    """A range added to the table, or one of its ends moved, must come with
    its cases above."""
    for name, option in OPTIONS.items():
        cases = {float(value): taken for n, value, taken in BOUNDS if n == name}
        for end, is_lowest in ((option["lowest"], True), (option["highest"], False)):
            if end is None:
                continue
            assert end in cases, f"--{name}: no case at {end:g}"
            assert cases[end] is not (is_lowest and option["above"]), f"--{name} at {end:g}"
            beyond = [v for v in cases if (v < end if is_lowest else v > end)]
            if not (is_lowest and option["above"]):
                assert beyond and all(not cases[v] for v in beyond), f"--{name}: no case past {end:g}"


# A flag misspelt, on each surface: the line names the one meant.
MISSPELT = [("raduis", "radius"), ("fit-point", "fit-points"), ("estimate-normal", "estimate-normals"),
            ("neighbors", "neighbours")]


@pytest.mark.parametrize("given, meant", MISSPELT, ids=[m[0] for m in MISSPELT])
def test_a_misspelt_flag_names_the_nearest(tmp_path, given, meant):
    run = run_binary(tmp_path, f"--{given}", "3")
    assert run.returncode == 2
    assert run.stderr == (f"Error: The following argument was not expected: --{given} (did you mean --{meant}?); "
                          "see surfrecon --help\n")
    driver = subprocess.run([sys.executable, "-m", "surfrecon.tiles", "missing.xyz", "-o", "mesh.ply",
                             f"--{given}", "3"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert driver.returncode == 2
    assert driver.stderr.rstrip("\n").endswith(f"; did you mean --{meant}?"), driver.stderr
    keyword, meant_keyword = given.replace("-", "_"), OPTIONS[meant]["keyword"]
    with pytest.raises(TypeError) as raised:
        surfrecon.reconstruct(np.zeros((0, 3)), **{keyword: 3})
    assert str(raised.value) == f"reconstruct() got an unexpected keyword '{keyword}'; did you mean '{meant_keyword}'?"
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def words(text):
    return " ".join(text.split())


def test_each_surface_states_the_same_help_and_range(tmp_path):
    binary = words(subprocess.run([BINARY, "--help"], capture_output=True, text=True, timeout=60).stdout)
    driver = words(subprocess.run([sys.executable, "-m", "surfrecon.tiles", "--help"], cwd=tmp_path,
                                  capture_output=True, text=True, timeout=60).stdout)
    module = words(surfrecon.reconstruct.__doc__)
    for name, option in OPTIONS.items():
        stated = words(option["help"]) + (f"; {option['range']}" if option["range"] else "")
        assert stated in binary, name
        if option["driver"]:
            assert f"--{name}" in driver and stated in driver, name
        if option["module"]:
            assert f"{option['keyword']}=" in module.split(" -> ")[0], name
            range_in_keywords = option["range"].replace(re.sub(r"\|.*", "", option["value_name"]) or "?",
                                                        option["keyword"])
            assert range_in_keywords in module, name


def test_the_readme_states_the_programs_table():
    readme = runpy.run_path(str(SOURCE / "tests" / "support" / "options_readme.py"))
    text = (SOURCE / "README.md").read_text()
    assert readme["stated"](text) == readme["section"](_options()), \
        "README.md's options differ from the program's: run tests/support/options_readme.py"
