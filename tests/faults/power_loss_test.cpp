// Power-loss simulation. A workload of several transactions (the first one of a new database,
// bucket splits, overflow records made, shrunk, freed and grown, an explicit rollback; in the
// early write-out mode, with the handle's smallest page cache limit, also more than 127 new pages
// in a transaction, once committed and once rolled back) runs once through the power-loss recorder
// over the fault OS layer, which logs every call that changes the disk. Every logged call is a
// crash point: a run stopped right before it would have made exactly the calls logged before it.
// For each crash point the disk images a power cut could leave (power_loss_model.h) are opened in
// memory. Each must open, hold exactly the records before the interrupted transaction, or after it
// when its commit had begun, leave no journal behind, and take a further commit of a record longer
// than a page (from the free list, if any) without changing any other record. Records are walked
// with the engine's cursor (looked up one by one on the pager's test engine, which has no walk) and
// compared with the workload's model of its transactions.
//
// Runs on the built-in "hash" engine at page sizes 512, 4096 and 65536 and on the test engine,
// each with and without the early write-out, and in WAL mode (the commits after the first go
// to the write-ahead log; one workload checkpoints on request, one after every commit, whose log
// then starts over; with the early write-out, the transactions larger than the cache spill
// frames to the log ahead of their commit, once committed and once rolled back). A lying disk
// (syncs that do nothing, or database writes that overtake the journal's sync) must make the check
// fail.
//
// The sweep is compact by default: prefixes deep inside long runs of writes to one file are
// thinned and a sync's lost sectors are sampled (see SweepOptions). KELTO_SWEEP_FULL=1 checks
// every image of every crash point. Each run prints its figures: crash points, images checked,
// judgements (an image against each crash point that can leave it) and seconds.
#include "core/handle.h"
#include "pager/pager_inspect.h"
#include "tests/support/stand_in_engine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/file_check.h"
#include "tests/support/power_loss_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

using power_loss::Call;
using power_loss::Event;
using power_loss::Files;
using power_loss::ImageJob;
using power_loss::Lie;

bool FullSweep() {
    const char *z = std::getenv("KELTO_SWEEP_FULL");
    return z != nullptr && std::string(z) == "1";
}

// n bytes in which every block of 8 starts with the letter c and then the block's number plus a
// tag in hexadecimal, so that bytes from another record or another version show.
std::string Pattern(char c, size_t n, unsigned iTag = 0) {
    static constexpr char kDigit[] = "0123456789abcdef";
    std::string z;
    z.reserve(n + 8);
    for (size_t iBlock = 0; z.size() < n; iBlock++) {
        z += c;
        const size_t v = iBlock + (size_t(iTag) << 20);
        for (int k = 24; k >= 0; k -= 4)
            z += kDigit[(v >> k) & 15];
    }
    z.resize(n);
    return z;
}

// ------------------------------------------------------------------ the workload

struct Step {
    enum Kind { Store, Append, Delete, Commit, Rollback, Checkpoint } eKind;
    std::string zKey;
    std::string zData;
};

// The WAL-mode workloads: none, one that checkpoints on request, one whose every commit
// checkpoints (a log size of 1 byte).
enum class Wal { No, Checkpoint, EveryCommit };

struct Config {
    int iPageSize;
    TestHashEngine eEngine;
    bool bWriteOut;
    Wal eWal = Wal::No;
};

std::string ConfigName(const Config &c) {
    return std::to_string(c.iPageSize) +
           (c.eEngine == TestHashEngine::Builtin ? "Builtin" : "TestEngine") +
           (c.bWriteOut ? "WriteOut" : "") +
           (c.eWal == Wal::Checkpoint ? "Wal"
                                      : (c.eWal == Wal::EveryCommit ? "WalEveryCommit" : ""));
}

