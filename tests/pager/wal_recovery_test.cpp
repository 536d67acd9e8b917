// Recovery of a write-ahead log left by a crash, on crafted copies of a log with two commits:
// only whole, checksummed commits count, so a torn or garbage tail, a frame with a bad checksum,
// a frame of another generation and a damaged header each end the recovery at the last intact
// commit before them; the copy then takes a further commit, which the next open reads back.
#include "tests/support/db_fixture.h"
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"
#include "os/vfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

constexpr size_t kFramesStart = 4096;
constexpr size_t kFrameHeader = 32;

// The log as the crafting sees it: the bytes, where commit A and commit B end, the frame size.
struct CraftedLog {
    std::string z;
    size_t iEndA;
    size_t iEndB;
    size_t nFrame;
};

// What a crafted log should recover to: the state before both commits, after A, after B.
enum class Recovered { Base, A, B };

struct Damage {
    const char *zName;
    std::function<void(CraftedLog &)> xCraft;
    Recovered eState;
};

void FlipByte(std::string &z, size_t iOfst) {
    ASSERT_LT(iOfst, z.size());
    z[iOfst] = char(z[iOfst] ^ 0x5A);
}

const Damage aDamage[] = {
    {"intact", [](CraftedLog &) {}, Recovered::B},
    {"garbage after the last commit",
     [](CraftedLog &l) {
         for (int i = 0; i < 3000; i++)
             l.z.push_back(char(i * 7 + 3));
     },
     Recovered::B},
    {"a whole frame of zeros after the last commit",
     [](CraftedLog &l) { l.z.append(l.nFrame, '\0'); }, Recovered::B},
    {"last frame torn", [](CraftedLog &l) { l.z.resize(l.iEndB - l.nFrame / 2); }, Recovered::A},
    {"last frame cut to its header", [](CraftedLog &l) { l.z.resize(l.iEndB - l.nFrame + 20); },
     Recovered::A},
    {"bad checksum in the last commit's first frame",
     [](CraftedLog &l) { FlipByte(l.z, l.iEndA + kFrameHeader + 100); }, Recovered::A},
    {"bad checksum in its stored sum",
     [](CraftedLog &l) { FlipByte(l.z, l.iEndB - l.nFrame + 25); }, Recovered::A},
    {"another generation's salt in the last commit",
     [](CraftedLog &l) { FlipByte(l.z, l.iEndA + 17); }, Recovered::A},
    {"commit mark of the last commit lost",
     [](CraftedLog &l) {
         for (size_t i = 8; i < 16; i++)
             l.z[l.iEndB - l.nFrame + i] = 0;
     },
     Recovered::A},
    {"bad checksum in the first commit",
     [](CraftedLog &l) { FlipByte(l.z, kFramesStart + kFrameHeader + 7); }, Recovered::Base},
    {"header magic damaged", [](CraftedLog &l) { FlipByte(l.z, 1); }, Recovered::Base},
    {"header checksum damaged", [](CraftedLog &l) { FlipByte(l.z, 21); }, Recovered::Base},
    {"log shorter than its header", [](CraftedLog &l) { l.z.resize(10); }, Recovered::Base},
};

class WalRecoveryTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { ASSERT_EQ(LhashLibRestart(GetParam()), KELTO_OK); }
    void TearDown() override {
        ASSERT_EQ(LhashLibRestart(4096), KELTO_OK);
        kelto_lib_shutdown();
    }

    TempDir sDir;
};

TEST_P(WalRecoveryTest, OnlyWholeChecksummedCommitsCount) {
    const std::string zDb = sDir.Path("src.db");
    const TestState sBase = TestRecords("k", 12, "base");
    TestState sA = sBase, sB;
    sA["k2"] = "after a";
    sA["a-only"] = std::string(700, 'a');
    sB = sA;
    sB["k5"] = "after b";
    sB.erase("k7");
    CraftedLog sLog;
    std::string zFile;
    {
        TestDb db(zDb);
        ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL), KELTO_OK);
        ASSERT_EQ(db.Store(sBase), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        zFile = ReadFileBytes(zDb);
        ASSERT_EQ(db.Store("k2", sA["k2"]), KELTO_OK);
        ASSERT_EQ(db.Store("a-only", sA["a-only"]), KELTO_OK);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        sLog.iEndA = ReadFileBytes(zDb + "_kelto_wal").size();
        ASSERT_EQ(db.Store("k5", sB["k5"]), KELTO_OK);
        ASSERT_EQ(db.Delete("k7"), KELTO_OK);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        sLog.z = ReadFileBytes(zDb + "_kelto_wal");
        sLog.iEndB = sLog.z.size();
        ASSERT_EQ(ReadFileBytes(zDb), zFile) << "the commits went to the log only";
    }
    sLog.nFrame = kFrameHeader + size_t(GetParam());
    ASSERT_EQ((sLog.iEndA - kFramesStart) % sLog.nFrame, 0u);
    ASSERT_GT(sLog.iEndB, sLog.iEndA);

    int iCase = 0;
    for (const Damage &d : aDamage) {
        SCOPED_TRACE(d.zName);
        const std::string zCopy = sDir.Path("copy" + std::to_string(iCase++) + ".db");
        CraftedLog sCrafted = sLog;
        d.xCraft(sCrafted);
        WriteFileBytes(zCopy, zFile);
        WriteFileBytes(zCopy + "_kelto_wal", sCrafted.z);
        const TestState &sWant =
            d.eState == Recovered::Base ? sBase : (d.eState == Recovered::A ? sA : sB);
        TestState sMore = sWant;
        sMore["later"] = "a further commit";
        {
            TestDb db(zCopy);
            TestState s;
            ASSERT_EQ(db.Read(KeysOf(sB, sBase), &s), KELTO_OK) << db.Log();
            EXPECT_EQ(s, sWant);
            EXPECT_EQ(ReadFileBytes(zCopy), zFile) << "recovery writes nothing";
            ASSERT_EQ(db.Store("later", "a further commit"), KELTO_OK) << db.Log();
            ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
            // A crash now: the files as they are, opened by another handle.
            const std::string zAgain = zCopy + ".again";
            WriteFileBytes(zAgain, ReadFileBytes(zCopy));
            WriteFileBytes(zAgain + "_kelto_wal", ReadFileBytes(zCopy + "_kelto_wal"));
            TestDb again(zAgain);
            ASSERT_EQ(again.Read(KeysOf(sB, sMore), &s), KELTO_OK) << again.Log();
            EXPECT_EQ(s, sMore);
        }
        // The last close checkpointed everything and removed the log.
        EXPECT_FALSE(FileExists(zCopy + "_kelto_wal"));
        TestDb after(zCopy);
        TestState s;
        ASSERT_EQ(after.Read(KeysOf(sB, sMore), &s), KELTO_OK) << after.Log();
        EXPECT_EQ(s, sMore);
    }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, WalRecoveryTest, ::testing::Values(512, 4096, 65536));

} // namespace
