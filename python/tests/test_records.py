"""Raw records as a mapping: store, fetch, append, delete, membership, and walks over the keys
through record cursors."""

import pytest

import kelto

BIG = bytes(range(256)) * 400  # 100 KB: overflow pages in a file


@pytest.mark.parametrize("key, data", [
    (b"k", b"v"),
    (b"\x00key\xff", b"\x00\x01\x02"),
    (b"empty", b""),
    (b"big", BIG),
    ("t\u00e9xt", "d\u00e4ta"),
    (bytearray(b"ba"), memoryview(b"mv")),
])
def test_store_fetch_delete(db, key, data):
    raw_key = key.encode() if isinstance(key, str) else bytes(key)
    raw_data = data.encode() if isinstance(data, str) else bytes(data)
    assert key not in db
    db[key] = data
    assert key in db and raw_key in db
    assert db[key] == raw_data
    assert db.get(raw_key) == raw_data
    del db[key]
    assert key not in db
    assert db.get(key) is None


def test_store_replaces_and_append_extends(db):
    db[b"k"] = b"first"
    db[b"k"] = b"second"
    assert db[b"k"] == b"second"
    db.append(b"k", b"+more")
    db.append(b"new", b"created")
    assert (db[b"k"], db[b"new"]) == (b"second+more", b"created")


def test_records_and_string_commands_share_keys(db):
    db[b"name"] = b"Alice"
    assert db.exec("GET name") == "Alice"
    db.exec("SET lang Python")
    assert db[b"lang"] == b"Python"
    assert db.pop(b"lang") == b"Python"
    assert db.exec("EXISTS lang") is False


def test_update_from_mapping_pairs_and_keywords(db):
    db.update({b"a": b"1"}, b=b"2")
    db.update([(b"c", b"3")])
    assert sorted(db.items()) == [(b"a", b"1"), (b"b", b"2"), (b"c", b"3")]


@pytest.mark.parametrize("bad", [1, None, 2.5, ["k"]])
def test_keys_and_data_are_bytes_or_text(db, bad):
    with pytest.raises(TypeError):
        db[bad] = b"x"
    with pytest.raises(TypeError):
        db[b"k"] = bad


@pytest.mark.parametrize("count", [0, 1, 500])
def test_iteration_visits_every_key_once(db, count):
    expected = {b"key%05d" % i: b"data%d" % i for i in range(count)}
    for key, data in expected.items():
        db[key] = data
    keys = list(db)
    assert len(keys) == len(set(keys)) == count
    assert set(keys) == set(expected)
    assert dict(db.items()) == expected
    assert sorted(db.values()) == sorted(expected.values())
    assert list(db.keys()) == keys  # the same engine order each time


def test_iteration_sees_the_records_of_tables_in_a_file(path):
    with kelto.open(path) as db:
        db.exec("HSET h f v")
        db.commit()
        keys = list(db)
        assert keys and all(key.startswith(b"kt") for key in keys)


@pytest.mark.parametrize("which", ["all", "every other"])
def test_deleting_while_iterating(db, which):
    for i in range(300):
        db[b"k%d" % i] = b"x"
    visited, deleted = [], set()
    for n, key in enumerate(db):
        visited.append(key)
        if which == "all" or n % 2 == 0:
            del db[key]
            deleted.add(key)
    assert len(visited) == len(set(visited)) == 300
    assert set(db) == set(visited) - deleted


def test_deleting_through_a_command_while_iterating(db):
    for i in range(50):
        db[b"k%d" % i] = b"x"
    visited = []
    for key in db:
        visited.append(key)
        db.exec("DEL", key)
    assert len(visited) == len(set(visited)) == 50
    assert list(db) == []


def test_an_abandoned_walk_lets_go_of_the_file(path):
    db = kelto.open(path)
    for i in range(10):
        db[b"k%d" % i] = b"x"
    db.commit()
    other = kelto.open(path, timeout=0)
    walk = iter(db)
    next(walk)
    other[b"new"] = b"y"
    with pytest.raises(kelto.BusyError):
        other.commit()  # the walk holds the shared lock
    del walk  # the cursor closes with its walk
    other.commit()
    for key in db:
        break
    other[b"newer"] = b"z"
    other.commit()
    assert db[b"newer"] == b"z"
    db.close()
    other.close()


def test_closing_ends_open_walks(db):
    db[b"a"] = b"1"
    db[b"b"] = b"2"
    walk = iter(db)
    next(walk)
    db.close()
    with pytest.raises(kelto.CorruptError):
        next(walk)
