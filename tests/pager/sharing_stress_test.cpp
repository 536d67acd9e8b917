// Several processes on one database file, each with a handle of its own (kelto_sharing_peer):
// writers that increment a shared counter a and a key of their own in every transaction, and
// readers that keep one handle open for the whole run and read every few milliseconds. Every
// commit succeeds; readers see a only grow, see the writers' commits while their handle stays
// open, and find a equal to the sum of the writers' keys inside one read transaction. In the
// kill variant writers are killed at random and started again, then every process is killed at
// once: the file then opens with at least every commit that was reported, consistent, with no
// journal left, and passes kelto_tool check. Both run on a rollback-mode file and on a WAL-mode
// file, where the writers also checkpoint every few commits while the readers read and no reader
// ever waits for a lock. The commits per second and the busy waits are printed.
// KELTO_STRESS_FULL=1 runs a larger size. The peers are separate programs on POSIX
// (fork and exec) and on Windows (CreateProcess) alike.
#include "kelto.h"
#include "tests/support/peer_process.h"
#include "tests/support/file_format.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(KELTO_SHARING_PEER_PATH) && defined(KELTO_TOOL_PATH)

namespace {

using Clock = std::chrono::steady_clock;

struct StressSize {
    int nWriters;
    int nReaders;
    int nCommits;   // per writer, in the run without kills
    int nKillMs;    // how long writers are killed and restarted in the kill variant
    int nKillGapMs; // the longest pause between two kills
};

const StressSize &Size() {
    static const StressSize sSize = [] {
        const char *zFull = getenv("KELTO_STRESS_FULL");
        if (zFull && strcmp(zFull, "1") == 0)
            return StressSize{8, 8, 1000, 30000, 300};
        return StressSize{4, 4, 150, 2500, 150};
    }();
    return sSize;
}

// The busy wait of peer i: every other one uses a busy handler that counts its waits.
const char *WaitOf(int i) {
    return i % 2 ? "handler" : "timeout";
}

// "name=value" in a peer's line of figures; -1 when absent.
long long Figure(const std::string &sOut, const std::string &sName) {
    const size_t i = sOut.find(" " + sName + "=");
    return i == std::string::npos ? -1 : atoll(sOut.c_str() + i + sName.size() + 2);
}

// The (a, own key) pairs a writer recorded after its commits; a line cut short is ignored.
std::vector<std::pair<long long, long long>> Records(const std::string &sPath) {
    std::vector<std::pair<long long, long long>> aRec;
    std::istringstream in(ReadFileBytes(sPath));
    std::string sLine;
    while (std::getline(in, sLine) && !in.eof()) {
        long long iA = 0, iOwn = 0;
        if (sscanf(sLine.c_str(), "%lld %lld", &iA, &iOwn) == 2)
            aRec.emplace_back(iA, iOwn);
    }
    return aRec;
}

// Integer value of a key read through a new handle (a missing key reads as -1).
struct Final {
    long long iA = -1;
    std::vector<long long> aOwn;
    std::string sError;
};

Final ReadFinal(const std::string &sDb, int nWriters) {
    Final f;
    kelto *pDb = nullptr;
    if (kelto_open(&pDb, sDb.c_str()) != KELTO_OK) {
        f.sError = "kelto_open failed";
        return f;
    }
    auto get = [&](const std::string &sKey) -> long long {
        if (kelto_exec(pDb, ("GET " + sKey).c_str(), -1) != KELTO_OK) {
            const char *zLog = nullptr;
            (void)kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, nullptr);
            f.sError += "GET " + sKey + " failed: " + (zLog ? zLog : "") + "\n";
            return -1;
        }
        kelto_value *pValue = nullptr;
        (void)kelto_exec_result(pDb, &pValue);
        return pValue == nullptr || kelto_value_is_null(pValue) ? -1 : kelto_value_to_int64(pValue);
    };
    f.iA = get("a");
    for (int i = 0; i < nWriters; i++)
        f.aOwn.push_back(get("w" + std::to_string(i)));
    if (kelto_close(pDb) != KELTO_OK)
        f.sError += "kelto_close failed\n";
    return f;
}

// In WAL mode a writer checkpoints after this many of its commits.
constexpr int kCheckpointEvery = 16;

