// Byte-range locks of the Unix OS layer between holders of one database file: file objects of
// one process, and file objects in separate processes (forked, driven through pipes).
#ifndef _WIN32

#include "tests/support/unix_test_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using unix_test::HeldOn;
using unix_test::kPendingByte;
using unix_test::kReservedByte;
using unix_test::kSharedFirst;
using unix_test::kSharedSize;
using unix_test::TempDir;
using unix_test::VfsFile;

// One opener of the database file, whichever process it lives in.
class Holder {
  public:
    virtual ~Holder() = default;
    virtual int Lock(int iLevel) = 0;
    virtual int Unlock(int iLevel) = 0;
    virtual int CheckReserved() = 0; // 0 or 1, or a result code
};

// A file object of this process.
class LocalHolder : public Holder {
  public:
    LocalHolder(const std::string &sPath, int *pRc) {
        *pRc = file_.Open(sPath, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE);
    }
    int Lock(int iLevel) override { return file_.Lock(iLevel); }
    int Unlock(int iLevel) override { return file_.Unlock(iLevel); }
    int CheckReserved() override { return file_.CheckReserved(); }

  private:
    VfsFile file_;
};

// A file object in a child process of its own. The child opens the file after the fork (so
// that it shares no open file description with us) and then answers requests read from a pipe,
// one result code each, until the pipe closes.
class ProcessHolder : public Holder {
  public:
    ProcessHolder(const std::string &sPath, int *pRc) {
        *pRc = KELTO_IOERR;
        int aReq[2], aRes[2];
        if (pipe(aReq) != 0)
            return;
        if (pipe(aRes) != 0) {
            close(aReq[0]);
            close(aReq[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Keep only the two pipe ends (as 0 and 1) and stderr: descriptors inherited from
            // the test must not keep any of its open file descriptions alive.
            dup2(aReq[0], 0);
            dup2(aRes[1], 1);
            close_range(3, ~0u, 0);
            Serve(sPath);
        }
        close(aReq[0]);
        close(aRes[1]);
        fdReq_ = aReq[1];
        fdRes_ = aRes[0];
        if (pid_ < 0)
            return;
        *pRc = Ask(kOpen, 0);
    }
    ~ProcessHolder() override {
        if (fdReq_ >= 0)
            close(fdReq_); // the child sees the end of its requests and leaves
        if (fdRes_ >= 0)
            close(fdRes_);
        if (pid_ > 0) {
            int iStatus = 0;
            waitpid(pid_, &iStatus, 0);
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
        }
    }
    int Lock(int iLevel) override { return Ask(kLock, iLevel); }
    int Unlock(int iLevel) override { return Ask(kUnlock, iLevel); }
    int CheckReserved() override { return Ask(kCheckReserved, 0); }

  private:
    enum Op : int { kOpen, kLock, kUnlock, kCheckReserved };
    struct Request {
        int op;
        int arg;
    };

    int Ask(Op op, int arg) {
        const Request sReq = {op, arg};
        int iResult = KELTO_IOERR;
        if (write(fdReq_, &sReq, sizeof(sReq)) != ssize_t(sizeof(sReq)) ||
            read(fdRes_, &iResult, sizeof(iResult)) != ssize_t(sizeof(iResult)))
            return KELTO_IOERR;
        return iResult;
    }

    [[noreturn]] static void Serve(const std::string &sPath) {
        VfsFile file;
        Request sReq;
        while (read(0, &sReq, sizeof(sReq)) == ssize_t(sizeof(sReq))) {
            int iResult = KELTO_IOERR;
            switch (sReq.op) {
            case kOpen: iResult = file.Open(sPath, KELTO_OPEN_READWRITE); break;
            case kLock: iResult = file.Lock(sReq.arg); break;
            case kUnlock: iResult = file.Unlock(sReq.arg); break;
            case kCheckReserved: iResult = file.CheckReserved(); break;
            default: break;
            }
            if (write(1, &iResult, sizeof(iResult)) != ssize_t(sizeof(iResult)))
                break;
        }
        (void)file.Close();
        _exit(0);
    }

    pid_t pid_ = -1;
    int fdReq_ = -1;
    int fdRes_ = -1;
};

enum class Placement { kOneProcess, kSeparateProcesses };

// Every scenario runs twice: the holders are file objects of this process, or each lives in a
// process of its own. The exclusion must be the same.
class UnixLockTest : public ::testing::TestWithParam<Placement> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Ok());
        sPath_ = dir_.Path("locks.db");
        VfsFile file;
        ASSERT_EQ(file.Open(sPath_, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE), KELTO_OK);
        ASSERT_EQ(file.Write("data", 0), KELTO_OK);
    }

    std::unique_ptr<Holder> NewHolder() {
        int rc = KELTO_IOERR;
        std::unique_ptr<Holder> p;
        if (GetParam() == Placement::kOneProcess)
            p = std::make_unique<LocalHolder>(sPath_, &rc);
        else
            p = std::make_unique<ProcessHolder>(sPath_, &rc);
        EXPECT_EQ(rc, KELTO_OK);
        return p;
    }

    // The locks others hold on the three ranges, as F_RDLCK/F_WRLCK/F_UNLCK.
    int Pending() const { return HeldOn(sPath_, kPendingByte, 1); }
    int Reserved() const { return HeldOn(sPath_, kReservedByte, 1); }
    int Shared() const { return HeldOn(sPath_, kSharedFirst, kSharedSize); }
    int Anything() const { return HeldOn(sPath_, kPendingByte, 512); }

    TempDir dir_;
    std::string sPath_;
};

