"""db.exec: each kind of command result arrives as its Python value, and arguments passed
beside the text arrive as one string each."""

import pytest


@pytest.mark.parametrize("setup, text, expected", [
    ([], "GET missing", None),
    ([], "ECHO", None),
    (["SET k v"], "EXISTS k", True),
    ([], "EXISTS missing", False),
    ([], "ECHO 0x1F", 31),
    ([], "ECHO 9223372036854775807", 9223372036854775807),
    (["SET n 10"], "DECRBY n 15", -5),
    ([], "CRC32 abc", 891568578),
    ([], "ECHO 1.5", 1.5),
    ([], "ECHO 1e3", 1000.0),
    (["SET name Alice"], "GET name", "Alice"),
    ([], "ECHO 'x y'", "x y"),
    ([], "ECHO -5", "-5"),
    ([], "ECHO ''", ""),
    ([], "ECHO 'h\u00e9llo w\u00f6rld'", "h\u00e9llo w\u00f6rld"),
    (["SET a 1", "SET c 3"], "MGET a b c", ["1", None, "3"]),
    (["HSET h f v"], "HGETALL h", ["f", "v"]),
    ([], "STR_SPLIT abcdef 2", ["ab", "cd", "ef"]),
    ([], "ECHO 1; ECHO 2", 2),
])
def test_results_become_python_values(db, setup, text, expected):
    for command in setup:
        db.exec(command)
    result = db.exec(text)
    assert result == expected
    assert type(result) is type(expected)


def test_list_members_keep_their_types(db):
    db.exec("SADD s one two")
    assert sorted(db.exec("SMEMBERS s")) == ["one", "two"]
    names = db.exec("CMD_LIST")
    assert len(names) == len(set(names)) and {"SET", "GET", "HGETALL"} <= set(names)
    assert all(type(name) is str for name in names)


@pytest.mark.parametrize("data, expected", [
    (b"\xff\xfe", b"\xff\xfe"),  # not UTF-8: bytes
    (b"a\x00b", "a\x00b"),        # a NUL inside is kept
    (b"\xc3\xa9\x00", "\u00e9\x00"),
])
def test_strings_are_text_when_utf8_and_bytes_otherwise(db, data, expected):
    db[b"k"] = data
    assert db.exec("GET k") == expected
    assert db.exec("GET k", raw=True) == data


def test_raw_gives_bytes_everywhere(db):
    db.exec("SET a x")
    assert db.exec("GET a", raw=True) == b"x"
    assert db.exec("MGET a b", raw=True) == [b"x", None]
    assert db.exec("ECHO 3", raw=True) == 3


@pytest.mark.parametrize("arg", [
    "plain", "two words", "12abc", "0x1F", "-5", "a;b", "it's", 'say "hi"', "", "\u00e9t\u00e9",
    "ECHO 1; SET x y", "back\\slash",
])
def test_arguments_arrive_whole_and_as_strings(db, arg):
    assert db.exec("SET", "k", arg) is True
    assert db.exec("GET", "k") == arg
    assert db[b"k"] == arg.encode("utf-8")
    assert db.exec("GET x") is None


@pytest.mark.parametrize("arg, expected", [
    (7, 7), (-7, "-7"), (2.5, 2.5), (True, 1), (b"\xff", b"\xff"),
])
def test_numbers_and_bytes_as_arguments(db, arg, expected):
    assert db.exec("ECHO", arg) == expected


@pytest.mark.parametrize("arg, error", [
    ("both ' and \"", ValueError),
    ("ends in \\", ValueError),
    (float("nan"), ValueError),
    (None, TypeError),
    ([1], TypeError),
])
def test_arguments_that_cannot_be_written(db, arg, error):
    with pytest.raises(error):
        db.exec("ECHO", arg)


def test_results_are_copied_out_of_the_handle(db):
    db.exec("SET a first")
    first = db.exec("MGET a")
    db.exec("SET a second")
    assert first == ["first"]
    assert db.exec("MGET a") == ["second"]
