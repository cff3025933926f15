#!/usr/bin/python3
"""Hand mutations of the program, each run against the suite: killed or survived.

Each line of the list (tests/mutations.tsv) is one edit: a source file by
its base name, found anywhere under src/ or python/, the text to find
there (once, exactly), the text to put in its place, the tests to run first
and a note of the harm. The edits are made in a copy of the tree under
build-mutants/source, built into build-mutants/build, never in the tree
itself, so a run cut short (Ctrl-C, a crash) leaves the checkout as it was;
the copy is put right again at the start of every run and after each
mutant. A mutant is killed when the build's tests fail: the hint first,
then, where the hint passes, the whole suite (CTest for the C++ stages, and
pytest where the file is the Python module's or the tiling driver's), each
stopping at its first failure.

    tests/support/mutants.py [--only ID,...] [--list FILE] [--folder DIR]
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# What the copy leaves out: build trees, the repository, caches.
SKIPPED = {".git", "build", "build-fuzz", "build-mutants", "_skbuild", "__pycache__", ".hypothesis"}
NPM_FOLDERS = ("laz", "gltf", "viewer")
SEARCHED = ("src", "python")
JOBS = "4"


class Stop(Exception):
    """A signal that ends the run, after the copy is put right."""


def unescape(text):
    """The list's cells hold a tab, a newline and a backslash as \\t, \\n, \\\\."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "nt\\":
            out.append({"n": "\n", "t": "\t", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def read_list(path):
    mutants = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        cells = line.split("\t")
        if cells[0] == "id":
            continue
        if len(cells) != 6:
            sys.exit(f"{path}:{number}: {len(cells)} cells, not 6 (id, file, find, replace, tests, note)")
        name, file, find, replace, hint, note = cells
        mutants.append({"id": name, "file": file, "find": unescape(find), "replace": unescape(replace),
                        "hint": hint.strip(), "note": note})
    ids = [m["id"] for m in mutants]
    duplicates = {i for i in ids if ids.count(i) > 1}
    if duplicates:
        sys.exit(f"{path}: ids used twice: {', '.join(sorted(duplicates))}")
    return mutants


def source_files(root):
    for folder, folders, files in os.walk(root):
        folders[:] = [f for f in folders if f not in SKIPPED and not f.startswith("build")]
        for name in files:
            yield Path(folder) / name


def sync(source):
    """Makes the copy hold what the tree holds; rewrites only files that differ."""
    wanted = set()
    for path in source_files(ROOT):
        relative = path.relative_to(ROOT)
        wanted.add(relative)
        copy = source / relative
        if copy.is_file() and copy.read_bytes() == path.read_bytes():
            continue
        copy.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, copy)  # a new time: make rebuilds what changed
        shutil.copymode(path, copy)
    for path in list(source_files(source)):
        relative = path.relative_to(source)
        if relative not in wanted:
            path.unlink()


def find_file(source, base_name):
    found = [p for folder in SEARCHED for p in (source / folder).rglob(base_name) if p.is_file()]
    if len(found) != 1:
        raise LookupError(f"{base_name}: {len(found)} files of that name under {', '.join(SEARCHED)}")
    return found[0]


def run(command, log, timeout=None, **options):
    """Runs a command, its output appended to the log; returns its status."""
    with open(log, "a") as out:
        out.write(f"\n$ {shlex.join(map(str, command))}\n")
        out.flush()
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                   **options)
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            out.write(f"\n(no end in {timeout} s)\n")
            return "timeout"
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGINT)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()


