"""Loads the installed Kelto shared library and declares the C functions the module calls.

The library is looked for in this order:

1. the file named by the environment variable KELTO_LIBRARY, when it is set;
2. libkelto.so.1 (libkelto.1.dylib on macOS) through the dynamic loader, which searches
   LD_LIBRARY_PATH (DYLD_LIBRARY_PATH), the loader's cache and the system's library folders;
3. the library folder pkg-config gave for kelto when the module was installed.
"""

import ctypes
import os
import sys

from . import _build_config

if sys.platform == "darwin":
    _NAMES = ("libkelto.1.dylib", "libkelto.dylib")
elif sys.platform == "win32":
    _NAMES = ("kelto.dll", "libkelto.dll")
else:
    _NAMES = ("libkelto.so.1", "libkelto.so")

LIBRARY_ENV = "KELTO_LIBRARY"


def _load():
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as exc:
            raise ImportError(
                "kelto: %s=%s cannot be loaded: %s" % (LIBRARY_ENV, explicit, exc)) from exc
    tried = []
    candidates = list(_NAMES)
    if _build_config.LIBDIR:
        candidates += [os.path.join(_build_config.LIBDIR, name) for name in _NAMES]
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate)
        except OSError as exc:
            tried.append("%s (%s)" % (candidate, exc))
    raise ImportError(
        "kelto: the Kelto shared library was not found; tried " + "; ".join(tried) +
        ". Install Kelto, add its lib/ folder to LD_LIBRARY_PATH, or set %s to the library's "
        "path." % LIBRARY_ENV)


lib = _load()

c_int, c_uint, c_int64, c_double = ctypes.c_int, ctypes.c_uint, ctypes.c_longlong, ctypes.c_double
c_char_p, c_void_p = ctypes.c_char_p, ctypes.c_void_p
POINTER = ctypes.POINTER

# Receives delivered bytes (keys and data): (pointer, length, user data) -> 0 to go on.
KV_CONSUMER = ctypes.CFUNCTYPE(c_int, c_void_p, c_uint, c_void_p)

_PROTOTYPES = {
    "kelto_open": (c_int, [POINTER(c_void_p), c_char_p]),
    "kelto_close": (c_int, [c_void_p]),
    "kelto_exec": (c_int, [c_void_p, c_char_p, c_int]),
    "kelto_exec_result": (c_int, [c_void_p, POINTER(c_void_p)]),
    "kelto_begin": (c_int, [c_void_p]),
    "kelto_begin_read": (c_int, [c_void_p]),
    "kelto_commit": (c_int, [c_void_p]),
    "kelto_rollback": (c_int, [c_void_p]),
    "kelto_lib_version": (c_char_p, []),
    "kelto_kv_store": (c_int, [c_void_p, c_char_p, c_int, c_char_p, c_int64]),
    "kelto_kv_append": (c_int, [c_void_p, c_char_p, c_int, c_char_p, c_int64]),
    "kelto_kv_fetch_callback": (c_int, [c_void_p, c_char_p, c_int, KV_CONSUMER, c_void_p]),
    "kelto_kv_delete": (c_int, [c_void_p, c_char_p, c_int]),
    "kelto_kv_cursor_open": (c_int, [c_void_p, POINTER(c_void_p)]),
    "kelto_kv_cursor_first": (c_int, [c_void_p]),
    "kelto_kv_cursor_next": (c_int, [c_void_p]),
    "kelto_kv_cursor_valid": (c_int, [c_void_p]),
    "kelto_kv_cursor_key_callback": (c_int, [c_void_p, KV_CONSUMER, c_void_p]),
    "kelto_kv_cursor_data_callback": (c_int, [c_void_p, KV_CONSUMER, c_void_p]),
    "kelto_kv_cursor_close": (c_int, [c_void_p]),
    "kelto_value_is_null": (c_int, [c_void_p]),
    "kelto_value_is_bool": (c_int, [c_void_p]),
    "kelto_value_is_int": (c_int, [c_void_p]),
    "kelto_value_is_float": (c_int, [c_void_p]),
    "kelto_value_is_string": (c_int, [c_void_p]),
    "kelto_value_is_array": (c_int, [c_void_p]),
    "kelto_value_to_bool": (c_int, [c_void_p]),
    "kelto_value_to_int64": (c_int64, [c_void_p]),
    "kelto_value_to_double": (c_double, [c_void_p]),
    # The text is returned as an address so that bytes after a NUL are kept.
    "kelto_value_to_string": (c_void_p, [c_void_p, POINTER(c_int)]),
    "kelto_array_count": (c_uint, [c_void_p]),
    "kelto_array_fetch": (c_void_p, [c_void_p, c_uint]),
}

for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes

# kelto_config is variadic: its arguments are passed with explicit ctypes types at each call.
lib.kelto_config.restype = c_int

# Handle configuration verbs of kelto.h.
CFG_READ_ERRORS = 1
CFG_ROLLBACK_ON_CLOSE = 5
CFG_ENGINE_NAME = 6
CFG_BUSY_TIMEOUT = 10
CFG_JOURNAL_MODE = 12
CFG_WAL_CHECKPOINT_SIZE = 13

# Journal modes (CFG_JOURNAL_MODE).
JOURNAL_ROLLBACK = 0
JOURNAL_WAL = 1

# Present in libraries with the write-ahead log.
checkpoint = getattr(lib, "kelto_checkpoint", None)
if checkpoint is not None:
    checkpoint.restype = c_int
    checkpoint.argtypes = [c_void_p]

# Present in libraries that name their result codes themselves.
result_name = getattr(lib, "kelto_result_name", None)
if result_name is not None:
    result_name.restype = c_char_p
    result_name.argtypes = [c_int]
