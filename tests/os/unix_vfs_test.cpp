// The Unix OS layer against its contract: the tables, open flags, reads and writes, size,
// truncation, access tests, deletion, full path names, time, error text and file mapping.
#ifndef _WIN32

#include "core/library.h"
#include "tests/support/unix_test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using unix_test::TempDir;
using unix_test::VfsFile;

constexpr unsigned kCreate = KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE;

std::string RealPath(const std::string &s) {
    char z[PATH_MAX];
    return realpath(s.c_str(), z) ? std::string(z) : std::string();
}

void WriteFile(const std::string &sPath, const std::string &sData) {
    FILE *f = fopen(sPath.c_str(), "wb");
    ASSERT_NE(f, nullptr) << sPath;
    ASSERT_EQ(fwrite(sData.data(), 1, sData.size(), f), sData.size());
    fclose(f);
}

bool Exists(const std::string &sPath) {
    struct stat s;
    return lstat(sPath.c_str(), &s) == 0;
}

// The descriptor of this process that is open on sPath, or -1.
int DescriptorOn(const std::string &sPath) {
    const std::string sReal = RealPath(sPath);
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir == nullptr)
        return -1;
    int fdFound = -1;
    while (dirent *pEnt = readdir(pDir)) {
        char zLink[PATH_MAX];
        const std::string sLink = std::string("/proc/self/fd/") + pEnt->d_name;
        const ssize_t n = readlink(sLink.c_str(), zLink, sizeof(zLink) - 1);
        if (n > 0 && std::string(zLink, size_t(n)) == sReal)
            fdFound = atoi(pEnt->d_name);
    }
    closedir(pDir);
    return fdFound;
}

class UnixVfsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
    std::string Path(const std::string &sName) const { return dir_.Path(sName); }

    int Access(const std::string &sPath, int iTest, int *pOut) {
        return sUnixvfs.xAccess(&sUnixvfs, sPath.c_str(), iTest, pOut);
    }
    int Delete(const std::string &sPath) { return sUnixvfs.xDelete(&sUnixvfs, sPath.c_str(), 0); }

    TempDir dir_;
};

TEST_F(UnixVfsTest, TablesAndTheLibraryDefault) {
    EXPECT_EQ(keltoDefaultVfs(), &sUnixvfs);
    EXPECT_STREQ(sUnixvfs.zName, "Unix");
    EXPECT_EQ(sUnixvfs.mxPathname, 4096);
    EXPECT_GE(sUnixvfs.szOsFile, int(sizeof(kelto_file)));
    ExpectVfsSlots(sUnixvfs);

    VfsFile file;
    ASSERT_EQ(file.Open(Path("t.db"), kCreate), KELTO_OK);
    EXPECT_EQ(file.M()->iVersion, 3);
    EXPECT_EQ(file.M()->xSectorSize(file.File()), 512);

    // Initialisation installs this layer unless the host installed its own.
    kelto_lib_shutdown();
    sKeltoMPGlobal.pVfs = nullptr;
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.pVfs, &sUnixvfs);
    kelto_lib_shutdown();
    kelto_vfs sHost = sUnixvfs;
    sHost.zName = "host";
    sKeltoMPGlobal.pVfs = nullptr;
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_VFS, &sHost), KELTO_OK);
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.pVfs, &sHost);
    kelto_lib_shutdown();
    sKeltoMPGlobal.pVfs = nullptr;
}

