// File locks between handles on one database: a reader keeps a writer's commit out, a writer
// keeps a second writer out, a pending writer keeps new readers out, a live writer's journal is
// left alone and a hot journal waits for the readers to leave. Each case runs with the other
// handle in this process and in another process.
#include "tests/support/db_fixture.h"
#include "tests/support/file_format.h"
#include "tests/support/test_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

// What a peer is asked to do with its handle.
enum class PeerOp : int {
    Open,
    Store,
    Fetch,
    Begin,
    BeginRead,
    Commit,
    Rollback,
    Close,
    Log,
    Die,
    Quit
};

struct Reply {
    int rc;
    std::string zText; // fetched data, or the error log
};

// Another handle on the database, driven one operation at a time.
class Peer {
  public:
    virtual ~Peer() = default;
    Reply Run(PeerOp eOp, const std::string &zArg = "", const std::string &zArg2 = "") {
        return Do(eOp, zArg, zArg2);
    }

  protected:
    virtual Reply Do(PeerOp eOp, const std::string &zArg, const std::string &zArg2) = 0;
};

// The handle lives in this process.
class LocalPeer : public Peer {
  protected:
    Reply Do(PeerOp eOp, const std::string &zArg, const std::string &zArg2) override {
        Reply r{KELTO_OK, ""};
        switch (eOp) {
        case PeerOp::Open:
            pDb = std::make_unique<TestDb>(zArg);
            r.rc = pDb->iOpenRc;
            break;
        case PeerOp::Store: r.rc = pDb->Store(zArg, zArg2); break;
        case PeerOp::Fetch: r.rc = pDb->Fetch(zArg, &r.zText); break;
        case PeerOp::Begin: r.rc = kelto_begin(pDb->pDb); break;
        case PeerOp::BeginRead: r.rc = kelto_begin_read(pDb->pDb); break;
        case PeerOp::Commit: r.rc = kelto_commit(pDb->pDb); break;
        case PeerOp::Rollback: r.rc = kelto_rollback(pDb->pDb); break;
        case PeerOp::Close:
            r.rc = pDb->Close();
            pDb.reset();
            break;
        case PeerOp::Log: r.zText = pDb->Log(); break;
        case PeerOp::Die:
        case PeerOp::Quit: pDb.reset(); break;
        }
        return r;
    }

  private:
    std::unique_ptr<TestDb> pDb;
};

// The child side of a ChildPeer: serves operations on a handle of its own, one reply each,
// until Quit (which closes the handle) or Die (which leaves it open, as a crash would).
int ServePeer(TestChannel &sParent, const std::vector<std::string> &) {
    if (TestLibRestart(FaultOs()) != KELTO_OK)
        return 1;
    LocalPeer sLocal;
    for (;;) {
        int iOp = 0;
        std::string zArg, zArg2;
        if (!sParent.ReadInt(&iOp) || !sParent.ReadText(&zArg) || !sParent.ReadText(&zArg2))
            return 1;
        if (PeerOp(iOp) == PeerOp::Die)
            std::_Exit(0);
        Reply r = sLocal.Run(PeerOp(iOp), zArg, zArg2);
        if (PeerOp(iOp) == PeerOp::Quit)
            return 0;
        if (!sParent.WriteInt(r.rc) || !sParent.WriteText(r.zText))
            return 1;
    }
}

const TestChildRole kPeerChild = RegisterTestChild("pager_lock.peer", ServePeer);

// The handle lives in a child process. On POSIX the child is forked: create every child peer
// before this process opens a handle, or the child would share its open files and so their
// locks.
class ChildPeer : public Peer {
  public:
    ChildPeer() { (void)sChild.Start(kPeerChild); }
    ~ChildPeer() override {
        if (!bGone)
            (void)Run(PeerOp::Quit); // waits for the child
    }

