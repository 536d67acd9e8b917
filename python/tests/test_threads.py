"""Threads sharing one database: their calls take turns, and each failure carries its own
message."""

import threading

import kelto

THREADS = 4
ROUNDS = 200


def test_threads_share_one_database(db):
    problems = []

    def work(n):
        try:
            for i in range(ROUNDS):
                db.exec("INCR counter")
                db[b"t%d" % n] = b"%d" % i
                try:
                    db.exec("NOSUCH%d_%d" % (n, i))
                except kelto.UnknownError as exc:
                    if exc.message != "Unknown Kelto command: 'NOSUCH%d_%d'" % (n, i):
                        problems.append(exc.message)
        except Exception as exc:  # reported below: a thread's exception would be lost
            problems.append(repr(exc))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
    assert db.exec("GET counter") == str(THREADS * ROUNDS)
    assert sorted(db.exec("MGET", *[b"t%d" % n for n in range(THREADS)])) == \
        [str(ROUNDS - 1)] * THREADS
