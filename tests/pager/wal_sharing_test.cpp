// The write-ahead log shared between processes: a reader in one process keeps its snapshot
// while another process commits and checkpoints (the checkpoint copies nothing past it and the
// commit never waits for it), a process sees the other's commits at its next call by reading the
// log's new frames, a log restarted by the other process is read afresh, the last close
// removes the log only when no other process uses the file, and the frames a large transaction
// spills to the log ahead of its commit count for no other process until that commit.
#include "tests/support/db_fixture.h"
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"
#include "os/vfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// The operations the child's handle serves, one text reply each (a result code, or the data).
std::string Serve(TestDb &db, const std::string &zOp, const std::string &zKey,
                  const std::string &zData) {
    int rc = KELTO_UNKNOWN;
    if (zOp == "get") {
        std::string z;
        rc = db.Fetch(zKey, &z);
        if (rc == KELTO_OK)
            return z;
    } else if (zOp == "set") {
        rc = db.Store(zKey, zData);
    } else if (zOp == "read") {
        rc = kelto_begin_read(db.pDb);
    } else if (zOp == "commit") {
        rc = kelto_commit(db.pDb);
    } else if (zOp == "checkpoint") {
        rc = kelto_checkpoint(db.pDb);
    } else if (zOp == "size") {
        rc = kelto_config(db.pDb, KELTO_CFG_WAL_CHECKPOINT_SIZE, std::stoi(zKey));
    }
    return "rc " + std::to_string(rc) + (rc == KELTO_OK ? "" : " " + db.Log());
}

// The child: a handle on aArg[0], serving operations until the parent closes the channel.
int WalPeer(TestChannel &sParent, const std::vector<std::string> &aArg) {
    if (LhashLibRestart(4096) != KELTO_OK)
        return 1;
    TestDb db(aArg.at(0));
    if (db.iOpenRc != KELTO_OK)
        return 2;
    for (;;) {
        std::string zOp, zKey, zData;
        if (!sParent.ReadText(&zOp) || !sParent.ReadText(&zKey) || !sParent.ReadText(&zData))
            return db.Close() == KELTO_OK ? 0 : 3;
        if (!sParent.WriteText(Serve(db, zOp, zKey, zData)))
            return 4;
    }
}

const TestChildRole kWalPeer = RegisterTestChild("pager_wal.peer", WalPeer);

class WalSharingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(LhashLibRestart(4096), KELTO_OK);
        // The file is made in a child, so that this process holds no handle when the peer is
        // forked.
        ASSERT_TRUE(sMaker.Start(kWalPeer, {zDb}));
        ASSERT_TRUE(sPeer.Start(kWalPeer, {zDb}));
    }
    void TearDown() override { kelto_lib_shutdown(); }

    std::string Ask(TestChild &c, const std::string &zOp, const std::string &zKey = "",
                    const std::string &zData = "") {
        TestChannel &ch = c.Channel();
        std::string zReply;
        if (!ch.WriteText(zOp) || !ch.WriteText(zKey) || !ch.WriteText(zData) ||
            !ch.ReadText(&zReply))
            return "peer lost";
        return zReply;
    }
    // Every record the file alone holds (a copy without the log).
    std::string FileAlone(const std::string &zKey) {
        const std::string zCopy = sDir.Path("alone" + std::to_string(nCopy++) + ".db");
        WriteFileBytes(zCopy, ReadFileBytes(zDb));
        TestDb db(zCopy);
        std::string z;
        const int rc = db.Fetch(zKey, &z);
        return rc == KELTO_OK ? z : "rc " + std::to_string(rc);
    }

    TempDir sDir;
    std::string zDb = sDir.Path("shared.db");
    TestChild sMaker;
    TestChild sPeer;
    int nCopy = 0;
};