  protected:
    Reply Do(PeerOp eOp, const std::string &zArg, const std::string &zArg2) override {
        TestChannel &sPeer = sChild.Channel();
        if (!sPeer.WriteInt(int(eOp)) || !sPeer.WriteText(zArg) || !sPeer.WriteText(zArg2))
            return Reply{KELTO_IOERR, "peer lost"};
        if (eOp == PeerOp::Die || eOp == PeerOp::Quit) {
            (void)sChild.Wait();
            bGone = true;
            return Reply{KELTO_OK, ""};
        }
        Reply r{KELTO_OK, ""};
        if (!sPeer.ReadInt(&r.rc) || !sPeer.ReadText(&r.zText))
            return Reply{KELTO_IOERR, "peer lost"};
        return r;
    }

  private:
    TestChild sChild;
    bool bGone = false;
};

enum class Where { SameProcess, OtherProcess };

constexpr char kLockBusy[] = "Another process or thread hold the requested lock\n";
constexpr char kNoExclusive[] = "Cannot obtain an Exclusive lock on the target database\n";
constexpr char kReservedHeld[] =
    "Another process or thread have a reserved lock on this database\n";
constexpr char kWriterHeld[] =
    "Another process or thread have a reserved or exclusive lock on this database\n";
constexpr char kNoPlaybackLock[] =
    "Cannot acquire an exclusive lock on the database while journal rollback\n";

bool EndsWith(const std::string &z, const std::string &zEnd) {
    return z.size() >= zEnd.size() && z.compare(z.size() - zEnd.size(), zEnd.size(), zEnd) == 0;
}

class PagerLockTest : public TestDbFixture<::testing::TestWithParam<Where>> {
  protected:
    // The database starts with the change's records committed.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TestDbFixture::SetUp());
        TestDb db(zDb);
        ASSERT_EQ(db.Store(c.sBefore), KELTO_OK) << db.Log();
        ASSERT_EQ(db.Close(), KELTO_OK);
        zBefore = ReadFileBytes(zDb);
    }

    std::unique_ptr<Peer> NewPeer() {
        if (GetParam() == Where::OtherProcess)
            return std::make_unique<ChildPeer>();
        return std::make_unique<LocalPeer>();
    }

    // A peer with the database open and its shared lock kept by a read transaction.
    void StartReader(Peer &p) {
        ASSERT_EQ(p.Run(PeerOp::Open, zDb).rc, KELTO_OK);
        ASSERT_EQ(p.Run(PeerOp::BeginRead).rc, KELTO_OK);
        Reply r = p.Run(PeerOp::Fetch, "k1");
        ASSERT_EQ(r.rc, KELTO_OK) << p.Run(PeerOp::Log).zText;
        EXPECT_EQ(r.zText, "value1");
    }

    TestChange c;
    std::string zBefore;
};

TEST_P(PagerLockTest, ReaderMakesTheCommitBusy) {
    auto pReader = NewPeer();
    StartReader(*pReader);
    {
        TestDb w(zDb);
        ASSERT_EQ(c.Apply(w), KELTO_OK) << w.Log();
        EXPECT_EQ(kelto_commit(w.pDb), KELTO_BUSY);
        const std::string zLog = w.Log();
        EXPECT_TRUE(EndsWith(zLog, std::string(kLockBusy) + kNoExclusive)) << zLog;
        for (size_t i = 0, iEnd; i < zLog.size(); i = iEnd + 1) {
            iEnd = zLog.find('\n', i);
            ASSERT_NE(iEnd, std::string::npos) << zLog;
            const std::string zLine = zLog.substr(i, iEnd + 1 - i);
            EXPECT_TRUE(zLine == kLockBusy || zLine == kNoExclusive) << zLine;
        }
        // The reader still sees the database as it was.
        Reply r = pReader->Run(PeerOp::Fetch, "k1");
        EXPECT_EQ(r.rc, KELTO_OK);
        EXPECT_EQ(r.zText, "value1");
        EXPECT_EQ(ReadFileBytes(zDb), zBefore);
        (void)w.Close(); // rolls the transaction back
    }
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
    EXPECT_EQ(pReader->Run(PeerOp::Close).rc, KELTO_OK);
}

