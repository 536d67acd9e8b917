// The scripted workload of the fault sweeps and the checks around one run of it: every kind of
// call a host makes (open, string, hash, set and list commands, a host command with temporaries
// and an array result, raw records and their formatted forms, commit, rollback, close and the
// library shutdown) over several transactions and three handles one after the other, with
// records large enough for overflow chains and, at the sweeps' page size, an early write-out of
// hot pages; the last handle opens a copy of the files taken as a crash would have left them,
// so that its first read plays a hot journal back. In WAL mode (RunConfig's journal mode) the
// commits after the first go to the log, a checkpoint and every last close move its pages into
// the file, and the crash copy holds the log.
#ifndef KELTO_TESTS_SUPPORT_SWEEP_WORKLOAD_H
#define KELTO_TESTS_SUPPORT_SWEEP_WORKLOAD_H

#include "os/vfs.h"
#include "tests/support/file_format.h"
#include "tests/support/file_check.h"
#include "tests/support/sweep_runner.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace sweep {

// The page size of the sweeps' file databases: small pages make the workload's records reach
// overflow chains, bucket splits and the early write-out of hot pages.
inline constexpr int kSweepPageSize = 512;

// Runs at CI size unless KELTO_SWEEP_FULL is set to a value other than 0.
inline bool FullSize() {
    const char *z = std::getenv("KELTO_SWEEP_FULL");
    return z && *z && std::string(z) != "0";
}
// With KELTO_SWEEP_KEEP_GOING set, a sweep goes on after a failing point (to list them all).
inline bool KeepGoing() {
    const char *z = std::getenv("KELTO_SWEEP_KEEP_GOING");
    return z && *z && std::string(z) != "0";
}

// n letters that depend on the seed (a period of 26, built a period at a time).
inline std::string Filler(const std::string &zSeed, size_t n) {
    std::string zPeriod(26, '\0');
    for (size_t i = 0; i < 26; i++)
        zPeriod[i] = char('a' + (i * 7 + zSeed.size() * 3 + uint8_t(zSeed.back())) % 26);
    std::string z;
    z.reserve(n + 26);
    while (z.size() < n)
        z += zPeriod;
    z.resize(n);
    return z;
}

// A fresh directory for the sweeps' database files, removed with its content. It lies in memory
// where the system has such a file system (/dev/shm; under Wine the host's root is drive Z:):
// the sweeps run the workload hundreds of times and check how failures are handled, not what
// reaches a disk, so the syncs need not wait for one.
class SweepDir {
  public:
    SweepDir() {
        std::error_code ec;
#ifdef _WIN32
        const char *zMemory = "Z:\\dev\\shm";
#else
        const char *zMemory = "/dev/shm";
#endif
        std::vector<std::filesystem::path> aBase;
        if (std::filesystem::is_directory(zMemory, ec))
            aBase.push_back(zMemory);
        aBase.push_back(std::filesystem::temp_directory_path(ec));
        std::random_device sSeed;
        for (const std::filesystem::path &sBase : aBase) {
            for (int nTry = 0; nTry < 100; nTry++) {
                sDir_ = sBase / ("kelto-sweep-" + std::to_string(sSeed()));
                if (std::filesystem::create_directory(sDir_, ec))
                    return;
                if (ec)
                    break; // not writable: the next place
            }
        }
        ADD_FAILURE() << "no directory for the sweep's files";
    }
    ~SweepDir() {
        std::error_code ec;
        std::filesystem::remove_all(sDir_, ec);
    }
    SweepDir(const SweepDir &) = delete;
    SweepDir &operator=(const SweepDir &) = delete;
    std::string Path(const std::string &zName) const {
        return (sDir_ / zName).string();
    }

  private:
    std::filesystem::path sDir_;
};

