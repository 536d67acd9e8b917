"""Installs the kelto module (pure Python; the metadata is in pyproject.toml).

The one step beyond plain setuptools: when pkg-config knows kelto (PKG_CONFIG_PATH pointing at
an installed prefix's lib/pkgconfig, or a system-wide install), its library folder is recorded in
kelto/_build_config.py, so that the module finds the library there without LD_LIBRARY_PATH.
"""

import os
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py


def pkg_config_libdir():
    try:
        out = subprocess.run(["pkg-config", "--variable=libdir", "kelto"], capture_output=True,
                             text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return os.path.abspath(out) if out else None


class BuildPy(build_py):
    def run(self):
        super().run()
        libdir = pkg_config_libdir()
        if libdir:
            target = os.path.join(self.build_lib, "kelto", "_build_config.py")
            with open(target, "w", encoding="utf-8") as out:
                out.write('"""Written by setup.py: the library folder pkg-config gave for kelto '
                          'at install."""\n\nLIBDIR = %r\n' % libdir)


setup(cmdclass={"build_py": BuildPy})