TEST_F(UnixVfsTest, OpenFlags) {
    const std::string sPath = Path("new.db");
    VfsFile missing;
    EXPECT_EQ(missing.Open(sPath, KELTO_OPEN_READWRITE), KELTO_IOERR);
    EXPECT_EQ(missing.Open(sPath, 0), KELTO_IOERR);
    EXPECT_FALSE(Exists(sPath));
    EXPECT_EQ(missing.Open(Path("no/such/dir.db"), kCreate), KELTO_IOERR);
    EXPECT_EQ(missing.Open("", kCreate), KELTO_IOERR);
    EXPECT_EQ(missing.Open(dir_.Path(), KELTO_OPEN_READWRITE), KELTO_IOERR);
    EXPECT_EQ(missing.Open(dir_.Path(), 0), KELTO_IOERR); // a directory is no file

    // Created with mode 0644 (the umask aside), closed on exec.
    const mode_t iOldMask = umask(0);
    VfsFile created;
    const int rc = created.Open(sPath, kCreate);
    umask(iOldMask);
    ASSERT_EQ(rc, KELTO_OK);
    struct stat s;
    ASSERT_EQ(stat(sPath.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0644u);
    const int fd = DescriptorOn(sPath);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(created.Size(), 0);
    ASSERT_EQ(created.Write("abc", 0), KELTO_OK);
    EXPECT_EQ(created.Close(), KELTO_OK);

    // An existing file opened with CREATE keeps its content.
    VfsFile again;
    ASSERT_EQ(again.Open(sPath, kCreate), KELTO_OK);
    EXPECT_EQ(again.Size(), 3);

    // Without READWRITE the file is read-only: reads work, writes and truncation fail.
    VfsFile reader;
    ASSERT_EQ(reader.Open(sPath, 0), KELTO_OK);
    char z[3];
    EXPECT_EQ(reader.Read(z, 3, 0), KELTO_OK);
    EXPECT_EQ(std::string(z, 3), "abc");
    EXPECT_EQ(reader.Write("x", 0), KELTO_IOERR);
    EXPECT_EQ(reader.M()->xTruncate(reader.File(), 0), KELTO_IOERR);
    EXPECT_EQ(reader.Size(), 3);
    // ... yet it may read-lock the database like any reader; writing locks are an error, not
    // a busy database worth retrying.
    EXPECT_EQ(reader.Lock(KELTO_LOCK_SHARED), KELTO_OK);
    EXPECT_EQ(reader.Lock(KELTO_LOCK_RESERVED), KELTO_IOERR);
    EXPECT_EQ(reader.Unlock(KELTO_LOCK_NONE), KELTO_OK);
}

TEST_F(UnixVfsTest, ReadWriteTruncateAndSize) {
    VfsFile file;
    ASSERT_EQ(file.Open(Path("rw.db"), kCreate), KELTO_OK);
    ASSERT_EQ(file.Write("hello", 0), KELTO_OK);
    ASSERT_EQ(file.Write("world", 8192), KELTO_OK);
    EXPECT_EQ(file.Size(), 8197);
    EXPECT_EQ(file.M()->xSync(file.File()), KELTO_OK);

    // Reads of what is there, the hole in between reading as zeros.
    std::vector<unsigned char> a(8197, 0xAA);
    ASSERT_EQ(file.Read(a.data(), kelto_int64(a.size()), 0), KELTO_OK);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 5), "hello");
    EXPECT_EQ(std::string(a.end() - 5, a.end()), "world");
    EXPECT_EQ(std::count(a.begin() + 5, a.end() - 5, 0), 8187);

    // Short reads give KELTO_IOERR and zero the part past the end.
    struct {
        kelto_int64 iOfst;
        kelto_int64 nAmt;
        size_t nData; // bytes of file data expected at the front
    } aShort[] = {{8190, 16, 7}, {8197, 4, 0}, {100000, 10, 0}, {0, 9000, 8197}};
    for (const auto &c : aShort) {
        std::vector<unsigned char> b(size_t(c.nAmt), 0xAA);
        EXPECT_EQ(file.Read(b.data(), c.nAmt, c.iOfst), KELTO_IOERR) << c.iOfst;
        EXPECT_EQ(std::count(b.begin() + long(c.nData), b.end(), 0), c.nAmt - long(c.nData))
            << c.iOfst;
    }
    unsigned char c = 0xAA;
    EXPECT_EQ(file.Read(&c, 1, -1), KELTO_IOERR);
    EXPECT_EQ(c, 0);
    // Nothing to transfer is success.
    EXPECT_EQ(file.Read(&c, 0, 1 << 20), KELTO_OK);
    EXPECT_EQ(file.Write("x", 0, 0), KELTO_OK);
    EXPECT_EQ(file.Write("x", -5, 0), KELTO_OK);
    EXPECT_EQ(file.Write("x", 1, -1), KELTO_IOERR);
    EXPECT_EQ(file.Size(), 8197);

    // Truncation ends the file exactly at the size asked, shrinking or growing it.
    for (kelto_int64 n : {kelto_int64(3), kelto_int64(10000), kelto_int64(0), kelto_int64(512)}) {
        ASSERT_EQ(file.M()->xTruncate(file.File(), n), KELTO_OK) << n;
        EXPECT_EQ(file.Size(), n);
    }
    EXPECT_EQ(file.M()->xTruncate(file.File(), -1), KELTO_IOERR);
    std::vector<unsigned char> b(512, 0xAA);
    ASSERT_EQ(file.Read(b.data(), 512, 0), KELTO_OK);
    EXPECT_EQ(std::count(b.begin(), b.end(), 0), 512);
    EXPECT_EQ(file.M()->xSync(file.File()), KELTO_OK);
}

