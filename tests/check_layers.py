#!/usr/bin/python3
"""The program's layers, as its #include lines keep them, and its size limits.

    tests/check_layers.py [ROOT]          the includes: each runs down, and none in a circle
    tests/check_layers.py --sizes [ROOT]  no file of src/ over 450 lines, no function over 80

The layers, lowest first (docs/architecture.md): src/core, the types and
helpers every stage shares; src/io and src/points beside each other, each
above core alone; src/surface above points; src/run above all of them.
python/ (the module), tests/ (and tests/support, the samplers and measures
the tests and the bench share), bench/ and tools/ stand above src/. A file
may include its own layer's files and those of the layers below it; no
file may include one that, through its includes, leads back to it. Exits
with status 1, a line for each include or circle that breaks the rule.
"""
import os
import re
import sys

# Which layers each layer's files may include, itself among them.
SOURCE_LAYERS = {"core", "io", "points", "surface", "run"}
MAY_INCLUDE = {
    "core": {"core"},
    "io": {"core", "io"},
    "points": {"core", "points"},
    "surface": {"core", "points", "surface"},
    "run": SOURCE_LAYERS,
    "python": SOURCE_LAYERS | {"python"},
    "support": SOURCE_LAYERS | {"support"},
    "tests": SOURCE_LAYERS | {"support", "tests"},
    "bench": SOURCE_LAYERS | {"support", "bench"},
    "tools": SOURCE_LAYERS | {"tools"},
}
# Where a quoted include is looked for after the including file's own
# folder: the include directories CMake sets.
INCLUDE_ROOTS = ["src", "tests/support"]
SCANNED = ["src", "python", "tests", "bench", "tools"]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
SKIPPED_FOLDERS = {"node_modules", "fuzz_corpus", "mutants", "data", "__pycache__"}

MOST_FILE_LINES = 450
MOST_FUNCTION_LINES = 80
# Files another branch is reworking, which keep their size until it lands:
# reported, not refused. Split each, then drop it here.
BEING_REWORKED_ELSEWHERE = set()

# Circles inside one layer in files another branch is reworking: reported
# as a circle until they part.
CIRCLES_BEING_REWORKED_ELSEWHERE = []

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def layer_of(path):
    """The layer of a file, by its folder (relative to the root, with / between folders)."""
    parts = path.split("/")
    if parts[0] == "src":
        return parts[1] if len(parts) > 2 and parts[1] in SOURCE_LAYERS else None
    if parts[:2] == ["tests", "support"]:
        return "support"
    return parts[0]


def source_files(root):
    for top in SCANNED:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders[:] = sorted(f for f in subfolders if f not in SKIPPED_FOLDERS)
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def resolve(root, including, included):
    """The file a quoted include names, relative to the root, or None."""
    for base in [os.path.dirname(including)] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, included)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def include_graph(root):
    """Each file's quoted includes, resolved; and the lines for those that name no file."""
    graph, problems = {}, []
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        graph[path] = []
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            target = resolve(root, path, match.group(1))
            if target is None:
                problems.append(f'{path}:{line}: "{match.group(1)}" names no file of the tree')
            else:
                graph[path].append((target, line))
    return graph, problems


def misplaced_includes(graph):
    problems = []
    for path, includes in graph.items():
        layer = layer_of(path)
        if layer is None:
            problems.append(f"{path}: in no layer's folder; move it into src/" + ", src/".join(sorted(SOURCE_LAYERS)))
            continue
        for target, line in includes:
            target_layer = layer_of(target)
            if target_layer not in MAY_INCLUDE.get(layer, set()):
                problems.append(f"{path}:{line}: includes {target}: {layer} may include only "
                                f"{', '.join(sorted(MAY_INCLUDE.get(layer, set())))}")
    return problems


