// Tests of the Windows OS layer through its tables: opening, reads and writes at 64-bit offsets,
// the lock levels on their byte ranges between file objects of one process and between
// processes, path tests and conversion, deletion, time, error text and file mapping.
#ifdef _WIN32

#include "os/win_vfs.h"
#include "tests/support/vfs_test_file.h"
#include "tests/support/win_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

namespace {

kelto_vfs *Vfs() {
    return &sWinvfs;
}

std::string ToUtf8(const std::wstring &w) {
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), 0);
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// A fresh directory below the temporary directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        WCHAR zTemp[MAX_PATH + 1];
        const DWORD nTemp = GetTempPathW(MAX_PATH + 1, zTemp);
        for (unsigned i = 0; nTemp > 0 && nTemp <= MAX_PATH && i < 1000; i++) {
            const std::wstring sDir = std::wstring(zTemp) + L"kelto_win_" +
                                      std::to_wstring(GetCurrentProcessId()) + L"_" +
                                      std::to_wstring(i);
            if (CreateDirectoryW(sDir.c_str(), nullptr)) {
                sDir_ = sDir;
                break;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS)
                break;
        }
    }
    ~ScratchDir() {
        if (sDir_.empty())
            return;
        std::error_code ec;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(sDir_, ec))
            SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(sDir_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool Ok() const { return !sDir_.empty(); }
    std::wstring WidePath(const std::wstring &sName) const { return sDir_ + L"\\" + sName; }
    // The UTF-8 path of a name (itself UTF-8) in the directory.
    std::string Path(const std::string &sName) const { return ToUtf8(sDir_) + "\\" + sName; }

  private:
    std::wstring sDir_;
};