// Lines of a table value: the hash fields' names or values (sorted, as the checks sort the
// listing), or a count of entries.
inline std::string FieldParts(const Value &v, bool bNames) {
    std::vector<std::string> a;
    for (const std::string &zLine : Lines(v)) {
        const size_t i = zLine.find('=');
        a.push_back(bNames ? zLine.substr(0, i) : zLine.substr(i + 1));
    }
    std::sort(a.begin(), a.end());
    std::string z;
    for (const std::string &zPart : a)
        z += zPart + "\n";
    return z;
}
inline std::string EntryCount(const Value &v) {
    return std::to_string(Lines(v).size());
}
inline std::string HasLine(const Value &v, const std::string &zLine) {
    const std::vector<std::string> a = Lines(v);
    return std::find(a.begin(), a.end(), zLine) != a.end() ? "true" : "false";
}

// Commands that only read: the string, hash, set and list queries over the model's keys, and
// the utility commands, whose answers are fixed. A table the model holds no entry of may be
// missing or left empty, which some queries answer differently.
inline void ReadCommands(Runner &r) {
    const std::set<std::string> aNull = {"<null>"}, aZero = {"0"}, aFalse = {"false"};
    r.ExecRead(
        "STRLEN r1", "r1", [](const Value &v) { return std::to_string(v ? v->size() : 0); }, aZero);
    r.ExecRead(
        "EXISTS s1", "s1", [](const Value &v) { return v ? "true" : "false"; }, aFalse);
    r.ExecRead("MGET r1 nokey", "r1",
               [](const Value &v) { return v.value_or("<null>") + "\n<null>\n"; },
               {"<null>", "<null>\n<null>\n"});
    r.ExecRead("HLEN h1", HashKey("h1"), EntryCount, aZero);
    r.ExecRead(
        "HKEYS h1", HashKey("h1"), [](const Value &v) { return FieldParts(v, true); }, aNull, true,
        aNull);
    r.ExecRead(
        "HVALS h1", HashKey("h1"), [](const Value &v) { return FieldParts(v, false); }, aNull, true,
        aNull);
    r.ExecRead(
        "HEXISTS h1 f0", HashKey("h1"), [](const Value &v) { return HasLine(v, "f0=v0"); }, aFalse);
    r.ExecRead(
        "HMGET h1 f0 nofield", HashKey("h1"),
        [](const Value &v) {
            return std::string(HasLine(v, "f0=v0") == "true" ? "v0" : "<null>") + "\n<null>\n";
        },
        aNull, false, aNull);
    r.ExecRead("SCARD z1", SetKey("z1"), EntryCount, aZero);
    r.ExecRead(
        "SISMEMBER z1 m0", SetKey("z1"),
        [](const Value &v) { return v ? HasLine(v, "m0") : "<null>"; }, {"<null>", "false"}, false,
        aFalse);
    r.ExecRead("SINTER z1 z1", SetKey("z1"), [](const Value &v) { return v ? *v : "<null>"; },
               aNull, true, {""});
    r.ExecRead("LLEN l1", ListKey("l1"), EntryCount, aZero);
    // Their answers, and what else they may answer when a failure was injected: null, or the
    // answer for no text (an argument whose text could not be made), or false for STR_SPLIT.
    const struct {
        const char *zText;
        std::string zAnswer;
        std::set<std::string> aFailure;
    } aFixed[] = {
        {"ECHO hello", "hello", aNull},
        {"SOUNDEX Robert", "R163", aNull},
        {"SIZE_FMT 123456789", "117.7 MB", aNull},
        {"MD5 abc", "900150983cd24fb0d6963f7d28e17f72", aNull},
        {"SHA1 12345", "8cb2237d0679ca88db6464eac60da96345513964", {"<null>", ""}},
        {"CRC32 abc", "891568578", aNull},
        {"BASE64 abc", "YWJj", aNull},
        {"BASE64_DEC YWJj", "abc", aNull},
        {"GETCSV 'a,b,c'", "a\nb\nc\n", aNull},
        {"STR_SPLIT abcdef 2", "ab\ncd\nef\n", {"<null>", "false"}},
        {"STRIP_TAG '<b>bold</b> text'", "bold text", aNull},
        {"KELTO", std::string(kelto_lib_signature()) + " " + kelto_lib_copyright(), aNull},
    };
    for (const auto &f : aFixed)
        r.ExecRead(
            f.zText, "", [&f](const Value &) { return f.zAnswer; }, f.aFailure);
}