// The steps of the workload. On the test engine a record keeps to its page.
std::vector<Step> Workload(const Config &c) {
    const size_t P = size_t(c.iPageSize);
    const bool bSmall = c.eEngine == TestHashEngine::Test;
    auto big = [&](size_t n, size_t nTest) { return bSmall ? nTest : n; };
    std::vector<Step> a;
    auto store = [&a](const std::string &k, const std::string &d) {
        a.push_back({Step::Store, k, d});
    };
    // The database's first transaction: enough records for buckets to split at 512 bytes.
    for (int i = 0; i < 30; i++)
        store("k" + std::to_string(i), Pattern('v', 20, unsigned(i)));
    store("big0", Pattern('a', big(P * 5 / 2, P / 2)));
    store("big1", Pattern('b', big(P * 3 / 2, P / 3)));
    a.push_back({Step::Commit, "", ""});
    // Records grow out of their bucket page, shrink back into it, lose their overflow chain (its
    // pages go to the free list) and take a longer one (reusing them).
    store("k1", Pattern('c', big(2 * P + 100, P / 2)));
    store("big0", "short again");
    a.push_back({Step::Delete, "big1", ""});
    store("big2", Pattern('d', big(3 * P + 7, P / 2)));
    // (The test engine has no append: it stores the longer record.)
    if (bSmall)
        store("k4", Pattern('v', 20, 4) + Pattern('e', 40));
    else
        a.push_back({Step::Append, "k4", Pattern('e', P + 1)});
    a.push_back({Step::Delete, "k3", ""});
    for (int i = 0; i < 4; i++)
        store("n" + std::to_string(i), "new " + std::to_string(i));
    a.push_back({Step::Commit, "", ""});
    // The log's pages reach the database file (nothing to do in rollback mode).
    if (c.eWal != Wal::No)
        a.push_back({Step::Checkpoint, "", ""});
    // More than 127 pages of new records, committed, then more rolled back: the early
    // write-out runs, and the rollback plays the journal back.
    if (c.bWriteOut) {
        store("k0", "changed before the write-out");
        for (int i = 0; i < 140; i++)
            store("bulk" + std::to_string(i), Pattern('f', big(P / 2 + 10, P / 4), unsigned(i)));
        store("k5", "changed after the write-out");
        a.push_back({Step::Commit, "", ""});
        store("k6", "rolled back");
        for (int i = 140; i < 280; i++)
            store("bulk" + std::to_string(i), Pattern('g', big(P / 2 + 10, P / 4), unsigned(i)));
        a.push_back({Step::Delete, "bulk3", ""});
        a.push_back({Step::Rollback, "", ""});
    }
    store("k2", "rolled back");
    a.push_back({Step::Delete, "n1", ""});
    a.push_back({Step::Rollback, "", ""});
    store("k6", "last");
    store("n5", "last new");
    a.push_back({Step::Commit, "", ""});
    return a;
}

// A recorded run: the log, the states between transactions (0: the empty database) and, for
// every step (0: opening, 1..n: the workload's steps, n + 1: closing), the transaction it
// belongs to and whether it commits one.
struct RecordedRun {
    std::vector<Event> aLog;
    std::vector<TestState> aState;
    std::vector<int> aStepTxn;
    std::vector<bool> aStepCommits;
    std::vector<std::string> aStepName;
    std::set<std::string> aKeys;
    std::string zDb; // the database's name as the pager opened it
    int iPageSize = 0;
    std::string zProbe;     // the data of a record stored into each image
    bool bHashFile = false; // the built-in engine's file, which the file check knows
    Files sRealFiles;
};

int RunStep(kelto *pDb, const Step &s) {
    switch (s.eKind) {
    case Step::Store:
        return kelto_kv_store(pDb, s.zKey.data(), int(s.zKey.size()), s.zData.data(),
                              kelto_int64(s.zData.size()));
    case Step::Append:
        return kelto_kv_append(pDb, s.zKey.data(), int(s.zKey.size()), s.zData.data(),
                               kelto_int64(s.zData.size()));
    case Step::Delete: return kelto_kv_delete(pDb, s.zKey.data(), int(s.zKey.size()));
    case Step::Commit: return kelto_commit(pDb);
    case Step::Rollback: return kelto_rollback(pDb);
    case Step::Checkpoint: return kelto_checkpoint(pDb);
    }
    return KELTO_INVALID;
}