// Writes a file of the given content directly through Win32.
bool MakeFile(const std::wstring &sPath, const std::string &sContent) {
    HANDLE h = CreateFileW(sPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    const bool bOk =
        sContent.empty() || (WriteFile(h, sContent.data(), DWORD(sContent.size()), &n, nullptr) &&
                             n == sContent.size());
    CloseHandle(h);
    return bOk;
}

bool Exists(const std::wstring &sPath) {
    return GetFileAttributesW(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file object of the layer: Open creates the file unless told otherwise, and W() shows the
// layer's own view of the object.
class WinFileObject : public VfsTestFile {
  public:
    WinFileObject() : VfsTestFile(Vfs()) {}

    int Open(const std::string &sPath,
             unsigned int iFlags = KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE) {
        return VfsTestFile::Open(sPath, iFlags);
    }
    WinFile *W() { return reinterpret_cast<WinFile *>(File()); }
    int Level() { return W()->iLock; }
};

// What others hold on the lock bytes of a file, seen through a Win32 handle of the test's own.
struct LockBytes {
    bool bPending;  // the pending byte is locked
    bool bReserved; // the reserved byte is locked
    int iShared;    // shared range: 0 free, 1 shared by readers, 2 locked exclusively

    bool operator==(const LockBytes &o) const {
        return bPending == o.bPending && bReserved == o.bReserved && iShared == o.iShared;
    }
};

std::ostream &operator<<(std::ostream &os, const LockBytes &s) {
    return os << "{pending " << s.bPending << ", reserved " << s.bReserved << ", shared "
              << s.iShared << "}";
}

// The lock bytes each level holds.
constexpr LockBytes kHeldAt[] = {
    {false, false, 0}, // none
    {false, false, 1}, // shared
    {false, true, 1},  // reserved
    {true, true, 1},   // pending
    {true, true, 2},   // exclusive
};

LockBytes Probe(const std::wstring &sPath) {
    LockBytes s = {true, true, 2};
    HANDLE h =
        CreateFileW(sPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return s;
    auto Lockable = [&](DWORD iFirst, DWORD nByte, bool bShared) {
        OVERLAPPED sOverlapped;
        memset(&sOverlapped, 0, sizeof(sOverlapped));
        sOverlapped.Offset = iFirst;
        const DWORD iFlags = LOCKFILE_FAIL_IMMEDIATELY | (bShared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
        if (!LockFileEx(h, iFlags, 0, nByte, 0, &sOverlapped))
            return false;
        UnlockFile(h, iFirst, 0, nByte, 0);
        return true;
    };
    s.bPending = !Lockable(kWinPendingByte, 1, false);
    s.bReserved = !Lockable(kWinReservedByte, 1, false);
    if (Lockable(kWinSharedFirst, kWinSharedSize, false))
        s.iShared = 0;
    else
        s.iShared = Lockable(kWinSharedFirst, kWinSharedSize, true) ? 1 : 2;
    CloseHandle(h);
    return s;
}

// A file object of the layer in a process of its own (tests/os/win_lock_peer.cpp), driven
// through its standard input and output.
class LockPeer {
  public:
    explicit LockPeer(const std::string &sPath) {
        bOk_ = child_.Start(KELTO_WIN_LOCK_PEER_PATH, {sPath}) && Reply() == KELTO_OK;
    }
    bool Ok() const { return bOk_; }
    int Lock(int iLevel) { return Ask("L " + std::to_string(iLevel)); }
    int Unlock(int iLevel) { return Ask("U " + std::to_string(iLevel)); }
    int CheckReserved() { return Ask("C"); }

  private:
    int Ask(const std::string &sRequest) {
        win_test::WriteAll(child_.In(), sRequest + "\n");
        return Reply();
    }
    // The next line of the peer's output as a number; a distinctive value when it has gone.
    int Reply() {
        std::string sLine;
        char c = 0;
        DWORD n = 0;
        while (ReadFile(child_.Out(), &c, 1, &n, nullptr) && n == 1) {
            if (c == '\n')
                return atoi(sLine.c_str());
            sLine += c;
        }
        return 99999;
    }

    win_test::ChildProcess child_;
    bool bOk_ = false;
};

class WinVfs : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
    ScratchDir dir_;
};

TEST(WinVfsTable, SlotsAndDefault) {
    EXPECT_EQ(keltoDefaultVfs(), &sWinvfs);
    EXPECT_STREQ(sWinvfs.zName, "Windows");
    EXPECT_GE(size_t(sWinvfs.szOsFile), sizeof(WinFile));
    if (sizeof(void *) == 4) {
        EXPECT_EQ(sWinvfs.szOsFile, 28);
    }
    EXPECT_EQ(sWinvfs.mxPathname, 260);
    ExpectVfsSlots(sWinvfs);
}

TEST_F(WinVfs, OpenMissingFileWithoutCreateKeepsTheError) {
    WinFileObject f;
    EXPECT_EQ(f.Open(dir_.Path("missing.db"), KELTO_OPEN_READWRITE), KELTO_IOERR);
    EXPECT_EQ(f.W()->h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(f.W()->iLastErrno, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(Exists(dir_.WidePath(L"missing.db")));

    // With the create flag the file appears, empty, and the object is ready.
    ASSERT_EQ(f.Open(dir_.Path("missing.db")), KELTO_OK);
    EXPECT_TRUE(Exists(dir_.WidePath(L"missing.db")));
    EXPECT_EQ(f.M(), f.W()->pMethods);
    EXPECT_EQ(f.W()->pVfs, Vfs());
    EXPECT_EQ(f.Level(), KELTO_LOCK_NONE);
    EXPECT_EQ(f.W()->iLastErrno, 0u);
    EXPECT_EQ(f.Size(), 0);
    const int nSector = f.M()->xSectorSize(f.File());
    EXPECT_GE(nSector, 512);
    EXPECT_EQ(nSector & (nSector - 1), 0);
    EXPECT_EQ(f.Close(), KELTO_OK);
}

TEST_F(WinVfs, ReadsAndWritesAtSixtyFourBitOffsets) {
    WinFileObject f;
    ASSERT_EQ(f.Open(dir_.Path("big.db")), KELTO_OK);
    const kelto_int64 iFar = 0x100000010LL; // beyond 4 GiB: the high part of the offset counts
    ASSERT_EQ(f.Write("abcd", iFar), KELTO_OK);
    ASSERT_EQ(f.Write("xy", 0), KELTO_OK);
    EXPECT_EQ(f.Size(), iFar + 4);
    char a[4] = {};
    ASSERT_EQ(f.Read(a, 4, iFar), KELTO_OK);
    EXPECT_EQ(std::string(a, 4), "abcd");
    ASSERT_EQ(f.Read(a, 2, 0), KELTO_OK);
    EXPECT_EQ(std::string(a, 2), "xy");
    EXPECT_EQ(f.M()->xSync(f.File()), KELTO_OK);

    // A read across the end delivers what is there and zeros for the rest.
    memset(a, 'Z', sizeof(a));
    EXPECT_EQ(f.Read(a, 4, iFar + 2), KELTO_IOERR);
    EXPECT_EQ(std::string(a, 4), std::string("cd\0\0", 4));
    memset(a, 'Z', sizeof(a));
    EXPECT_EQ(f.Read(a, 4, iFar + 100), KELTO_IOERR);
    EXPECT_EQ(std::string(a, 4), std::string(4, '\0'));

    // Truncation ends the file exactly at the new size.
    EXPECT_EQ(f.M()->xTruncate(f.File(), 3), KELTO_OK);
    EXPECT_EQ(f.Size(), 3);
    EXPECT_EQ(f.Read(a, 0, 0), KELTO_OK);

    // Nothing to write succeeds; a negative offset is refused.
    EXPECT_EQ(f.Write("", 10), KELTO_OK);
    EXPECT_EQ(f.Write("q", -1), KELTO_IOERR);
    EXPECT_EQ(f.Size(), 3);
}

TEST_F(WinVfs, ReadOnlyOpenRefusesWrites) {
    ASSERT_TRUE(MakeFile(dir_.WidePath(L"ro.db"), "hello"));
    WinFileObject f;
    ASSERT_EQ(f.Open(dir_.Path("ro.db"), 0), KELTO_OK);
    char a[5];
    ASSERT_EQ(f.Read(a, 5, 0), KELTO_OK);
    EXPECT_EQ(std::string(a, 5), "hello");
    EXPECT_EQ(f.Write("x", 0), KELTO_IOERR);
    EXPECT_EQ(f.W()->iLastErrno, DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(WinVfs, AccessCountsAnEmptyFileAsAbsent) {
    ASSERT_TRUE(MakeFile(dir_.WidePath(L"empty"), ""));
    ASSERT_TRUE(MakeFile(dir_.WidePath(L"full"), "x"));
    ASSERT_TRUE(MakeFile(dir_.WidePath(L"readonly"), "x"));
    ASSERT_TRUE(SetFileAttributesW(dir_.WidePath(L"readonly").c_str(), FILE_ATTRIBUTE_READONLY));
    struct Case {
        const char *zName;
        int iExists;   // answer of test 0
        int iWritable; // answer of test 1
    };
    const Case aCase[] = {
        {"missing", 0, 0}, {"empty", 0, 1}, {"full", 1, 1}, {"readonly", 1, 0}, {"no-dir\\x", 0, 0},
    };
    for (const Case &c : aCase) {
        for (int iTest : {0, 1}) {
            int iOut = -1;
            EXPECT_EQ(Vfs()->xAccess(Vfs(), dir_.Path(c.zName).c_str(), iTest, &iOut), KELTO_OK);
            EXPECT_EQ(iOut, iTest == 0 ? c.iExists : c.iWritable) << c.zName << " test " << iTest;
        }
    }
}

TEST_F(WinVfs, DeleteSucceedsWhenTheFileIsGone) {
    ASSERT_TRUE(MakeFile(dir_.WidePath(L"doomed"), "x"));
    EXPECT_EQ(Vfs()->xDelete(Vfs(), dir_.Path("doomed").c_str(), 0), KELTO_OK);
    EXPECT_FALSE(Exists(dir_.WidePath(L"doomed")));
    // Deleting what never existed succeeds too.
    EXPECT_EQ(Vfs()->xDelete(Vfs(), dir_.Path("doomed").c_str(), 0), KELTO_OK);
    EXPECT_EQ(Vfs()->xDelete(Vfs(), dir_.Path("no-dir\\x").c_str(), 0), KELTO_OK);

    // A file another handle keeps open (without delete sharing) stays after every retry.
    WinFileObject f;
    ASSERT_EQ(f.Open(dir_.Path("held")), KELTO_OK);
    EXPECT_EQ(Vfs()->xDelete(Vfs(), dir_.Path("held").c_str(), 0), KELTO_IOERR);
    EXPECT_TRUE(Exists(dir_.WidePath(L"held")));
    ASSERT_EQ(f.Close(), KELTO_OK);
    EXPECT_EQ(Vfs()->xDelete(Vfs(), dir_.Path("held").c_str(), 0), KELTO_OK);
    EXPECT_FALSE(Exists(dir_.WidePath(L"held")));
}

TEST_F(WinVfs, PathsAreUtf8) {
    // "été.db" in UTF-8 names the same file as its UTF-16 form.
    const std::string sName = "\xC3\xA9t\xC3\xA9.db";
    WinFileObject f;
    ASSERT_EQ(f.Open(dir_.Path(sName)), KELTO_OK);
    EXPECT_TRUE(Exists(dir_.WidePath(L"\u00e9t\u00e9.db")));
    ASSERT_EQ(f.Write("data", 0), KELTO_OK);
    ASSERT_EQ(f.Close(), KELTO_OK);
    int iOut = -1;
    EXPECT_EQ(Vfs()->xAccess(Vfs(), dir_.Path(sName).c_str(), 0, &iOut), KELTO_OK);
    EXPECT_EQ(iOut, 1);

    char zOut[260];
    ASSERT_EQ(Vfs()->xFullPathname(Vfs(), dir_.Path(sName).c_str(), sizeof(zOut), zOut), KELTO_OK);
    EXPECT_EQ(std::string(zOut), dir_.Path(sName));

    // Bytes that are not UTF-8 name no file at all.
    const char *zBad = "\xFF\xFE.db";
    EXPECT_EQ(f.Open(zBad), KELTO_NOMEM);
    EXPECT_EQ(Vfs()->xAccess(Vfs(), zBad, 0, &iOut), KELTO_NOMEM);
    EXPECT_EQ(Vfs()->xDelete(Vfs(), zBad, 0), KELTO_NOMEM);
    EXPECT_EQ(Vfs()->xFullPathname(Vfs(), zBad, sizeof(zOut), zOut), KELTO_NOMEM);
}

TEST_F(WinVfs, FullPathnameIsAbsoluteAndNeverCut) {
    char zOut[300];
    WCHAR zCwd[MAX_PATH + 1];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, zCwd), 0u);
    std::string sCwd = ToUtf8(zCwd);
    if (sCwd.back() != '\\')
        sCwd += '\\';
    ASSERT_EQ(Vfs()->xFullPathname(Vfs(), "rel.db", sizeof(zOut), zOut), KELTO_OK);
    EXPECT_EQ(std::string(zOut), sCwd + "rel.db");

    // 259 bytes fit; one more would have to be cut, which would name another file.
    std::string sPath = dir_.Path("");
    ASSERT_LT(sPath.size(), 200u);
    const std::string sFits = sPath + std::string(259 - sPath.size(), 'a');
    ASSERT_EQ(Vfs()->xFullPathname(Vfs(), sFits.c_str(), sizeof(zOut), zOut), KELTO_OK);
    EXPECT_EQ(std::string(zOut), sFits);
    const std::string sLong = sFits + "a";
    EXPECT_EQ(Vfs()->xFullPathname(Vfs(), sLong.c_str(), sizeof(zOut), zOut), KELTO_NOMEM);

    // A smaller output buffer than the layer's maximum is never overrun.
    memset(zOut, 'Q', sizeof(zOut));
    EXPECT_EQ(Vfs()->xFullPathname(Vfs(), sFits.c_str(), 16, zOut), KELTO_NOMEM);
    EXPECT_EQ(std::string(zOut + 16, 8), std::string(8, 'Q'));
}

// ------------------------------------------------------------------- locks

// Another handle's look at the reserved byte (a shared lock of it for a moment) is no writer:
// were it taken for one, a reader could take a crashed writer's journal for a live writer's
// and read the half-written file. A writer's exclusive hold is one.
TEST_F(WinVfs, ReservedCheckSeesWritersNotOtherChecks) {
    const std::string sPath = dir_.Path("probe.db");
    const std::wstring sWide = dir_.WidePath(L"probe.db");
    WinFileObject a;
    ASSERT_EQ(a.Open(sPath), KELTO_OK);
    HANDLE h =
        CreateFileW(sWide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const struct {
        const char *zHolder;
        DWORD iFlags;
        int bWriter;
    } aCase[] = {
        {"another check", 0, 0},
        {"a writer", LOCKFILE_EXCLUSIVE_LOCK, 1},
    };
    ASSERT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    for (const auto &c : aCase) {
        SCOPED_TRACE(c.zHolder);
        OVERLAPPED sOverlapped;
        memset(&sOverlapped, 0, sizeof(sOverlapped));
        sOverlapped.Offset = kWinReservedByte;
        ASSERT_TRUE(LockFileEx(h, c.iFlags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &sOverlapped));
        EXPECT_EQ(a.CheckReserved(), c.bWriter);
        UnlockFile(h, kWinReservedByte, 0, 1, 0);
    }
    EXPECT_EQ(a.CheckReserved(), 0);
    ASSERT_EQ(a.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    CloseHandle(h);
}

TEST_F(WinVfs, LockLevelsBetweenFileObjectsOfOneProcess) {
    const std::string sPath = dir_.Path("locks.db");
    const std::wstring sWide = dir_.WidePath(L"locks.db");
    WinFileObject a, b, c;
    ASSERT_EQ(a.Open(sPath), KELTO_OK);
    ASSERT_EQ(b.Open(sPath), KELTO_OK);
    ASSERT_EQ(c.Open(sPath), KELTO_OK);

    ASSERT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(b.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_SHARED]);
    EXPECT_EQ(b.CheckReserved(), 0);

    // One writer: a second reserved request fails and keeps its shared lock.
    ASSERT_EQ(a.Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_RESERVED]);
    EXPECT_EQ(a.CheckReserved(), 1);
    EXPECT_EQ(b.CheckReserved(), 1);
    EXPECT_EQ(b.Lock(KELTO_LOCK_RESERVED), KELTO_BUSY);
    EXPECT_EQ(b.Level(), KELTO_LOCK_SHARED);
    EXPECT_NE(b.W()->iLastErrno, 0u);

    // Exclusive with a reader present stops at pending, which keeps new readers out.
    EXPECT_EQ(a.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    EXPECT_EQ(a.Level(), KELTO_LOCK_PENDING);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_PENDING]);
    EXPECT_EQ(c.Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
    EXPECT_EQ(c.Level(), KELTO_LOCK_NONE);

    // Once the reader leaves the writer gets in.
    ASSERT_EQ(b.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(b.Level(), KELTO_LOCK_NONE);
    ASSERT_EQ(a.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    EXPECT_EQ(a.Level(), KELTO_LOCK_EXCLUSIVE);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_EXCLUSIVE]);
    EXPECT_EQ(c.Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
    EXPECT_EQ(c.Level(), KELTO_LOCK_NONE);

    // Back to shared: readers are welcome again, the writer's bytes are free.
    ASSERT_EQ(a.Unlock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Level(), KELTO_LOCK_SHARED);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_SHARED]);
    ASSERT_EQ(c.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(c.CheckReserved(), 0);
    ASSERT_EQ(a.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    ASSERT_EQ(c.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_NONE]);

    // A writer left at pending gives up: back to shared keeps its read lock, none drops it.
    ASSERT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(b.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    ASSERT_EQ(a.Unlock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Level(), KELTO_LOCK_SHARED);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_SHARED]);
    ASSERT_EQ(b.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_SHARED]); // a still reads
    ASSERT_EQ(b.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    ASSERT_EQ(a.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(a.Level(), KELTO_LOCK_NONE);
    ASSERT_EQ(b.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_NONE]);
}

TEST_F(WinVfs, LockRequestsPassThroughEveryLevel) {
    const std::wstring sWide = dir_.WidePath(L"levels.db");
    WinFileObject a;
    ASSERT_EQ(a.Open(dir_.Path("levels.db")), KELTO_OK);
    // Straight from none (through shared) to exclusive, as a hot journal's playback asks: the
    // bytes of exclusive without the reserved byte, so that nobody takes the journal for a live
    // writer's.
    ASSERT_EQ(a.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    EXPECT_EQ(Probe(sWide), (LockBytes{true, false, 2}));
    // A lower or equal request changes nothing.
    EXPECT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Level(), KELTO_LOCK_EXCLUSIVE);
    ASSERT_EQ(a.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_NONE]);
    // Pending is never asked for; unlocking goes to reserved (a writer back from a refused
    // exclusive request), shared or none only.
    EXPECT_EQ(a.Lock(KELTO_LOCK_PENDING), KELTO_INVALID);
    ASSERT_EQ(a.Lock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_RESERVED]);
    EXPECT_EQ(a.Unlock(KELTO_LOCK_PENDING), KELTO_INVALID);
    ASSERT_EQ(a.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    ASSERT_EQ(a.Unlock(KELTO_LOCK_RESERVED), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_RESERVED]);
    // Unlocking to a level at or above the one held changes nothing.
    ASSERT_EQ(a.Unlock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Unlock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_SHARED]);
    ASSERT_EQ(a.Unlock(KELTO_LOCK_NONE), KELTO_OK);
    EXPECT_EQ(a.Unlock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Level(), KELTO_LOCK_NONE);
    EXPECT_EQ(Probe(sWide), kHeldAt[KELTO_LOCK_NONE]);
}

TEST_F(WinVfs, LockLevelsBetweenProcesses) {
    const std::string sPath = dir_.Path("shared.db");
    WinFileObject a, b;
    ASSERT_EQ(a.Open(sPath), KELTO_OK);
    ASSERT_EQ(b.Open(sPath), KELTO_OK);
    {
        LockPeer peer(sPath);
        ASSERT_TRUE(peer.Ok());

        // The other process writes: no reader gets in, and it is seen as reserved.
        ASSERT_EQ(peer.Lock(KELTO_LOCK_SHARED), KELTO_OK);
        ASSERT_EQ(peer.Lock(KELTO_LOCK_RESERVED), KELTO_OK);
        ASSERT_EQ(peer.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
        EXPECT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
        EXPECT_EQ(a.Level(), KELTO_LOCK_NONE);
        EXPECT_EQ(a.CheckReserved(), 1);
        ASSERT_EQ(peer.Unlock(KELTO_LOCK_SHARED), KELTO_OK);
        EXPECT_EQ(a.CheckReserved(), 0);

        // We read; the other process's exclusive request stops at pending and holds new
        // readers off until it gives up.
        ASSERT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_OK);
        ASSERT_EQ(peer.Lock(KELTO_LOCK_RESERVED), KELTO_OK);
        EXPECT_EQ(a.CheckReserved(), 1);
        EXPECT_EQ(a.Lock(KELTO_LOCK_RESERVED), KELTO_BUSY);
        EXPECT_EQ(peer.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
        EXPECT_EQ(b.Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
        ASSERT_EQ(a.Unlock(KELTO_LOCK_NONE), KELTO_OK);
        ASSERT_EQ(peer.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
        ASSERT_EQ(peer.Unlock(KELTO_LOCK_NONE), KELTO_OK);
        ASSERT_EQ(b.Lock(KELTO_LOCK_SHARED), KELTO_OK);
        EXPECT_EQ(peer.CheckReserved(), 0);
        EXPECT_EQ(peer.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
        ASSERT_EQ(b.Unlock(KELTO_LOCK_NONE), KELTO_OK);

        // The peer ends holding exclusive, without unlocking.
        ASSERT_EQ(peer.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
        EXPECT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_BUSY);
    }
    // Its locks went with its handle.
    EXPECT_EQ(a.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(a.Lock(KELTO_LOCK_EXCLUSIVE), KELTO_OK);
}

// ------------------------------------------------------------------- process services

TEST(WinVfsServices, CurrentTimeIsUtc) {
    SYSTEMTIME sBefore, sAfter;
    GetSystemTime(&sBefore);
    OvTime t;
    memset(&t, 0x5A, sizeof(t));
    ASSERT_EQ(Vfs()->xCurrentTime(Vfs(), &t), KELTO_OK);
    GetSystemTime(&sAfter);
    // Unless a second boundary passed between the calls, every field matches.
    if (sBefore.wSecond == sAfter.wSecond && sBefore.wMinute == sAfter.wMinute) {
        EXPECT_EQ(t.tm_sec, sBefore.wSecond);
        EXPECT_EQ(t.tm_min, sBefore.wMinute);
        EXPECT_EQ(t.tm_hour, sBefore.wHour);
        EXPECT_EQ(t.tm_mday, sBefore.wDay);
        EXPECT_EQ(t.tm_mon, sBefore.wMonth - 1);
        EXPECT_EQ(t.tm_year, sBefore.wYear);
        EXPECT_EQ(t.tm_wday, sBefore.wDayOfWeek);
    }
    EXPECT_EQ(t.tm_yday, 0);
    EXPECT_EQ(t.tm_isdst, -1);
    EXPECT_EQ(t.tm_reserved1, 0);
    EXPECT_EQ(t.tm_reserved2, 0);
}

TEST(WinVfsServices, SleepRoundsUpToWholeMilliseconds) {
    EXPECT_EQ(Vfs()->xSleep(Vfs(), 0), 0);
    EXPECT_EQ(Vfs()->xSleep(Vfs(), 1), 1000);
    EXPECT_EQ(Vfs()->xSleep(Vfs(), 1000), 1000);
    EXPECT_EQ(Vfs()->xSleep(Vfs(), 1001), 2000);
}

TEST(WinVfsServices, LastErrorText) {
    char zBuf[256];
    SetLastError(ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Vfs()->xGetLastError(Vfs(), sizeof(zBuf), zBuf), KELTO_OK);
    const std::string sText = zBuf;
    EXPECT_FALSE(sText.empty());
    EXPECT_NE(sText, "OS Error");
    // A small buffer gets the start of the text, NUL-terminated.
    char zSmall[6];
    SetLastError(ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Vfs()->xGetLastError(Vfs(), sizeof(zSmall), zSmall), KELTO_OK);
    EXPECT_EQ(std::string(zSmall), sText.substr(0, 5));
    // An error the system has no text for.
    SetLastError(0x20001234);
    ASSERT_EQ(Vfs()->xGetLastError(Vfs(), sizeof(zBuf), zBuf), KELTO_OK);
    EXPECT_STREQ(zBuf, "OS Error");
}

TEST_F(WinVfs, MapsAWholeFileReadOnly) {
    std::string sContent(3000, 0);
    for (size_t i = 0; i < sContent.size(); i++)
        sContent[i] = char(i * 7);
    ASSERT_TRUE(MakeFile(dir_.WidePath(L"mapped"), sContent));
    void *pMap = nullptr;
    kelto_int64 nSize = -1;
    ASSERT_EQ(Vfs()->xMmap(dir_.Path("mapped").c_str(), &pMap, &nSize), KELTO_OK);
    ASSERT_NE(pMap, nullptr);
    ASSERT_EQ(nSize, kelto_int64(sContent.size()));
    EXPECT_EQ(memcmp(pMap, sContent.data(), sContent.size()), 0);
    Vfs()->xUnmap(pMap, nSize);
    EXPECT_EQ(Vfs()->xMmap(dir_.Path("missing").c_str(), &pMap, &nSize), KELTO_NOMEM);
}

// The bytes of a wide text in a code page, or "" when it has no exact form there.
std::string InCodePage(const wchar_t *zWide, UINT iCodePage) {
    BOOL bDefaultUsed = FALSE;
    char aOut[16] = {};
    const int n =
        WideCharToMultiByte(iCodePage, 0, zWide, -1, aOut, sizeof(aOut), nullptr, &bDefaultUsed);
    return (n > 1 && !bDefaultUsed) ? std::string(aOut) : std::string();
}

TEST(WinVfsServices, MbcsToUtf8FollowsTheFileApiCodePage) {
    char *z = kelto_win32_mbcs_to_utf8("plain text");
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z, "plain text");
    HeapFree(GetProcessHeap(), 0, z);
    EXPECT_EQ(kelto_win32_mbcs_to_utf8(nullptr), nullptr);

    // "é" in the code page the file functions use comes back as its UTF-8 form.
    for (bool bAnsi : {true, false}) {
        if (bAnsi)
            SetFileApisToANSI();
        else
            SetFileApisToOEM();
        const std::string sNative = InCodePage(L"\u00e9", bAnsi ? CP_ACP : CP_OEMCP);
        if (sNative.empty())
            continue;
        z = kelto_win32_mbcs_to_utf8(("caf" + sNative).c_str());
        ASSERT_NE(z, nullptr);
        EXPECT_STREQ(z, "caf\xC3\xA9") << (bAnsi ? "ANSI" : "OEM");
        HeapFree(GetProcessHeap(), 0, z);
    }
    SetFileApisToANSI();
}

} // namespace

#endif