TEST_F(UnixVfsTest, WriteToAFullDeviceIsFull) {
    VfsFile full;
    if (full.Open("/dev/full", KELTO_OPEN_READWRITE) != KELTO_OK)
        GTEST_SKIP() << "no /dev/full";
    const std::string sPage(4096, 'p');
    EXPECT_EQ(full.Write(sPage, 0), KELTO_FULL);
}

TEST_F(UnixVfsTest, AccessTreatsAnEmptyFileAsAbsent) {
    WriteFile(Path("empty"), "");
    WriteFile(Path("data"), "x");
    WriteFile(Path("plain"), "x");
    struct {
        std::string sName;
        int iTest;
        int rc;
        int iOut;
    } aCase[] = {
        {"missing", 0, KELTO_OK, 0},    {"missing", 1, KELTO_OK, 0},
        {"empty", 0, KELTO_OK, 0},      {"empty", 1, KELTO_OK, 1},
        {"data", 0, KELTO_OK, 1},       {"data", 1, KELTO_OK, 1},
        {"data", 2, KELTO_OK, 1},       {"empty", 2, KELTO_OK, 1},
        {"plain/x", 0, KELTO_IOERR, 0}, // not a directory: an error, not "absent"
    };
    for (const auto &c : aCase) {
        int iOut = -1;
        EXPECT_EQ(Access(Path(c.sName), c.iTest, &iOut), c.rc) << c.sName << " " << c.iTest;
        EXPECT_EQ(iOut, c.iOut) << c.sName << " " << c.iTest;
    }
}

// A read-only file is not writable for test 1. Root may write anything, so the check runs in a
// child that gave up root.
TEST_F(UnixVfsTest, AccessSeesAReadOnlyFile) {
    const std::string sPath = Path("readonly");
    WriteFile(sPath, "x");
    ASSERT_EQ(chmod(sPath.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        int iWritable = -1, iExists = -1;
        const int rc1 = sUnixvfs.xAccess(&sUnixvfs, sPath.c_str(), 1, &iWritable);
        const int rc0 = sUnixvfs.xAccess(&sUnixvfs, sPath.c_str(), 0, &iExists);
        _exit(rc1 == KELTO_OK && iWritable == 0 && rc0 == KELTO_OK && iExists == 1 ? 0 : 1);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}

TEST_F(UnixVfsTest, DeleteLeavesNoFile) {
    const std::string sPath = Path("j");
    WriteFile(sPath, "journal");
    EXPECT_EQ(Delete(sPath), KELTO_OK);
    EXPECT_FALSE(Exists(sPath));
    EXPECT_EQ(Delete(sPath), KELTO_OK); // already gone
    EXPECT_EQ(Delete(Path("never/there")), KELTO_OK);
    // What cannot be removed is an error.
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    EXPECT_EQ(Delete(Path("sub")), KELTO_IOERR);
    EXPECT_TRUE(Exists(Path("sub")));
    // A file that is open may be removed; the open object still works.
    VfsFile file;
    ASSERT_EQ(file.Open(sPath, kCreate), KELTO_OK);
    ASSERT_EQ(file.Write("x", 0), KELTO_OK);
    EXPECT_EQ(Delete(sPath), KELTO_OK);
    EXPECT_FALSE(Exists(sPath));
    EXPECT_EQ(file.Size(), 1);
}

// Runs in the scratch directory and returns to the previous working directory afterwards.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string &sDir) {
        char z[PATH_MAX];
        if (getcwd(z, sizeof(z)))
            sOld_ = z;
        bOk_ = chdir(sDir.c_str()) == 0;
    }
    ~WorkingDirectory() {
        if (!sOld_.empty())
            (void)!chdir(sOld_.c_str());
    }
    bool Ok() const { return bOk_; }

  private:
    std::string sOld_;
    bool bOk_ = false;
};

