"""Kelto, the embeddable key/value datastore, from Python.

    import kelto

    with kelto.open("data.db") as db:      # committed when the block ends, rolled back on error
        db.exec("SET name Alice")
        db.exec("GET name")                 # 'Alice'
        db[b"raw"] = b"\\x00\\x01"            # raw records as a mapping
        with db.transaction():
            db.exec("INCR visits")

The module calls the installed shared library (libkelto.so.1) through ctypes; see
kelto._library for where it is looked for.
"""

from ._library import lib as _lib
from .database import DEFAULT_TIMEOUT, Database, quote
from .errors import *  # noqa: F401,F403 (the result codes and their exceptions)

__version__ = "1.2.6"


def library_version():
    """The version of the loaded Kelto library ("1.2.6")."""
    return _lib.kelto_lib_version().decode("ascii")


def open(path=":mem:", *, timeout=DEFAULT_TIMEOUT, wal=None):  # noqa: A001 (like io.open)
    """Opens (or creates) the database file at path, or an in-memory database for ":mem:",
    ":memory:" or "". timeout is how long, in seconds, a call waits for a lock that another
    handle holds before it fails with kelto.BusyError (5 s by default; 0 fails at once, None
    keeps the library's setting). wal=True puts the file in the write-ahead log mode, False
    back in rollback mode, None (the default) uses the mode the file is in. Used in a with
    statement, the database commits and closes when the block ends, and rolls back and closes
    when an exception leaves it."""
    return Database(path, timeout=timeout, wal=wal)


if not library_version().startswith("1."):
    raise ImportError("kelto: this module needs Kelto 1.x; the library found is %s"
                      % library_version())
