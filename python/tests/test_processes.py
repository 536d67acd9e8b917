"""Two Python processes on one database file: each sees the other's commits at its next call,
writers take turns under the busy timeout, and a lock held too long is a BusyError."""

import subprocess
import sys

import kelto
from conftest import run_python

ROUNDS = 150

# Increments "shared" and its own counter ROUNDS times, one transaction each, after telling the
# parent that it is ready.
WRITER = r"""
import sys, kelto
path, who, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with kelto.open(path, timeout=30) as db:
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(rounds):
        with db.transaction():
            db.exec("INCR shared")
            db.exec("INCR", who)
print("done", flush=True)
"""


def test_two_processes_write_one_file_while_reading_it(path):
    kelto.open(path).close()
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, "child", str(ROUNDS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        seen = []
        with kelto.open(path, timeout=30) as db:
            child.stdin.write("go\n")
            child.stdin.flush()
            for _ in range(ROUNDS):
                with db.transaction():
                    db.exec("INCR shared")
                    db.exec("INCR parent")
                # The handle stays open; each call sees the child's latest commit.
                seen.append(db.exec("GET child"))
            assert child.stdout.readline() == "done\n"
            assert child.wait() == 0
            final = db.exec("MGET shared parent child")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    counts = [int(value) for value in seen if value is not None]
    assert counts == sorted(counts)  # never an older state after a newer one
    assert final == [str(2 * ROUNDS), str(ROUNDS), str(ROUNDS)]


def test_a_held_write_lock_is_busy_for_another_process(path):
    probe = r"""
import sys, kelto
db = kelto.open(sys.argv[1], timeout=0)
try:
    with db.transaction():
        db[b"k"] = b"child"
except kelto.BusyError as exc:
    print("busy", exc.code, exc.name)
print("k =", db.get(b"k"))
db.close()
"""
    with kelto.open(path) as db:
        db[b"k"] = b"parent"
        db.commit()
        db.begin()
        db[b"k"] = b"uncommitted"
        out = run_python(probe, path).stdout
        assert out == "busy -14 KELTO_BUSY\nk = b'parent'\n"
        db.commit()
        out = run_python(probe, path).stdout
        assert out == "k = b'child'\n"
        assert db[b"k"] == b"child"


def test_a_record_walk_in_one_process_and_writes_in_another(path):
    with kelto.open(path) as db:
        db.update({b"k%d" % i: b"x" for i in range(20)})
    writer = r"""
import sys, kelto
with kelto.open(sys.argv[1], timeout=30) as db:
    for i in range(20):
        del db[b"k%d" % i]
        db[b"n%d" % i] = b"y"
"""
    with kelto.open(path) as db:
        walk = iter(db)
        first = next(walk)
        # The walk keeps one state until it ends, so the writer waits for it meanwhile...
        child = subprocess.Popen([sys.executable, "-c", writer, path])
        rest = list(walk)
        assert sorted([first] + rest) == sorted(b"k%d" % i for i in range(20))
        assert child.wait() == 0
        # ...and its commit is seen at the next call.
        assert sorted(db) == sorted(b"n%d" % i for i in range(20))