// The workload. nScale 1 is the CI size; larger values add records to every step.
inline void Workload(Runner &r, int nScale) {
    // An overflow chain of a few pages, one long enough for an early write-out of hot pages
    // (more than 127 at the sweeps' page size), and a record of a few cells.
    const std::string zLong = Filler("long", size_t(6000 * nScale));
    const std::string zBig = Filler("big", size_t(72000 * nScale));
    const std::string zMid = Filler("mid", 3000);

    // Handle 1, transaction 1: data of every kind, committed.
    r.Open();
    r.RegisterHost();
    r.ExecBool("SET s1 alpha", {Put("s1", "alpha")});
    r.Raw("kelto_kv_store r1", {Put("r1", "raw-one")},
          [](kelto *p) { return kelto_kv_store(p, "r1", -1, "raw-one", 7); });
    r.Raw("kelto_kv_store_fmt r2", {Put("r2", "n=42;x")},
          [](kelto *p) { return kelto_kv_store_fmt(p, "r2", 2, "n=%d;%s", 42, "x"); });
    r.Raw("kelto_kv_append r1", {AppendTo("r1", "+more")},
          [](kelto *p) { return kelto_kv_append(p, "r1", -1, "+more", 5); });
    r.Raw("kelto_kv_append_fmt r3", {AppendTo("r3", "1-2")},
          [](kelto *p) { return kelto_kv_append_fmt(p, "r3", -1, "%d-%d", 1, 2); });
    r.ExecAppend("APPEND s1 beta", {AppendTo("s1", "beta")});
    r.ExecQuiet("INCR c1", {CountBy("c1", 1)});
    r.ExecQuiet("INCRBY c1 5", {CountBy("c1", 5)});
    for (int i = 0; i < 3 * nScale; i++) {
        const std::string zI = std::to_string(i);
        r.ExecBool("HSET h1 f" + zI + " v" + zI, {HashPut("h1", "f" + zI, "v" + zI)});
        r.ExecCount("SADD z1 m" + zI, {SetAdd("z1", "m" + zI)}, 1, true);
        r.ExecQuiet("LPUSH l1 e" + zI, {ListPush("l1", "e" + zI)});
    }
    r.Change(
        "kelto_exec_fmt SET s2 7", {Put("s2", "7")},
        [](kelto *p) { return kelto_exec_fmt(p, "SET %s %d", "s2", 7); },
        [](kelto *p, int) {
            return kelto_value_to_bool(Result(p)) ? Report::Success : Report::Failure;
        });
    r.Raw("kelto_kv_store long", {Put("long", zLong)}, [zLong](kelto *p) {
        return kelto_kv_store(p, "long", 4, zLong.data(), kelto_int64(zLong.size()));
    });
    r.Read("kelto_kv_fetch r1", "r1",
           [](kelto *p, int *pRc) { return ReadRecordBuffer(p, "r1", pRc); });
    r.ReadBack("kelto_kv_fetch_callback r2", "r2");
    r.ReadGet("s1");
    r.ReadBack("HGETALL h1", HashKey("h1"));
    r.ReadBack("SMEMBERS z1", SetKey("z1"));
    r.ReadBack("LINDEX l1", ListKey("l1"));
    r.Host({"r1", "s1", "nokey"});
    ReadCommands(r);
    r.Commit();

    // Transaction 2: changes of every kind, rolled back.
    r.ExecBool("SET s1 gamma", {Put("s1", "gamma")});
    r.Raw("kelto_kv_delete r2", {Erase("r2")}, [](kelto *p) { return kelto_kv_delete(p, "r2", 2); },
          {KELTO_OK, KELTO_NOTFOUND});
    r.ExecCount("HDEL h1 f1", {HashDel("h1", "f1")}, 1, false);
    r.ExecCount("SREM z1 m2", {SetDel("z1", "m2")}, 1, false);
    r.ExecQuiet("LPOP l1", {ListPop("l1")});
    r.Raw("kelto_kv_store r4", {Put("r4", zMid)}, [zMid](kelto *p) {
        return kelto_kv_store(p, "r4", 2, zMid.data(), kelto_int64(zMid.size()));
    });
    r.ExecBool("MSET a 1 b 2", {Put("a", "1"), Put("b", "2")});
    r.Rollback(true);
    r.ReadGet("s1");
    r.ReadBack("kelto_kv_fetch_callback r2", "r2");
    r.ReadBack("HGETALL h1", HashKey("h1"));
    r.ReadBack("LINDEX l1", ListKey("l1"));

    // Transaction 3: more changes, committed; the handle closes.
    r.ExecQuiet("DEL s2", {Erase("s2")});
    r.ExecBool("HSET h1 f9 v9", {HashPut("h1", "f9", "v9")});
    r.ExecQuiet("LPOP l1", {ListPop("l1")});
    r.ExecCount("SADD z1 m9", {SetAdd("z1", "m9")}, 1, true);
    r.Raw("kelto_kv_store r5", {Put("r5", zMid)}, [zMid](kelto *p) {
        return kelto_kv_store(p, "r5", 2, zMid.data(), kelto_int64(zMid.size()));
    });
    r.ExecBool("MSET a 1 b 2", {Put("a", "1"), Put("b", "2")});
    r.ExecQuiet("GETSET a 3", {Put("a", "3")});
    r.Raw("kelto_kv_delete long", {Erase("long")},
          [](kelto *p) { return kelto_kv_delete(p, "long", 4); }, {KELTO_OK, KELTO_NOTFOUND});
    r.ExecCount("HDEL h1 f2", {HashDel("h1", "f2")}, 1, false);
    for (int i = 0; i < 24 * nScale; i++) {
        const std::string zKey = "n" + std::to_string(i), zData = Filler(zKey, size_t(20 + i));
        r.Raw("kelto_kv_store " + zKey, {Put(zKey, zData)}, [zKey, zData](kelto *p) {
            return kelto_kv_store(p, zKey.data(), int(zKey.size()), zData.data(),
                                  kelto_int64(zData.size()));
        });
    }
    r.Commit(true);
    r.Checkpoint();
    r.Close();

    // Handle 2: the tables come back from the store; the shutdown commits its changes.
    r.Open();
    r.RegisterHost();
    r.ReadBack("HGETALL h1", HashKey("h1"));
    r.ReadBack("SMEMBERS z1", SetKey("z1"));
    r.ReadBack("LINDEX l1", ListKey("l1"));
    r.ReadGet("a");
    r.ExecQuiet("LPOP l1", {ListPop("l1")});
    r.ExecCount("SADD z1 m7", {SetAdd("z1", "m7")}, 1, true);
    r.Raw("kelto_kv_delete r1", {Erase("r1")}, [](kelto *p) { return kelto_kv_delete(p, "r1", 2); },
          {KELTO_OK, KELTO_NOTFOUND});
    r.ExecQuiet("DECR c1", {CountBy("c1", -1)});
    r.Host({"r5", "a"});
    // A crash copy taken here holds a hot journal (and, with the early write-out of the large
    // record, pages of the open transaction); the shutdown commits the transaction.
    r.Raw("kelto_kv_store big", {Put("big", zBig)}, [zBig](kelto *p) {
        return kelto_kv_store(p, "big", 3, zBig.data(), kelto_int64(zBig.size()));
    });
    r.ExecBool("SET s1 delta", {Put("s1", "delta")});
    r.TakeCrashCopy();
    r.Shutdown();

    // Handle 3, on the crash copy: the journal is played back at the first read.
    r.RestoreCrashCopy();
    r.Open();
    r.ReadGet("s1");
    r.ReadBack("kelto_kv_fetch_callback big", "big");
    r.ReadBack("HGETALL h1", HashKey("h1"));
    r.ExecBool("HSET h1 f5 v5", {HashPut("h1", "f5", "v5")});
    r.Commit();
    r.Shutdown();
}

