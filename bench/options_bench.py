"""The options' handling, two builds side by side: the fixed run's time and
file, the Python module's cost of a call refused at its keywords and of a
small run, and whether the two modules refuse the same keywords with the
same lines. Writes bench/results_options.md.

    python3 bench/options_bench.py OLD_BINARY OLD_MODULE_SO NEW_BINARY NEW_MODULE_SO [--cpus 12,13]

Each module is imported from a package of its own (python/surfrecon with
the built .so beside it); the runs are interleaved, old then new."""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
ROUNDS = 5

# Keywords to refuse (and a few to take), as the drawn tests found them;
# each module reads the same source of them.
CASES_SOURCE = """
CASES = [
    {"angle": 40}, {"angle": 0}, {"angle": 30.000001}, {"angle": float("nan")}, {"angle": 10 ** 400},
    {"radius": 0.49}, {"radius": 1e7}, {"distance": 0.049}, {"distance": -1}, {"spacing": -1}, {"spacing": 0},
    {"spacing": 1e31}, {"spacing": "0.1"}, {"neighbours": 5, "estimate_normals": True}, {"neighbours": 30},
    {"neighbours": -1}, {"neighbours": 2 ** 64}, {"neighbours": 12.0}, {"fit_points": 10}, {"fit_points": "some"},
    {"fit_points": 999}, {"threads": 0}, {"threads": 1025}, {"threads": -1}, {"threads": 1.5}, {"threads": "abc"},
    {"seed": -1}, {"seed": 2 ** 32}, {"seed": "x"}, {"up": (0, 0, 0)}, {"up": "1,2"}, {"up": True, "viewpoint": (0, 0, 0)},
    {"viewpoint": "abc"}, {"viewpoint": (1, 2)}, {"inside": True, "up": True}, {"inside": True, "viewpoint": (0, 0, 1)},
    {"estimate_normals": "yes"}, {"verbose": 3.5}, {"raduis": 3}, {"angles": 3}, {}, {"up": True},
    {"estimate_normals": True, "neighbours": 6}, {"fit_points": "all"}, {"threads": 1024}, {"seed": 4294967295},
]
"""
CASES = eval(CASES_SOURCE.split("=", 1)[1])

PROBE = r"""
import json, sys, time
import numpy as np
import surfrecon
exec(sys.argv[1])
empty = np.zeros((0, 3))
lines = []
for case in CASES:
    try:
        surfrecon.reconstruct(empty, **case)
        lines.append("taken")
    except Exception as error:
        lines.append(f"{type(error).__name__}: {error}")
start = time.perf_counter()
for _ in range(20000):
    try:
        surfrecon.reconstruct(empty, angle=40)
    except surfrecon.Error:
        pass
refused = (time.perf_counter() - start) / 20000
rng = np.random.default_rng(3)
points = rng.normal(size=(2000, 3))
points /= np.linalg.norm(points, axis=1)[:, None]
surfrecon.reconstruct(points, points, threads=1)
start = time.perf_counter()
for _ in range(5):
    surfrecon.reconstruct(points, points, threads=1)
run = (time.perf_counter() - start) / 5
print(json.dumps({"lines": lines, "refused": refused, "run": run}))
"""


def package_of(module_so, folder):
    shutil.copytree(SOURCE / "python" / "surfrecon", folder / "surfrecon")
    os.symlink(os.path.abspath(module_so), folder / "surfrecon" / Path(module_so).name)
    return folder


def fixed_run(binary, cpus):
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(Path(folder) / "data")
        shutil.copy(SOURCE / "data" / "kitten.xyz", Path(folder) / "data")
        start = time.perf_counter()
        run = subprocess.run(["taskset", "-c", cpus, os.path.abspath(binary)], cwd=folder, capture_output=True,
                             text=True)
        seconds = time.perf_counter() - start
        digest = hashlib.sha256((Path(folder) / "kitten_poisson-20-30-0.375.off").read_bytes()).hexdigest()[:16]
        return seconds, run.returncode, run.stderr, digest


def probe(package, cpus):
    run = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", PROBE, CASES_SOURCE], capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": str(package)}, check=True)
    return json.loads(run.stdout)


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old_binary")
    parser.add_argument("old_module")
    parser.add_argument("new_binary")
    parser.add_argument("new_module")
    parser.add_argument("--cpus", default="12,13")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        old_package = package_of(args.old_module, Path(scratch) / "old")
        new_package = package_of(args.new_module, Path(scratch) / "new")
        runs = {"old": [], "new": []}
        probes = {"old": [], "new": []}
        for _ in range(ROUNDS):
            for build, binary, package in (("old", args.old_binary, old_package), ("new", args.new_binary, new_package)):
                runs[build].append(fixed_run(binary, args.cpus))
                probes[build].append(probe(package, args.cpus))
    fixed = {build: median([r[0] for r in runs[build]]) for build in runs}
    same_file = len({r[3] for build in runs for r in runs[build]}) == 1
    same_said = len({(r[1], r[2]) for build in runs for r in runs[build]}) == 1
    refused = {build: median([p["refused"] for p in probes[build]]) for build in probes}
    small = {build: median([p["run"] for p in probes[build]]) for build in probes}
    old_lines, new_lines = probes["old"][0]["lines"], probes["new"][0]["lines"]
    differing = [(case, a, b) for case, a, b in zip(CASES, old_lines, new_lines) if a != b]
    text = [
        "# The options' handling, before and after one table",
        "",
        f"Pinned to cores {args.cpus}, {ROUNDS} rounds interleaved old/new, medians.",
        "",
        "| Measure | Before | After | After / before |",
        "|---|---|---|---|",
        f"| the fixed run (`surfrecon`, the sample), s | {fixed['old']:.3f} | {fixed['new']:.3f} | "
        f"{fixed['new'] / fixed['old']:.3f} |",
        f"| `reconstruct()` refused at its keywords (angle=40), µs a call | {refused['old'] * 1e6:.1f} | "
        f"{refused['new'] * 1e6:.1f} | {refused['new'] / refused['old']:.3f} |",
        f"| `reconstruct()` of 2,000 points, one thread, s | {small['old']:.4f} | {small['new']:.4f} | "
        f"{small['new'] / small['old']:.3f} |",
        "",
        f"The fixed run's file is the same in every round of both: {'yes' if same_file else 'NO'}; "
        f"its status and messages the same: {'yes' if same_said else 'NO'}.",
        "",
        f"Of {len(CASES)} keyword sets given to both modules, {len(CASES) - len(differing)} are refused (or "
        "taken) with the same exception and line" + ("; those that differ:" if differing else "."),
    ]
    if differing:
        text += ["", "| Keywords | Before | After |", "|---|---|---|"]
    for case, a, b in differing:
        shown = ", ".join(f"{k}={'10**400' if v == 10 ** 400 else repr(v)}" for k, v in case.items())
        before, after = (line.replace("|", r"\|") for line in (a, b))
        text.append(f"| `{shown}` | {before} | {after} |")
    text += ["", "Run as `python3 bench/options_bench.py OLD_BINARY OLD_MODULE NEW_BINARY NEW_MODULE`: before is "
             "main at 5a49230, after the branch one-options."]
    (SOURCE / "bench" / "results_options.md").write_text("\n".join(text) + "\n")
    print("\n".join(text))


if __name__ == "__main__":
    main()