// After a commit found a reader, the transaction can still end consistently once the reader has
// gone: either further changes and a second commit succeed and last, or the pager refuses them
// and a rollback restores the database.
TEST_P(PagerLockTest, TransactionAfterABusyCommitEndsConsistently) {
    auto pReader = NewPeer();
    StartReader(*pReader);
    TestDb w(zDb);
    ASSERT_EQ(c.Apply(w), KELTO_OK) << w.Log();
    ASSERT_EQ(kelto_commit(w.pDb), KELTO_BUSY);
    EXPECT_EQ(pReader->Run(PeerOp::Close).rc, KELTO_OK);

    int rc = w.Store("k2", "after the busy commit");
    if (rc == KELTO_OK)
        rc = kelto_commit(w.pDb);
    TestState sExpected = c.sBefore;
    if (rc == KELTO_OK) {
        sExpected = c.sAfter;
        sExpected["k2"] = "after the busy commit";
    } else {
        ASSERT_EQ(kelto_rollback(w.pDb), KELTO_OK) << w.Log();
    }
    EXPECT_FALSE(JournalIsPresent(zDb));
    TestState sState;
    ASSERT_EQ(w.Read(c.Keys(), &sState), KELTO_OK) << w.Log();
    EXPECT_EQ(sState, sExpected);
    ASSERT_EQ(w.Close(), KELTO_OK);
    TestDb r(zDb);
    ASSERT_EQ(r.Read(c.Keys(), &sState), KELTO_OK) << r.Log();
    EXPECT_EQ(sState, sExpected);
}

// With a reader present the early write-out cannot take the exclusive lock: it is skipped, the
// database file is not written before the (busy) commit, and the writer does not keep the
// pending lock, so that new readers still come in.
TEST_P(PagerLockTest, ReaderHoldsOffTheEarlyWriteOut) {
    auto pReader = NewPeer();
    auto pNewcomer = NewPeer();
    StartReader(*pReader);
    TestDb w(zDb);
    FaultOsReset();
    ASSERT_EQ(w.Store(TestRecords("bulk", 140)), KELTO_OK) << w.Log();
    EXPECT_EQ(FaultOsCount(FaultFile::Database, FaultCall::Write), 0);
    ASSERT_EQ(pNewcomer->Run(PeerOp::Open, zDb).rc, KELTO_OK);
    EXPECT_EQ(pNewcomer->Run(PeerOp::Fetch, "k1").rc, KELTO_OK)
        << pNewcomer->Run(PeerOp::Log).zText;
    EXPECT_EQ(kelto_commit(w.pDb), KELTO_BUSY);
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
    (void)w.Close();
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
}

// A writer that waits for a reader to leave holds the pending lock: new readers are kept out
// meanwhile (so that a stream of short readers cannot starve it), and the reader that was in
// first goes on. Once that reader ends its transaction the commit goes through.
TEST_P(PagerLockTest, PendingWriterKeepsNewReadersOut) {
    auto pReader = NewPeer();
    auto pNewcomer = NewPeer();
    StartReader(*pReader);
    TestDb w(zDb);
    ASSERT_EQ(c.Apply(w), KELTO_OK) << w.Log();
    ASSERT_EQ(kelto_config(w.pDb, KELTO_CFG_BUSY_TIMEOUT, 20000), KELTO_OK);
    std::atomic<int> iCommitRc{1};
    std::thread sCommit([&] { iCommitRc = kelto_commit(w.pDb); });
    // The newcomer is refused once the writer waits (and for as long as it does).
    ASSERT_EQ(pNewcomer->Run(PeerOp::Open, zDb).rc, KELTO_OK);
    int rc = KELTO_OK;
    for (int i = 0; i < 2000 && (rc = pNewcomer->Run(PeerOp::Fetch, "k1").rc) == KELTO_OK; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rc, KELTO_BUSY);
    EXPECT_TRUE(EndsWith(pNewcomer->Run(PeerOp::Log).zText, std::string(kLockBusy) + kWriterHeld));
    // The reader that was in first goes on reading, and its view is the one before the commit.
    Reply r = pReader->Run(PeerOp::Fetch, "k1");
    EXPECT_EQ(r.rc, KELTO_OK);
    EXPECT_EQ(r.zText, "value1");
    EXPECT_EQ(iCommitRc.load(), 1) << "the commit did not wait";

    EXPECT_EQ(pReader->Run(PeerOp::Commit).rc, KELTO_OK); // ends the read transaction
    sCommit.join();
    EXPECT_EQ(iCommitRc.load(), KELTO_OK) << w.Log();
    r = pNewcomer->Run(PeerOp::Fetch, "k1");
    EXPECT_EQ(r.rc, KELTO_OK) << pNewcomer->Run(PeerOp::Log).zText;
    EXPECT_EQ(r.zText, c.sAfter.at("k1"));
}

