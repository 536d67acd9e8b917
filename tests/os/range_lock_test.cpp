// The range locks of the OS layer (xLockRange, file methods of version 3) between file objects
// of one process, which each own their locks: shared locks share, an exclusive lock excludes,
// an unlock frees the byte for the others, neighbouring bytes are independent, the lock levels
// are not touched, and the bytes far past the end lock without changing the file.
#include "tests/support/temp_dir.h"
#include "tests/support/vfs_test_file.h"
#include "os/vfs.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr kelto_int64 kFar = kelto_int64(1) << 62;
constexpr unsigned int kCreate = KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE;

// One step: which file asks (0 or 1) for what on which byte, and the answer.
struct Step {
    int iFile;
    kelto_int64 iOfst;
    int iOp;
    int rc;
};

struct Case {
    const char *zName;
    std::vector<Step> aStep;
};

const Case aCase[] = {
    {"shared locks share",
     {{0, kFar, KELTO_RANGE_SHARED, KELTO_OK}, {1, kFar, KELTO_RANGE_SHARED, KELTO_OK}}},
    {"an exclusive lock keeps a shared one out",
     {{0, kFar, KELTO_RANGE_EXCLUSIVE, KELTO_OK}, {1, kFar, KELTO_RANGE_SHARED, KELTO_BUSY}}},
    {"a shared lock keeps an exclusive one out",
     {{0, kFar, KELTO_RANGE_SHARED, KELTO_OK}, {1, kFar, KELTO_RANGE_EXCLUSIVE, KELTO_BUSY}}},
    {"an unlock lets the other in",
     {{0, kFar, KELTO_RANGE_EXCLUSIVE, KELTO_OK},
      {1, kFar, KELTO_RANGE_EXCLUSIVE, KELTO_BUSY},
      {0, kFar, KELTO_RANGE_UNLOCK, KELTO_OK},
      {1, kFar, KELTO_RANGE_EXCLUSIVE, KELTO_OK}}},
    {"neighbouring bytes are independent",
     {{0, kFar + 257, KELTO_RANGE_EXCLUSIVE, KELTO_OK},
      {1, kFar + 258, KELTO_RANGE_EXCLUSIVE, KELTO_OK},
      {1, kFar + 256, KELTO_RANGE_EXCLUSIVE, KELTO_OK},
      {1, kFar + 257, KELTO_RANGE_SHARED, KELTO_BUSY}}},
    {"a byte past 4 GiB is not its low word",
     {{0, kelto_int64(0x100000000ll) + 5, KELTO_RANGE_EXCLUSIVE, KELTO_OK},
      {1, 5 + 0x100000000ll * 3, KELTO_RANGE_EXCLUSIVE, KELTO_OK},
      {1, 0x100000000ll + 5, KELTO_RANGE_SHARED, KELTO_BUSY}}},
    {"bad arguments", {{0, -1, KELTO_RANGE_SHARED, KELTO_INVALID}, {0, kFar, 3, KELTO_INVALID}}},
};

TEST(RangeLockTest, FileObjectsOfOneProcessEachOwnTheirLocks) {
    TempDir sDir;
    const std::string zPath = sDir.Path("r.db");
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.zName);
        VfsTestFile a(keltoDefaultVfs()), b(keltoDefaultVfs());
        ASSERT_EQ(a.Open(zPath, kCreate), KELTO_OK);
        ASSERT_EQ(b.Open(zPath, kCreate), KELTO_OK);
        VfsTestFile *ap[2] = {&a, &b};
        ASSERT_GE(a.M()->iVersion, 3);
        ASSERT_NE(a.M()->xLockRange, nullptr);
        int iStep = 0;
        for (const Step &s : c.aStep) {
            EXPECT_EQ(ap[s.iFile]->M()->xLockRange(ap[s.iFile]->File(), s.iOfst, 1, s.iOp), s.rc)
                << "step " << iStep;
            iStep++;
        }
    }
}

TEST(RangeLockTest, RangeLocksLeaveTheLevelsAndTheDataAlone) {
    TempDir sDir;
    const std::string zPath = sDir.Path("r.db");
    WriteFileBytes(zPath, std::string(3000, 'd'));
    VfsTestFile a(keltoDefaultVfs()), b(keltoDefaultVfs());
    ASSERT_EQ(a.Open(zPath, kCreate), KELTO_OK);
    ASSERT_EQ(b.Open(zPath, kCreate), KELTO_OK);
    ASSERT_EQ(a.M()->xLockRange(a.File(), kFar, 8, KELTO_RANGE_EXCLUSIVE), KELTO_OK);
    // The other file takes every lock level, and reads and writes its data.
    ASSERT_EQ(b.M()->xLock(b.File(), KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    char aBuf[16] = {};
    ASSERT_EQ(b.M()->xRead(b.File(), aBuf, sizeof(aBuf), 100), KELTO_OK);
    EXPECT_EQ(std::string(aBuf, 2), "dd");
    ASSERT_EQ(b.M()->xWrite(b.File(), "xy", 2, 2000), KELTO_OK);
    ASSERT_EQ(b.M()->xUnlock(b.File(), KELTO_LOCK_NONE), KELTO_OK);
    kelto_int64 iSize = 0;
    ASSERT_EQ(a.M()->xFileSize(a.File(), &iSize), KELTO_OK);
    EXPECT_EQ(iSize, 3000);
    // Releasing the levels released no range lock.
    EXPECT_EQ(b.M()->xLockRange(b.File(), kFar + 3, 1, KELTO_RANGE_SHARED), KELTO_BUSY);
    ASSERT_EQ(a.M()->xLockRange(a.File(), kFar, 8, KELTO_RANGE_UNLOCK), KELTO_OK);
    EXPECT_EQ(b.M()->xLockRange(b.File(), kFar + 3, 1, KELTO_RANGE_SHARED), KELTO_OK);
    // Closing a file gives up its range locks.
    ASSERT_EQ(b.Close(), KELTO_OK);
    EXPECT_EQ(a.M()->xLockRange(a.File(), kFar + 3, 1, KELTO_RANGE_EXCLUSIVE), KELTO_OK);
}

} // namespace