std::string StepName(const Step &s) {
    switch (s.eKind) {
    case Step::Store: return "store " + s.zKey;
    case Step::Append: return "append to " + s.zKey;
    case Step::Delete: return "delete " + s.zKey;
    case Step::Commit: return "commit";
    case Step::Rollback: return "rollback";
    case Step::Checkpoint: return "checkpoint";
    }
    return "?";
}

// The page cache limit that makes the engine release its bucket pages early.
constexpr int kSmallCacheLimit = 256;

void Record(const Config &c, const std::vector<Step> &aStep, RecordedRun *pRun) {
    TempDir sDir;
    power_loss::StartRecording();
    RecordedRun &r = *pRun;
    r.iPageSize = c.iPageSize;
    // Longer than a page, unless the engine keeps records within one.
    r.bHashFile = c.eEngine == TestHashEngine::Builtin;
    r.zProbe = Pattern('p', size_t(c.iPageSize) * (c.eEngine == TestHashEngine::Test ? 1 : 6) / 4);
    r.aKeys.insert("probe");
    r.aState.push_back({});
    TestState sWork;
    r.aStepTxn.push_back(1);
    r.aStepCommits.push_back(false);
    r.aStepName.push_back("open");
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, sDir.Path("pl.db").c_str()), KELTO_OK);
    if (c.bWriteOut) {
        ASSERT_EQ(kelto_config(pDb, KELTO_CFG_PAGE_CACHE_LIMIT, kSmallCacheLimit), KELTO_OK);
    }
    if (c.eWal != Wal::No) {
        ASSERT_EQ(kelto_config(pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL), KELTO_OK);
    }
    if (c.eWal == Wal::EveryCommit) {
        ASSERT_EQ(kelto_config(pDb, KELTO_CFG_WAL_CHECKPOINT_SIZE, 1), KELTO_OK);
    }
    for (size_t i = 0; i < aStep.size(); i++) {
        const Step &s = aStep[i];
        power_loss::gVfs.iStep = int(i) + 1;
        r.aStepTxn.push_back(int(r.aState.size()));
        r.aStepCommits.push_back(s.eKind == Step::Commit);
        r.aStepName.push_back(StepName(s) + " (transaction " + std::to_string(r.aState.size()) +
                              ")");
        if (!s.zKey.empty())
            r.aKeys.insert(s.zKey);
        const int rc = RunStep(pDb, s);
        ASSERT_EQ(rc, KELTO_OK) << "step " << i + 1 << ": " << StepName(s);
        if (s.eKind == Step::Store)
            sWork[s.zKey] = s.zData;
        else if (s.eKind == Step::Append)
            sWork[s.zKey] += s.zData;
        else if (s.eKind == Step::Delete)
            sWork.erase(s.zKey);
        else if (s.eKind == Step::Commit)
            r.aState.push_back(sWork);
        else if (s.eKind == Step::Rollback)
            r.aState.push_back(sWork = r.aState.back());
        // A checkpoint (right after a commit) changes no record.
    }
    power_loss::gVfs.iStep = int(aStep.size()) + 1;
    r.aStepTxn.push_back(int(r.aState.size()));
    r.aStepCommits.push_back(false);
    r.aStepName.push_back("close");
    ASSERT_EQ(kelto_close(pDb), KELTO_OK);
    r.aLog = power_loss::gVfs.aEvent;
    for (const Event &e : r.aLog)
        if (e.eCall == Call::Create && r.zDb.empty())
            r.zDb = e.zName;
    for (const auto &sEntry : std::filesystem::directory_iterator(sDir.Path(".")))
        r.sRealFiles[sEntry.path().filename().string()] = ReadFileBytes(sEntry.path().string());
}

// ------------------------------------------------------------------ checking an image

