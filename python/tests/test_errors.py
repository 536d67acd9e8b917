"""Failures raise the exception of their result code with the text the error log gained; usage
messages of commands that still succeed become warnings."""

import os
import warnings

import pytest

import kelto


@pytest.mark.parametrize("text, cls, code, message", [
    ("foo", kelto.UnknownError, -13, "Unknown Kelto command: 'foo'"),
    ("set a 1", kelto.UnknownError, -13, "Unknown Kelto command: 'set'"),
    ("123 abc", kelto.InvalidError, -9, "Invalid Kelto command"),
    ("ABORT", kelto.AbortError, -10,
     "ABORT: -Error- User request an operation abort\n"
     "Kelto command 'ABORT' request an operation abort"),
])
def test_failed_command_text_raises_its_code(db, text, cls, code, message):
    with pytest.raises(cls) as info:
        db.exec(text)
    assert isinstance(info.value, kelto.Error)
    assert info.value.code == code
    assert info.value.name == kelto.result_name(code)
    assert info.value.message == message
    assert str(info.value) == message


def test_each_failure_carries_only_its_own_messages(db):
    with pytest.raises(kelto.UnknownError, match="^Unknown Kelto command: 'foo'$"):
        db.exec("foo")
    db.exec("SET a 1")
    with pytest.raises(kelto.UnknownError) as info:
        db.exec("bar")
    assert info.value.message == "Unknown Kelto command: 'bar'"


def test_commands_before_the_failing_one_keep_their_effect(db):
    with pytest.raises(kelto.UnknownError):
        db.exec("SET a 1; NOPE; SET b 2")
    assert db.exec("MGET a b") == ["1", None]


def test_usage_errors_are_warnings(db):
    with pytest.warns(kelto.CommandWarning, match="^SET: -Error- Missing key/value pair$"):
        assert db.exec("SET lonely") is False
    with warnings.catch_warnings():
        warnings.simplefilter("error", kelto.CommandWarning)
        with pytest.raises(kelto.CommandWarning, match="GET: -Error- Missing key"):
            db.exec("GET")
        assert db.exec("ECHO fine") == "fine"  # the old messages are not raised again


def test_missing_records_are_key_errors(db):
    for action in (lambda: db[b"nothing"], lambda: db.__delitem__(b"nothing")):
        with pytest.raises(kelto.NotFoundError) as info:
            action()
        assert isinstance(info.value, KeyError)
        assert info.value.code == kelto.NOTFOUND
        assert "b'nothing'" in info.value.message
    assert db.get(b"nothing", b"dflt") == b"dflt"
    assert db.pop(b"nothing", None) is None


def test_empty_key(db):
    with pytest.raises(kelto.EmptyError, match="^Empty key$") as info:
        db[b""] = b"x"
    assert info.value.code == kelto.EMPTY


@pytest.mark.parametrize("make, cls, message", [
    (lambda d: os.path.join(d, "missing", "x.db"), kelto.IoError,
     "IO error while opening the target database file: "),
    (lambda d: d, kelto.IoError, "IO error while opening the target database file: "),
    (lambda d: _write(os.path.join(d, "notes.txt"), b"not a database, just some text\n" * 4),
     kelto.CorruptError, "Malformed database image"),
])
def test_open_reports_what_is_wrong_with_the_path(tmp_path, make, cls, message):
    path = make(str(tmp_path))
    with pytest.raises(cls) as info:
        kelto.open(path)
    assert info.value.message.startswith(message)


def _write(path, data):
    with open(path, "wb") as out:
        out.write(data)
    return path


def test_a_closed_database_refuses_calls(db):
    db.close()
    for action in (lambda: db.exec("ECHO 1"), lambda: db[b"k"], lambda: list(db),
                   lambda: db.begin()):
        with pytest.raises(kelto.CorruptError, match="closed"):
            action()
    db.close()  # closing twice does nothing
    assert db.closed


@pytest.mark.parametrize("code, name, cls", [
    (-1, "KELTO_NOMEM", kelto.NoMemError),
    (-2, "KELTO_IOERR", kelto.IoError),
    (-3, "KELTO_EMPTY", kelto.EmptyError),
    (-4, "KELTO_LOCKED", kelto.LockedError),
    (-6, "KELTO_NOTFOUND", kelto.NotFoundError),
    (-7, "KELTO_LIMIT", kelto.LimitError),
    (-9, "KELTO_INVALID", kelto.InvalidError),
    (-10, "KELTO_ABORT", kelto.AbortError),
    (-12, "KELTO_SYNTAX", kelto.KeltoSyntaxError),
    (-13, "KELTO_UNKNOWN", kelto.UnknownError),
    (-14, "KELTO_BUSY", kelto.BusyError),
    (-17, "KELTO_NOTIMPLEMENTED", kelto.KeltoNotImplementedError),
    (-18, "KELTO_EOF", kelto.EofError),
    (-21, "KELTO_FORMAT", kelto.FormatError),
    (-24, "KELTO_CORRUPT", kelto.CorruptError),
    (-28, "KELTO_DONE", kelto.DoneError),
    (-29, "KELTO_NOROOM", kelto.NoRoomError),
    (-33, "KELTO_RETRY", kelto.RetryError),
    (-73, "KELTO_FULL", kelto.FullError),
    (-75, "KELTO_READ_ONLY", kelto.ReadOnlyError),
])
def test_every_result_code_has_its_exception(code, name, cls):
    assert kelto.result_name(code) == name
    assert kelto.error_class(code) is cls
    assert getattr(kelto, name[len("KELTO_"):]) == code
    assert issubclass(cls, kelto.Error) and cls.code == code
    error = cls()
    assert (error.code, error.name, error.message) == (code, name, name)


def test_unknown_codes_still_raise_the_base_class():
    assert kelto.error_class(-99) is kelto.Error
    assert kelto.result_name(-99) == "KELTO_-99"
