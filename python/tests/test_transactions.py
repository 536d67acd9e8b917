"""Transactions: the blocks of db.transaction() and of the database itself commit when they
end and roll back when an exception leaves them; what another handle sees proves which."""

import os

import pytest

import kelto


class Boom(Exception):
    pass


def committed(path, key):
    """The record as a fresh handle on the file sees it (None when absent)."""
    with kelto.open(path) as other:
        return other.get(key)


def test_transaction_block_commits(path):
    db = kelto.open(path)
    with db.transaction() as same:
        assert same is db
        db[b"k"] = b"v"
        db.exec("INCR n")
        assert committed(path, b"k") is None  # not yet: the block is open
    assert committed(path, b"k") == b"v"
    assert committed(path, b"n") == b"1"
    db.close()


def test_exception_in_transaction_block_rolls_back(path):
    db = kelto.open(path)
    db[b"k"] = b"old"
    db.commit()
    with pytest.raises(Boom):
        with db.transaction():
            db[b"k"] = b"new"
            db.exec("HSET h f v")
            raise Boom()
    assert db[b"k"] == b"old"
    assert db.exec("HGET h f") is None
    assert committed(path, b"k") == b"old"
    db.close()
    assert committed(path, b"k") == b"old"


@pytest.mark.parametrize("fail, expected", [(False, b"v"), (True, None)])
def test_database_block_commits_or_rolls_back_and_closes(path, fail, expected):
    with pytest.raises(Boom) if fail else _nothing():
        with kelto.open(path) as db:
            db[b"k"] = b"v"
            if fail:
                raise Boom()
    assert db.closed
    assert committed(path, b"k") == expected


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_explicit_begin_commit_rollback(path):
    db = kelto.open(path)
    db.begin()
    db[b"a"] = b"1"
    db.rollback()
    assert b"a" not in db
    db.begin()
    db[b"a"] = b"2"
    db.commit()
    assert committed(path, b"a") == b"2"
    db[b"b"] = b"3"
    db.close(rollback=True)
    assert committed(path, b"b") is None
    assert committed(path, b"a") == b"2"


def test_blocks_do_not_nest(db):
    with db.transaction():
        with pytest.raises(RuntimeError, match="already open"):
            with db.transaction():
                pass
        db[b"k"] = b"v"
    assert db[b"k"] == b"v"


def test_read_transaction_holds_one_state_and_delays_writers(path):
    reader = kelto.open(path)
    writer = kelto.open(path, timeout=0)
    writer[b"k"] = b"1"
    writer.commit()
    with reader.read_transaction():
        assert reader[b"k"] == b"1"
        writer[b"k"] = b"2"
        # The reader keeps its shared lock: the commit cannot finish and fails without waiting;
        # the transaction stays open and can be committed later.
        with pytest.raises(kelto.BusyError) as info:
            writer.commit()
        assert info.value.code == kelto.BUSY
        assert reader[b"k"] == b"1"
    writer.commit()
    assert reader[b"k"] == b"2"
    reader.close()
    writer.close()


def test_busy_timeout_is_a_setting_of_open(path):
    holder = kelto.open(path)
    holder.begin()
    holder[b"k"] = b"held"
    impatient = kelto.open(path, timeout=0)
    with pytest.raises(kelto.BusyError):
        with impatient.transaction():
            impatient[b"k"] = b"mine"
    holder.commit()
    with impatient.transaction():
        impatient[b"k"] = b"mine"
    assert committed(path, b"k") == b"mine"
    holder.close()
    impatient.close()


@pytest.mark.parametrize("timeout", [-1, float("nan")])
def test_a_negative_timeout_is_refused(path, timeout):
    with pytest.raises(ValueError, match="timeout"):
        kelto.open(path, timeout=timeout)


def test_wal_mode_reader_keeps_its_snapshot_while_another_commits(path):
    db = kelto.open(path, wal=True)
    db[b"k"] = b"1"
    db.commit()
    reader = kelto.open(path)
    reader.begin_read()
    assert reader[b"k"] == b"1"
    db[b"k"] = b"2"
    db.commit()  # a reader does not hold a WAL commit back
    db.checkpoint()
    assert reader[b"k"] == b"1"
    reader.commit()
    assert reader[b"k"] == b"2"
    reader.close()
    db.close()
    assert not os.path.exists(path + "_kelto_wal")  # the last close removes the log
