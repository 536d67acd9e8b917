"""An open Kelto database: command text, raw records as a mapping, transactions."""

import ctypes
import threading
import warnings
import weakref

from . import _library
from ._library import lib
from .errors import DONE, NOTFOUND, OK, CommandWarning, CorruptError, Error, make_error

DEFAULT_TIMEOUT = 5.0


@_library.KV_CONSUMER
def _collect(pData, nLen, pUserData):
    # pUserData is the address of a list that the caller keeps alive during the call.
    ctypes.cast(pUserData, ctypes.py_object).value.append(ctypes.string_at(pData, nLen))
    return 0


_NO_CONSUMER = _library.KV_CONSUMER()  # a null consumer: the existence test


def _as_bytes(obj, what):
    if isinstance(obj, bytes):
        return obj
    if isinstance(obj, str):
        return obj.encode("utf-8")
    if isinstance(obj, (bytearray, memoryview)):
        return bytes(obj)
    raise TypeError("%s must be bytes or str, not %s" % (what, type(obj).__name__))


def quote(arg):
    """One command argument as text: a str or bytes between quotes (kept a string whatever it
    spells), an int or a float as a number. The tokenizer has no escapes, so a string holding
    both quote characters, or ending in a backslash, cannot be written; ValueError then."""
    if isinstance(arg, bool):
        return b"1" if arg else b"0"
    if isinstance(arg, int):
        return str(arg).encode("ascii")
    if isinstance(arg, float):
        if arg != arg or arg in (float("inf"), float("-inf")):
            raise ValueError("%r cannot be written as a command argument" % arg)
        return repr(arg).encode("ascii")
    data = _as_bytes(arg, "a command argument")
    if data.endswith(b"\\"):
        raise ValueError("a command argument cannot end in a backslash: %r" % (arg,))
    for mark in (b"'", b'"'):
        if mark not in data:
            return mark + data + mark
    raise ValueError("a command argument cannot hold both quote characters: %r" % (arg,))


class _Cursor:
    """One record cursor; closed at the end of its walk, by close(), or with its database."""

    def __init__(self, db):
        self._db = db
        handle = ctypes.c_void_p()
        db._check(lib.kelto_kv_cursor_open(db._handle(), ctypes.byref(handle)))
        self._cursor = handle
        db._cursors.add(self)

    def close(self):
        with self._db._lock:
            if self._cursor:
                lib.kelto_kv_cursor_close(self._cursor)
                self._cursor = None
                self._db._cursors.discard(self)

    def step(self, first):
        """Onto the first or the following record: True while on one."""
        with self._db._lock:
            self._db._handle()
            rc = (lib.kelto_kv_cursor_first if first else lib.kelto_kv_cursor_next)(self._cursor)
            if rc == DONE:
                return False
            self._db._check(rc)
            return True

    def valid(self):
        with self._db._lock:
            return bool(self._cursor) and lib.kelto_kv_cursor_valid(self._cursor) == 1

    def read(self, function):
        chunks = []
        with self._db._lock:
            self._db._handle()
            self._db._check(function(self._cursor, _collect, id(chunks)))
        return b"".join(chunks)

    def key(self):
        return self.read(lib.kelto_kv_cursor_key_callback)

    def data(self):
        return self.read(lib.kelto_kv_cursor_data_callback)