std::string FullPath(kelto_vfs *pVfs, const std::string &sPath, int nOut) {
    std::vector<char> z(size_t(nOut) + 1, '#');
    if (pVfs->xFullPathname(pVfs, sPath.c_str(), nOut, z.data()) != KELTO_OK)
        return "<error>";
    if (z[size_t(nOut)] != '#')
        return "<overrun>";
    return std::string(z.data());
}

TEST_F(UnixVfsTest, FullPathnameResolvesTheDirectory) {
    const std::string sReal = RealPath(dir_.Path());
    ASSERT_FALSE(sReal.empty());
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("sub").c_str(), Path("link").c_str()), 0);
    WriteFile(Path("sub/real.db"), "x");
    ASSERT_EQ(symlink("sub/real.db", Path("alias.db").c_str()), 0);
    WorkingDirectory cwd(dir_.Path());
    ASSERT_TRUE(cwd.Ok());

    struct {
        std::string sIn;
        std::string sOut;
    } aCase[] = {
        {"x.db", sReal + "/x.db"},                // relative, not there yet
        {"./x.db", sReal + "/x.db"},              //
        {"sub/../x.db", sReal + "/x.db"},         //
        {"link/new.db", sReal + "/sub/new.db"},   // linked directory
        {"alias.db", sReal + "/sub/real.db"},     // an existing link resolves to its file
        {dir_.Path() + "/y.db", sReal + "/y.db"}, // absolute
        {"nodir/z.db", sReal + "/nodir/z.db"},    // no such directory: put after the cwd
        {"/kelto-no-such-dir/a.db", "/kelto-no-such-dir/a.db"},
        {"sub", sReal + "/sub"},
        {"sub/", sReal + "/sub"},
    };
    for (const auto &c : aCase)
        EXPECT_EQ(FullPath(&sUnixvfs, c.sIn, 4096), c.sOut) << c.sIn;

    char z[8];
    EXPECT_EQ(sUnixvfs.xFullPathname(&sUnixvfs, "", int(sizeof(z)), z), KELTO_IOERR);
    EXPECT_EQ(sUnixvfs.xFullPathname(&sUnixvfs, "x", 0, z), KELTO_IOERR);
}

TEST_F(UnixVfsTest, FullPathnameIsCutToTheMaximumLength) {
    const std::string sReal = RealPath(dir_.Path());
    const std::string sFull = sReal + "/a-rather-long-database-name.db";
    const std::string sIn = Path("a-rather-long-database-name.db");
    // Cut to the layer's maximum path length minus 1 ...
    kelto_vfs sSmall = sUnixvfs;
    sSmall.mxPathname = 12;
    EXPECT_EQ(FullPath(&sSmall, sIn, 4096), sFull.substr(0, 11));
    // ... and never past the caller's buffer.
    EXPECT_EQ(FullPath(&sUnixvfs, sIn, 6), sFull.substr(0, 5));
    EXPECT_EQ(FullPath(&sUnixvfs, sIn, 1), "");
    // A path longer than the system's maximum comes back cut to 4095 bytes.
    const std::string sLong = "/kelto-no-such-dir/" + std::string(5000, 'n');
    EXPECT_EQ(FullPath(&sUnixvfs, sLong, 8192), sLong.substr(0, 4095));
}