// The library set up for one run, not yet initialised (the workload's first open does that):
// this OS layer, allocator and page size.
inline int ConfigureLibrary(const kelto_vfs *pVfs, const OvMemMethods *pAlloc) {
    int rc = kelto_lib_shutdown();
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_VFS, pVfs);
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, pAlloc);
    if (rc == KELTO_OK)
        rc = kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, kSweepPageSize);
    return rc;
}

// The library back to its defaults for the tests that follow.
inline void RestoreLibrary() {
    (void)kelto_lib_shutdown();
    (void)kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, nullptr);
    (void)kelto_lib_config(KELTO_LIBCFG_VFS, keltoDefaultVfs());
    (void)kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, 4096);
}

// Opens the file with a sound library (the counting allocator, the default OS layer) and checks
// it against the committed states of a run: it opens, every model key reads back as one of them,
// the cursor walk is sound and meets exactly the records read, and no journal is left.
inline void CheckReopened(const std::string &zPath, const Runner &r,
                          std::vector<std::string> *pFailure) {
    if (ConfigureLibrary(keltoDefaultVfs(), &FailingAlloc::kMethods) != KELTO_OK) {
        pFailure->push_back("the library cannot be set up again");
        return;
    }
    kelto *pDb = nullptr;
    int rc = kelto_open(&pDb, zPath.c_str());
    if (rc != KELTO_OK) {
        pFailure->push_back("reopening: kelto_open returned " + std::to_string(rc));
        return;
    }
    Observed aSeen;
    const std::string zWhy = ObserveAll(pDb, r.Keys(), r.ListKeys(), &aSeen);
    const std::vector<State> &aCommitted = r.Committed();
    if (!zWhy.empty())
        pFailure->push_back("reopened: " + zWhy);
    else if (std::none_of(aCommitted.begin(), aCommitted.end(),
                          [&](const State &s) { return Matches(s, aSeen); }))
        pFailure->push_back("reopened: " + Mismatch(aCommitted, aSeen));
    (void)kelto_config(pDb, KELTO_CFG_ROLLBACK_ON_CLOSE);
    rc = kelto_close(pDb);
    if (rc != KELTO_OK)
        pFailure->push_back("reopened: kelto_close returned " + std::to_string(rc));
    if (JournalIsPresent(zPath))
        pFailure->push_back("reopened: a journal is left");
    // Every structure of the file is sound, as the engine's file check sees it.
    std::ifstream sFile(zPath, std::ios::binary);
    const std::string zBytes((std::istreambuf_iterator<char>(sFile)),
                             std::istreambuf_iterator<char>());
    // A WAL-mode run's file says so once it has a header (a run whose every commit failed may
    // leave it empty).
    if (r.Config().iJournalMode == KELTO_JOURNAL_WAL && zBytes.size() >= 512 && zBytes[499] != 1)
        pFailure->push_back("reopened: the file's header is not in WAL mode");
    const std::string zFaults = file_check::Check(zBytes, kSweepPageSize);
    if (!zFaults.empty())
        pFailure->push_back("reopened: the file check reports " + zFaults);
    (void)kelto_lib_shutdown();
}

