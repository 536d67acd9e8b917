"""Fixtures shared by the tests of the kelto module. The tests import the installed module (CI
installs it into a virtual environment and points LD_LIBRARY_PATH at a fresh library)."""

import os
import subprocess
import sys

import pytest

import kelto


@pytest.fixture
def path(tmp_path):
    """The path of a database file that does not exist yet."""
    return str(tmp_path / "test.db")


@pytest.fixture(params=["memory", "file"])
def db(request, tmp_path):
    """An open database, in memory and on a file; closed (committed) after the test."""
    database = kelto.open(":mem:" if request.param == "memory" else str(tmp_path / "test.db"))
    yield database
    database.close()


def run_python(code, *args, check=True, cwd=None):
    """Runs code in a new Python process (the same interpreter and environment) and returns the
    finished process with its text output."""
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=dict(os.environ), cwd=cwd)
    if check and done.returncode != 0:
        raise AssertionError("child process failed (%d):\n%s%s"
                             % (done.returncode, done.stdout, done.stderr))
    return done
