"""The Python module's speed beside the command line's, on the same file and
the same cores: a million random points of a torus (radii 1 and 0.4) with
their exact normals, read, reconstructed and written, once by `surfrecon FILE -o MESH` and once by a Python process doing
read_points, reconstruct and write_mesh. Runs alternate, so that a busy
machine slows both alike; the ratio is of the medians of whole processes
(the interpreter's start and numpy's import included).

    /usr/bin/python3 bench/python_speed.py [BUILD [VENV [ROUNDS [COUNT]]]]

BUILD holds the built program (default build/), and the points are written
there once; tests/support/sample_points takes minutes for a million points, so the
torus is drawn here;
VENV the venv the module is installed in (default build/venv, as make test
leaves it). Pinned to processors 0 and 1 with taskset.
"""

import statistics
import subprocess
import sys
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
venv = Path(sys.argv[2] if len(sys.argv) > 2 else build / "venv").resolve()
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
count = int(sys.argv[4]) if len(sys.argv) > 4 else 1_000_000
cores = ["taskset", "-c", "0,1"]

import numpy as np


def torus(count, seed=1):
    """Uniform on the torus' area: the tube's angle is drawn in proportion
    to the circle it sweeps."""
    rng = np.random.default_rng(seed)
    around = rng.uniform(0, 2 * np.pi, count)
    tube = np.empty(0)
    while len(tube) < count:
        candidate = rng.uniform(0, 2 * np.pi, 2 * count)
        keep = rng.uniform(0, 1.4, 2 * count) < 1 + 0.4 * np.cos(candidate)
        tube = np.concatenate([tube, candidate[keep]])
    tube = tube[:count]
    normals = np.stack([np.cos(tube) * np.cos(around), np.cos(tube) * np.sin(around), np.sin(tube)], axis=1)
    centres = np.stack([np.cos(around), np.sin(around), np.zeros(count)], axis=1)
    return centres + 0.4 * normals, normals


points = build / f"torus-{count}.xyz"
if not points.exists():
    np.savetxt(points, np.hstack(torus(count)), fmt="%.9f")

python_run = f"""
import surfrecon
points, normals, colors = surfrecon.read_points({str(points)!r})
mesh = surfrecon.reconstruct(points, normals, colors)
surfrecon.write_mesh({str(build / 'bench-python.off')!r}, mesh)
print(len(mesh.vertices))
"""
runs = {
    "command line": [*cores, build / "surfrecon", points, "-o", build / "bench-cli.off", "-q"],
    "python": [*cores, venv / "bin" / "python", "-c", python_run],
}


def vertices(path):
    with open(path) as lines:
        lines.readline()
        return int(lines.readline().split()[0])


seconds = {name: [] for name in runs}
for round in range(rounds):
    for name, command in runs.items():
        started = time.monotonic()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        seconds[name].append(time.monotonic() - started)
        print(f"round {round + 1}: {name} {seconds[name][-1]:.2f} s", flush=True)

cli, python = (statistics.median(seconds[name]) for name in runs)
print(f"{count} points on processors 0,1: command line {cli:.2f} s "
      f"({vertices(build / 'bench-cli.off')} vertices), python {python:.2f} s "
      f"({vertices(build / 'bench-python.off')} vertices); ratio {python / cli:.3f}")