int Collect(const void *pData, unsigned int nLen, void *pUser) {
    if (nLen > 0)
        static_cast<std::string *>(pUser)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}

// Every record of the open database: walked with the engine's cursor, or, for an engine
// without a walk, looked up key by key.
int ReadAll(kelto *pDb, const std::set<std::string> &aKeys, TestState *pOut) {
    const kelto_kv_methods *m = keltoPagerGetKvMethods(pDb);
    kelto_kv_cursor *pCursor = keltoPagerGetKvCursor(pDb);
    if (m == nullptr || pCursor == nullptr)
        return KELTO_CORRUPT;
    if (m->xFirst == nullptr) {
        for (const std::string &zKey : aKeys) {
            std::string zData;
            const int rc =
                kelto_kv_fetch_callback(pDb, zKey.data(), int(zKey.size()), Collect, &zData);
            if (rc == KELTO_OK)
                (*pOut)[zKey] = zData;
            else if (rc != KELTO_NOTFOUND)
                return rc;
        }
        return KELTO_OK;
    }
    int rc = m->xFirst(pCursor);
    while (rc == KELTO_OK && m->xValid(pCursor)) {
        std::string zKey, zData;
        rc = m->xKey(pCursor, Collect, &zKey);
        if (rc == KELTO_OK)
            rc = m->xData(pCursor, Collect, &zData);
        if (rc != KELTO_OK)
            return rc;
        if (pOut->count(zKey))
            return KELTO_CORRUPT; // a record walked twice
        (*pOut)[zKey] = zData;
        if (pOut->size() > aKeys.size() + 1)
            return KELTO_CORRUPT;
        rc = m->xNext(pCursor);
    }
    return rc == KELTO_DONE || rc == KELTO_EOF || rc == KELTO_NOTFOUND ? KELTO_OK : rc;
}

std::string ErrorLog(kelto *pDb) {
    const char *z = nullptr;
    int n = 0;
    if (kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, &n) != KELTO_OK || z == nullptr)
        return std::string();
    return std::string(z, size_t(n));
}

// What opening an image gave: the records found, or what went wrong.
struct Verdict {
    std::string zProblem;
    TestState sFound;
};

// A journal an open would play back: present, not empty and its header not invalidated (a
// handle keeps its journal between transactions with zeros over the magic).
bool JournalLeft(const std::string &zDb) {
    const auto it = power_loss::gVfs.mServed.find(zDb + "_kelto_journal");
    if (it == power_loss::gVfs.mServed.end() || it->second->empty())
        return false;
    const std::string &z = *it->second;
    return z.substr(0, 8).find_first_not_of('\0') != std::string::npos;
}

Verdict OpenImage(const RecordedRun &r, Files &&sFiles) {
    Verdict v;
    power_loss::Serve(std::move(sFiles));
    kelto *pDb = nullptr;
    int rc = kelto_open(&pDb, r.zDb.c_str());
    if (rc != KELTO_OK) {
        v.zProblem = "kelto_open: " + std::to_string(rc);
        return v;
    }
    rc = ReadAll(pDb, r.aKeys, &v.sFound);
    if (rc != KELTO_OK) {
        v.zProblem = "reading the records: " + std::to_string(rc) + " " + ErrorLog(pDb);
    } else if (JournalLeft(r.zDb)) {
        v.zProblem = "a journal is left after opening";
    } else {
        // A record longer than a page takes pages from the free list, if there is one: pages
        // still in use there would show as other records changed.
        const std::string zProbe = "probe";
        const std::string &zData = r.zProbe;
        rc = kelto_kv_store(pDb, zProbe.data(), int(zProbe.size()), zData.data(),
                            kelto_int64(zData.size()));
        if (rc == KELTO_OK)
            rc = kelto_commit(pDb);
        TestState sAfter;
        if (rc == KELTO_OK)
            rc = ReadAll(pDb, r.aKeys, &sAfter);
        TestState sWant = v.sFound;
        sWant[zProbe] = zData;
        if (rc != KELTO_OK)
            v.zProblem = "a further commit: " + std::to_string(rc) + " " + ErrorLog(pDb);
        else if (JournalLeft(r.zDb))
            v.zProblem = "a journal is left after a further commit";
        else if (sAfter != sWant)
            v.zProblem = "a further commit changed other records: " + Describe(sAfter);
    }
    const uint32_t iPageSize = uint32_t(keltoPagerInspect(pDb->pPager).iPageSize);
    if (kelto_close(pDb) != KELTO_OK && v.zProblem.empty())
        v.zProblem = "kelto_close failed";
    // The file as the further commit left it passes the engine's own check.
    const auto it = power_loss::gVfs.mServed.find(r.zDb);
    if (v.zProblem.empty() && r.bHashFile && it != power_loss::gVfs.mServed.end()) {
        const std::string zFaults = file_check::Check(*it->second, iPageSize);
        if (!zFaults.empty())
            v.zProblem = "the file check: " + zFaults;
    }
    power_loss::gVfs.mServed.clear();
    return v;
}