TEST_F(UnixVfsTest, CurrentTimeIsUtc) {
    OvTime t;
    memset(&t, 0x55, sizeof(t));
    const time_t iBefore = time(nullptr);
    ASSERT_EQ(sUnixvfs.xCurrentTime(&sUnixvfs, &t), KELTO_OK);
    const time_t iAfter = time(nullptr);
    struct tm sTm = {};
    sTm.tm_sec = t.tm_sec;
    sTm.tm_min = t.tm_min;
    sTm.tm_hour = t.tm_hour;
    sTm.tm_mday = t.tm_mday;
    sTm.tm_mon = t.tm_mon;
    sTm.tm_year = t.tm_year - 1900;
    const time_t iGot = timegm(&sTm);
    // time() may read a coarser clock that is a tick behind at a second's turn.
    EXPECT_GE(iGot, iBefore);
    EXPECT_LE(iGot, iAfter + 1);
    struct tm sCheck;
    ASSERT_NE(gmtime_r(&iGot, &sCheck), nullptr);
    EXPECT_EQ(t.tm_wday, sCheck.tm_wday);
    EXPECT_GE(t.tm_year, 2024);
    EXPECT_LE(t.tm_year, 9999);
    EXPECT_GE(t.tm_mon, 0);
    EXPECT_LE(t.tm_mon, 11);
    EXPECT_EQ(t.tm_yday, 0);
    EXPECT_EQ(t.tm_isdst, -1);
    EXPECT_EQ(t.tm_reserved1, 0);
    EXPECT_EQ(t.tm_reserved2, 0);
}

TEST_F(UnixVfsTest, SleepAndLastError) {
    EXPECT_EQ(sUnixvfs.xSleep(&sUnixvfs, 1500), 1500);
    EXPECT_EQ(sUnixvfs.xSleep(&sUnixvfs, 0), 0);
    EXPECT_EQ(sUnixvfs.xSleep(&sUnixvfs, -3), 0);

    char z[256];
    errno = ENOENT;
    ASSERT_EQ(sUnixvfs.xGetLastError(&sUnixvfs, int(sizeof(z)), z), KELTO_OK);
    EXPECT_STREQ(z, strerror(ENOENT));
    errno = ENOENT;
    ASSERT_EQ(sUnixvfs.xGetLastError(&sUnixvfs, 5, z), KELTO_OK);
    EXPECT_EQ(std::string(z), std::string(strerror(ENOENT)).substr(0, 4));
    memset(z, '#', sizeof(z));
    ASSERT_EQ(sUnixvfs.xGetLastError(&sUnixvfs, 1, z), KELTO_OK);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ(z[1], '#');
}

TEST_F(UnixVfsTest, MmapShowsTheWholeFile) {
    std::string sData(10000, 0);
    for (size_t i = 0; i < sData.size(); i++)
        sData[i] = char('a' + i % 26);
    WriteFile(Path("map"), sData);
    void *p = nullptr;
    kelto_int64 n = 0;
    ASSERT_EQ(sUnixvfs.xMmap(Path("map").c_str(), &p, &n), KELTO_OK);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(n, kelto_int64(sData.size()));
    EXPECT_EQ(std::string(static_cast<const char *>(p), size_t(n)), sData);
    sUnixvfs.xUnmap(p, n);

    WriteFile(Path("empty"), "");
    for (const char *zName : {"missing", "empty"}) {
        p = &n;
        EXPECT_EQ(sUnixvfs.xMmap(Path(zName).c_str(), &p, &n), KELTO_NOMEM) << zName;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(n, 0);
    }
}

} // namespace

#endif
