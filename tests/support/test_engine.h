// Fixtures for the pager's tests and benchmark: a small page-level storage engine registered as
// "hash", a wrapper over the default OS layer that logs file changes and injects failures or
// crashes, and helpers for temporary directories, files, handles and child processes.
#ifndef KELTO_TESTS_PAGER_TEST_ENGINE_H
#define KELTO_TESTS_PAGER_TEST_ENGINE_H

#include "kelto.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ------------------------------------------------------------------ the test engine
//
// Pages, all integers big-endian:
//   page 1      directory: "TDIR", slot count n (4), slots ever used u (4), then n entries of
//               4 bytes; entry i describes page i + 2: 0 when that page is free, else the
//               record key's hash with the top bit set. Entries from u on are all 0.
//   page i + 2  one record: key length (4), data length (4), key bytes, data bytes.
// A record holds at most page size - 8 bytes of key and data. The engine keeps no page between
// calls; it knows only the database size in pages (from xOpen, grown by its own writes).

const kelto_kv_methods *TestEngineMethods();

// Calls the engine has seen since the last TestLibRestart.
struct TestEngineStats {
    int nInit;
    int nOpen;
    int nRelease;
    int nUnpin;        // unpin callbacks carrying the engine's page tag
    int nUnpinForeign; // unpin callbacks with any other user data (a pager fault)
    kelto_uint64 nLastOpenPages;
};
extern TestEngineStats gTestEngineStats;

// The user data the engine attaches to every page it gets.
extern int gTestEnginePageTag;

// The engine that serves file databases under the name "hash": the test engine above, registered
// ahead of the library's own, or the library's built-in linear hash engine.
enum class TestHashEngine { Test, Builtin };

// Shut the library down and start it again with the given OS layer (null: the default one),
// page size for new databases and "hash" engine.
int TestLibRestart(const kelto_vfs *pVfs = nullptr, int iPageSize = 4096,
                   TestHashEngine eEngine = TestHashEngine::Test);
// Shut the library down and leave the default OS layer configured and the fault OS layer idle
// (FaultOsStop).
void TestLibStop();

// ------------------------------------------------------------------ files and handles

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string Path(const std::string &zName) const { return (sDir / zName).string(); }

  private:
    std::filesystem::path sDir;
};

std::string ReadFileBytes(const std::string &zPath);
void WriteFileBytes(const std::string &zPath, const std::string &zBytes);
inline bool FileExists(const std::string &zPath) {
    return std::filesystem::exists(zPath);
}
inline std::string JournalOf(const std::string &zDb) {
    return zDb + "_kelto_journal";
}
// A journal that the pager would take as hot: present, not empty, and its header not
// invalidated (the file is kept between transactions with zeros over its magic).
inline bool JournalIsPresent(const std::string &zDb) {
    std::ifstream in(JournalOf(zDb), std::ios::binary);
    char aMagic[8] = {};
    if (!in.read(aMagic, 1))
        return false;
    in.read(aMagic + 1, sizeof(aMagic) - 1);
    for (char c : aMagic)
        if (c != 0)
            return true;
    return false;
}

// Big-endian integers of the file formats, in byte strings.
inline uint64_t GetBE(const std::string &z, size_t iOfst, int nByte) {
    uint64_t v = 0;
    for (int i = 0; i < nByte; i++)
        v = (v << 8) | uint8_t(z[iOfst + size_t(i)]);
    return v;
}
inline void PutBE(std::string &z, size_t iOfst, int nByte, uint64_t v) {
    for (int i = nByte - 1; i >= 0; i--, v >>= 8)
        z[iOfst + size_t(i)] = char(v & 0xFF);
}

// A database header page: the fields of page 0 and zeros up to nPage bytes.
inline std::string TestHeaderPage(int nPage, uint32_t iPageSize, uint32_t iSectorSize,
                                  const std::string &zEngine, uint32_t iTime = 0) {
    std::string z(size_t(nPage), '\0');
    z.replace(0, 11, "OrvaneKelto");
    PutBE(z, 11, 4, 0xCA1DB634u);
    PutBE(z, 15, 4, iTime);
    PutBE(z, 19, 4, iSectorSize);
    PutBE(z, 23, 4, iPageSize);
    PutBE(z, 27, 2, zEngine.size());
    z.replace(29, zEngine.size(), zEngine);
    return z;
}

// The checksum of a journal record: the nonce plus every 200th byte from the page's end.
inline uint32_t TestJournalChecksum(uint32_t iNonce, const std::string &zPage) {
    uint32_t iSum = iNonce;
    for (int k = int(zPage.size()) - 200; k > 0; k -= 200)
        iSum += uint8_t(zPage[size_t(k)]);
    return iSum;
}

// The records of a database, by key.
using TestState = std::map<std::string, std::string>;

// nRecord records zPrefix0.. with data zData0..
inline TestState TestRecords(const std::string &zPrefix, int nRecord,
                             const std::string &zData = "value") {
    TestState sState;
    for (int i = 0; i < nRecord; i++)
        sState[zPrefix + std::to_string(i)] = zData + std::to_string(i);
    return sState;
}

// The keys of a and then those of b that a lacks.
inline std::vector<std::string> KeysOf(const TestState &a, const TestState &b = {}) {
    std::vector<std::string> zKeys;
    for (const auto &[zKey, zData] : a)
        zKeys.push_back(zKey);
    for (const auto &[zKey, zData] : b)
        if (!a.count(zKey))
            zKeys.push_back(zKey);
    return zKeys;
}

class TestDb;