TEST_P(PagerLockTest, ReservedLockMakesASecondBeginBusy) {
    auto pWriter = NewPeer();
    ASSERT_EQ(pWriter->Run(PeerOp::Open, zDb).rc, KELTO_OK);
    ASSERT_EQ(pWriter->Run(PeerOp::Begin).rc, KELTO_OK);

    TestDb w(zDb);
    EXPECT_EQ(kelto_begin(w.pDb), KELTO_BUSY);
    EXPECT_EQ(w.Log(), std::string(kLockBusy) + kReservedHeld);
    EXPECT_EQ(w.Store("k0", "x"), KELTO_BUSY);
    // Reading goes on beside the writer.
    std::string zData;
    EXPECT_EQ(w.Fetch("k0", &zData), KELTO_OK) << w.Log();
    EXPECT_EQ(zData, "value0");

    ASSERT_EQ(pWriter->Run(PeerOp::Rollback).rc, KELTO_OK);
    EXPECT_EQ(kelto_begin(w.pDb), KELTO_OK) << w.Log();
    ASSERT_EQ(w.Store("k0", "x"), KELTO_OK) << w.Log();
    // The peer, open but between calls, holds no lock: the commit goes through.
    EXPECT_EQ(kelto_commit(w.pDb), KELTO_OK) << w.Log();
    Reply r = pWriter->Run(PeerOp::Fetch, "k0");
    EXPECT_EQ(r.rc, KELTO_OK);
    EXPECT_EQ(r.zText, "x");
    EXPECT_EQ(pWriter->Run(PeerOp::Close).rc, KELTO_OK);
}

TEST_P(PagerLockTest, LiveWritersJournalIsLeftAlone) {
    auto pWriter = NewPeer();
    ASSERT_EQ(pWriter->Run(PeerOp::Open, zDb).rc, KELTO_OK);
    ASSERT_EQ(pWriter->Run(PeerOp::Store, "k1", "changed").rc, KELTO_OK);
    ASSERT_TRUE(JournalIsPresent(zDb));
    const std::string zJournal = ReadFileBytes(JournalOf(zDb));
    {
        TestDb r(zDb);
        TestState sState;
        ASSERT_EQ(r.Read(c.Keys(), &sState), KELTO_OK) << r.Log();
        EXPECT_EQ(sState, c.sBefore);
        EXPECT_EQ(ReadFileBytes(JournalOf(zDb)), zJournal);
    }
    ASSERT_EQ(pWriter->Run(PeerOp::Commit).rc, KELTO_OK) << pWriter->Run(PeerOp::Log).zText;
    EXPECT_FALSE(JournalIsPresent(zDb));
    TestDb r(zDb);
    std::string zData;
    ASSERT_EQ(r.Fetch("k1", &zData), KELTO_OK) << r.Log();
    EXPECT_EQ(zData, "changed");
}

