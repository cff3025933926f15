"""Writes the README's table of options from the program's own table (the
one the command line, the Python module and the tiling driver are made
from), between its two marker lines:

    build/venv/bin/python tests/support/options_readme.py [README.md]

The suite fails while README.md differs from what this writes."""

import re
import sys
from pathlib import Path

BEGIN = "<!-- The options: written by tests/support/options_readme.py from the program's table -->"
END = "<!-- end of the options -->"


def quoted(text):
    """Options, values and file names in the help set as code."""
    return re.sub(r"(?<![\w`])(-o ''|--?[a-z][a-z-]*|\.[a-z]{3,4}\b)", r"`\1`", text)


def option_cell(option):
    if option["kind"] == "file":
        return f"`{option['name']}`"
    names = (f"`-{option['short_name']}`, " if option["short_name"] else "") + f"`--{option['name']}"
    value = f" {option['value_name']}" if option["value_name"] else ""
    return names + value.replace("|", "\\|") + "`"


def meaning_cell(option):
    text = quoted(option["help"]) + (f": {option['range']}" if option["range"] else "")
    excluded = [f"`--{name}`" for name in option["excludes"]]
    if excluded:
        text += ". Not with " + " or ".join(excluded)
    return text


def default_cell(option):
    default = option["default"]
    if default in ("off", "none"):
        return "off" if default == "off" else ""
    if re.fullmatch(r"[\d.]+|[\w/.]+\.\w+", default):
        return f"`{default}`"
    return quoted(default)


def table(options):
    lines = ["| Option | Meaning | Default |", "|---|---|---|"]
    for option in options:
        lines.append(f"| {option_cell(option)} | {meaning_cell(option)} | {default_cell(option)} |")
    lines.append("| `-h`, `--help` / `--version` | | |")
    return "\n".join(lines)


def section(options):
    return f"{BEGIN}\n{table(options)}\n{END}"


def stated(readme_text):
    """The README's table as it stands, markers included, or None."""
    found = re.search(re.escape(BEGIN) + r".*?" + re.escape(END), readme_text, re.S)
    return found.group(0) if found else None


def main(path):
    from surfrecon._surfrecon import _options
    text = path.read_text()
    old = stated(text)
    if old is None:
        sys.exit(f"{path}: no line {BEGIN!r}")
    path.write_text(text.replace(old, section(_options())))


if __name__ == "__main__":
    main(Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parents[1] / "README.md"))