class SharingStress : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        sDb_ = dir_.Path("shared.db");
        sStop_ = dir_.Path("stop");
        // a and every writer's key start at 0, so that readers can sum them from the start.
        kelto *pDb = nullptr;
        ASSERT_EQ(kelto_open(&pDb, sDb_.c_str()), KELTO_OK);
        ASSERT_EQ(kelto_config(pDb, KELTO_CFG_JOURNAL_MODE, GetParam()), KELTO_OK);
        std::string sSet = "SET a 0";
        for (int i = 0; i < Size().nWriters; i++)
            sSet += "; SET w" + std::to_string(i) + " 0";
        EXPECT_EQ(kelto_exec(pDb, sSet.c_str(), -1), KELTO_OK);
        EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    }

    std::string OutOf(const std::string &sRole, int i) const {
        return dir_.Path(sRole + std::to_string(i) + ".out");
    }
    // The records of the k-th start of writer i: each start writes a file of its own, so that
    // a line cut short by a kill is never continued by the next start.
    std::string RecordsOf(int i, int k) const {
        return dir_.Path("w" + std::to_string(i) + "." + std::to_string(k) + ".rec");
    }
    // Every record writer i made, over all its starts.
    std::vector<std::pair<long long, long long>> AllRecordsOf(int i) const {
        std::vector<std::pair<long long, long long>> aAll;
        for (int k = 0; k < aStarts_[size_t(i)]; k++) {
            const auto aRec = Records(RecordsOf(i, k));
            aAll.insert(aAll.end(), aRec.begin(), aRec.end());
        }
        return aAll;
    }

    // Starts writer i for nCommits commits (0: until killed).
    void StartWriter(int i, int nCommits) {
        aWriters_[size_t(i)] = std::make_unique<PeerProcess>();
        ASSERT_TRUE(aWriters_[size_t(i)]->Start(
            KELTO_SHARING_PEER_PATH,
            {"writer", sDb_, std::to_string(i), std::to_string(nCommits),
             RecordsOf(i, aStarts_[size_t(i)]++), WaitOf(i),
             std::to_string(GetParam() == KELTO_JOURNAL_WAL ? kCheckpointEvery : 0)},
            OutOf("writer", i)));
    }

    // Starts the readers and waits until each has read once (a reader that ends before is a
    // failure).
    void StartReaders() {
        for (int i = 0; i < Size().nReaders; i++) {
            auto p = std::make_unique<PeerProcess>();
            ASSERT_TRUE(p->Start(KELTO_SHARING_PEER_PATH,
                                 {"reader", sDb_, std::to_string(Size().nWriters), sStop_,
                                  WaitOf(i), std::to_string(i)},
                                 OutOf("reader", i)));
            aReaders_.push_back(std::move(p));
        }
        for (int i = 0; i < Size().nReaders; i++) {
            while (!FileExists(sStop_ + ".ready" + std::to_string(i))) {
                ASSERT_TRUE(aReaders_[size_t(i)]->Running())
                    << "reader " << i << " ended before its first read:\n"
                    << ReadFileBytes(OutOf("reader", i));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // The file after the run: its content is what the last commits left, it holds no hot
    // journal after one open, the engine's check finds nothing wrong, and a new transaction
    // commits on it and leaves no journal.
    Final ExpectSoundFile() {
        const Final f = ReadFinal(sDb_, Size().nWriters);
        EXPECT_EQ(f.sError, "");
        // A writer killed right after it created its journal leaves an empty one, which is not
        // hot and stays until the next write transaction; any other is played back and gone.
        if (JournalIsPresent(sDb_)) {
            const std::string sJournal = ReadFileBytes(JournalOf(sDb_));
            std::string sHex;
            for (size_t i = 0; i < sJournal.size() && i < 32; i++) {
                char zByte[4];
                snprintf(zByte, sizeof(zByte), "%02x ", unsigned(uint8_t(sJournal[i])));
                sHex += zByte;
            }
            ADD_FAILURE() << "a journal of " << sJournal.size()
                          << " bytes is left after an open; it starts with " << sHex;
        }
        PeerProcess tool;
        const std::string sOut = dir_.Path("check.out");
        EXPECT_TRUE(tool.Start(KELTO_TOOL_PATH, {"check", sDb_}, sOut));
        EXPECT_EQ(tool.Wait(), 0) << "kelto_tool check:\n" << ReadFileBytes(sOut);
        // The next transaction leaves no journal at all.
        kelto *pDb = nullptr;
        EXPECT_EQ(kelto_open(&pDb, sDb_.c_str()), KELTO_OK);
        EXPECT_EQ(kelto_exec(pDb, "SET after 1", -1), KELTO_OK);
        EXPECT_EQ(kelto_close(pDb), KELTO_OK);
        EXPECT_FALSE(FileExists(JournalOf(sDb_))) << "a journal is left after a commit";
        return f;
    }

    // Busy waits reported by the peers' busy handlers (the others report none).
    long long BusyWaits(const std::string &sRole, int n) const {
        long long nWaits = 0;
        for (int i = 0; i < n; i++)
            nWaits += std::max(0LL, Figure(ReadFileBytes(OutOf(sRole, i)), "busy_waits"));
        return nWaits;
    }

    TempDir dir_;
    std::string sDb_, sStop_;
    std::vector<std::unique_ptr<PeerProcess>> aWriters_ =
        std::vector<std::unique_ptr<PeerProcess>>(size_t(Size().nWriters));
    std::vector<std::unique_ptr<PeerProcess>> aReaders_;
    std::vector<int> aStarts_ = std::vector<int>(size_t(Size().nWriters), 0);
};

// Every commit succeeds while readers hold their handles open; the recorded counter values are
// exactly 1 .. the number of commits, each once, and every reader's handle saw the last one.
TEST_P(SharingStress, EveryCommitSucceedsAndReadersSeeThemWithTheirHandlesOpen) {
    const StressSize &z = Size();
    ASSERT_NO_FATAL_FAILURE(StartReaders());
    const auto tmStart = Clock::now();
    for (int i = 0; i < z.nWriters; i++)
        ASSERT_NO_FATAL_FAILURE(StartWriter(i, z.nCommits));
    for (int i = 0; i < z.nWriters; i++) {
        EXPECT_EQ(aWriters_[size_t(i)]->Wait(), 0) << "writer " << i << ":\n"
                                                   << ReadFileBytes(OutOf("writer", i));
    }
    const double rSeconds = std::chrono::duration<double>(Clock::now() - tmStart).count();
    WriteFileBytes(sStop_, "");
    const long long nTotal = (long long)z.nWriters * z.nCommits;
    for (int i = 0; i < z.nReaders; i++) {
        const int iStatus = aReaders_[size_t(i)]->Wait();
        const std::string sOut = ReadFileBytes(OutOf("reader", i));
        EXPECT_EQ(iStatus, 0) << "reader " << i << ":\n" << sOut;
        EXPECT_EQ(Figure(sOut, "last"), nTotal) << "reader " << i << " missed commits:\n" << sOut;
        EXPECT_GT(Figure(sOut, "checks"), 0) << sOut;
    }

    std::set<long long> aSeen;
    for (int i = 0; i < z.nWriters; i++) {
        const auto aRec = AllRecordsOf(i);
        ASSERT_EQ(aRec.size(), size_t(z.nCommits)) << "writer " << i;
        for (size_t k = 0; k < aRec.size(); k++) {
            EXPECT_EQ(aRec[k].second, (long long)k + 1) << "writer " << i << " commit " << k;
            EXPECT_TRUE(aSeen.insert(aRec[k].first).second)
                << "two commits gave a = " << aRec[k].first;
        }
    }
    EXPECT_EQ(aSeen.size(), size_t(nTotal));
    if (!aSeen.empty()) {
        EXPECT_EQ(*aSeen.begin(), 1);
        EXPECT_EQ(*aSeen.rbegin(), nTotal);
    }
    const Final f = ExpectSoundFile();
    EXPECT_EQ(f.iA, nTotal);
    for (int i = 0; i < z.nWriters; i++)
        EXPECT_EQ(f.aOwn[size_t(i)], z.nCommits) << "w" << i;

    // In WAL mode a commit never keeps a reader waiting.
    if (GetParam() == KELTO_JOURNAL_WAL) {
        EXPECT_EQ(BusyWaits("reader", z.nReaders), 0);
    }
    printf("[ figures  ] %s mode, %d writers, %d readers: %lld commits in %.2f s = %.0f "
           "commits/s; busy waits: writers %lld, readers %lld (the peers with a busy handler)\n",
           GetParam() == KELTO_JOURNAL_WAL ? "WAL" : "rollback", z.nWriters, z.nReaders, nTotal,
           rSeconds, double(nTotal) / rSeconds, BusyWaits("writer", z.nWriters),
           BusyWaits("reader", z.nReaders));
}

// Writers are killed at random moments (in a transaction, in a commit, between them) and
// started again, readers run all along; then every process is killed at once. The file then
// holds at least every commit a writer saw succeed, a equals the sum of the writers' keys, no
// journal is left after one open, and the check finds nothing wrong.
TEST_P(SharingStress, KilledWritersLeaveTheLastCommittedState) {
    const StressSize &z = Size();
    const unsigned iSeed = unsigned(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(iSeed));
    std::mt19937 rng(iSeed);
    ASSERT_NO_FATAL_FAILURE(StartReaders());
    for (int i = 0; i < z.nWriters; i++)
        ASSERT_NO_FATAL_FAILURE(StartWriter(i, 0));
    const auto tmStart = Clock::now();
    int nKills = 0;
    while (Clock::now() - tmStart < std::chrono::milliseconds(z.nKillMs)) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1, z.nKillGapMs)(rng)));
        const int i = std::uniform_int_distribution<int>(0, z.nWriters - 1)(rng);
        ASSERT_TRUE(aWriters_[size_t(i)]->Kill()) << "writer " << i << " ended by itself:\n"
                                                  << ReadFileBytes(OutOf("writer", i));
        nKills++;
        ASSERT_NO_FATAL_FAILURE(StartWriter(i, 0));
    }
    for (int i = 0; i < z.nReaders; i++) {
        ASSERT_TRUE(aReaders_[size_t(i)]->Running()) << "reader " << i << " ended:\n"
                                                     << ReadFileBytes(OutOf("reader", i));
    }
    for (int i = 0; i < z.nWriters; i++) {
        ASSERT_TRUE(aWriters_[size_t(i)]->Running()) << "writer " << i << " ended:\n"
                                                     << ReadFileBytes(OutOf("writer", i));
    }
    // Everyone at once.
    for (auto &p : aWriters_)
        p->Signal();
    for (auto &p : aReaders_)
        p->Signal();
    for (auto &p : aWriters_)
        (void)p->Wait();
    for (auto &p : aReaders_)
        (void)p->Wait();
    const double rSeconds = std::chrono::duration<double>(Clock::now() - tmStart).count();

    long long iMaxA = 0, nRecorded = 0;
    std::vector<long long> aMaxOwn(size_t(z.nWriters), 0);
    std::set<long long> aSeen;
    for (int i = 0; i < z.nWriters; i++) {
        for (const auto &r : AllRecordsOf(i)) {
            iMaxA = std::max(iMaxA, r.first);
            aMaxOwn[size_t(i)] = std::max(aMaxOwn[size_t(i)], r.second);
            EXPECT_TRUE(aSeen.insert(r.first).second) << "two commits gave a = " << r.first;
            nRecorded++;
        }
    }
    const Final f = ExpectSoundFile();
    EXPECT_GE(f.iA, iMaxA) << "a commit reported as done is lost";
    long long iSum = 0;
    for (int i = 0; i < z.nWriters; i++) {
        EXPECT_GE(f.aOwn[size_t(i)], aMaxOwn[size_t(i)]) << "w" << i;
        iSum += f.aOwn[size_t(i)];
    }
    EXPECT_EQ(f.iA, iSum) << "a and the writers' keys disagree";
    // Commits that succeeded but were killed before their record: at most one per kill.
    EXPECT_LE(f.iA - nRecorded, nKills + z.nWriters);
    EXPECT_GT(nRecorded, 0) << "no commit succeeded";

    if (GetParam() == KELTO_JOURNAL_WAL) {
        EXPECT_EQ(BusyWaits("reader", z.nReaders), 0);
    }
    printf("[ figures  ] %s mode, %d writers (%d kills), %d readers: %lld commits in %.2f s = "
           "%.0f commits/s\n",
           GetParam() == KELTO_JOURNAL_WAL ? "WAL" : "rollback", z.nWriters, nKills, z.nReaders,
           nRecorded, rSeconds, double(nRecorded) / rSeconds);
}

INSTANTIATE_TEST_SUITE_P(Modes, SharingStress,
                         ::testing::Values(KELTO_JOURNAL_ROLLBACK, KELTO_JOURNAL_WAL),
                         [](const ::testing::TestParamInfo<int> &sInfo) {
                             return std::string(sInfo.param == KELTO_JOURNAL_WAL ? "Wal"
                                                                                 : "Rollback");
                         });

} // namespace

#endif
