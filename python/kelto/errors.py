"""Result codes of the library and the exceptions raised for them.

Every failure raises a subclass of kelto.Error named after its result code: KELTO_BUSY gives
kelto.BusyError, KELTO_NOTFOUND kelto.NotFoundError (also a KeyError), and so on. The two codes
whose names Python's own exceptions already use give KeltoSyntaxError and
KeltoNotImplementedError.
"""

from . import _library

OK = 0
NOMEM = -1
IOERR = -2
EMPTY = -3
LOCKED = -4
NOTFOUND = -6
LIMIT = -7
INVALID = -9
ABORT = -10
SYNTAX = -12
UNKNOWN = -13
BUSY = -14
NOTIMPLEMENTED = -17
EOF = -18
FORMAT = -21
CORRUPT = -24
DONE = -28
NOROOM = -29
RETRY = -33
FULL = -73
READ_ONLY = -75

_NAMES = {value: "KELTO_" + name for name, value in list(globals().items())
          if isinstance(value, int) and name.isupper()}


def result_name(code):
    """The name of a result code ("KELTO_BUSY" for -14), or "KELTO_<code>" for an unknown one."""
    if code in _NAMES:
        return _NAMES[code]
    # A code newer than this module: the library may know its name.
    name = _library.result_name(code) if _library.result_name is not None else None
    if name and not name.endswith(b"?"):
        return name.decode("ascii", "replace")
    return "KELTO_%d" % code


class Error(Exception):
    """A failure of the library. .code is its result code, .name that code's name and .message
    the text the handle's error log gained with the failure (the code's name when it gained
    none)."""

    code = None

    def __init__(self, message=None, code=None):
        if code is not None:
            self.code = code
        self.name = result_name(self.code) if self.code is not None else "KELTO_ERROR"
        self.message = message if message else self.name
        super().__init__(self.message)

    def __str__(self):
        return self.message


class CommandWarning(UserWarning):
    """A message a command wrote to the error log while its text still succeeded: a usage error
    ("SET: -Error- Missing key/value pair") or a failure the command turned into a false or null
    result. warnings.simplefilter("error", kelto.CommandWarning) makes these exceptions."""


class NoMemError(Error):
    """KELTO_NOMEM: out of memory."""
    code = NOMEM


class IoError(Error):
    """KELTO_IOERR: the operating system refused a file operation."""
    code = IOERR


class EmptyError(Error):
    """KELTO_EMPTY: an empty key."""
    code = EMPTY


class LockedError(Error):
    """KELTO_LOCKED."""
    code = LOCKED


class NotFoundError(Error, KeyError):
    """KELTO_NOTFOUND: no such record (a KeyError as well)."""
    code = NOTFOUND


class LimitError(Error):
    """KELTO_LIMIT: a size limit was reached."""
    code = LIMIT


class InvalidError(Error):
    """KELTO_INVALID: an invalid command or argument."""
    code = INVALID


class AbortError(Error):
    """KELTO_ABORT: a command, a commit or a walk was aborted."""
    code = ABORT


class KeltoSyntaxError(Error):
    """KELTO_SYNTAX."""
    code = SYNTAX


class UnknownError(Error):
    """KELTO_UNKNOWN: an unknown command or configuration verb."""
    code = UNKNOWN


class BusyError(Error):
    """KELTO_BUSY: another handle held the lock for longer than the busy timeout."""
    code = BUSY


class KeltoNotImplementedError(Error):
    """KELTO_NOTIMPLEMENTED: the storage engine lacks the operation."""
    code = NOTIMPLEMENTED


class EofError(Error):
    """KELTO_EOF."""
    code = EOF


class FormatError(Error):
    """KELTO_FORMAT."""
    code = FORMAT


class CorruptError(Error):
    """KELTO_CORRUPT: a malformed database file, or a closed handle."""
    code = CORRUPT


class DoneError(Error):
    """KELTO_DONE."""
    code = DONE


class NoRoomError(Error):
    """KELTO_NOROOM."""
    code = NOROOM


class RetryError(Error):
    """KELTO_RETRY."""
    code = RETRY


class FullError(Error):
    """KELTO_FULL: the disk is full."""
    code = FULL


class ReadOnlyError(Error):
    """KELTO_READ_ONLY."""
    code = READ_ONLY


_BY_CODE = {cls.code: cls for cls in Error.__subclasses__()}

for _cls in [Error, CommandWarning] + list(_BY_CODE.values()):
    _cls.__module__ = "kelto"


def error_class(code):
    """The exception class raised for a result code (kelto.Error itself for an unknown one)."""
    return _BY_CODE.get(code, Error)


def make_error(code, message):
    """The exception for a failed call, from its result code and the error log's new text."""
    cls = _BY_CODE.get(code)
    return cls(message) if cls is not None else Error(message, code)


__all__ = (["Error", "CommandWarning", "result_name", "error_class"] +
           [name[len("KELTO_"):] for name in _NAMES.values()] +
           [cls.__name__ for cls in _BY_CODE.values()])
