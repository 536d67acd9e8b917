"""Where the module finds the shared library, and which one it found."""

import os

import kelto
from conftest import run_python

SHOW = "import kelto, kelto._library as l; print(l.lib._name, kelto.library_version())"


def test_the_library_is_a_kelto_1():
    assert kelto.library_version().split(".")[0] == "1"
    assert kelto.__version__.split(".")[0] == "1"


def test_kelto_library_names_the_file(monkeypatch):
    loaded = kelto._library.lib._name
    found = loaded if os.path.isabs(loaded) else None
    if found is None:  # found by the loader: ask it for the full path through /proc
        with open("/proc/self/maps") as maps:
            found = next(line.split()[-1] for line in maps if "libkelto.so" in line)
    monkeypatch.setenv("KELTO_LIBRARY", found)
    assert run_python(SHOW).stdout == "%s %s\n" % (found, kelto.library_version())


def test_a_wrong_kelto_library_is_an_import_error(monkeypatch, tmp_path):
    monkeypatch.setenv("KELTO_LIBRARY", str(tmp_path / "libnothing.so"))
    done = run_python(SHOW, check=False)
    assert done.returncode != 0
    assert "ImportError: kelto: KELTO_LIBRARY=%s cannot be loaded" % (tmp_path / "libnothing.so") \
        in done.stderr
