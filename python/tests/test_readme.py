"""The README's code, as a reader copies it.

Every fenced block of README.md carries an info string that says what it is:
"python" is a whole program, run in a fresh process in an empty directory
(its relative workspace home lands there) and followed by an "output" block
holding exactly what it prints; "python fragment" is a piece of a program,
only compiled; "json" must parse; "sh" and "text" are not checked. A block
with any other info string fails the test, so no block goes unchecked by
accident. Links within the README must find their headings.
"""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vesk_py

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
KINDS = {"python", "python fragment", "output", "json", "sh", "text"}


def fenced_blocks(text):
    """(first line number, info string, body) of every fenced block; the
    fence's own indentation (a block inside a list item) is taken off the
    body."""
    blocks, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        stripped = lines[i].lstrip(" ")
        if not stripped.startswith("```"):
            i += 1
            continue
        indent, info, start = len(lines[i]) - len(stripped), stripped[3:].strip(), i + 1
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        assert end < len(lines), f"README.md:{i + 1}: the block is never closed"
        body = [line[indent:] if line[:indent].strip() == "" else line for line in lines[start:end]]
        blocks.append((i + 1, info, "\n".join(body) + "\n"))
        i = end + 1
    return blocks


BLOCKS = fenced_blocks(README.read_text(encoding="utf-8"))


def programs():
    """(line, program, expected output) of every runnable block."""
    found = []
    for index, (line, info, body) in enumerate(BLOCKS):
        if info == "python":
            following = BLOCKS[index + 1] if index + 1 < len(BLOCKS) else (None, None, None)
            found.append(pytest.param(body, following[2] if following[1] == "output" else None,
                                      id=f"line-{line}"))
    return found


def test_every_block_says_what_it_is():
    assert BLOCKS, "no code blocks found in README.md"
    unknown = [(line, info) for line, info, _ in BLOCKS if info not in KINDS]
    assert unknown == [], f"blocks of unknown kind (line, info string): {unknown}"
    for index, (line, info, _) in enumerate(BLOCKS):
        if info == "output":
            assert index > 0 and BLOCKS[index - 1][1] == "python", \
                f"README.md:{line}: an output block must follow a python block"


def test_every_link_within_the_readme_finds_its_heading():
    text = README.read_text(encoding="utf-8")
    outside_blocks = re.sub(r"^ *```.*?^ *```$", "", text, flags=re.S | re.M)
    headings = {re.sub(r"[^a-z0-9 -]", "", title.strip().lower()).replace(" ", "-")
                for title in re.findall(r"^#+ (.*)$", outside_blocks, flags=re.M)}
    anchors = set(re.findall(r"\]\(#([^)]*)\)", outside_blocks))
    assert anchors, "no links within the README found"
    assert anchors - headings == set()


@pytest.mark.parametrize("program, expected", programs())
def test_program_runs_as_written(program, expected, tmp_path):
    assert expected is not None, "a runnable block must be followed by the output block it prints"
    env = dict(os.environ, HOME=str(tmp_path),
               PYTHONPATH=str(pathlib.Path(vesk_py.__file__).resolve().parents[1]))
    if env.get("VESK_PY_LIB"):
        env["VESK_PY_LIB"] = os.path.abspath(env["VESK_PY_LIB"])
    result = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == expected


@pytest.mark.parametrize("line, body", [pytest.param(line, body, id=f"line-{line}")
                                        for line, info, body in BLOCKS if info == "python fragment"])
def test_fragment_compiles(line, body):
    compile(body, f"README.md:{line}", "exec")


@pytest.mark.parametrize("line, body", [pytest.param(line, body, id=f"line-{line}")
                                        for line, info, body in BLOCKS if info == "json"])
def test_json_block_parses(line, body):
    json.loads(body)