// ------------------------------------------------------------------ the sweep

struct Report {
    int nCrash = 0;
    int nImages = 0;
    long nJudged = 0;
    int nLost = 0;  // an image without a transaction whose commit had returned
    int nMixed = 0; // an image holding neither the state before nor the one after
    int nBroken = 0;
    std::vector<std::string> aFailure; // the first ones, for the messages
    double rSeconds = 0;
};

std::string DescribeCall(const std::vector<Event> &aLog, int K) {
    if (K > int(aLog.size()))
        return "after the last call";
    const Event &e = aLog[size_t(K) - 1];
    static const char *const kCall[] = {"write",    "truncation", "sync",
                                        "creation", "removal",    "directory sync"};
    std::string z = std::string(kCall[int(e.eCall)]);
    if (e.iFile)
        z += " of file " + std::to_string(e.iFile);
    if (e.eCall == Call::Write)
        z += " at " + std::to_string(e.iOfst) + " (" + std::to_string(e.zData.size()) + " bytes)";
    return z;
}

Report Sweep(const RecordedRun &r, Lie eLie) {
    Report rep;
    const auto t0 = std::chrono::steady_clock::now();
    power_loss::SweepOptions o;
    o.bFull = FullSweep();
    o.eLie = eLie;
    // The states as indices, to judge an image against many crash points cheaply.
    auto judge = [&](ImageJob &job) {
        rep.nImages++;
        const Verdict v = OpenImage(r, std::move(job.sFiles));
        // Which states the image holds (several, when a transaction changed nothing).
        std::vector<bool> aHolds(r.aState.size(), false);
        int iFound = -1;
        for (size_t j = 0; v.zProblem.empty() && j < r.aState.size(); j++)
            if ((aHolds[j] = v.sFound == r.aState[j]))
                iFound = int(j);
        for (const int K : job.aCrash) {
            rep.nJudged++;
            const int iStep =
                K <= int(r.aLog.size()) ? r.aLog[size_t(K) - 1].iStep : int(r.aStepTxn.size()) - 1;
            const int t = r.aStepTxn[size_t(iStep)];
            const bool bCommit = r.aStepCommits[size_t(iStep)];
            const bool bOk = aHolds[size_t(t) - 1] || (bCommit && aHolds[size_t(t)]);
            if (bOk)
                continue;
            std::string zWhat;
            if (!v.zProblem.empty()) {
                rep.nBroken++;
                zWhat = v.zProblem;
            } else if (iFound >= 0 && iFound < t - 1) {
                rep.nLost++;
                zWhat = "lost: the state after transaction " + std::to_string(iFound) +
                        ", expected the one after " + std::to_string(t - 1);
            } else {
                rep.nMixed++;
                zWhat = iFound >= 0 ? "the state after transaction " + std::to_string(iFound)
                                    : "a mixed state: " + Describe(v.sFound);
                zWhat += ", expected the one after " + std::to_string(t - 1) +
                         (bCommit ? " or " + std::to_string(t) : "");
            }
            if (rep.aFailure.size() < 8)
                rep.aFailure.push_back("crash point " + std::to_string(K) + " (" +
                                       DescribeCall(r.aLog, K) + ", in step " +
                                       r.aStepName[size_t(iStep)] + "), image \"" + job.zKind +
                                       "\": " + zWhat);
        }
    };
    rep.nCrash = power_loss::Sweep(r.aLog, o, judge);
    rep.rSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rep;
}