// The writer keeps its journal after a commit, the header invalidated. Handles that find it take
// it for no hot journal under the shared lock alone: with another reader holding the shared lock
// the whole time (which would refuse them the exclusive lock a playback needs) they open and
// read, and the file stays as the writer left it, for its next transaction.
TEST_P(PagerLockTest, KeptJournalIsNotHot) {
    auto pWriter = NewPeer();
    ASSERT_EQ(pWriter->Run(PeerOp::Open, zDb).rc, KELTO_OK);
    ASSERT_EQ(pWriter->Run(PeerOp::Store, "k1", "changed").rc, KELTO_OK);
    ASSERT_EQ(pWriter->Run(PeerOp::Commit).rc, KELTO_OK) << pWriter->Run(PeerOp::Log).zText;
    ASSERT_TRUE(FileExists(JournalOf(zDb)));
    ASSERT_FALSE(JournalIsPresent(zDb));
    const std::string zKept = ReadFileBytes(JournalOf(zDb));
    auto pReader = NewPeer();
    ASSERT_EQ(pReader->Run(PeerOp::Open, zDb).rc, KELTO_OK);
    ASSERT_EQ(pReader->Run(PeerOp::BeginRead).rc, KELTO_OK);
    ASSERT_EQ(pReader->Run(PeerOp::Fetch, "k1").zText, "changed");
    for (int i = 0; i < 2; i++) {
        TestDb r(zDb);
        std::string zData;
        ASSERT_EQ(r.Fetch("k1", &zData), KELTO_OK) << r.Log();
        EXPECT_EQ(zData, "changed");
        EXPECT_EQ(ReadFileBytes(JournalOf(zDb)), zKept);
    }
    // The writer's next transaction writes over it in place.
    EXPECT_EQ(pReader->Run(PeerOp::Close).rc, KELTO_OK);
    ASSERT_EQ(pWriter->Run(PeerOp::Store, "k2", "again").rc, KELTO_OK);
    ASSERT_EQ(pWriter->Run(PeerOp::Commit).rc, KELTO_OK) << pWriter->Run(PeerOp::Log).zText;
    EXPECT_FALSE(JournalIsPresent(zDb));
    EXPECT_EQ(pWriter->Run(PeerOp::Close).rc, KELTO_OK);
    EXPECT_FALSE(FileExists(JournalOf(zDb))) << "the closing writer removes its journal";
}

// A writer dies after its commit found a reader: its journal is hot, but playing it back needs
// the exclusive lock, so the next handle is refused until the reader has gone.
TEST_P(PagerLockTest, HotJournalWaitsForReadersToLeave) {
    ChildPeer sWriter; // started first: on POSIX it must not share this process's open files
    auto pReader = NewPeer();
    StartReader(*pReader);
    ASSERT_EQ(sWriter.Run(PeerOp::Open, zDb).rc, KELTO_OK);
    for (const char *zKey : {"k1", "k2"})
        ASSERT_EQ(sWriter.Run(PeerOp::Store, zKey, "lost").rc, KELTO_OK);
    ASSERT_EQ(sWriter.Run(PeerOp::Commit).rc, KELTO_BUSY);
    (void)sWriter.Run(PeerOp::Die);
    ASSERT_TRUE(JournalIsPresent(zDb));

    TestDb n(zDb);
    std::string zData;
    EXPECT_EQ(n.Fetch("k1", &zData), KELTO_BUSY);
    EXPECT_TRUE(EndsWith(n.Log(), std::string(kLockBusy) + kNoPlaybackLock)) << n.Log();
    EXPECT_TRUE(JournalIsPresent(zDb));

    EXPECT_EQ(pReader->Run(PeerOp::Close).rc, KELTO_OK);
    ASSERT_EQ(n.Fetch("k1", &zData), KELTO_OK) << n.Log();
    EXPECT_EQ(zData, "value1");
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
}

INSTANTIATE_TEST_SUITE_P(Handles, PagerLockTest,
                         ::testing::Values(Where::SameProcess, Where::OtherProcess),
                         [](const auto &info) {
                             return info.param == Where::SameProcess ? "SameProcess"
                                                                     : "OtherProcess";
                         });

} // namespace