class Tree:
    """The copy, its build tree and the venv its Python suite runs in."""

    def __init__(self, folder):
        self.folder = folder
        self.source = folder / "source"
        self.build = folder / "build"
        self.venv = folder / "venv"
        self.log = folder / "log.txt"

    def prepare(self, check=True):
        self.folder.mkdir(parents=True, exist_ok=True)
        if self.log.exists():
            self.log.replace(self.log.with_name("log-before.txt"))  # the run before's, kept
        self.log.write_text("")
        sync(self.source)
        if not (self.build / "CMakeCache.txt").exists():
            if run(["cmake", "-S", self.source, "-B", self.build, "-DSURFRECON_PYTHON=ON",
                    "-DPython3_EXECUTABLE=/usr/bin/python3"], self.log) != 0:
                sys.exit(f"cannot configure {self.build}: see {self.log}")
        # The Python suite finds the build tree as the checkout's build/.
        if not (self.source / "build").exists():
            (self.source / "build").symlink_to(self.build)
        # The npm helpers the suite runs, from the worktree's own build: the
        # copy's build would fetch them again.
        for name in NPM_FOLDERS:
            built = ROOT / "build" / name
            if not (self.build / name / "installed.stamp").exists() and (built / "installed.stamp").exists():
                shutil.rmtree(self.build / name, ignore_errors=True)
                shutil.copytree(built, self.build / name, symlinks=True)
        if not (self.venv / "bin" / "python").exists():
            run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", self.venv], self.log)
        self.site = next((self.venv / "lib").glob("python3*/site-packages"))
        (self.site / "surfrecon-mutants.pth").unlink(missing_ok=True)
        print("building the unmutated copy ..", end=" ", flush=True)
        if not self.compile() or (check and self.suite_fails(None, ["ctest", "pytest"])):
            sys.exit(f"the unmutated copy does not build or pass its suite: see {self.log}")
        print("passes" if check else "built (its suite not run: --no-check)")

    def compile(self):
        """Builds everything, and installs the Python package with its module
        into the venv, as pip would: the suite checks that it runs the
        installed one."""
        if run(["cmake", "--build", self.build, "-j", JOBS], self.log) != 0:
            return False
        self.install_python()
        return True

    def install_python(self):
        installed = self.site / "surfrecon"
        shutil.rmtree(installed, ignore_errors=True)
        shutil.copytree(self.source / "python" / "surfrecon", installed,
                        ignore=shutil.ignore_patterns("__pycache__"))
        for built in self.build.glob("_surfrecon*.so"):
            shutil.copyfile(built, installed / built.name)

    def ctest(self, hint, exclude=False, stop=True):
        command = ["ctest", "--test-dir", self.build, "-j", JOBS, "--output-on-failure"]
        if stop:
            command.append("--stop-on-failure")
        if hint:
            command += ["-E" if exclude else "-R", hint]
        return run(command, self.log, timeout=1800)

    def every_failure(self, suites):
        """Every test of the whole suite that fails, not stopping at the first."""
        start = self.log.stat().st_size
        if "ctest" in suites:
            self.ctest(None, stop=False)
        else:
            self.pytest(None, stop=False)
        return failed_tests(self.log, start)

    def pytest(self, hint, stop=True):
        tests = self.folder / "python-tests"
        tests.mkdir(exist_ok=True)
        command = [self.venv / "bin" / "python", "-m", "pytest", "-p", "no:cacheprovider", "-q",
                   self.source / "tests" / "python"] + (["-x"] if stop else [])
        if hint:
            command += ["-k", hint]
        environment = dict(os.environ, SURFRECON_BINARY=str(self.build / "surfrecon"))
        status = run(command, self.log, timeout=1800, cwd=tests, env=environment)
        return status if status != 5 else 0  # 5: the hint selected nothing

    def suite_fails(self, hint, suites):
        """The first suite run that fails, in words, with the test that failed, or None."""
        runs = []
        if hint and "ctest" in suites:
            runs.append(("the hint", lambda: self.ctest(hint)))
        elif hint:
            runs.append(("the hint", lambda: self.pytest(hint)))
        if "ctest" in suites:
            runs.append(("CTest", lambda: self.ctest(hint, exclude=True)))
        if "pytest" in suites:
            runs.append(("pytest", lambda: self.pytest(None)))
        for what, suite in runs:
            start = self.log.stat().st_size
            if suite() != 0:
                return f"{what}: {failed_test(self.log, start)}"
        return None