TEST_F(WalSharingTest, AReaderInAnotherProcessKeepsItsSnapshotThroughCommitsAndCheckpoints) {
    // A WAL-mode file with k = 1 in the database file itself.
    {
        TestDb db(zDb);
        ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL), KELTO_OK);
        ASSERT_EQ(db.Store("k", "1"), KELTO_OK) << db.Log();
        ASSERT_EQ(db.Store("other", "x"), KELTO_OK) << db.Log();
        ASSERT_EQ(db.Close(), KELTO_OK);
    }
    ASSERT_EQ(Ask(sMaker, "set", "k", "2"), "rc 0");
    ASSERT_EQ(Ask(sMaker, "commit"), "rc 0");
    ASSERT_EQ(Ask(sPeer, "read"), "rc 0");
    ASSERT_EQ(Ask(sPeer, "get", "k"), "2");

    TestDb w(zDb);
    ASSERT_EQ(w.Store("k", "3"), KELTO_OK) << w.Log();
    ASSERT_EQ(kelto_commit(w.pDb), KELTO_OK) << w.Log();
    ASSERT_EQ(kelto_checkpoint(w.pDb), KELTO_OK) << w.Log();
    EXPECT_EQ(Ask(sPeer, "get", "k"), "2") << "the other process keeps its snapshot";
    EXPECT_EQ(FileAlone("k"), "2") << "the checkpoint stopped at the other process's snapshot";
    // The maker, outside a transaction, sees the commit at its next call.
    EXPECT_EQ(Ask(sMaker, "get", "k"), "3");

    ASSERT_EQ(Ask(sPeer, "commit"), "rc 0"); // ends the read transaction
    EXPECT_EQ(Ask(sPeer, "get", "k"), "3");
    ASSERT_EQ(kelto_checkpoint(w.pDb), KELTO_OK) << w.Log();
    EXPECT_EQ(FileAlone("k"), "3");

    // Everything is in the file and nobody reads: the next commit restarts the log, and the
    // other processes read the new generation afresh.
    for (int i = 4; i < 8; i++) {
        ASSERT_EQ(w.Store("k", std::to_string(i)), KELTO_OK) << w.Log();
        ASSERT_EQ(kelto_commit(w.pDb), KELTO_OK) << w.Log();
        ASSERT_EQ(Ask(sPeer, "get", "k"), std::to_string(i));
        ASSERT_EQ(kelto_checkpoint(w.pDb), KELTO_OK) << w.Log();
    }
    EXPECT_EQ(Ask(sMaker, "get", "k"), "7");
    EXPECT_EQ(Ask(sMaker, "get", "other"), "x");

    // A commit in another process, with a checkpoint after each commit, read here.
    ASSERT_EQ(Ask(sPeer, "size", "1"), "rc 0");
    ASSERT_EQ(Ask(sPeer, "set", "k", "from the peer"), "rc 0");
    ASSERT_EQ(Ask(sPeer, "commit"), "rc 0");
    std::string z;
    ASSERT_EQ(w.Fetch("k", &z), KELTO_OK) << w.Log();
    EXPECT_EQ(z, "from the peer");

    // This close is not the last: the log stays for the other processes.
    ASSERT_EQ(w.Close(), KELTO_OK);
    EXPECT_TRUE(FileExists(zDb + "_kelto_wal"));
    // The peer goes first: forked after the maker, it holds the maker's channel too.
    sPeer.CloseChannel();
    EXPECT_TRUE(ExitedWith(sPeer.Wait(), 0));
    EXPECT_TRUE(FileExists(zDb + "_kelto_wal"));
    sMaker.CloseChannel();
    EXPECT_TRUE(ExitedWith(sMaker.Wait(), 0));
    EXPECT_FALSE(FileExists(zDb + "_kelto_wal")) << "the last close removes the log";
    EXPECT_EQ(FileAlone("k"), "from the peer");
}

TEST_F(WalSharingTest, AnotherProcessCountsNoFrameOfATransactionThatSpilled) {
    {
        TestDb db(zDb);
        ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL), KELTO_OK);
        ASSERT_EQ(db.Store("k", "1"), KELTO_OK) << db.Log();
        ASSERT_EQ(db.Close(), KELTO_OK);
    }
    ASSERT_EQ(Ask(sMaker, "set", "k", "2"), "rc 0");
    ASSERT_EQ(Ask(sMaker, "commit"), "rc 0");
    const size_t nLogBefore = ReadFileBytes(zDb + "_kelto_wal").size();
    // A record of 512 overflow pages: far more hot pages than a transaction keeps cached, so
    // they go to the log ahead of the commit.
    const std::string zHuge(size_t(2) << 20, 'h');
    TestDb w(zDb);
    ASSERT_EQ(w.Store("k", "3"), KELTO_OK) << w.Log();
    ASSERT_EQ(w.Store("huge", zHuge), KELTO_OK) << w.Log();
    ASSERT_EQ(w.Store("after", "x"), KELTO_OK) << w.Log();
    ASSERT_GT(ReadFileBytes(zDb + "_kelto_wal").size(), nLogBefore + (size_t(1) << 20))
        << "the transaction's pages are in the log before its commit";
    const std::string zNotFound = "rc " + std::to_string(KELTO_NOTFOUND);
    for (TestChild *pChild : {&sPeer, &sMaker}) {
        EXPECT_EQ(Ask(*pChild, "get", "k"), "2") << "the spilled frames count for nobody else";
        EXPECT_EQ(Ask(*pChild, "get", "huge").rfind(zNotFound, 0), 0u);
    }
    // The writer reads its own spilled pages.
    std::string z;
    ASSERT_EQ(w.Fetch("huge", &z), KELTO_OK) << w.Log();
    EXPECT_TRUE(z == zHuge);
    ASSERT_EQ(kelto_commit(w.pDb), KELTO_OK) << w.Log();
    EXPECT_EQ(Ask(sPeer, "get", "k"), "3");
    EXPECT_TRUE(Ask(sPeer, "get", "huge") == zHuge);
    // The peer's checkpoint copies the whole commit into the database file.
    ASSERT_EQ(Ask(sPeer, "checkpoint"), "rc 0");
    ASSERT_EQ(w.Close(), KELTO_OK);
    EXPECT_EQ(FileAlone("k"), "3");
    EXPECT_TRUE(FileAlone("huge") == zHuge);
}

} // namespace