std::string Failures(const Report &rep) {
    std::string z;
    for (const std::string &s : rep.aFailure)
        z += "\n  " + s;
    return z;
}

// The write-ahead log's file number in the recorded log, or 0 when none was made.
int LogFileOf(const RecordedRun &r) {
    for (const Event &e : r.aLog)
        if (e.eCall == Call::Create && e.zName.size() > 10 &&
            e.zName.compare(e.zName.size() - 10, 10, "_kelto_wal") == 0)
            return e.iFile;
    return 0;
}

// Whether any page reached the file (1: the database file) at iMinOfst or later outside a
// commit or a rollback: an early write-out, or in WAL mode a spill of frames to the log.
bool WritesOutEarly(const RecordedRun &r, int iFile, kelto_int64 iMinOfst = 0) {
    for (const Event &e : r.aLog)
        if (e.eCall == Call::Write && iFile != 0 && e.iFile == iFile && e.iOfst >= iMinOfst &&
            e.iStep > 0 && e.iStep < int(r.aStepTxn.size()) - 1 &&
            !r.aStepCommits[size_t(e.iStep)] &&
            r.aStepName[size_t(e.iStep)].rfind("rollback", 0) != 0 &&
            r.aStepName[size_t(e.iStep)].rfind("checkpoint", 0) != 0)
            return true;
    return false;
}

class PowerLossTest : public ::testing::TestWithParam<Config> {
  protected:
    void SetUp() override {
        ASSERT_EQ(TestLibRestart(power_loss::Vfs(), GetParam().iPageSize, GetParam().eEngine),
                  KELTO_OK);
    }
    void TearDown() override {
        power_loss::Stop();
        TestLibStop();
    }
    // Records the workload of the test's configuration; false (with a failure) if it fails.
    bool RecordWorkload(RecordedRun *pRun) {
        Record(GetParam(), Workload(GetParam()), pRun);
        return !HasFatalFailure() && !pRun->zDb.empty();
    }
};

TEST_P(PowerLossTest, EveryImageHoldsTheStateBeforeOrAfter) {
    const Config &c = GetParam();
    RecordedRun r;
    ASSERT_TRUE(RecordWorkload(&r));
    // In WAL mode the early write-out goes to the log (frames from 4096 on) and never to the
    // database file.
    EXPECT_EQ(WritesOutEarly(r, 1), c.bWriteOut && c.eWal == Wal::No);
    if (c.eWal != Wal::No) {
        EXPECT_EQ(WritesOutEarly(r, LogFileOf(r), 4096), c.bWriteOut);
    }
    // The log holds every change the real layer saw: played forward it gives the real files.
    Files sModel;
    for (const auto &[zName, zBytes] : power_loss::Replayed(r.aLog))
        sModel[std::filesystem::path(zName).filename().string()] = zBytes;
    EXPECT_TRUE(sModel == r.sRealFiles) << "the log misses changes of the real files";

    // In WAL mode the commits after the first went to the log.
    if (c.eWal != Wal::No) {
        const int iLog = LogFileOf(r);
        bool bLogWritten = false;
        for (const Event &e : r.aLog) {
            bLogWritten = bLogWritten || (iLog != 0 && e.eCall == Call::Write && e.iFile == iLog &&
                                          e.iOfst >= 4096);
        }
        EXPECT_TRUE(bLogWritten) << "no frame reached the write-ahead log";
    }
    const Report rep = Sweep(r, Lie::None);
    std::printf("[ power loss ] %s: %d crash points, %d images, %ld judgements, %.2f s%s\n",
                ConfigName(c).c_str(), rep.nCrash, rep.nImages, rep.nJudged, rep.rSeconds,
                FullSweep() ? " (full)" : "");
    EXPECT_TRUE(rep.aFailure.empty()) << rep.nLost << " lost, " << rep.nMixed << " mixed, "
                                      << rep.nBroken << " broken:" << Failures(rep);
}