class Database:
    """A handle on a database file or an in-memory database; made by kelto.open()."""

    def __init__(self, path=":mem:", timeout=DEFAULT_TIMEOUT, wal=None):
        if timeout is not None and not timeout >= 0:
            raise ValueError("timeout must be None or at least 0 seconds, not %r" % (timeout,))
        self.path = path
        self._lock = threading.RLock()
        self._log_seen = 0
        self._cursors = weakref.WeakSet()
        self._changes = 0  # counts calls that may delete records under a walk
        self._in_transaction = False
        handle = ctypes.c_void_p()
        rc = lib.kelto_open(ctypes.byref(handle), _as_bytes(path, "the path"))
        if rc != OK:
            raise make_error(rc, "cannot open %r" % (path,))
        self._db = handle
        # An unreferenced open database is closed (and so committed) like kelto_close does.
        self._finalizer = weakref.finalize(self, lib.kelto_close, handle)
        try:
            if timeout is not None:
                lib.kelto_config(handle, _library.CFG_BUSY_TIMEOUT,
                                 ctypes.c_int(min(int(timeout * 1000), 2**31 - 1)))
            if wal is not None:
                mode = _library.JOURNAL_WAL if wal else _library.JOURNAL_ROLLBACK
                self._check(lib.kelto_config(handle, _library.CFG_JOURNAL_MODE, ctypes.c_int(mode)))
            # The file is opened at its first access: make it now, so that a path that cannot be
            # opened or a file that is not a database is reported here with its reason.
            rc = lib.kelto_kv_fetch_callback(handle, b"\x00", 1, _NO_CONSUMER, None)
            if rc != NOTFOUND:
                self._check(rc)
        except BaseException:
            self._discard()
            raise

    # ------------------------------------------------------------ plumbing

    def _handle(self):
        if not self._db:
            raise CorruptError("the database is closed")
        return self._db

    def _new_log_text(self):
        text = ctypes.c_char_p()
        length = ctypes.c_int()
        lib.kelto_config(self._db, _library.CFG_READ_ERRORS, ctypes.byref(text),
                         ctypes.byref(length))
        end = length.value
        if end <= self._log_seen:
            return ""
        raw = ctypes.string_at(ctypes.cast(text, ctypes.c_void_p).value + self._log_seen,
                               end - self._log_seen)
        self._log_seen = end
        return raw.decode("utf-8", "replace").rstrip("\n")

    def _check(self, rc):
        """Raises the exception of a failed call with the error log's new text; after a call
        that succeeded, the log's new text becomes a CommandWarning."""
        message = self._new_log_text()
        if rc != OK:
            raise make_error(rc, message)
        if message:
            warnings.warn(message, CommandWarning, stacklevel=3)
        return rc

    def _discard(self):
        for cursor in list(self._cursors):
            cursor.close()
        self._finalizer.detach()
        lib.kelto_close(self._db)
        self._db = None

    # ------------------------------------------------------------ commands

    def exec(self, text, *args, raw=False):
        """Runs command text and returns the result of its last command as a Python value:
        None, bool, int, float, str (bytes when they are not UTF-8, or always with raw=True) or
        a list of these. Each of args is appended as one more argument, quoted (see quote())."""
        data = _as_bytes(text, "the command text")
        if args:
            data = b" ".join([data] + [quote(arg) for arg in args])
        with self._lock:
            handle = self._handle()
            self._changes += 1
            rc = lib.kelto_exec(handle, data, len(data))
            self._check(rc)
            value = ctypes.c_void_p()
            lib.kelto_exec_result(handle, ctypes.byref(value))
            return _to_python(value.value, raw)

    # ------------------------------------------------------------ raw records

    def __setitem__(self, key, data):
        self._store(lib.kelto_kv_store, key, data)

    def append(self, key, data):
        """Appends data to the record (creating it when absent)."""
        self._store(lib.kelto_kv_append, key, data)

    def _store(self, function, key, data):
        key = _as_bytes(key, "a key")
        data = _as_bytes(data, "record data")
        with self._lock:
            self._check(function(self._handle(), key, len(key), data, len(data)))

    def __getitem__(self, key):
        key = _as_bytes(key, "a key")
        chunks = []
        with self._lock:
            rc = lib.kelto_kv_fetch_callback(self._handle(), key, len(key), _collect, id(chunks))
            if rc == NOTFOUND:
                self._new_log_text()
                raise make_error(rc, "no record with the key %r" % (key,))
            self._check(rc)
        return b"".join(chunks)

    def get(self, key, default=None):
        try:
            return self[key]
        except KeyError:
            return default

    def __contains__(self, key):
        key = _as_bytes(key, "a key")
        with self._lock:
            rc = lib.kelto_kv_fetch_callback(self._handle(), key, len(key),
                                             _NO_CONSUMER, None)
            if rc == NOTFOUND:
                self._new_log_text()
                return False
            self._check(rc)
            return True

    def __delitem__(self, key):
        key = _as_bytes(key, "a key")
        with self._lock:
            self._changes += 1
            rc = lib.kelto_kv_delete(self._handle(), key, len(key))
            if rc == NOTFOUND:
                self._new_log_text()
                raise make_error(rc, "no record with the key %r" % (key,))
            self._check(rc)

    def pop(self, key, *default):
        """Removes the record and returns its data (default, when given, if there is none)."""
        with self._lock:
            try:
                data = self[key]
            except KeyError:
                if default:
                    return default[0]
                raise
            del self[key]
            return data

    def update(self, other=(), **records):
        for key, data in (other.items() if hasattr(other, "items") else other):
            self[key] = data
        for key, data in records.items():
            self[key] = data

    def _walk(self, want_data):
        cursor = _Cursor(self)
        try:
            on = cursor.step(first=True)
            while on:
                key = cursor.key()
                item = (key, cursor.data()) if want_data else key
                changes = self._changes
                yield item
                # A record deleted under the cursor (by a delete, a command or a rollback
                # meanwhile) moves it on by itself: step only when it still stands on the key.
                if changes != self._changes:
                    if not cursor.valid():
                        break
                    if cursor.key() != key:
                        continue
                on = cursor.step(first=False)
        finally:
            cursor.close()

    def __iter__(self):
        """The keys, through a record cursor, in the engine's order. The walk keeps the file's
        shared lock until it ends (writers of other handles wait for it meanwhile)."""
        return self._walk(False)

    keys = __iter__

    def items(self):
        return self._walk(True)

    def values(self):
        return (data for _, data in self._walk(True))

    # ------------------------------------------------------------ transactions

    def begin(self):
        """Starts a write transaction (held until commit() or rollback())."""
        with self._lock:
            self._check(lib.kelto_begin(self._handle()))

    def begin_read(self):
        """Starts a read transaction: every call sees the same committed state until commit()
        or rollback()."""
        with self._lock:
            self._check(lib.kelto_begin_read(self._handle()))

    def commit(self):
        with self._lock:
            self._check(lib.kelto_commit(self._handle()))

    def checkpoint(self):
        """Copies a WAL-mode database's log into its file (nothing to do in rollback mode)."""
        if _library.checkpoint is None:
            raise NotImplementedError("this Kelto library has no write-ahead log")
        with self._lock:
            self._check(_library.checkpoint(self._handle()))

    def rollback(self):
        with self._lock:
            self._changes += 1
            self._check(lib.kelto_rollback(self._handle()))

    def transaction(self):
        """A context manager around a write transaction: committed when the block ends, rolled
        back when an exception leaves it."""
        return _Transaction(self, self.begin)

    def read_transaction(self):
        """A context manager around a read transaction: the block sees one committed state."""
        return _Transaction(self, self.begin_read)

    # ------------------------------------------------------------ life cycle

    @property
    def closed(self):
        return not self._db

    @property
    def engine(self):
        """The storage engine in use: "hash" for a file, "mem" in memory."""
        name = ctypes.c_char_p()
        with self._lock:
            lib.kelto_config(self._handle(), _library.CFG_ENGINE_NAME, ctypes.byref(name))
        return name.value.decode("ascii")

    def close(self, rollback=False):
        """Commits (or, with rollback=True, rolls back) and closes; nothing when closed. A
        commit that fails is rolled back, the database closed, and the failure raised."""
        with self._lock:
            if not self._db:
                return
            for cursor in list(self._cursors):
                cursor.close()
            failure = None
            if rollback:
                lib.kelto_config(self._db, _library.CFG_ROLLBACK_ON_CLOSE)
            else:
                try:
                    self._check(lib.kelto_commit(self._db))
                except Error as exc:
                    failure = exc
                    lib.kelto_config(self._db, _library.CFG_ROLLBACK_ON_CLOSE)
            self._finalizer.detach()
            rc = lib.kelto_close(self._db)
            self._db = None
            if failure is not None:
                raise failure
            if rc != OK:
                raise make_error(rc, "closing the database failed")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close(rollback=exc_type is not None)
        return False

    def __repr__(self):
        return "<kelto.Database %r%s>" % (self.path, " closed" if self.closed else "")