def circles(graph):
    """Circles of includes between units, a unit being a header and its source file
    (mesh.h and mesh.cpp): Tarjan's strongly connected components of more than one unit."""
    unit = lambda path: os.path.splitext(path)[0]
    edges = {}
    for path, includes in graph.items():
        edges.setdefault(unit(path), set()).update(unit(t) for t, _ in includes if unit(t) != unit(path))
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(start):
        # Iterative, so that a long chain of includes needs no deep recursion.
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return [f"a circle of includes among {', '.join(component)}" for component in found
            if component not in CIRCLES_BEING_REWORKED_ELSEWHERE]


def strip_code(text):
    """The text with comments, string and character literals and preprocessor lines
    blanked, every newline kept, so that braces are the code's and lines keep their numbers."""
    out, i, n = [], 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            while i < n and (text[i] != "\n" or text[i - 1] == "\\"):
                out.append("\n" if text[i] == "\n" else " ")
                i += 1
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            opening = text.find("(", i)
            delimiter = ")" + text[i + 2:opening] + '"'
            end = text.find(delimiter, opening)
            end = n if end < 0 else end + len(delimiter)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")  # a digit separator: 1'000'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(text):
    """(first line, last line) of each function body outside other functions: a brace
    whose head (the code since the last ; { or } of its scope) holds a parenthesis and is
    no namespace, class or enum. The first line is the head's."""
    code = strip_code(text)
    found = []
    scopes = [("scope", 0)]  # (kind, where the scope's last statement ended)
    head_start = 0
    for i, c in enumerate(code):
        kind = scopes[-1][0]
        if c == "{":
            if kind == "function":
                scopes.append(("function", i))
                continue
            head = code[head_start:i]
            head_text = re.sub(r"^\s*(public|private|protected)\s*:", "", head)
            if re.search(r"\b(namespace|struct|class|union|enum)\b", head_text) and "(" not in head_text.split("{")[0] \
                    or re.search(r"\bnamespace\b|extern\s*\"", head_text):
                scopes.append(("scope", i))
            elif "(" in head_text:
                offset = len(head) - len(head_text.lstrip())
                start = head_start + offset
                scopes.append(("function", start))
            else:
                scopes.append(("braces", i))
            head_start = i + 1
        elif c == "}":
            closed_kind, start = scopes.pop() if len(scopes) > 1 else scopes[0]
            if closed_kind == "function" and scopes[-1][0] != "function":
                found.append((code.count("\n", 0, start) + 1, code.count("\n", 0, i) + 1))
            head_start = i + 1
        elif c == ";" and kind != "function":
            head_start = i + 1
    return found


def size_problems(root):
    """The files of src/ over the limits, as lines; those being reworked elsewhere apart."""
    refused, reported = [], []
    for path in source_files(root):
        if not (path.startswith("src/") or path == "python/module.cpp"):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        lines = text.count("\n") + (not text.endswith("\n") and bool(text))
        found = []
        if lines > MOST_FILE_LINES:
            found.append(f"{path}: {lines} lines, over {MOST_FILE_LINES}")
        for first, last in functions(text):
            if last - first + 1 > MOST_FUNCTION_LINES:
                found.append(f"{path}:{first}: a function of {last - first + 1} lines, over {MOST_FUNCTION_LINES}")
        (reported if path in BEING_REWORKED_ELSEWHERE else refused).extend(found)
    return refused, reported


def main(arguments):
    sizes = "--sizes" in arguments
    paths = [a for a in arguments if a != "--sizes"]
    root = os.path.abspath(paths[0] if paths else os.path.join(os.path.dirname(__file__), ".."))
    if sizes:
        refused, reported = size_problems(root)
        for line in reported:
            print(f"(being reworked elsewhere) {line}")
        for line in refused:
            print(line)
        return 1 if refused else 0
    graph, problems = include_graph(root)
    problems += misplaced_includes(graph) + circles(graph)
    for line in problems:
        print(line)
    if not problems:
        print(f"{len(graph)} files: every include runs down, and none in a circle")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