TEST_P(UnixLockTest, LevelsSitOnTheirByteRanges) {
    auto pA = NewHolder();
    EXPECT_EQ(Anything(), F_UNLCK);
    ASSERT_EQ(pA->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(Shared(), F_RDLCK);
    EXPECT_EQ(Pending(), F_UNLCK); // only held while the shared lock is being taken
    EXPECT_EQ(Reserved(), F_UNLCK);
    ASSERT_EQ(pA->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(Reserved(), F_WRLCK);
    EXPECT_EQ(Shared(), F_RDLCK);
    ASSERT_EQ(pA->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    EXPECT_EQ(Pending(), F_WRLCK);
    EXPECT_EQ(Reserved(), F_WRLCK);
    EXPECT_EQ(Shared(), F_WRLCK);
    // Nothing outside the 512 lock bytes.
    EXPECT_EQ(HeldOn(sPath_, 0, kPendingByte), F_UNLCK);
    EXPECT_EQ(HeldOn(sPath_, kPendingByte + 512, 0), F_UNLCK);
    // Asking for a level already held (or a lower one) changes nothing.
    EXPECT_EQ(pA->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(Shared(), F_WRLCK);
    ASSERT_EQ(pA->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(Anything(), F_UNLCK);
}

TEST_P(UnixLockTest, ReaderMakesExclusiveBusyAndLeavesItPending) {
    auto pReader = NewHolder();
    auto pWriter = NewHolder();
    auto pLate = NewHolder();
    ASSERT_EQ(pReader->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(pWriter->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    // Left at pending: the pending byte is held and the shared range is still only read-locked.
    EXPECT_EQ(Pending(), F_WRLCK);
    EXPECT_EQ(Shared(), F_RDLCK);
    // Pending keeps new readers out, and the reader that is in sees a writer.
    EXPECT_EQ(pLate->Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
    EXPECT_EQ(pReader->CheckReserved(), 1);
    // A reader cannot become a second writer.
    EXPECT_EQ(pReader->Lock(KELTO_LOCK_RESERVED), KELTO_BUSY);

    // Once the reader leaves, the writer gets exclusive, and the late reader is still refused.
    ASSERT_EQ(pReader->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(pWriter->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    EXPECT_EQ(pLate->Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
    EXPECT_EQ(pReader->Lock(KELTO_LOCK_SHARED), KELTO_BUSY);

    ASSERT_EQ(pWriter->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(pLate->Lock(KELTO_LOCK_SHARED), KELTO_OK);
}

TEST_P(UnixLockTest, RefusedReaderKeepsNoLock) {
    auto pWriter = NewHolder();
    auto pReader = NewHolder();
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    EXPECT_EQ(pReader->Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
    EXPECT_EQ(pReader->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    ASSERT_EQ(pWriter->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    // The refused reader holds nothing: the region is free and a writer gets exclusive at once.
    EXPECT_EQ(Anything(), F_UNLCK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(pWriter->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
}

TEST_P(UnixLockTest, ReservedExcludesASecondWriterButNotReaders) {
    auto pA = NewHolder();
    auto pB = NewHolder();
    EXPECT_EQ(pA->CheckReserved(), 0);
    ASSERT_EQ(pA->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pA->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(pA->CheckReserved(), 1); // its own reserved lock counts
    EXPECT_EQ(pB->CheckReserved(), 1);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_RESERVED), KELTO_BUSY);
    // B stays a reader: A cannot get past pending while B reads.
    EXPECT_EQ(pA->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    ASSERT_EQ(pA->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(pB->CheckReserved(), 0);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    EXPECT_EQ(pA->CheckReserved(), 1);
}

TEST_P(UnixLockTest, ExclusiveBackToSharedKeepsTheReadLockOnly) {
    auto pA = NewHolder();
    auto pB = NewHolder();
    ASSERT_EQ(pA->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pA->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    ASSERT_EQ(pA->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    ASSERT_EQ(pA->Unlock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(Shared(), F_RDLCK);
    EXPECT_EQ(Pending(), F_UNLCK);
    EXPECT_EQ(Reserved(), F_UNLCK);
    EXPECT_EQ(pB->CheckReserved(), 0);
    // Others may read and reserve again, but A's shared lock keeps them from exclusive.
    EXPECT_EQ(pB->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    // Once A lets go entirely, B's pending request completes.
    ASSERT_EQ(pA->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    // Unlocking twice, or to a level above the one held, is harmless.
    EXPECT_EQ(pA->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(pA->Unlock(KELTO_LOCK_SHARED), KELTO_OK);
}

TEST_P(UnixLockTest, PendingBackToSharedOrNone) {
    auto pReader = NewHolder();
    auto pWriter = NewHolder();
    ASSERT_EQ(pReader->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_RESERVED), KELTO_OK); // climbs through shared
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    // Giving up the write: back to a plain reader, pending and reserved released.
    ASSERT_EQ(pWriter->Unlock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(Pending(), F_UNLCK);
    EXPECT_EQ(Reserved(), F_UNLCK);
    EXPECT_EQ(Shared(), F_RDLCK);
    auto pLate = NewHolder();
    EXPECT_EQ(pLate->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(pWriter->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    ASSERT_EQ(pWriter->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    ASSERT_EQ(pReader->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    ASSERT_EQ(pLate->Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(Anything(), F_UNLCK);
}

// POSIX process-owned locks would fail here: closing any descriptor of a file drops all the
// process's locks on it. Open-file-description locks stay with their own file object.
TEST_P(UnixLockTest, ClosingAnotherFileObjectKeepsTheLocks) {
    VfsFile holder;
    ASSERT_EQ(holder.Open(sPath_, KELTO_OPEN_READWRITE), KELTO_OK);
    ASSERT_EQ(holder.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(holder.Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    {
        VfsFile other;
        ASSERT_EQ(other.Open(sPath_, KELTO_OPEN_READWRITE), KELTO_OK);
        ASSERT_EQ(other.Lock(KELTO_LOCK_SHARED), KELTO_OK);
        EXPECT_EQ(other.Close(), KELTO_OK);
        VfsFile idle;
        ASSERT_EQ(idle.Open(sPath_, 0), KELTO_OK);
        EXPECT_EQ(idle.Close(), KELTO_OK);
    }
    EXPECT_EQ(Reserved(), F_WRLCK);
    EXPECT_EQ(Shared(), F_RDLCK);
    auto pWriter = NewHolder();
    EXPECT_EQ(pWriter->CheckReserved(), 1);
    EXPECT_EQ(pWriter->Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(pWriter->Lock(KELTO_LOCK_RESERVED), KELTO_BUSY);
    ASSERT_EQ(holder.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(pWriter->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
}

// Closing a file object without unlocking lets the system drop its locks.
TEST_P(UnixLockTest, CloseReleasesWhatWasLeft) {
    auto pB = NewHolder();
    {
        VfsFile writer;
        ASSERT_EQ(writer.Open(sPath_, KELTO_OPEN_READWRITE), KELTO_OK);
        ASSERT_EQ(writer.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
        EXPECT_EQ(pB->Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
    }
    EXPECT_EQ(Anything(), F_UNLCK);
    EXPECT_EQ(pB->Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
}

INSTANTIATE_TEST_SUITE_P(Holders, UnixLockTest,
                         ::testing::Values(Placement::kOneProcess, Placement::kSeparateProcesses),
                         [](const ::testing::TestParamInfo<Placement> &info) {
                             return info.param == Placement::kOneProcess
                                        ? std::string("OneProcess")
                                        : std::string("SeparateProcesses");
                         });

} // namespace

#endif
