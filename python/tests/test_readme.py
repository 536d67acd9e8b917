"""The example of the README's "Python" section runs, and prints what its comments say."""

import os
import re

import kelto
from conftest import run_python

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def python_example():
    """The first indented code block of the "Python" section that imports kelto."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    for block in re.findall(r"(?:^(?:    .*)?\n)+", section, re.M):
        if "import kelto" in block:
            lines = [line[4:] for line in block.split("\n")]
            return "\n".join(lines).strip("\n") + "\n"
    raise AssertionError("no example in the README's Python section")


def test_readme_example_prints_what_it_says(tmp_path):
    code = python_example()
    expected = [line.split("# ", 1)[1] for line in code.splitlines()
                if line.lstrip().startswith("print(")]
    assert len(expected) >= 5
    out = run_python(code, cwd=str(tmp_path)).stdout
    assert out.splitlines() == expected
    with kelto.open(str(tmp_path / "example.db")) as db:  # what the example committed
        assert db.exec("MGET name visits") == ["Alice", "1"]