// A small transaction over TestRecords("k", 5): one record updated, one deleted, two added. It
// changes existing pages (journaled) and adds pages beyond the end (not journaled).
struct TestChange {
    TestState sBefore = TestRecords("k", 5);
    TestState sAfter = [this] {
        TestState s = sBefore;
        s["k1"] = "updated";
        s.erase("k3");
        s["new1"] = "n1";
        s["new2"] = "n2";
        return s;
    }();
    int Apply(TestDb &db) const;
    std::vector<std::string> Keys() const { return KeysOf(sBefore, sAfter); }
};

// A handle on one database file with string-typed record calls.
class TestDb {
  public:
    explicit TestDb(const std::string &zPath) { iOpenRc = kelto_open(&pDb, zPath.c_str()); }
    ~TestDb() {
        if (pDb)
            (void)kelto_close(pDb);
    }
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    int Close() {
        int rc = kelto_close(pDb);
        pDb = nullptr;
        return rc;
    }
    int Store(const std::string &zKey, const std::string &zData) {
        return kelto_kv_store(pDb, zKey.data(), int(zKey.size()), zData.data(),
                              kelto_int64(zData.size()));
    }
    int Append(const std::string &zKey, const std::string &zData) {
        return kelto_kv_append(pDb, zKey.data(), int(zKey.size()), zData.data(),
                               kelto_int64(zData.size()));
    }
    int Delete(const std::string &zKey) {
        return kelto_kv_delete(pDb, zKey.data(), int(zKey.size()));
    }
    // KELTO_OK with the data, or the engine's code (KELTO_NOTFOUND for a missing key).
    int Fetch(const std::string &zKey, std::string *pData);
    // Every record of zKeys that is present.
    int Read(const std::vector<std::string> &zKeys, TestState *pState);
    int Store(const TestState &sState);
    std::string Log() const;

    kelto *pDb = nullptr;
    int iOpenRc = KELTO_OK;
};

inline int TestChange::Apply(TestDb &db) const {
    int rc = db.Store("k1", "updated");
    if (rc == KELTO_OK)
        rc = db.Delete("k3");
    if (rc == KELTO_OK)
        rc = db.Store("new1", "n1");
    if (rc == KELTO_OK)
        rc = db.Store("new2", "n2");
    return rc;
}

// "key=value;..." for failure messages; a key or value of more than 64 bytes shows as its
// length and a hash of its bytes.
std::string Describe(const TestState &sState);

// ------------------------------------------------------------------ child processes
//
// A test reaches another process through a child role: a function registered under a name,
// run in a new process with string arguments and a channel to its parent; its result is the
// child's exit code. On POSIX the child is forked and calls the function. On Windows the test
// binary starts itself again, with a --gtest_filter naming the running test and the role, its
// arguments and the channel's pipe handles in the environment, and TestChildServe() runs the
// role there before any test starts.

// Two byte streams: one from the other process, one to it.
class TestChannel {
  public:
    TestChannel() = default;
    TestChannel(intptr_t iIn, intptr_t iOut) : iIn(iIn), iOut(iOut) {}
    // Exactly n bytes; false at the end of the stream or on an error.
    bool Read(void *p, size_t n);
    bool Write(const void *p, size_t n);
    bool ReadInt(int *pi) { return Read(pi, sizeof(*pi)); }
    bool WriteInt(int i) { return Write(&i, sizeof(i)); }
    // Text as its length and then its bytes.
    bool ReadText(std::string *pz);
    bool WriteText(const std::string &z);

    // File descriptors, or HANDLEs on Windows; -1 when closed.
    intptr_t iIn = -1;
    intptr_t iOut = -1;
};

using TestChildMain = int (*)(TestChannel &sParent, const std::vector<std::string> &aArg);

struct TestChildRole {
    const char *zName;
    TestChildMain xMain;
};

// Registers a role at static initialisation; each name is registered once in the binary:
//   const TestChildRole kRole = RegisterTestChild("suite.role", RoleMain);
TestChildRole RegisterTestChild(const char *zName, TestChildMain xMain);

// A child running a role. The destructor closes the channel and waits for the child.
class TestChild {
  public:
    TestChild();
    ~TestChild();
    TestChild(const TestChild &) = delete;
    TestChild &operator=(const TestChild &) = delete;

    bool Start(const TestChildRole &sRole, const std::vector<std::string> &aArg = {});
    TestChannel &Channel() { return sChannel; }
    // Ends both streams: the child reads the end of its input, its writes fail.
    void CloseChannel();
    // Waits for the child to end (once; later calls repeat the answer): its status, for
    // KilledByCrash and ExitedWith, or -1 when no child was started.
    int Wait();

  private:
    struct Process; // the platform's side of a running child
    TestChannel sChannel;
    std::unique_ptr<Process> pProcess;
    int iStatus = -1;
};

// Runs the role in a child to its end, with no channel; the child's status. On POSIX the caller
// must hold no open database handle, or the child would share its file locks.
int RunInChild(const TestChildRole &sRole, const std::vector<std::string> &aArg = {});

// Killed by the test OS layer, not by a sanitizer's abort or any other fault.
bool KilledByCrash(int iStatus);
bool ExitedWith(int iStatus, int iCode);

// The exit code of a process that the test OS layer kills on Windows: 128 + 9, as a shell
// reports a process killed by SIGKILL on POSIX.
constexpr int kTestCrashExitCode = 137;

// In a process started by TestChild on Windows: runs its role and ends the process. Anywhere
// else it returns at once. The tests' event listener calls it before the first test.
void TestChildServe();
// The running test's full name: children started on Windows run under a filter naming it.
void TestChildSetCurrentTest(const std::string &zName);

#endif