class _Transaction:
    def __init__(self, db, start):
        self._db = db
        self._start = start

    def __enter__(self):
        db = self._db
        with db._lock:
            if db._in_transaction:
                raise RuntimeError("a transaction block is already open on this database")
            self._start()
            db._in_transaction = True
        return db

    def __exit__(self, exc_type, exc, tb):
        db = self._db
        with db._lock:
            db._in_transaction = False
            if db.closed:
                return False
            if exc_type is not None:
                db.rollback()
                return False
            try:
                db.commit()
            except Error:
                # The block is all or nothing: a commit that failed leaves nothing open.
                db.rollback()
                raise
        return False


def _to_python(value, raw):
    if not value or lib.kelto_value_is_null(value):
        return None
    if lib.kelto_value_is_bool(value):
        return bool(lib.kelto_value_to_bool(value))
    if lib.kelto_value_is_int(value):
        return lib.kelto_value_to_int64(value)
    if lib.kelto_value_is_float(value):
        return lib.kelto_value_to_double(value)
    if lib.kelto_value_is_array(value):
        return [_to_python(lib.kelto_array_fetch(value, i), raw)
                for i in range(lib.kelto_array_count(value))]
    length = ctypes.c_int()
    address = lib.kelto_value_to_string(value, ctypes.byref(length))
    data = ctypes.string_at(address, length.value) if length.value else b""
    if raw:
        return data
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data