def failed_tests(log, start):
    """The tests the log names as failed after byte `start`, in its order."""
    names = {}
    with open(log, errors="replace") as text:
        text.seek(start)
        for line in text:
            found = re.search(r"Test +#\d+: (\S+) .*\*\*\*(Failed|Timeout|Exception|Not Run)", line) or \
                re.match(r"(?:FAILED|ERROR) (\S+)", line)
            if found and found.group(1) not in names:
                names[found.group(1)] = found.group(1) + (f" ({found.group(2)})" if found.lastindex > 1 else "")
    return list(names.values())


def failed_test(log, start):
    """The first test the log names as failed after byte `start`."""
    return (failed_tests(log, start) or ["no test named (see the log)"])[0]


def suites_for(path, source):
    """Python's suite for the module and the driver, CTest's for the program."""
    return ["pytest"] if path.relative_to(source).parts[0] == "python" else ["ctest"]


def try_mutant(tree, mutant, every=False):
    try:
        path = find_file(tree.source, mutant["file"])
    except LookupError as error:
        return "not applied", str(error)
    original = path.read_bytes()
    text = original.decode()
    count = text.count(mutant["find"])
    if count != 1:
        return "not applied", f"the text to find is in {mutant['file']} {count} times"
    suites = suites_for(path, tree.source)
    try:
        path.write_text(text.replace(mutant["find"], mutant["replace"]))
        if not tree.compile():
            return "no build", "the mutant does not compile"
        if every:
            failed = tree.every_failure(suites)
            return ("killed", f"by {len(failed)} tests: {', '.join(failed)}") if failed else ("survived", "")
        failed = tree.suite_fails(mutant["hint"], suites)
        return ("killed", f"by {failed}") if failed else ("survived", "")
    finally:
        path.write_bytes(original)
        os.utime(path)  # newer than the mutant's objects


def stop(signal_number, frame):
    raise Stop(signal.Signals(signal_number).name)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", type=Path, default=ROOT / "tests" / "mutations.tsv")
    parser.add_argument("--folder", type=Path, default=ROOT / "build-mutants")
    parser.add_argument("--only", help="ids, separated by commas")
    parser.add_argument("--every-test", action="store_true",
                        help="run the whole suite on each mutant and name every test that kills it")
    parser.add_argument("--no-check", action="store_true",
                        help="skip the unmutated copy's suite (where it has just passed)")
    options = parser.parse_args()
    mutants = read_list(options.list)
    if options.only:
        chosen = set(options.only.split(","))
        unknown = chosen - {m["id"] for m in mutants}
        if unknown:
            sys.exit(f"no such mutant: {', '.join(sorted(unknown))}")
        mutants = [m for m in mutants if m["id"] in chosen]
    # Started in the background, the run inherits SIGINT ignored, and so
    # would the suites' Ctrl-C tests: they get the default back.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    tree = Tree(options.folder.resolve())
    results = []
    try:
        tree.prepare(check=not options.no_check)
        for number, mutant in enumerate(mutants, 1):
            began = time.monotonic()
            print(f"[{number}/{len(mutants)}] {mutant['id']} ({mutant['file']}) ..", end=" ", flush=True)
            with open(tree.log, "a") as log:
                log.write(f"\n===== {mutant['id']}: {mutant['note']}\n")
            verdict, why = try_mutant(tree, mutant, options.every_test)
            results.append((mutant, verdict))
            print(f"{verdict}{' ' + why if why else ''} ({time.monotonic() - began:.0f} s)", flush=True)
    except (KeyboardInterrupt, Stop):
        print("\nstopped; the copy is put right and the tree was never touched")
    finally:
        sync(tree.source)
        if hasattr(tree, "site"):
            tree.install_python()  # the last mutant's Python out of the venv too
    tally = {}
    for mutant, verdict in results:
        tally[verdict] = tally.get(verdict, 0) + 1
    for mutant, verdict in results:
        if verdict != "killed":
            print(f"{verdict}: {mutant['id']} ({mutant['file']}): {mutant['note']}")
    killed = tally.get("killed", 0)
    print(f"{killed} of {len(results)} killed" +
          "".join(f", {n} {v}" for v, n in sorted(tally.items()) if v != "killed") +
          (f" ({100 * killed / len(results):.0f}%)" if results else "") + f"; the log is {tree.log}")
    return 0 if results and killed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