// What went wrong in a run that ended with the library shut down: the runner's findings, blocks
// of the counting allocator still live (nLive: the count before the run), and for a file what
// reopening it shows.
inline std::vector<std::string> RunFailures(const Runner &r, long nLive, bool bMem,
                                            const std::string &zPath) {
    std::vector<std::string> aFailure = r.Failures();
    if (FailingAlloc::nLive != nLive)
        aFailure.push_back(std::to_string(FailingAlloc::nLive - nLive) +
                           " blocks still allocated after the shutdown");
    if (!bMem)
        CheckReopened(zPath, r, &aFailure);
    return aFailure;
}

// One mode of a sweep: the points it covered and its time.
struct SweepTally {
    int nPoints = 0;
    int nFailing = 0;
    double rSeconds = 0;
};

// Runs xRun(K) for K = 1, 2, ... until the workload no longer reaches K (xRun returns false);
// a failing point is reported by xRun and ends the sweep unless KeepGoing().
template <typename F> SweepTally SweepAllPoints(F xRun) {
    SweepTally t;
    const auto t0 = std::chrono::steady_clock::now();
    for (int iK = 1; iK < 1000000; iK++) {
        bool bFailed = false;
        if (!xRun(iK, &bFailed))
            break;
        t.nPoints++;
        t.nFailing += bFailed;
        if (bFailed && !KeepGoing())
            break;
    }
    t.rSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return t;
}

} // namespace sweep

#endif