// (The test engine's directory of 512 bytes has room for 125 records: too few for a write-out.)
INSTANTIATE_TEST_SUITE_P(
    Workloads, PowerLossTest,
    ::testing::Values(
        Config{512, TestHashEngine::Builtin, false}, Config{512, TestHashEngine::Builtin, true},
        Config{4096, TestHashEngine::Builtin, false}, Config{4096, TestHashEngine::Builtin, true},
        Config{65536, TestHashEngine::Builtin, false}, Config{65536, TestHashEngine::Builtin, true},
        Config{512, TestHashEngine::Test, false}, Config{4096, TestHashEngine::Test, true},
        Config{512, TestHashEngine::Builtin, false, Wal::Checkpoint},
        Config{512, TestHashEngine::Builtin, true, Wal::Checkpoint},
        Config{4096, TestHashEngine::Builtin, false, Wal::EveryCommit},
        Config{4096, TestHashEngine::Builtin, true, Wal::EveryCommit},
        Config{65536, TestHashEngine::Builtin, false, Wal::Checkpoint}),
    [](const auto &info) { return ConfigName(info.param); });

// ------------------------------------------------------------------ a lying disk

class PowerLossLyingDiskTest : public PowerLossTest {};

TEST_P(PowerLossLyingDiskTest, CheckReportsLostOrMixedStates) {
    const Config &c = GetParam();
    RecordedRun r;
    ASSERT_TRUE(RecordWorkload(&r));
    const Report rSyncs = Sweep(r, Lie::Syncs);
    EXPECT_GT(rSyncs.nLost, 0) << "syncs that do nothing lose no committed transaction";
    const Report rReorder = Sweep(r, Lie::Reorder);
    EXPECT_GT(rReorder.nMixed + rReorder.nBroken, 0)
        << "a database write ahead of the journal's sync mixes no states";
    for (const auto &[zLie, rep] : {std::pair<const char *, const Report &>{"no syncs", rSyncs},
                                    {"reordered writes", rReorder}})
        std::printf("[ power loss ] %s, %s: %d images, %d lost, %d mixed, %d broken\n",
                    ConfigName(c).c_str(), zLie, rep.nImages, rep.nLost, rep.nMixed, rep.nBroken);
}

// In WAL mode the log's sync is what makes a commit durable: without it commits that returned
// are lost, and the check says so.
class PowerLossWalLyingDiskTest : public PowerLossTest {};

TEST_P(PowerLossWalLyingDiskTest, CheckReportsLostCommits) {
    RecordedRun r;
    ASSERT_TRUE(RecordWorkload(&r));
    const Report rep = Sweep(r, Lie::Syncs);
    EXPECT_GT(rep.nLost, 0) << "syncs that do nothing lose no committed transaction";
    std::printf("[ power loss ] %s, no syncs: %d images, %d lost, %d mixed, %d broken\n",
                ConfigName(GetParam()).c_str(), rep.nImages, rep.nLost, rep.nMixed, rep.nBroken);
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossWalLyingDiskTest,
                         ::testing::Values(Config{4096, TestHashEngine::Builtin, false,
                                                  Wal::Checkpoint}),
                         [](const auto &info) { return ConfigName(info.param); });

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossLyingDiskTest,
                         ::testing::Values(Config{4096, TestHashEngine::Builtin, false},
                                           Config{512, TestHashEngine::Test, false}),
                         [](const auto &info) { return ConfigName(info.param); });

} // namespace
